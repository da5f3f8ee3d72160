// The library's own part of a handle, which kfile.h keeps out of the callers' sight: the change of
// the operation in hand (journal.h), the node cache (node_store.h), the lock its descriptor holds
// (lock.h) and what it last knew of its file (operation.h). Made with the handle by create and
// open, released with it by close.
#pragma once

#include <cstdint>
#include <new>

#include "kfile/kfile.h"

struct KfChange;
struct KfNodeCache;
struct KfKeptJournal;

// What a handle last knew of its file: which file it is, its header and its length. Another
// process may change the file between two operations of a handle that holds no lock; an operation
// that finds the file other than its view reloads the handle first.
struct KfView {
    int32_t known;                         // 1 when the fields below describe the file
    uint64_t volume;                       // the file's identity: volume and file number
    uint64_t file;
    unsigned char header[KF_HEADER_SIZE];  // its header bytes, as last read or written
    int64_t length;                        // its length
};

struct KfHandleState {
    KfChange* change;             // the writes of the operation in hand, or null between operations
    KfChange* overlay;            // a reader's committed state, when it may not roll back a journal
    KfKeptJournal* kept_journal;  // a writer's journal between its commits, spent
    KfNodeCache* nodes;           // nodes read while the view held, and the scan's path
    int32_t lock;                 // what this handle's descriptor holds: 0 nothing, 1 shared, 2 exclusive
    KfView view;                  // the file as the handle last knew it
    KeyedFile* next_open;         // the process's next open handle
};

// A new handle, its fields zero, with its own part; null without the memory for it.
inline KeyedFile* handle_make() {
    KeyedFile* h = new (std::nothrow) KeyedFile();
    if (!h) return nullptr;
    h->own = new (std::nothrow) KfHandleState();
    if (!h->own) {
        delete h;
        return nullptr;
    }
    return h;
}
// Releases what handle_make made.
inline void handle_free(KeyedFile* h) {
    delete h->own;
    delete h;
}
