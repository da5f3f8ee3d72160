// Inside the keyed record file library: the byte layout helpers, the system layer, the node
// store and the searches that create, open, read, add, delete, replace and growth share.
//
// Conventions below the public operations: the node store and the tree steps return 1 (or the
// documented success value) and, on failure, -99 with the cause in the handle's last_error; the
// public operation then copies last_error into kf_errno (kf_fail does both at once for codes it
// knows itself).
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "kfile/kfile.h"

// --- layout --------------------------------------------------------------------------------

constexpr int32_t KF_FRAME_HEAD_SIZE = 8;
constexpr int32_t KF_COUNT_FIELD_POS = 16;
constexpr int32_t KF_NEXT_NODE_FIELD_POS = 28;
constexpr int32_t KF_ROOT_FIELD_POS = 36;
constexpr int32_t KF_FIRST_NODE_OFFSET = KF_HEADER_SIZE;

// A sound tree of height h holds at least 2 * 3^(h-1) - 1 keys (every node but the root has 2 or
// more), so even 2^31 keys need fewer than 20 levels. A walk deeper than this has met a cycle or
// a damaged node, never a real tree.
constexpr int KF_MAX_TREE_DEPTH = 32;

inline int32_t get_le32(const void* bytes) {
    const auto* b = static_cast<const unsigned char*>(bytes);
    return static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                                static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
}

inline void put_le32(void* bytes, int32_t value) {
    auto* b = static_cast<unsigned char*>(bytes);
    const auto v = static_cast<uint32_t>(value);
    b[0] = static_cast<unsigned char>(v);
    b[1] = static_cast<unsigned char>(v >> 8);
    b[2] = static_cast<unsigned char>(v >> 16);
    b[3] = static_cast<unsigned char>(v >> 24);
}

// The node area for a capacity: capacity / 2 + 2 slots of 244 bytes. Computed in 64 bits so that
// a caller can test whether the result still fits a file offset.
int64_t node_area_size(int64_t capacity);
// 44 + node_area_size(capacity): where the record area of a file of that capacity begins.
int64_t data_start_for(int64_t capacity);

// True when offset is the start of a node slot that lies wholly before the handle's data_start.
bool is_node_slot(const KeyedFile& handle, int32_t offset);

void node_encode(const IndexNode& node, unsigned char (&image)[KF_NODE_SIZE]);
void node_decode(const unsigned char (&image)[KF_NODE_SIZE], IndexNode& node);
void header_encode(const KeyedFileHeader& header, unsigned char (&image)[KF_HEADER_SIZE]);
void header_decode(const unsigned char (&image)[KF_HEADER_SIZE], KeyedFileHeader& header);

// The eight header words at offsets 4 to 35 that close and growth write back from the handle,
// in file order.
constexpr int KF_HANDLE_HEADER_WORDS = 8;
inline std::array<int32_t*, KF_HANDLE_HEADER_WORDS> handle_header_words(KeyedFile& h) {
    return {&h.key_type,         &h.key_offset,       &h.key_length,        &h.record_count,
            &h.capacity,         &h.growth_increment, &h.next_node_offset,  &h.data_start};
}

// --- system layer (kfile/sys_posix.cpp, kfile/sys_win32.cpp) -------------------------------

// The separator that check_file_name honours: "\" on Windows, "/" on Linux.
extern const char kf_sys_separator;

// 1 when the last path component (after the last separator) is at most 14 characters long.
int check_file_name(const char* path);
// Opens path (at most 511 characters, else -1) in binary mode. Unless NO_TRUNCATE was set when
// the process first called it, a last component longer than 14 characters is cut to 14.
int kf_sys_open(const char* path, int flags, int permissions);
int kf_sys_close(int fd);
int kf_sys_read(int fd, void* buffer, int count);
int kf_sys_write(int fd, const void* buffer, int count);
int kf_sys_access(const char* path, int mode);
int32_t kf_sys_seek(int fd, int32_t offset, int origin);
char* kf_sys_mktemp(char* name_template);
// Removes the file at path: 0 on success, -1 otherwise.
int kf_sys_remove(const char* path);
// Open flags for create, read-only and read-write opens, as the system layer expects them.
extern const int KF_SYS_CREATE_RDWR;
extern const int KF_SYS_RDONLY;
extern const int KF_SYS_RDWR;

// Shared by both system layers (kfile/file_name.cpp).
// The last component of path under the given separators; skip_first leaves a separator in the
// first position out of account.
const char* path_tail(const char* path, const char* separators, bool skip_first);
// Copies path into work (capacity bytes) and applies the 14-character cut unless NO_TRUNCATE is
// set. False when the path does not fit.
bool prepare_open_path(const char* path, char* work, size_t capacity, const char* separators);

