// The key forms: keys taken from callers and records, held in node slots, compared.
#include "kfile/keys.h"

namespace {

// The key_length bytes as they stand, an inner NUL and what follows it included, and a NUL.
StringKey field_bytes(const char* bytes, int32_t length) {
    StringKey key{};
    std::memcpy(key.text, bytes, static_cast<size_t>(length));
    return key;
}

}  // namespace

int32_t int_key_from_bytes(const KeyedFile& h, const void* bytes) {
    const auto* b = static_cast<const unsigned char*>(bytes);
    if (h.key_type == KEY_INT16) return static_cast<int32_t>(b[0] | b[1] << 8);
    return get_le32(b);
}

void int_key_to_bytes(const KeyedFile& h, int32_t key, void* bytes) {
    unsigned char word[KF_WORD_SIZE];
    put_le32(word, key);
    std::memcpy(bytes, word, static_cast<size_t>(h.key_type == KEY_INT16 ? 2 : KF_WORD_SIZE));
}

StringKey bounded_string_key(const char* text, int32_t limit) {
    StringKey key{};
    std::memcpy(key.text, text, strnlen(text, static_cast<size_t>(limit)));
    return key;
}

StringKey string_key_from_bytes(const KeyedFile& h, const void* bytes) {
    return field_bytes(static_cast<const char*>(bytes), string_key_length(h));
}

StringKey string_search_key(const KeyedFile& h, const void* bytes) {
    return bounded_string_key(static_cast<const char*>(bytes), string_key_length(h));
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
    std::memmove(target.key_slot[to].data(), source.key_slot[from].data(), KF_WORD_SIZE);
}

void copy_string_key_slot(const KeyedFile& h, IndexNode& target, int to, const IndexNode& source, int from) {
    std::memmove(target.key_slot[to].data(), source.key_slot[from].data(), static_cast<size_t>(string_key_length(h)) + 1);
}

int32_t key_field_width(const KeyedFile& h) {
    if (h.key_type == KEY_INT32) return KF_WORD_SIZE;
    if (h.key_type == KEY_INT16) return 2;
    return string_key_length(h);
}

bool length_holds_key(const KeyedFile& h, int64_t length) {
    return h.key_offset >= 0 && static_cast<int64_t>(h.key_offset) + key_field_width(h) <= length;
}

bool record_holds_key(const KeyedFile& h, const void* record, int32_t length) {
    return record != nullptr && length >= 0 && length_holds_key(h, length);
}
