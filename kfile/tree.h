// The tree steps that the public operations share: search (search.cpp), insertion (add.cpp),
// deletion (delete.cpp) and growth (grow.cpp). Each step is one template over the key form
// (IntKeyForm, StringKeyForm in keys.h), instantiated for both forms in its own file.
//
// Steps return 1 (or the documented success value) and, on failure, -99 with the cause in the
// handle's last_error.
#pragma once

#include <cstdint>
#include <span>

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

// --- deletion -------------------------------------------------------------------------------

// Removes the key from the tree: 1, or -99 with last_error KF_E_NOTFOUND or the node store's code.
template <class Form>
int tree_delete(KeyedFile* h, const typename Form::Key& key);
// The last step of a deletion that emptied the root: its only child (or nothing) becomes the root
// and the old root goes to the free list. 1, or -99 with last_error set; on a failure to read the
// new root nothing has changed.
int replace_root(KeyedFile* h);

// --- after a step that failed ---------------------------------------------------------------

// Whether the key stands in the tree as the handle holds it (the root from its cache, which close
// writes): 1 yes, with *frame set to its record offset; 0 no; -99 a node could not be read. Moves
// no cursor and keeps last_error. After a tree operation that failed partway it tells whether the
// key went in or out after all, so that the record count can follow the tree.
template <class Form>
int tree_holds(KeyedFile* h, const typename Form::Key& key, int32_t* frame) {
    const KeyPosition<int32_t> cursor = h->int_cursor;
    const int32_t last_error = h->last_error;
    KeyPosition<typename Form::Key> found{};
    const int r = find_exact<Form>(h, key, &found);
    h->int_cursor = cursor;
    h->last_error = last_error;
    if (r == 1) *frame = found.record_offset;
    return r;
}

// Whether an insertion of the key with its frame, which returned `inserted`, has entered it: in
// full, or in its last steps, which close writes again. Such a record counts.
template <class Form>
bool tree_entered(KeyedFile* h, int inserted, const typename Form::Key& key, int32_t frame) {
    if (inserted == 1) return true;
    if (h->last_error == KF_E_DUPLICATE) return false;
    int32_t indexed = KF_NO_OFFSET;
    return tree_holds<Form>(h, key, &indexed) == 1 && indexed == frame;
}

// --- growth ---------------------------------------------------------------------------------

// Rebuilds a full file with room for growth_increment more records: the node area grows, the
// record area moves up behind it, and the file at the handle's path is replaced and reopened.
// 1, or -99 with last_error set. A growth that cannot raise the capacity is refused before
// anything is written. Until the old descriptor is closed a failure leaves the file and the handle
// as they were; after that the handle has no descriptor (fd -1) and only close remains.
int KFILE_grow(KeyedFile* handle);
// Adds delta to every record offset of the subtree at node, children before their parent:
// 2 the node is a leaf, 1 an inner node, -99 a node read or write failed.
int shift_record_offsets(int32_t node, KeyedFile* h, int32_t delta);
// The temporary name used when no unique one can be made: the directory, the last component of
// path, and ".tmp". False when it does not fit `capacity` bytes.
bool growth_fallback_name(const char* directory, const char* path, char* name, size_t capacity);
