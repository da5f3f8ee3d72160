// The file in memory for a handle that scans: a handle opened for reading holds its shared lock from
// open to close, so nothing of this library changes the file under it, and a scan may read the whole
// file in a few large reads and take its nodes and frames from memory instead of one read each (on
// a file share, a round trip each). It is only a copy of what the lock keeps as it is:
//
// - only a handle opened for reading takes one, only while it holds its lock, and never one that
//   reads the committed state of an unfinished change from memory (it may not roll it back). A handle opened
//   for update takes the lock per operation, and between two of them another program may write a
//   record over in place, which neither the header nor the length would show.
// - it is dropped the moment the lock goes (a writer of this process makes the process's readers
//   give it up; a reader rolling back a journal gives it up for the time), and whenever the handle's
//   view of the file is reloaded: the next scan reads the file afresh.
// - a file above kf_image_most bytes, memory that cannot be had, or a read that fails or finds the
//   file shorter than the view leave the handle reading node by node and frame by frame as before
//   (which then also reports the failure, where there is one).
#pragma once

#include <cstdint>
#include <memory>

#include "kfile/kfile.h"

struct KfFileImage {
    std::unique_ptr<unsigned char[]> bytes;  // the file's first `length` bytes, or null
    int64_t length = 0;
    bool tried = false;  // a load was tried since the last drop: it is not tried again per record
};

// The largest file held in memory: 32 MiB (some 140,000 records of the project database); a larger
// one is read as before. Read in pieces of at most KF_IMAGE_READ bytes, so a few reads whatever the
// count of records.
extern int64_t kf_image_most;
constexpr int32_t KF_IMAGE_READ = 8 * 1024 * 1024;

// Before a scan's step: a handle opened for reading that holds its lock and has no image yet reads
// the file into one. Nothing changes for any other handle, nor when the load fails.
void image_load_for_scan(KeyedFile* h);
// Forgets the image: the lock went, or the view changed.
void image_drop(KeyedFile* h);
// Serves count bytes at offset from the image as kf_sys_pread would: the bytes copied (fewer at the
// file's end, 0 past it), or -1 when the handle has no image and the file must be read.
int image_pread(const KeyedFile* h, void* buffer, int32_t count, int64_t offset);
