#include "kfile_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {
// A fixture that cannot be laid out is a fault of the test itself.
void fx_require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fixture: %s\n", what);
        std::abort();
    }
}

std::string le_bytes(uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}
}  // namespace

FxKey ikey(int32_t value) { return {le_bytes(static_cast<uint32_t>(value), 4), std::to_string(value)}; }
FxKey i16key(uint16_t value) { return {le_bytes(value, 4), std::to_string(value)}; }
FxKey skey(std::string_view text) { return {std::string(text) + '\0', std::string(text)}; }

int32_t fx_data_start(int32_t capacity) { return 44 + 244 * (capacity / 2 + 2); }

int32_t fx_word(const FixtureFile& f, int32_t offset) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | f.bytes.at(static_cast<size_t>(offset + i));
    return static_cast<int32_t>(v);
}

void fx_set_word(FixtureFile& f, int32_t offset, int32_t value) {
    const std::string b = le_bytes(static_cast<uint32_t>(value), 4);
    for (int i = 0; i < 4; ++i) f.bytes.at(static_cast<size_t>(offset + i)) = static_cast<unsigned char>(b[i]);
}

FixtureFile fx_file(int32_t kind, int32_t key_type, int32_t key_length, int32_t capacity) {
    FixtureFile f;
    f.key_type = key_type;
    f.bytes.assign(static_cast<size_t>(fx_data_start(capacity)), 0);
    const int32_t words[11] = {kind, key_type, 0, key_length, 0, capacity, 5, 44, fx_data_start(capacity), -1, -1};
    for (int i = 0; i < 11; ++i) fx_set_word(f, 4 * i, words[i]);
    return f;
}

int32_t fx_frame(FixtureFile& f, std::string_view record, int32_t deleted_flag) {
    const auto offset = static_cast<int32_t>(f.bytes.size());
    const std::string head = le_bytes(static_cast<uint32_t>(deleted_flag), 4) +
                             le_bytes(static_cast<uint32_t>(record.size()), 4);
    f.bytes.insert(f.bytes.end(), head.begin(), head.end());
    f.bytes.insert(f.bytes.end(), record.begin(), record.end());
    return offset;
}

void fx_node(FixtureFile& f, int32_t offset, const std::vector<FxKey>& keys,
             const std::vector<int32_t>& records, const std::vector<int32_t>& children) {
    fx_require(keys.size() <= 4 && keys.size() == records.size(), "a node holds 1 to 4 keys with their records");
    fx_set_word(f, offset, static_cast<int32_t>(keys.size()));
    for (size_t i = 0; i < records.size(); ++i) fx_set_word(f, offset + 4 + 4 * static_cast<int32_t>(i), records[i]);
    for (int i = 0; i < 5; ++i) {
        const int32_t child = static_cast<size_t>(i) < children.size() ? children[static_cast<size_t>(i)] : -1;
        fx_set_word(f, offset + 20 + 4 * i, child);
    }
    for (size_t i = 0; i < keys.size(); ++i) {
        fx_require(keys[i].slot.size() <= 51, "a key slot holds 51 bytes");
        for (size_t b = 0; b < keys[i].slot.size(); ++b) {
            f.bytes.at(static_cast<size_t>(offset) + 40 + 51 * i + b) = static_cast<unsigned char>(keys[i].slot[b]);
        }
    }
}

void fx_image(FixtureFile& f, int32_t offset, const FxImage& image) {
    fx_set_word(f, offset, image.key_count);
    for (int i = 0; i < 4; ++i) fx_set_word(f, offset + 4 + 4 * i, image.records[static_cast<size_t>(i)]);
    for (int i = 0; i < 5; ++i) fx_set_word(f, offset + 20 + 4 * i, image.children[static_cast<size_t>(i)]);
    for (size_t i = 0; i < 4; ++i) {
        const std::string& slot = image.slots[i];
        fx_require(slot.size() <= 51, "a key slot holds 51 bytes");
        for (size_t b = 0; b < 51; ++b) {
            f.bytes.at(static_cast<size_t>(offset) + 40 + 51 * i + b) = b < slot.size() ? static_cast<unsigned char>(slot[b]) : 0;
        }
    }
}

std::string fx_record(const FixtureFile& f, const FxKey& key) {
    // The key field as the file's header places it: key_offset bytes before it, then 4 bytes of an
    // integer key, 2 of a 16-bit one, key_length of a string (its text, NULs after it).
    const int32_t type = fx_word(f, 4);
    const auto offset = static_cast<size_t>(std::max(fx_word(f, 8), 0));
    const size_t width = type == 1 ? 4 : type == 3 ? 2 : static_cast<size_t>(std::clamp(fx_word(f, 12), 0, 50));
    std::string field = key.slot.substr(0, std::min(width, key.slot.size()));
    field.resize(width, '\0');
    return std::string(offset, '.') + field + " record " + key.label;
}