// --- plain I/O on a handle's descriptor ----------------------------------------------------

bool seek_to(int fd, int32_t offset);
bool read_exact(int fd, void* buffer, int32_t count);
bool write_exact(int fd, const void* buffer, int32_t count);
bool read_word(int fd, int32_t& value);
bool write_word(int fd, int32_t value);

// Writes the handle's eight header words at offsets 4 to 35 (as close and growth do). Returns 1,
// or KF_E_SEEK / KF_E_WRITE.
int write_handle_header(int fd, KeyedFile& h);
// Writes the handle's record_count into the header word at offset 16. Returns 1, or KF_E_SEEK /
// KF_E_WRITE; close writes the word again.
int store_record_count(KeyedFile* h);
// Makes the file data_start bytes long by writing one byte at data_start - 1: the low-order byte
// of the number data_start - 1, as a new file gets it. Returns 1, or KF_E_SEEK / KF_E_WRITE.
int extend_to_data_start(int fd, int32_t data_start);

// Sets kf_errno to code and returns it: the last step of every failing public operation.
inline int kf_fail(int code) {
    kf_errno = code;
    return code;
}

// --- node store (kfile/node_store.cpp) -----------------------------------------------------

// Reads the node at offset; the root comes from the handle's root cache without touching the
// file. An offset that is not a node slot fails with KF_E_DAMAGED.
int node_read(int32_t offset, IndexNode* node, KeyedFile* handle);
// Writes the node at offset; writing the root also refreshes the root cache.
int node_write(int32_t offset, const IndexNode* node, KeyedFile* handle);
// Reads root_offset and free_head from the header and the root node into the cache.
int root_load(KeyedFile* handle);
// Writes root_offset and free_head to the header and the cached root node to its slot.
int root_store(KeyedFile* handle);
// Hands out a node slot: the head of the free list, else the next never-used slot (claimed with
// 244 zero bytes). Fails with KF_E_FAIL when the node area is exhausted and with KF_E_DAMAGED
// when the free list leads outside the node area.
int32_t node_alloc(KeyedFile* handle);
// Pushes the slot at offset on the free list.
int node_free(int32_t offset, KeyedFile* handle);
// Writes the handle's root_offset into the header's root word (offset 36).
int root_word_store(KeyedFile* handle);

// node_read for a node that is part of the tree: also fails (KF_E_DAMAGED) when its key_count is
// outside 1 to 4 or, for an inner node, one of its key_count + 1 children is not a node slot.
// Every walk of the tree reads its nodes through this.
int tree_node_read(int32_t offset, IndexNode* node, KeyedFile* handle);

inline bool is_leaf(const IndexNode& node) { return node.child_offset[0] == KF_NO_OFFSET; }

// --- key forms -----------------------------------------------------------------------------
//
// The integer form serves KEY_INT32 and KEY_INT16; the string form KEY_STRING. Code that is the
// same for both is written once as a template over the form; the designed _int and _string
// functions are its entry points.

// Keys as taken from a caller's key pointer or from a record at key_offset: integers from 4 bytes
// (KEY_INT32) or 2 bytes widened with a zero upper half (KEY_INT16), little-endian; strings as
// the key_length bytes followed by a NUL. An earlier NUL ends the text as comparisons see it, but
// the bytes after it are kept, and a slot written from the key holds them as the field had them.
int32_t int_key_from_bytes(const KeyedFile& h, const void* bytes);
StringKey string_key_from_bytes(const KeyedFile& h, const void* bytes);
// A search's string key ("eq", "gt", "ge"): read up to its NUL, at most key_length characters.
// A search compares only the text and writes no slot, so a caller's shorter key text is read
// no further than its end.
StringKey string_search_key(const KeyedFile& h, const void* bytes);
// The key held in slot i of a node; a string key is bounded to key_length characters, so a slot
// without its NUL cannot lead a comparison outside the slot.
int32_t int_key_of_slot(const IndexNode& node, int i);
StringKey string_key_of_slot(const KeyedFile& h, const IndexNode& node, int i);
// Stores a key into slot i: an integer as its 4 bytes, a string as key_length bytes and a NUL.
void set_int_key_slot(IndexNode& node, int i, int32_t key);
void set_string_key_slot(const KeyedFile& h, IndexNode& node, int i, const StringKey& key);
// Copies the key of slot `from` of `source` into slot `to` of `target`: 4 bytes of an integer key,
// key_length + 1 bytes of a string key. The rest of the target slot keeps what it held, like every
// other byte of a node that no step gives a meaning.
void copy_int_key_slot(IndexNode& target, int to, const IndexNode& source, int from);
void copy_string_key_slot(const KeyedFile& h, IndexNode& target, int to, const IndexNode& source, int from);

