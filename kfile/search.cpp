// Key search and sequential scan. The string and integer forms share one template per search;
// the designed _int and _string functions are its entry points. No search writes to the file.
#include "kfile/kfile_internal.h"

// --- key forms -----------------------------------------------------------------------------

int32_t int_key_from_bytes(const KeyedFile& h, const void* bytes) {
    const auto* b = static_cast<const unsigned char*>(bytes);
    if (h.key_type == KEY_INT16) return static_cast<int32_t>(b[0] | b[1] << 8);
    return get_le32(b);
}

namespace {
int32_t string_key_length(const KeyedFile& h) {
    return h.key_length < 0 ? 0 : (h.key_length > KF_MAX_KEY_LENGTH ? KF_MAX_KEY_LENGTH : h.key_length);
}

// The key_length bytes as they stand, an inner NUL and what follows it included, and a NUL.
StringKey field_bytes(const char* bytes, int32_t length) {
    StringKey key{};
    std::memcpy(key.text, bytes, static_cast<size_t>(length));
    return key;
}

// A text of at most `limit` characters, up to its NUL.
StringKey bounded_text(const char* text, int32_t limit) {
    StringKey key{};
    std::memcpy(key.text, text, strnlen(text, static_cast<size_t>(limit)));
    return key;
}
}  // namespace

StringKey string_key_from_bytes(const KeyedFile& h, const void* bytes) {
    return field_bytes(static_cast<const char*>(bytes), string_key_length(h));
}

StringKey string_search_key(const KeyedFile& h, const void* bytes) {
    return bounded_text(static_cast<const char*>(bytes), string_key_length(h));
}

int32_t int_key_of_slot(const IndexNode& node, int i) { return get_le32(node.key_slot[i].data()); }

StringKey string_key_of_slot(const KeyedFile& h, const IndexNode& node, int i) {
    return field_bytes(node.key_slot[i].data(), string_key_length(h));
}

void set_int_key_slot(IndexNode& node, int i, int32_t key) { put_le32(node.key_slot[i].data(), key); }

void set_string_key_slot(const KeyedFile& h, IndexNode& node, int i, const StringKey& key) {
    const int32_t n = string_key_length(h);
    std::memcpy(node.key_slot[i].data(), key.text, static_cast<size_t>(n));
    node.key_slot[i][n] = '\0';
}

void copy_int_key_slot(IndexNode& target, int to, const IndexNode& source, int from) {
    std::memmove(target.key_slot[to].data(), source.key_slot[from].data(), 4);
}

void copy_string_key_slot(const KeyedFile& h, IndexNode& target, int to, const IndexNode& source, int from) {
    std::memmove(target.key_slot[to].data(), source.key_slot[from].data(), static_cast<size_t>(string_key_length(h)) + 1);
}

int32_t key_field_width(const KeyedFile& h) {
    if (h.key_type == KEY_INT32) return 4;
    if (h.key_type == KEY_INT16) return 2;
    return string_key_length(h);
}

bool record_holds_key(const KeyedFile& h, const void* record, int32_t length) {
    if (record == nullptr || length < 0 || h.key_offset < 0) return false;
    return static_cast<int64_t>(h.key_offset) + key_field_width(h) <= length;
}

// --- slot search ---------------------------------------------------------------------------

