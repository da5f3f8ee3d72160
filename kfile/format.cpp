// The codecs of the file format: node area sizing, node slots, the judgement of header words, and
// the explicit little-endian images of the header, the nodes and the frame heads.
#include "kfile/format.h"

#include <climits>
#include <cstring>

int64_t node_area_size(int64_t capacity) {
    return (capacity / 2 + 2) * KF_NODE_SIZE;
}

int64_t data_start_for(int64_t capacity) {
    return KF_HEADER_SIZE + node_area_size(capacity);
}

bool is_slot_boundary(int64_t offset) {
    return offset >= KF_FIRST_NODE_OFFSET && (offset - KF_FIRST_NODE_OFFSET) % KF_NODE_SIZE == 0;
}

bool is_node_slot(int32_t data_start, int32_t offset) {
    return is_slot_boundary(offset) && static_cast<int64_t>(offset) + KF_NODE_SIZE <= data_start;
}

KfHeaderVerdict KFILE_judge_header(const KeyedFileHeader& w, int64_t file_size, KfHeaderSource source) {
    const bool from_file = source == KfHeaderSource::FROM_FILE;
    KfHeaderVerdict v{0, w.capacity >= 0 ? data_start_for(w.capacity) : -1, w.data_start, w.next_node_offset};
    if (!is_key_type(w.key_type)) {
        v.flaws |= KF_FLAW_KEY_TYPE;
    } else if (w.key_type == KEY_STRING && (w.key_length < 1 || w.key_length > KF_MAX_KEY_LENGTH)) {
        v.flaws |= KF_FLAW_STRING_KEY_LENGTH;
    } else if (w.key_type != KEY_STRING && w.key_length != KF_MAX_KEY_LENGTH) {
        v.flaws |= KF_FLAW_INT_KEY_LENGTH;
    }
    if (w.key_offset < 0) v.flaws |= KF_FLAW_KEY_OFFSET;
    if (w.record_count < 0) v.flaws |= KF_FLAW_RECORD_COUNT;
    if (w.growth_increment < 0) v.flaws |= KF_FLAW_GROWTH;
    const int64_t derived = v.derived_data_start;
    if (w.capacity < 0) {
        v.flaws |= KF_FLAW_CAPACITY;
    } else if (derived > INT32_MAX) {
        v.flaws |= KF_FLAW_CAPACITY_RANGE;
    } else if (w.data_start != derived && !(from_file && w.data_start == 0)) {
        v.flaws |= KF_FLAW_DATA_START;
    }
    if (from_file) {
        auto usable = [&](int64_t d) { return is_slot_boundary(d) && d <= file_size; };
        if (!usable(w.data_start) && derived > 0 && derived <= INT32_MAX && (w.data_start == 0 || usable(derived))) {
            v.data_start = static_cast<int32_t>(derived);
        }
        if (w.next_node_offset == 0) v.next_node_offset = KF_FIRST_NODE_OFFSET;
    }
    if (!is_slot_boundary(v.next_node_offset) || v.next_node_offset > v.data_start) v.flaws |= KF_FLAW_NEXT_NODE;
    if (file_size < v.data_start) v.flaws |= KF_FLAW_FILE_SHORT;
    return v;
}

const HeaderWord KF_HEADER_WORDS[KF_HDR_WORDS] = {
    {KF_HDR_FILE_KIND, "file_kind", &KeyedFileHeader::file_kind},
    {KF_HDR_KEY_TYPE, "key_type", &KeyedFileHeader::key_type},
    {KF_HDR_KEY_OFFSET, "key_offset", &KeyedFileHeader::key_offset},
    {KF_HDR_KEY_LENGTH, "key_length", &KeyedFileHeader::key_length},
    {KF_HDR_RECORD_COUNT, "record_count", &KeyedFileHeader::record_count},
    {KF_HDR_CAPACITY, "capacity", &KeyedFileHeader::capacity},
    {KF_HDR_GROWTH_INCREMENT, "growth_increment", &KeyedFileHeader::growth_increment},
    {KF_HDR_NEXT_NODE_OFFSET, "next_node_offset", &KeyedFileHeader::next_node_offset},
    {KF_HDR_DATA_START, "data_start", &KeyedFileHeader::data_start},
    {KF_HDR_ROOT_OFFSET, "root_offset", &KeyedFileHeader::root_offset},
    {KF_HDR_FREE_HEAD, "free_head", &KeyedFileHeader::free_head},
};

void header_encode(const KeyedFileHeader& header, HeaderImage& image) {
    for (const HeaderWord& w : KF_HEADER_WORDS) put_le32(image + w.offset, header.*w.field);
}

void header_decode(const HeaderImage& image, KeyedFileHeader& header) {
    for (const HeaderWord& w : KF_HEADER_WORDS) header.*w.field = get_le32(image + w.offset);
}

void node_encode(const IndexNode& node, NodeImage& image) {
    put_le32(image + KF_NODE_KEY_COUNT_AT, node.key_count);
    for (int i = 0; i < KF_NODE_KEYS; ++i) put_le32(image + kf_node_record_at(i), node.record_offset[i]);
    for (int i = 0; i < KF_NODE_CHILDREN; ++i) put_le32(image + kf_node_child_at(i), node.child_offset[i]);
    for (int i = 0; i < KF_NODE_KEYS; ++i) std::memcpy(image + kf_node_key_slot_at(i), node.key_slot[i].data(), KF_KEY_SLOT_SIZE);
}

void node_decode(const NodeImage& image, IndexNode& node) {
    node.key_count = get_le32(image + KF_NODE_KEY_COUNT_AT);
    for (int i = 0; i < KF_NODE_KEYS; ++i) node.record_offset[i] = get_le32(image + kf_node_record_at(i));
    for (int i = 0; i < KF_NODE_CHILDREN; ++i) node.child_offset[i] = get_le32(image + kf_node_child_at(i));
    for (int i = 0; i < KF_NODE_KEYS; ++i) std::memcpy(node.key_slot[i].data(), image + kf_node_key_slot_at(i), KF_KEY_SLOT_SIZE);
}

void frame_head_encode(int32_t deleted_flag, int32_t record_length, FrameHeadImage& image) {
    put_le32(image + KF_FRAME_FLAG_AT, deleted_flag);
    put_le32(image + KF_FRAME_LENGTH_AT, record_length);
}

KeyedFileHeader header_of(const KeyedFile& h, int32_t file_kind) {
    return KeyedFileHeader{file_kind,          h.key_type,         h.key_offset, h.key_length,
                           h.record_count,     h.capacity,         h.growth_increment,
                           h.next_node_offset, h.data_start,       h.root_offset, h.free_head};
}

void take_header_words(KeyedFile& h, const KeyedFileHeader& header) {
    h.key_type = header.key_type;
    h.key_offset = header.key_offset;
    h.key_length = header.key_length;
    h.record_count = header.record_count;
    h.capacity = header.capacity;
    h.growth_increment = header.growth_increment;
    h.next_node_offset = header.next_node_offset;
    h.data_start = header.data_start;
}
