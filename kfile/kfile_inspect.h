// Looking at a keyed record file without opening it as one: for programs that must learn the kind
// of a file before they can open it, or that must not trust its index (a salvage). Nothing here
// writes.
#pragma once

#include <string>

#include "kfile/kfile.h"

// Reads the 44-byte header of the file at path, every word as it stands, none of them checked.
// The path passes the 14-character rule as for KFILE_open. Returns 1, or with kf_errno set
// KF_E_NAME, KF_E_NOFILE, KF_E_OPEN, or KF_E_READ for a file shorter than a header.
int KFILE_read_header(const char* path, KeyedFileHeader* header);

// One record frame met by KFILE_walk_frames.
struct KfFrame {
    int32_t offset;
    int32_t deleted_flag;         // 0 live, 1 deleted
    int32_t record_length;
    const unsigned char* record;  // record_length bytes, valid during the call
    bool holds_key;               // the record is long enough to hold its key field
};

struct KfWalkOptions {
    void (*on_frame)(const KfFrame& frame, void* context) = nullptr;
    // Bytes in which no frame begins: the tail of a record shortened in place, or damage.
    void (*on_unframed)(int32_t offset, int32_t size, void* context) = nullptr;
    void* context = nullptr;
};

// Walks the record area of the file at path frame by frame, in file order, trusting no node and
// no header word but the key fields and the capacity: the record-area forensics' cut of the record
// area (kfile/record_area.cpp) made without the index. record is null for a record longer than
// 16 MiB.
// Returns 1, or with kf_errno set KF_E_NAME, KF_E_NOFILE, KF_E_OPEN, KF_E_READ, KF_E_SEEK, or
// KF_E_DAMAGED for a header that names no record area: a key type other than 1 to 3, a string
// key length outside 1 to 50, a negative key offset or capacity, a data_start word that is
// neither the placeholder 0 nor the capacity's, or a file that ends before it.
int KFILE_walk_frames(const char* path, const KfWalkOptions& options);

// The key in slot i (0 to 3) of a node of the file, as the file's key type reads it, for showing
// to people: an integer key as its decimal number, a string key as its bytes up to the NUL.
std::string KFILE_slot_key(const KeyedFile& handle, const IndexNode& node, int i);