std::string fx_frame_record(const FixtureFile& f, int32_t frame) {
    const auto length = static_cast<size_t>(fx_word(f, frame + 4));
    const auto from = f.bytes.begin() + frame + 8;
    return std::string(from, from + static_cast<std::ptrdiff_t>(length));
}

namespace {
int count_nodes(const FxNode& n) {
    int c = 1;
    for (const FxNode& child : n.children) c += count_nodes(child);
    return c;
}

struct Layout {
    FixtureFile& f;
    const std::function<std::string(const FxKey&)>& make_record;
    FxTree tree;
    int next_slot;
    int32_t keys = 0;

    int32_t place(const FxNode& n) {
        const int32_t offset = fx_slot(next_slot--);
        tree.node_offsets.push_back(offset);
        std::vector<int32_t> records;
        for (const FxKey& k : n.keys) {
            const int32_t frame = fx_frame(f, make_record ? make_record(k) : fx_record(f, k));
            records.push_back(frame);
            tree.frame_of[k.label] = frame;
            ++keys;
        }
        std::vector<int32_t> children;
        for (const FxNode& child : n.children) children.push_back(place(child));
        fx_node(f, offset, n.keys, records, children);
        return offset;
    }
};
}  // namespace

FxTree fx_tree(FixtureFile& f, const FxNode& root, const std::function<std::string(const FxKey&)>& make_record) {
    const int nodes = count_nodes(root);
    Layout layout{f, make_record, {}, nodes - 1};
    const int32_t root_offset = layout.place(root);
    fx_set_word(f, 36, root_offset);
    fx_set_word(f, 16, layout.keys);
    fx_set_word(f, 28, fx_slot(nodes));
    return layout.tree;
}

FxNode fx_full_tree(const std::vector<FxKey>& keys, int height) {
    if (height == 1) return FxNode{keys, {}};
    const size_t part = (keys.size() - 2) / 3;
    FxNode node;
    for (size_t i = 0; i < 3; ++i) {
        const auto begin = keys.begin() + static_cast<std::ptrdiff_t>(i * (part + 1));
        node.children.push_back(fx_full_tree(std::vector<FxKey>(begin, begin + static_cast<std::ptrdiff_t>(part)), height - 1));
        if (i < 2) node.keys.push_back(*(begin + static_cast<std::ptrdiff_t>(part)));
    }
    return node;
}

void fx_write(const FixtureFile& f, const std::string& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(f.bytes.data()), static_cast<std::streamsize>(f.bytes.size()));
    fx_require(out.good(), "the fixture file could not be written");
}

std::vector<unsigned char> fx_read_file(const std::string& path) {
    // In one read: byte by byte, the sweeps that read a file after every run take seconds.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    std::vector<unsigned char> bytes(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return bytes;
}


namespace {
// The most keys a subtree of the given height holds (every node full) and the fewest a subtree
// that is not the root may hold (every node at 2 keys).
int64_t most_keys(int height) {
    int64_t n = 1;
    for (int i = 0; i < height; ++i) n *= 5;
    return n - 1;
}

FxNode balanced(const std::vector<FxKey>& keys, size_t begin, size_t end, int height) {
    FxNode node;
    const size_t n = end - begin;
    if (height == 1) {
        node.keys.assign(keys.begin() + static_cast<std::ptrdiff_t>(begin), keys.begin() + static_cast<std::ptrdiff_t>(end));
        return node;
    }
    // As few children as hold the keys, at least 2; the keys spread evenly over them.
    const int64_t below = most_keys(height - 1);
    size_t children = static_cast<size_t>((static_cast<int64_t>(n) + 1 + below) / (below + 1));
    if (children < 2) children = 2;
    const size_t in_children = n - (children - 1);
    size_t at = begin;
    for (size_t c = 0; c < children; ++c) {
        const size_t take = in_children / children + (c < in_children % children ? 1 : 0);
        node.children.push_back(balanced(keys, at, at + take, height - 1));
        at += take;
        if (c + 1 < children) node.keys.push_back(keys[at++]);
    }
    return node;
}
}  // namespace

FxNode fx_balanced_tree(const std::vector<FxKey>& keys) {
    fx_require(!keys.empty(), "a tree holds at least one key");
    int height = 1;
    while (most_keys(height) < static_cast<int64_t>(keys.size())) ++height;
    return balanced(keys, 0, keys.size(), height);
}