// The bytes a key occupies in a record: 4, 2, or key_length for strings.
int32_t key_field_width(const KeyedFile& h);
// True when a record of `length` bytes at `record` holds the whole key field at key_offset.
bool record_holds_key(const KeyedFile& h, const void* record, int32_t length);

// Slot search in the keys of one node (at least 1): the smallest index whose key is >= key, or
// the number of keys when every key is smaller.
int find_slot_int(int32_t key, std::span<const int32_t> keys);
int find_slot_string(const StringKey& key, std::span<const StringKey> keys);

// Exact search: 1 found (record_offset, key, node_offset and slot filled); 0 not found, with
// last_error KF_E_NOTFOUND; -99 when a node could not be read, last_error as the read set it.
// The integer form also moves the key of the handle's integer cursor to the found key.
int find_exact_int(KeyedFile* h, int32_t key, KeyPosition<int32_t>* result);
int find_exact_string(KeyedFile* h, const StringKey& key, KeyPosition<StringKey>* result);

// Greater search: the smallest key strictly greater than key. 1 found (all four fields filled,
// the cursor of the key type moved to it); -99 with last_error KF_E_FAIL when there is none or
// anything failed.
int find_greater_int(KeyedFile* h, int32_t key, KeyPosition<int32_t>* result);
int find_greater_string(KeyedFile* h, const StringKey& key, KeyPosition<StringKey>* result);

// The greater search for the key after the cursor's key.
int scan_next_int(KeyedFile* h, KeyPosition<int32_t>* result);
int scan_next_string(KeyedFile* h, KeyPosition<StringKey>* result);

// The largest key of the tree: 1 and the key, or -99 (empty tree or a failed read).
int max_key_int(KeyedFile* h, int32_t* key);
int max_key_string(KeyedFile* h, StringKey* key);

// The descent of the greater search below node_offset: 1 found (node and slot filled), 0 no key
// of that subtree is greater, -99 failed. depth counts the levels above node_offset.
int descend_greater_int(KeyedFile* h, int32_t node_offset, int32_t key, int depth,
                        int32_t* found_node, int* found_slot);
int descend_greater_string(KeyedFile* h, int32_t node_offset, const StringKey& key, int depth,
                           int32_t* found_node, int* found_slot);

// What an insertion carries down the tree and hands back up: a key with the offset of its frame,
// and after a split the node that holds the keys above it.
template <class Key>
struct KeyEntry {
    int32_t record_offset;
    Key key;
    int32_t right_child;
};

// --- insertion (kfile/add.cpp) -------------------------------------------------------------

// Enters the entry's key: 1, or -99 with last_error KF_E_DUPLICATE for a key already present or
// the node store's code.
int tree_insert_int(const KeyEntry<int32_t>& entry, KeyedFile* h);
int tree_insert_str(const KeyEntry<StringKey>& entry, KeyedFile* h);
// Inserts the entry into the subtree at node (-1: the position below a leaf). 1 placed; 0 `up`
// holds an entry for the caller's node (below a leaf, or after a split); 2 the key is present;
// -99 a node read, write or allocation failed.
int node_insert_int(const KeyEntry<int32_t>& entry, int32_t node, KeyEntry<int32_t>* up, KeyedFile* h);
int node_insert_str(const KeyEntry<StringKey>& entry, int32_t node, KeyEntry<StringKey>* up, KeyedFile* h);

// --- deletion (kfile/delete.cpp) -----------------------------------------------------------

// Removes the key from the tree: 1, or -99 with last_error KF_E_NOTFOUND or the node store's code.
int tree_delete(KeyedFile* h, int32_t key);
int tree_delete(KeyedFile* h, const StringKey& key);
// Removes the key from the subtree at node: 1 removed; 0 removed and the node underflowed; 2 not
// in this subtree; -99 a node read, write or free failed.
int delete_key_int(int32_t key, int32_t node, KeyedFile* h);
int delete_key_string(const StringKey& key, int32_t node, KeyedFile* h);
// The last step of a deletion that emptied the root: its only child (or nothing) becomes the
// root and the old root goes to the free list. 1, or -99 with last_error set; on a failure to
// read the new root nothing has changed.
int replace_root(KeyedFile* h);

// --- growth (kfile/grow.cpp) ---------------------------------------------------------------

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

inline int compare_keys(int32_t a, int32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }
inline int compare_keys(const StringKey& a, const StringKey& b) { return std::strcmp(a.text, b.text); }

