// The key forms: how a key is taken from a caller's key pointer or from a record, how it is held
// in a node's key slot, and how two keys compare. The integer form serves KEY_INT32 and KEY_INT16,
// the string form KEY_STRING; code that is the same for both is written once as a template over
// the form (IntKeyForm, StringKeyForm).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#include "kfile/format.h"

// The handle's key_length bounded to 0 to 50: the most bytes a string key may take from a field or
// a slot, whatever a damaged header says.
inline int32_t string_key_length(const KeyedFile& h) {
    return h.key_length < 0 ? 0 : (h.key_length > KF_MAX_KEY_LENGTH ? KF_MAX_KEY_LENGTH : h.key_length);
}

// Keys as taken from a caller's key pointer or from a record at key_offset: integers from 4 bytes
// (KEY_INT32) or 2 bytes widened with a zero upper half (KEY_INT16), little-endian; strings as the
// key_length bytes followed by a NUL. An earlier NUL ends the text as comparisons see it, but the
// bytes after it are kept, and a slot written from the key holds them as the field had them.
int32_t int_key_from_bytes(const KeyedFile& h, const void* bytes);
// The bytes of an integer key as int_key_from_bytes reads them back: 4, or 2 for KEY_INT16.
void int_key_to_bytes(const KeyedFile& h, int32_t key, void* bytes);
StringKey string_key_from_bytes(const KeyedFile& h, const void* bytes);
// A search's string key ("eq", "gt", "ge"): read up to its NUL, at most key_length characters.
// A search compares only the text and writes no slot, so a caller's shorter key text is read no
// further than its end.
StringKey string_search_key(const KeyedFile& h, const void* bytes);
// A text of at most `limit` characters, up to its NUL.
StringKey bounded_string_key(const char* text, int32_t limit);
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
// True when a record of `length` bytes holds the whole key field at key_offset.
bool length_holds_key(const KeyedFile& h, int64_t length);
// True when a record of `length` bytes at `record` holds the whole key field at key_offset.
bool record_holds_key(const KeyedFile& h, const void* record, int32_t length);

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
};

struct StringKeyForm {
    using Key = StringKey;
    static Key from_bytes(const KeyedFile& h, const void* bytes) { return string_key_from_bytes(h, bytes); }
    static Key search_key(const KeyedFile& h, const void* bytes) { return string_search_key(h, bytes); }
    static Key of_slot(const KeyedFile& h, const IndexNode& n, int i) { return string_key_of_slot(h, n, i); }
    static void set_slot(const KeyedFile& h, IndexNode& n, int i, const Key& k) { set_string_key_slot(h, n, i, k); }
    static void copy_slot(const KeyedFile& h, IndexNode& t, int to, const IndexNode& s, int from) { copy_string_key_slot(h, t, to, s, from); }
    static KeyPosition<Key>& cursor(KeyedFile& h) { return h.string_cursor; }
};

// The keys of a node's key_count slots, key_count bounded to 0 to 4.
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

// Calls fn(IntKeyForm{}) or fn(StringKeyForm{}) by the handle's key type; returns fallback for a
// key type other than 1, 2 and 3.
template <class Result, class Fn>
Result with_key_form(const KeyedFile& h, Result fallback, Fn&& fn) {
    switch (h.key_type) {
    case KEY_INT32:
    case KEY_INT16: return fn(IntKeyForm{});
    case KEY_STRING: return fn(StringKeyForm{});
    default: return fallback;
    }
}
