// Keyed record files laid out by hand for the tests: header words, node images and record frames
// are written byte by byte here, with no help from the library, so that a fault of the library
// cannot hide in the files it is tested on.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

struct FixtureFile {
    int32_t key_type = 0;
    std::vector<unsigned char> bytes;
};

// A key as a node slot holds it (slot bytes) and as the tests name it (label).
struct FxKey {
    std::string slot;
    std::string label;
};
FxKey ikey(int32_t value);             // the 4 little-endian bytes of value
FxKey i16key(uint16_t value);          // 2 bytes widened with zero high bytes
FxKey skey(std::string_view text);     // the text and its NUL

// A node of a tree to lay out; a node without children is a leaf.
struct FxNode {
    std::vector<FxKey> keys;
    std::vector<FxNode> children;
};

constexpr int32_t fx_slot(int k) { return 44 + 244 * k; }
int32_t fx_data_start(int32_t capacity);

// A closed, empty file: header words kind, key type, key offset, key length, 0, capacity,
// growth 5, next slot 44, data_start, root -1, free -1, and a zeroed node area.
FixtureFile fx_file(int32_t kind, int32_t key_type, int32_t key_length, int32_t capacity);

int32_t fx_word(const FixtureFile& f, int32_t offset);
void fx_set_word(FixtureFile& f, int32_t offset, int32_t value);

// Appends a record frame and returns its offset.
int32_t fx_frame(FixtureFile& f, std::string_view record, int32_t deleted_flag = 0);

// Writes one node image into slot offset: key_count, record offsets, children (all -1 for a
// leaf), key slots.
void fx_node(FixtureFile& f, int32_t offset, const std::vector<FxKey>& keys,
             const std::vector<int32_t>& records, const std::vector<int32_t>& children);

// A node image with every word given, also those beyond key_count that carry whatever they held:
// slots are raw bytes from the start of each key slot, the rest of the slot zero.
struct FxImage {
    int32_t key_count = 0;
    std::array<int32_t, 4> records{};
    std::array<int32_t, 5> children{};
    std::array<std::string, 4> slots{};
};
void fx_image(FixtureFile& f, int32_t offset, const FxImage& image);

struct FxTree {
    std::vector<int32_t> node_offsets;       // in pre-order, the root first
    std::map<std::string, int32_t> frame_of;  // label -> frame offset
};

// The record a laid-out tree stores for a key unless the caller says otherwise.
// It holds its key where the file's header says, so that a lookup finds the key in it: the key
// field, then " record " and the key's label.
std::string fx_record(const FixtureFile& f, const FxKey& key);
// The record bytes of the frame at `frame`.
std::string fx_frame_record(const FixtureFile& f, int32_t frame);

// Lays out a tree: one frame per key (record fx_record(f, key) or make_record(key)), the nodes in
// slots taken from the top of the used area downwards in pre-order (so neither the root nor the
// children stand in key order), and the header's root, record count and next-node words.
FxTree fx_tree(FixtureFile& f, const FxNode& root,
               const std::function<std::string(const FxKey&)>& make_record = {});

// A complete tree of the given height in which every node holds 2 keys; keys.size() must be
// 3^height - 1, in ascending order.
FxNode fx_full_tree(const std::vector<FxKey>& keys, int height);

// A sound tree of any number of keys (ascending, at least 1): as few levels as hold them, every
// leaf at the same depth, every node but the root with 2 to 4 keys.
FxNode fx_balanced_tree(const std::vector<FxKey>& keys);

void fx_write(const FixtureFile& f, const std::string& path);
std::vector<unsigned char> fx_read_file(const std::string& path);

// A fresh directory for one test (tests run in parallel processes in one working directory).
// path(name) joins it with the platform's separator.
struct ScratchDir {
    std::string dir;
    std::string path(std::string_view name) const;
};
ScratchDir scratch_dir();
