// The tree steps that the public operations share: search (search.cpp), insertion (add.cpp),
// deletion (delete.cpp) and growth (grow.cpp). Each step is one template over the key form
// (IntKeyForm, StringKeyForm in keys.h), instantiated for both forms in its own file.
//
// Steps return 1 (or the documented success value) and, on failure, -99 with the cause in the
// handle's last_error.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kfile/keys.h"
#include "kfile/node_store.h"

// --- search ---------------------------------------------------------------------------------

// Slot search in the keys of one node (at least 1): the smallest index whose key is >= key, or
// the number of keys when every key is smaller.
template <class Key>
int find_slot(const Key& key, std::span<const Key> s) {
    const int n = static_cast<int>(s.size());
    if (n < 1 || compare_keys(key, s[0]) <= 0) return 0;
    if (compare_keys(key, s[n - 1]) > 0) return n;
    int lo = 0;
    int hi = n - 1;
    while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        if (compare_keys(key, s[mid]) > 0) lo = mid;
        else hi = mid;
    }
    return hi;
}
inline int find_slot_int(int32_t key, std::span<const int32_t> keys) { return find_slot(key, keys); }
inline int find_slot_string(const StringKey& key, std::span<const StringKey> keys) { return find_slot(key, keys); }

// Exact search: 1 found (record_offset, key, node_offset and slot filled); 0 not found, with
// last_error KF_E_NOTFOUND; -99 when a node could not be read, last_error as the read set it.
// The integer form also moves the key of the handle's integer cursor to the found key.
template <class Form>
int find_exact(KeyedFile* h, const typename Form::Key& key, KeyPosition<typename Form::Key>* result);
inline int find_exact_int(KeyedFile* h, int32_t key, KeyPosition<int32_t>* result) {
    return find_exact<IntKeyForm>(h, key, result);
}
inline int find_exact_string(KeyedFile* h, const StringKey& key, KeyPosition<StringKey>* result) {
    return find_exact<StringKeyForm>(h, key, result);
}

// Greater search: the smallest key strictly greater than key. 1 found (all four fields filled, the
// cursor of the key type moved to it); -99 with last_error KF_E_FAIL when there is none or anything
// failed.
template <class Form>
int find_greater(KeyedFile* h, const typename Form::Key& key, KeyPosition<typename Form::Key>* result);

// The greater search for the key after the cursor's key.
template <class Form>
int scan_next(KeyedFile* h, KeyPosition<typename Form::Key>* result);

// --- insertion ------------------------------------------------------------------------------

// What an insertion carries down the tree and hands back up: a key with the offset of its frame,
// and after a split the node that holds the keys above it.
template <class Key>
struct KeyEntry {
    int32_t record_offset;
    Key key;
    int32_t right_child;
};

// Enters the entry's key: 1, or -99 with last_error KF_E_DUPLICATE for a key already present or
// the node store's code.
template <class Form>
int tree_insert(const KeyEntry<typename Form::Key>& entry, KeyedFile* h);

// The body of an add inside a writing operation, after any growth: appends the record's frame at
// the end of the file, enters its key and counts it. 1, KF_E_DUPLICATE (the frame stays, pointed to
// by no key), or the code of the failed step.
template <class Form>
int append_record(KeyedFile* h, const unsigned char* bytes, int32_t length, const typename Form::Key& key);

// --- deletion -------------------------------------------------------------------------------

// Removes the key from the tree: 1, or -99 with last_error KF_E_NOTFOUND or the node store's code.
template <class Form>
int tree_delete(KeyedFile* h, const typename Form::Key& key);
// Marks the frame at `frame` deleted unless it already is. 1, or the code to fail with.
int mark_frame_deleted(KeyedFile* h, int32_t frame);
// The body of a delete inside a writing operation: the key leaves the tree, its frame (unless none)
// is marked deleted, and the count follows. 1, or the code of the failed step (KF_E_NOTFOUND for a
// key that is not in the tree).
template <class Form>
int remove_record(KeyedFile* h, const typename Form::Key& key, int32_t frame);
// The last step of a deletion that emptied the root: its only child (or nothing) becomes the root
// and the old root goes to the free list. 1, or -99 with last_error set; on a failure to read the
// new root nothing has changed.
int replace_root(KeyedFile* h);

// --- growth ---------------------------------------------------------------------------------

// Rebuilds a full file with room for growth_increment more records, inside a writing operation
// (the lock held alone, its change still empty): the node area grows, the record area moves up
// behind it, and the rebuilt file is copied over the old one (journal.h says how a crash is
// survived). 1, or -99 with last_error set. A growth that cannot raise the capacity is refused
// before anything is written; one that fails before the copy leaves the file and the handle as
// they were.
int grow_in_operation(KeyedFile* h);
// The same to a capacity of the caller's, above the file's. Inside a batch of adds, in memory.
int grow_to(KeyedFile* h, int64_t new_capacity);
// The same as an operation of its own.
int KFILE_grow(KeyedFile* handle);
// The rebuild-and-copy-over of growth, for every operation that rebuilds a file whole (growth,
// compaction), inside a writing operation whose change is still empty: `build` writes the rebuilt
// file through `rebuilt`, a copy of the handle whose writes go straight to the side file, and gives
// its length; the side file is then marked whole and copied over the file, which so keeps its
// identity, and the handle takes the rebuilt layout (capacity, data_start, end_offset, root). 1, or
// -99 with last_error set: a failure before the copy leaves the file and the handle as they were
// and no side file, one during it the side file for the next operation to put in place.
using RebuildStep = int (*)(KeyedFile* h, KeyedFile& rebuilt, int64_t* length, void* context);
int rebuild_in_side_file(KeyedFile* h, RebuildStep build, void* context);
// Copies count bytes from `from` in the handle's file (as the handle sees it) to `to` in the
// rebuilt one, through block: 1, or the failing step's code with the account naming the file.
int rebuild_copy(KeyedFile* h, int32_t from, KeyedFile* rebuilt, int32_t to, int32_t count, std::vector<unsigned char>& block);
// Growth shifts the record offsets of a head (the header and every slot handed out) of at most
// this many bytes in memory, read and written whole; a longer one in blocks and runs of at most
// that many bytes (never less than one slot). 16 MiB, a node area of some 68,000 slots.
extern int32_t kf_grow_head_in_memory;
