// The byte layout of a keyed record file: node area sizing, node slots, and the explicit
// little-endian images of the header and the nodes.
#include "kfile/kfile_internal.h"

int64_t node_area_size(int64_t capacity) {
    return (capacity / 2 + 2) * KF_NODE_SIZE;
}

int64_t data_start_for(int64_t capacity) {
    return KF_HEADER_SIZE + node_area_size(capacity);
}

bool is_node_slot(const KeyedFile& handle, int32_t offset) {
    if (offset < KF_FIRST_NODE_OFFSET) return false;
    if ((offset - KF_FIRST_NODE_OFFSET) % KF_NODE_SIZE != 0) return false;
    return static_cast<int64_t>(offset) + KF_NODE_SIZE <= handle.data_start;
}

namespace {
constexpr int RECORD_OFFSETS_AT = 4;
constexpr int CHILD_OFFSETS_AT = RECORD_OFFSETS_AT + 4 * KF_NODE_KEYS;
constexpr int KEY_SLOTS_AT = CHILD_OFFSETS_AT + 4 * KF_NODE_CHILDREN;
static_assert(KEY_SLOTS_AT + KF_NODE_KEYS * KF_KEY_SLOT_SIZE == KF_NODE_SIZE);
}  // namespace

void node_encode(const IndexNode& node, unsigned char (&image)[KF_NODE_SIZE]) {
    put_le32(image, node.key_count);
    for (int i = 0; i < KF_NODE_KEYS; ++i) put_le32(image + RECORD_OFFSETS_AT + 4 * i, node.record_offset[i]);
    for (int i = 0; i < KF_NODE_CHILDREN; ++i) put_le32(image + CHILD_OFFSETS_AT + 4 * i, node.child_offset[i]);
    for (int i = 0; i < KF_NODE_KEYS; ++i)
        std::memcpy(image + KEY_SLOTS_AT + KF_KEY_SLOT_SIZE * i, node.key_slot[i].data(), KF_KEY_SLOT_SIZE);
}

void node_decode(const unsigned char (&image)[KF_NODE_SIZE], IndexNode& node) {
    node.key_count = get_le32(image);
    for (int i = 0; i < KF_NODE_KEYS; ++i) node.record_offset[i] = get_le32(image + RECORD_OFFSETS_AT + 4 * i);
    for (int i = 0; i < KF_NODE_CHILDREN; ++i) node.child_offset[i] = get_le32(image + CHILD_OFFSETS_AT + 4 * i);
    for (int i = 0; i < KF_NODE_KEYS; ++i)
        std::memcpy(node.key_slot[i].data(), image + KEY_SLOTS_AT + KF_KEY_SLOT_SIZE * i, KF_KEY_SLOT_SIZE);
}

namespace {
std::array<int32_t*, 11> header_fields(KeyedFileHeader& h) {
    return {&h.file_kind,    &h.key_type,         &h.key_offset,       &h.key_length,
            &h.record_count, &h.capacity,         &h.growth_increment, &h.next_node_offset,
            &h.data_start,   &h.root_offset,      &h.free_head};
}
}  // namespace

void header_encode(const KeyedFileHeader& header, unsigned char (&image)[KF_HEADER_SIZE]) {
    KeyedFileHeader copy = header;
    int at = 0;
    for (int32_t* word : header_fields(copy)) {
        put_le32(image + at, *word);
        at += 4;
    }
}

void header_decode(const unsigned char (&image)[KF_HEADER_SIZE], KeyedFileHeader& header) {
    int at = 0;
    for (int32_t* word : header_fields(header)) {
        *word = get_le32(image + at);
        at += 4;
    }
}