namespace {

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

// The number of the node's keys that are less than or equal to key, from the slot search i:
// the first slot whose key is strictly greater, or n when there is none.
template <class Key>
int first_greater(const Key& key, std::span<const Key> s, int i) {
    return i < static_cast<int>(s.size()) && compare_keys(s[i], key) == 0 ? i + 1 : i;
}

// --- exact search --------------------------------------------------------------------------

// Integer files move their cursor's key to an exact hit; string files leave theirs alone.
void note_exact_hit(KeyedFile* h, int32_t key) { h->int_cursor.key = key; }
void note_exact_hit(KeyedFile*, const StringKey&) {}

template <class Form>
int find_exact(KeyedFile* h, const typename Form::Key& key, KeyPosition<typename Form::Key>* result) {
    int32_t offset = h->root_offset;
    for (int depth = 0; offset != KF_NO_OFFSET; ++depth) {
        if (depth == KF_MAX_TREE_DEPTH) {
            h->last_error = KF_E_DAMAGED;
            return KF_E_FAIL;
        }
        IndexNode node;
        if (tree_node_read(offset, &node, h) != 1) return KF_E_FAIL;
        const NodeKeys<Form> keys = node_keys<Form>(*h, node);
        const int i = Form::find_slot(key, keys.span());
        if (i < keys.count && compare_keys(keys.key[i], key) == 0) {
            result->record_offset = node.record_offset[i];
            result->key = keys.key[i];
            result->node_offset = offset;
            result->slot = i;
            note_exact_hit(h, keys.key[i]);
            return 1;
        }
        if (is_leaf(node)) break;
        offset = node.child_offset[i];
    }
    h->last_error = KF_E_NOTFOUND;
    return 0;
}

// --- greater search ------------------------------------------------------------------------

template <class Form>
int max_key(KeyedFile* h, typename Form::Key* key) {
    int32_t offset = h->root_offset;
    for (int depth = 0; offset != KF_NO_OFFSET && depth < KF_MAX_TREE_DEPTH; ++depth) {
        IndexNode node;
        if (tree_node_read(offset, &node, h) != 1) return KF_E_FAIL;
        if (is_leaf(node)) {
            *key = Form::of_slot(*h, node, node.key_count - 1);
            return 1;
        }
        offset = node.child_offset[node.key_count];
    }
    return KF_E_FAIL;
}

template <class Form>
int descend_greater(KeyedFile* h, int32_t offset, const typename Form::Key& key, int depth,
                    int32_t* found_node, int* found_slot) {
    if (depth >= KF_MAX_TREE_DEPTH) return KF_E_FAIL;
    IndexNode node;
    if (tree_node_read(offset, &node, h) != 1) return KF_E_FAIL;
    const NodeKeys<Form> keys = node_keys<Form>(*h, node);
    const int above = first_greater(key, keys.span(), Form::find_slot(key, keys.span()));
    if (!is_leaf(node)) {
        // The child that holds the keys just above the search key answers first; only when its
        // whole subtree lies at or below the key does the answer come from this node.
        const int r = descend_greater<Form>(h, node.child_offset[above], key, depth + 1, found_node, found_slot);
        if (r != 0) return r;
    }
    if (above == keys.count) return 0;
    *found_node = offset;
    *found_slot = above;
    return 1;
}

template <class Form>
int find_greater(KeyedFile* h, const typename Form::Key& key, KeyPosition<typename Form::Key>* result) {
    using Key = typename Form::Key;
    Key largest;
    int32_t offset = KF_NO_OFFSET;
    int slot = 0;
    IndexNode node;
    if (max_key<Form>(h, &largest) == 1 && compare_keys(key, largest) < 0 &&
        descend_greater<Form>(h, h->root_offset, key, 0, &offset, &slot) == 1 &&
        tree_node_read(offset, &node, h) == 1 && slot < node.key_count) {
        const Key found = Form::of_slot(*h, node, slot);
        // In a sound tree the answer is always above the search key. Insisting on it keeps a scan
        // over a damaged tree moving forward, so it ends after at most every key once.
        if (compare_keys(found, key) > 0) {
            result->record_offset = node.record_offset[slot];
            result->key = found;
            result->node_offset = offset;
            result->slot = slot;
            Form::cursor(*h) = *result;
            return 1;
        }
    }
    h->last_error = KF_E_FAIL;
    return KF_E_FAIL;
}

int32_t scan_start(const KeyedFile&, int32_t cursor_key) { return cursor_key; }

StringKey scan_start(const KeyedFile& h, const StringKey& cursor_key) {
    return bounded_text(cursor_key.text, string_key_length(h));
}

template <class Form>
int scan_next(KeyedFile* h, KeyPosition<typename Form::Key>* result) {
    const typename Form::Key key = scan_start(*h, Form::cursor(*h).key);
    return find_greater<Form>(h, key, result) == 1 ? 1 : KF_E_FAIL;
}

}  // namespace

int find_slot_int(int32_t key, std::span<const int32_t> keys) { return find_slot(key, keys); }
int find_slot_string(const StringKey& key, std::span<const StringKey> keys) { return find_slot(key, keys); }

int find_exact_int(KeyedFile* h, int32_t key, KeyPosition<int32_t>* result) {
    return find_exact<IntKeyForm>(h, key, result);
}
int find_exact_string(KeyedFile* h, const StringKey& key, KeyPosition<StringKey>* result) {
    return find_exact<StringKeyForm>(h, key, result);
}