struct IntKeyForm {
    using Key = int32_t;
    static Key from_bytes(const KeyedFile& h, const void* bytes) { return int_key_from_bytes(h, bytes); }
    static Key search_key(const KeyedFile& h, const void* bytes) { return int_key_from_bytes(h, bytes); }
    static Key of_slot(const KeyedFile&, const IndexNode& n, int i) { return int_key_of_slot(n, i); }
    static void set_slot(const KeyedFile&, IndexNode& n, int i, Key k) { set_int_key_slot(n, i, k); }
    static void copy_slot(const KeyedFile&, IndexNode& t, int to, const IndexNode& s, int from) { copy_int_key_slot(t, to, s, from); }
    static KeyPosition<Key>& cursor(KeyedFile& h) { return h.int_cursor; }
    static int find_slot(const Key& k, std::span<const Key> keys) { return find_slot_int(k, keys); }
    static int find_exact(KeyedFile* h, const Key& k, KeyPosition<Key>* r) { return find_exact_int(h, k, r); }
    static int find_greater(KeyedFile* h, const Key& k, KeyPosition<Key>* r) { return find_greater_int(h, k, r); }
    static int scan_next(KeyedFile* h, KeyPosition<Key>* r) { return scan_next_int(h, r); }
    static int tree_insert(const KeyEntry<Key>& e, KeyedFile* h) { return tree_insert_int(e, h); }
};

struct StringKeyForm {
    using Key = StringKey;
    static Key from_bytes(const KeyedFile& h, const void* bytes) { return string_key_from_bytes(h, bytes); }
    static Key search_key(const KeyedFile& h, const void* bytes) { return string_search_key(h, bytes); }
    static Key of_slot(const KeyedFile& h, const IndexNode& n, int i) { return string_key_of_slot(h, n, i); }
    static void set_slot(const KeyedFile& h, IndexNode& n, int i, const Key& k) { set_string_key_slot(h, n, i, k); }
    static void copy_slot(const KeyedFile& h, IndexNode& t, int to, const IndexNode& s, int from) { copy_string_key_slot(h, t, to, s, from); }
    static KeyPosition<Key>& cursor(KeyedFile& h) { return h.string_cursor; }
    static int find_slot(const Key& k, std::span<const Key> keys) { return find_slot_string(k, keys); }
    static int find_exact(KeyedFile* h, const Key& k, KeyPosition<Key>* r) { return find_exact_string(h, k, r); }
    static int find_greater(KeyedFile* h, const Key& k, KeyPosition<Key>* r) { return find_greater_string(h, k, r); }
    static int scan_next(KeyedFile* h, KeyPosition<Key>* r) { return scan_next_string(h, r); }
    static int tree_insert(const KeyEntry<Key>& e, KeyedFile* h) { return tree_insert_str(e, h); }
};

// The keys of a node's key_count slots (key_count already checked to be 1 to 4).
template <class Form>
struct NodeKeys {
    std::array<typename Form::Key, KF_NODE_KEYS> key;
    int count;
    std::span<const typename Form::Key> span() const { return {key.data(), static_cast<size_t>(count)}; }
};

template <class Form>
NodeKeys<Form> node_keys(const KeyedFile& h, const IndexNode& node) {
    NodeKeys<Form> keys{};
    keys.count = node.key_count < 0 ? 0 : (node.key_count > KF_NODE_KEYS ? KF_NODE_KEYS : node.key_count);
    for (int i = 0; i < keys.count; ++i) keys.key[i] = Form::of_slot(h, node, i);
    return keys;
}

// Whether the key stands in the tree as the handle holds it (the root from its cache, which close
// writes): 1 yes, with *frame set to its record offset; 0 no; -99 a node could not be read. Moves
// no cursor and keeps last_error. After a tree operation that failed partway it tells whether the
// key went in or out after all, so that the record count can follow the tree.
template <class Form>
int tree_holds(KeyedFile* h, const typename Form::Key& key, int32_t* frame) {
    const KeyPosition<int32_t> cursor = h->int_cursor;
    const int32_t last_error = h->last_error;
    KeyPosition<typename Form::Key> found{};
    const int r = Form::find_exact(h, key, &found);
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

inline bool is_key_type(int32_t key_type) { return key_type >= KEY_INT32 && key_type <= KEY_INT16; }

// Calls fn(IntKeyForm{}) or fn(StringKeyForm{}) by the handle's key type; returns fallback for a
// key type other than 1, 2 and 3.
template <class Fn>
int with_key_form(const KeyedFile& h, int fallback, Fn&& fn) {
    switch (h.key_type) {
    case KEY_INT32:
    case KEY_INT16: return fn(IntKeyForm{});
    case KEY_STRING: return fn(StringKeyForm{});
    default: return fallback;
    }
}