int max_key_int(KeyedFile* h, int32_t* key) { return max_key<IntKeyForm>(h, key); }
int max_key_string(KeyedFile* h, StringKey* key) { return max_key<StringKeyForm>(h, key); }

int descend_greater_int(KeyedFile* h, int32_t node_offset, int32_t key, int depth, int32_t* found_node,
                        int* found_slot) {
    return descend_greater<IntKeyForm>(h, node_offset, key, depth, found_node, found_slot);
}
int descend_greater_string(KeyedFile* h, int32_t node_offset, const StringKey& key, int depth,
                           int32_t* found_node, int* found_slot) {
    return descend_greater<StringKeyForm>(h, node_offset, key, depth, found_node, found_slot);
}

int find_greater_int(KeyedFile* h, int32_t key, KeyPosition<int32_t>* result) {
    return find_greater<IntKeyForm>(h, key, result);
}
int find_greater_string(KeyedFile* h, const StringKey& key, KeyPosition<StringKey>* result) {
    return find_greater<StringKeyForm>(h, key, result);
}

int scan_next_int(KeyedFile* h, KeyPosition<int32_t>* result) { return scan_next<IntKeyForm>(h, result); }
int scan_next_string(KeyedFile* h, KeyPosition<StringKey>* result) { return scan_next<StringKeyForm>(h, result); }

// --- KFILE_read ----------------------------------------------------------------------------

namespace {

enum class Mode { equal, greater, greater_or_equal, sequential, unknown };

Mode mode_of(const char* mode) {
    if (!mode || std::strcmp(mode, "sq") == 0) return Mode::sequential;
    if (std::strcmp(mode, "eq") == 0) return Mode::equal;
    if (std::strcmp(mode, "gt") == 0) return Mode::greater;
    if (std::strcmp(mode, "ge") == 0) return Mode::greater_or_equal;
    return Mode::unknown;
}

// Runs the search of the mode and leaves the found record's offset; returns 1, or the code to
// fail with.
template <class Form>
int search(KeyedFile* h, const void* key_bytes, Mode mode, int32_t* record_offset) {
    KeyPosition<typename Form::Key> found{};
    if (mode == Mode::unknown) return KF_E_FAIL;
    int r;
    if (mode == Mode::sequential) {
        r = Form::scan_next(h, &found);
    } else {
        if (!key_bytes) return KF_E_FAIL;
        const typename Form::Key key = Form::search_key(*h, key_bytes);
        if (mode == Mode::greater) {
            r = Form::find_greater(h, key, &found);
        } else {
            r = Form::find_exact(h, key, &found);
            if (r != 1 && mode == Mode::greater_or_equal) r = Form::find_greater(h, key, &found);
        }
    }
    if (r != 1) return h->last_error;
    *record_offset = found.record_offset;
    return 1;
}

}  // namespace

int KFILE_read(KeyedFile* handle, const void* key, void* buffer, size_t buffer_capacity,
               int32_t* out_length, const char* mode) {
    KeyedFile* h = handle;
    if (!h || h->fd < 1 || h->fd > 128) return kf_fail(KF_E_BADHANDLE);
    if (h->record_count == 0) return kf_fail(KF_E_EMPTY);
    const Mode m = mode_of(mode);
    int32_t offset = 0;
    const int r = with_key_form(*h, KF_E_FAIL, [&](auto form) {
        return search<decltype(form)>(h, key, m, &offset);
    });
    if (r != 1) return kf_fail(r);

    int32_t deleted_flag = 0;
    int32_t length = 0;
    if (!seek_to(h->fd, offset)) return kf_fail(KF_E_SEEK);
    if (!read_word(h->fd, deleted_flag)) return kf_fail(KF_E_READ);
    if (deleted_flag != 0) return kf_fail(KF_E_FAIL);
    if (!read_word(h->fd, length)) return kf_fail(KF_E_READ);
    if (length < 0) return kf_fail(KF_E_DAMAGED);
    if (static_cast<size_t>(length) > buffer_capacity || (length > 0 && !buffer)) {
        if (out_length) *out_length = length;
        return kf_fail(KF_E_TOOLONG);
    }
    if (!read_exact(h->fd, buffer, length)) return kf_fail(KF_E_READ);
    if (out_length) *out_length = length;
    return 1;
}
