// Deleting records: borrowing from either sibling, merging with either sibling, the predecessor
// exchange, root replacement, a cascade up to the root, the deleted-frame case, and how a failed
// root replacement is reported. Trees are laid out by hand; the bytes expected after a deletion,
// stale positions included, are written out with the fixture builder.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "write_support.h"

namespace {

constexpr int32_t CAPACITY = 20;

std::vector<FxKey> ints(std::initializer_list<int32_t> values) {
    std::vector<FxKey> keys;
    for (int32_t v : values) keys.push_back(ikey(v));
    return keys;
}

std::string k4(int32_t v) { return ikey(v).slot.substr(0, 4); }

struct DeleteTest : ::testing::Test {
    ScratchDir dir = scratch_dir();
    std::string path = dir.path("f");
    KeyedFile* h = nullptr;
    FixtureFile f;
    FxTree t;

    // Lays out the tree with one slot already on the free list, so that frees show their links.
    void lay_out(const FxNode& root, int32_t key_type = KEY_INT32, int32_t key_length = 50) {
        f = fx_file(1, key_type, key_length, CAPACITY);
        // Each record holds its key at offset 0, as the integrity check demands.
        t = fx_tree(f, root, [&](const FxKey& k) {
            std::string field = k.slot.substr(0, key_type == KEY_STRING ? std::string::npos : 4);
            field.resize(key_type == KEY_STRING ? static_cast<size_t>(key_length) : 4, '\0');
            return field + " rec";
        });
        const int32_t spare = fx_word(f, 28);
        fx_image(f, spare, FxImage{2, {}, {-1, -1, -1, -1, -1}, {}});
        fx_set_word(f, 28, spare + 244);
        fx_set_word(f, 40, spare);
        fx_write(f, path);
        h = KFILE_open(path.c_str(), 1, KF_MODE_UPDATE);
        ASSERT_NE(h, nullptr) << kf_errno;
    }
    // Writes `f` again after the test changed it by hand, and opens it anew.
    void relay() {
        ASSERT_EQ(KFILE_close(h), 1);
        fx_write(f, path);
        h = KFILE_open(path.c_str(), 1, KF_MODE_UPDATE);
        ASSERT_NE(h, nullptr) << kf_errno;
    }
    int32_t node(size_t preorder) const { return t.node_offsets.at(preorder); }
    int32_t frame(int32_t key) const { return t.frame_of.at(std::to_string(key)); }
    int32_t spare() const { return fx_word(f, 28) - 244; }
    int del(int32_t key) { return KFILE_delete(h, &key); }

    // The file after close must be the laid-out one with the changes the test made to `f`.
    void expect_file() {
        EXPECT_SOUND(h);
        ASSERT_EQ(KFILE_close(h), 1);
        h = nullptr;
        EXPECT_TRUE(same_bytes(fx_read_file(path), f.bytes, fx_data_start(CAPACITY)));
    }
    void mark_deleted(int32_t key) { fx_set_word(f, frame(key), 1); }
    void TearDown() override {
        if (h) {
            EXPECT_EQ(KFILE_close(h), 1);
        }
    }
};

}  // namespace

TEST_F(DeleteTest, LeafBorrowsFromItsRightSibling) {
    lay_out(FxNode{ints({20}), {FxNode{ints({10, 15}), {}}, FxNode{ints({30, 40, 50}), {}}}});
    ASSERT_EQ(del(10), 1);
    mark_deleted(10);
    fx_set_word(f, 16, 5);
    fx_image(f, node(0), FxImage{1, {frame(30)}, {node(1), node(2), -1, -1, -1}, {k4(30)}});
    fx_image(f, node(1), FxImage{2, {frame(15), frame(20)}, {-1, -1, -1, -1, -1}, {k4(15), k4(20)}});
    fx_image(f, node(2), FxImage{2, {frame(40), frame(50), frame(50)}, {-1, -1, -1, -1, -1}, {k4(40), k4(50), k4(50)}});
    expect_file();
}

TEST_F(DeleteTest, LeafMergesWithItsRightSibling) {
    lay_out(FxNode{ints({20, 50}), {FxNode{ints({10, 15}), {}}, FxNode{ints({30, 40}), {}}, FxNode{ints({60, 70}), {}}}});
    const int32_t spare_slot = spare();
    ASSERT_EQ(del(10), 1);
    mark_deleted(10);
    fx_set_word(f, 16, 7);
    fx_set_word(f, 40, node(2));
    fx_image(f, node(0), FxImage{1, {frame(50), frame(50)}, {node(1), node(3), node(3), -1, -1}, {k4(50), k4(50)}});
    fx_image(f, node(1), FxImage{4, {frame(15), frame(20), frame(30), frame(40)}, {-1, -1, -1, -1, -1},
                                 {k4(15), k4(20), k4(30), k4(40)}});
    fx_image(f, node(2), FxImage{2, {frame(30), frame(40)}, {spare_slot, -1, -1, -1, -1}, {k4(30), k4(40)}});
    expect_file();
}

TEST_F(DeleteTest, LastChildBorrowsFromItsLeftSibling) {
    lay_out(FxNode{ints({20}), {FxNode{ints({5, 10, 15}), {}}, FxNode{ints({30, 40}), {}}}});
    ASSERT_EQ(del(40), 1);
    mark_deleted(40);
    fx_set_word(f, 16, 5);
    fx_image(f, node(0), FxImage{1, {frame(15)}, {node(1), node(2), -1, -1, -1}, {k4(15)}});
    fx_image(f, node(1), FxImage{2, {frame(5), frame(10), frame(15)}, {-1, -1, -1, -1, -1}, {k4(5), k4(10), k4(15)}});
    fx_image(f, node(2), FxImage{2, {frame(20), frame(30)}, {-1, -1, -1, -1, -1}, {k4(20), k4(30)}});
    expect_file();
}

TEST_F(DeleteTest, LastChildMergesWithItsLeftSibling) {
    lay_out(FxNode{ints({20, 50}), {FxNode{ints({10, 15}), {}}, FxNode{ints({30, 40}), {}}, FxNode{ints({60, 70}), {}}}});
    const int32_t spare_slot = spare();
    ASSERT_EQ(del(70), 1);
    mark_deleted(70);
    fx_set_word(f, 16, 7);
    fx_set_word(f, 40, node(3));
    fx_image(f, node(0), FxImage{1, {frame(20), frame(50)}, {node(1), node(2), node(3), -1, -1}, {k4(20), k4(50)}});
    fx_image(f, node(2), FxImage{4, {frame(30), frame(40), frame(50), frame(60)}, {-1, -1, -1, -1, -1},
                                 {k4(30), k4(40), k4(50), k4(60)}});
    fx_image(f, node(3), FxImage{1, {frame(60), frame(70)}, {spare_slot, -1, -1, -1, -1}, {k4(60), k4(70)}});
    expect_file();
}

// An inner node that underflowed after a merge below it borrows from its right sibling: one
// child moves over with the separator, the sibling's children move down by one, its last child
// word stays as it was.
TEST_F(DeleteTest, InnerNodeBorrowsFromItsRightSibling) {
    const auto leaf = [](int32_t a, int32_t b) { return FxNode{ints({a, b}), {}}; };
    lay_out(FxNode{ints({90}), {FxNode{ints({30, 60}), {leaf(10, 20), leaf(40, 50), leaf(70, 80)}},
                                FxNode{ints({120, 150, 180}), {leaf(100, 110), leaf(130, 140), leaf(160, 170), leaf(190, 200)}}}});
    const int32_t spare_slot = spare();
    const int32_t root = node(0), inner1 = node(1), l1 = node(2), l2 = node(3), l3 = node(4), inner2 = node(5);
    const int32_t l4 = node(6), l5 = node(7), l6 = node(8), l7 = node(9);
    ASSERT_EQ(del(10), 1);
    mark_deleted(10);
    fx_set_word(f, 16, 19);
    fx_set_word(f, 40, l2);
    fx_image(f, l1, FxImage{4, {frame(20), frame(30), frame(40), frame(50)}, {-1, -1, -1, -1, -1}, {k4(20), k4(30), k4(40), k4(50)}});
    fx_image(f, l2, FxImage{2, {frame(40), frame(50)}, {spare_slot, -1, -1, -1, -1}, {k4(40), k4(50)}});
    fx_image(f, inner1, FxImage{2, {frame(60), frame(90)}, {l1, l3, l4, -1, -1}, {k4(60), k4(90)}});
    fx_image(f, root, FxImage{1, {frame(120)}, {inner1, inner2, -1, -1, -1}, {k4(120)}});
    fx_image(f, inner2, FxImage{2, {frame(150), frame(180), frame(180)}, {l5, l6, l7, l7, -1}, {k4(150), k4(180), k4(180)}});
    expect_file();
}

// The mirror case: the last child borrows from its left sibling, whose last child moves over.
TEST_F(DeleteTest, InnerNodeBorrowsFromItsLeftSibling) {
    const auto leaf = [](int32_t a, int32_t b) { return FxNode{ints({a, b}), {}}; };
    lay_out(FxNode{ints({110}), {FxNode{ints({30, 60, 90}), {leaf(10, 20), leaf(40, 50), leaf(70, 80), leaf(100, 105)}},
                                 FxNode{ints({140, 170}), {leaf(120, 130), leaf(150, 160), leaf(180, 190)}}}});
    const int32_t spare_slot = spare();
    const int32_t root = node(0), inner1 = node(1), l1 = node(2), l2 = node(3), l3 = node(4), l4 = node(5);
    const int32_t inner2 = node(6), l5 = node(7), l6 = node(8), l7 = node(9);
    ASSERT_EQ(del(190), 1);
    mark_deleted(190);
    fx_set_word(f, 16, 19);
    fx_set_word(f, 40, l7);
    fx_image(f, l6, FxImage{4, {frame(150), frame(160), frame(170), frame(180)}, {-1, -1, -1, -1, -1},
                            {k4(150), k4(160), k4(170), k4(180)}});
    fx_image(f, l7, FxImage{1, {frame(180), frame(190)}, {spare_slot, -1, -1, -1, -1}, {k4(180), k4(190)}});
    fx_image(f, inner2, FxImage{2, {frame(110), frame(140)}, {l4, l5, l6, -1, -1}, {k4(110), k4(140)}});
    fx_image(f, root, FxImage{1, {frame(90)}, {inner1, inner2, -1, -1, -1}, {k4(90)}});
    fx_image(f, inner1, FxImage{2, {frame(30), frame(60), frame(90)}, {l1, l2, l3, l4, -1}, {k4(30), k4(60), k4(90)}});
    expect_file();
}

// The root's two children merge: the merged node becomes the root, the old root and the right
// leaf go to the free list, and the tree is one level lower.
TEST_F(DeleteTest, RootWithoutKeysGivesWayToItsOnlyChild) {
    lay_out(FxNode{ints({20}), {FxNode{ints({10, 15}), {}}, FxNode{ints({30, 40}), {}}}});
    const int32_t spare_slot = spare();
    ASSERT_EQ(del(10), 1);
    EXPECT_EQ(h->root_offset, node(1));
    mark_deleted(10);
    fx_set_word(f, 16, 4);
    fx_set_word(f, 36, node(1));
    fx_set_word(f, 40, node(0));
    fx_image(f, node(0), FxImage{0, {frame(20)}, {node(2), node(2), -1, -1, -1}, {k4(20)}});
    fx_image(f, node(1), FxImage{4, {frame(15), frame(20), frame(30), frame(40)}, {-1, -1, -1, -1, -1},
                                 {k4(15), k4(20), k4(30), k4(40)}});
    fx_image(f, node(2), FxImage{2, {frame(30), frame(40)}, {spare_slot, -1, -1, -1, -1}, {k4(30), k4(40)}});
    expect_file();
}

// A key of an inner node changes places with its predecessor. The leaf's last position takes the
// search key built from the caller's bytes ("T" and NULs, whatever follows the caller's NUL),
// exactly key_length + 1 bytes of it; the stale slot keeps it after the removal.
TEST_F(DeleteTest, InnerKeyChangesPlacesWithItsPredecessor) {
    lay_out(FxNode{{skey("T")}, {FxNode{{skey("E"), skey("J"), skey("O")}, {}}, FxNode{{skey("W"), skey("Y")}, {}}}},
            KEY_STRING, 4);
    // Filler behind the leaf's last key, as a foreign writer may have left it.
    const std::string filler(49, '\xE2');
    std::string o_slot = std::string("O\0", 2) + filler;
    for (size_t b = 0; b < 51; ++b) f.bytes[static_cast<size_t>(node(1)) + 40 + 102 + b] = static_cast<unsigned char>(o_slot[b]);
    relay();

    // The caller's key field as it stands, the bytes after its NUL included, goes into the slot.
    ASSERT_EQ(KFILE_delete(h, "T\0xy"), 1);
    fx_set_word(f, t.frame_of.at("T"), 1);
    fx_set_word(f, 16, 5);
    const int32_t fo = t.frame_of.at("O");
    fx_image(f, node(0), FxImage{1, {fo}, {node(1), node(2), -1, -1, -1}, {o_slot.substr(0, 5)}});
    fx_image(f, node(1), FxImage{2, {t.frame_of.at("E"), t.frame_of.at("J"), fo}, {-1, -1, -1, -1, -1},
                                 {skey("E").slot, skey("J").slot, std::string("T\0xy\0", 5) + filler.substr(3)}});
    expect_file();
}

// Underflow travels up: the leaf merges, its parent falls to one key and merges with its own
// sibling, and the root, left without keys, gives way.
TEST_F(DeleteTest, UnderflowTravelsUpToTheRoot) {
    const auto leaf = [](int32_t a, int32_t b) { return FxNode{ints({a, b}), {}}; };
    lay_out(FxNode{ints({90}), {FxNode{ints({30, 60}), {leaf(10, 20), leaf(40, 50), leaf(70, 80)}},
                                FxNode{ints({120, 150}), {leaf(100, 110), leaf(130, 140), leaf(160, 170)}}}});
    const int32_t root = node(0), left_inner = node(1), merged_leaf_sibling = node(3), right_inner = node(5);
    ASSERT_EQ(del(10), 1);
    EXPECT_EQ(h->root_offset, left_inner);
    KfCheckStats stats{};
    EXPECT_EQ(check_problems(h, &stats), std::vector<std::string>{});
    EXPECT_EQ(stats.height, 2);
    EXPECT_EQ(stats.tree_nodes, 6);
    EXPECT_EQ(stats.free_nodes, 4);
    // Freed in this order: the right leaf of the first merge, the right inner node, the root.
    EXPECT_EQ(h->free_head, root);
    IndexNode n;
    ASSERT_TRUE(node_read(root, &n, h).ok());
    EXPECT_EQ(n.child_offset[0], right_inner);
    ASSERT_TRUE(node_read(right_inner, &n, h).ok());
    EXPECT_EQ(n.child_offset[0], merged_leaf_sibling);
    EXPECT_EQ(h->root_node.key_count, 4);
    EXPECT_EQ(get_le32(h->root_node.key_slot[1].data()), 90);

    std::vector<int32_t> scanned;
    char buf[32];
    int32_t len = 0;
    while (KFILE_read(h, nullptr, buf, sizeof buf, &len, "sq") == 1) scanned.push_back(h->int_cursor.key);
    EXPECT_EQ(scanned, (std::vector<int32_t>{20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160, 170}));
}

TEST_F(DeleteTest, KeyWhoseFrameIsAlreadyDeletedIsRemovedWithoutWritingTheFrame) {
    FixtureFile laid = fx_file(1, KEY_INT32, 50, CAPACITY);
    const FxTree tree = fx_tree(laid, FxNode{ints({10, 20, 30}), {}});
    fx_set_word(laid, tree.frame_of.at("20"), 7);  // not 0: already deleted, in a flag of its own
    fx_write(laid, path);
    h = KFILE_open(path.c_str(), 1, KF_MODE_UPDATE);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(del(20), 1);
    EXPECT_EQ(h->record_count, 2);
    ASSERT_EQ(KFILE_close(h), 1);
    h = nullptr;
    const std::vector<unsigned char> bytes = fx_read_file(path);
    const auto data_start = static_cast<size_t>(fx_data_start(CAPACITY));
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + static_cast<std::ptrdiff_t>(data_start), bytes.end()),
              std::vector<unsigned char>(laid.bytes.begin() + static_cast<std::ptrdiff_t>(data_start), laid.bytes.end()));
}

TEST_F(DeleteTest, OnlyRecordLeavesAnEmptyTreeAndItsSlotIsTakenAgain) {
    h = KFILE_create(path.c_str(), 1, KEY_INT32, 0, 4, CAPACITY, 5);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(KFILE_add(h, int_record(5, "x").data(), 5), 1);
    ASSERT_EQ(del(5), 1);
    EXPECT_EQ(h->root_offset, -1);
    EXPECT_EQ(h->free_head, 44);
    EXPECT_EQ(h->record_count, 0);
    std::vector<unsigned char> bytes = fx_read_file(path);
    EXPECT_EQ(get_le32(&bytes[16]), 0);
    EXPECT_EQ(get_le32(&bytes[36]), -1);
    EXPECT_EQ(get_le32(&bytes[40]), 44);
    char buf[16];
    int32_t len = 0;
    EXPECT_EQ(KFILE_read(h, nullptr, buf, sizeof buf, &len, "sq"), KF_E_EMPTY);
    EXPECT_SOUND(h);

    ASSERT_EQ(KFILE_add(h, int_record(6, "y").data(), 5), 1);
    EXPECT_EQ(h->root_offset, 44);
    EXPECT_EQ(h->free_head, -1);
    EXPECT_EQ(h->next_node_offset, 288);
    EXPECT_SOUND(h);
}

TEST_F(DeleteTest, MissingKeysAndReadOnlyHandlesChangeNothing) {
    lay_out(FxNode{ints({20}), {FxNode{ints({10, 15}), {}}, FxNode{ints({30, 40}), {}}}});
    kf_errno = 0;
    EXPECT_EQ(del(25), KF_E_NOTFOUND);
    EXPECT_EQ(kf_errno, KF_E_NOTFOUND);
    EXPECT_EQ(h->record_count, 5);
    h->key_type = 9;
    EXPECT_EQ(del(10), KF_E_FAIL);
    h->key_type = KEY_INT32;
    expect_file();

    h = KFILE_open(path.c_str(), 1, KF_MODE_READ);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(del(10), KF_E_READONLY);
    EXPECT_EQ(kf_errno, KF_E_READONLY);
    expect_file();

    // An empty file has no key to delete.
    std::remove(path.c_str());
    h = KFILE_create(path.c_str(), 1, KEY_INT32, 0, 4, CAPACITY, 5);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(del(10), KF_E_NOTFOUND);
}

// A frame offset inside the node area belongs to a damaged index: no deleted flag is written there.
TEST_F(DeleteTest, FrameOffsetInsideTheNodeAreaIsNotWritten) {
    lay_out(FxNode{ints({10, 20}), {}});
    fx_set_word(f, node(0) + 8, 44);  // key 20 points at a node slot
    relay();
    EXPECT_EQ(del(20), KF_E_DAMAGED);
    ASSERT_EQ(KFILE_close(h), 1);
    h = nullptr;
    EXPECT_EQ(fx_read_file(path), f.bytes);
}

// The new root is read before the old one is freed: a read that fails is reported and leaves the
// tree and its root cache as they stand.
TEST_F(DeleteTest, RootReplacementReportsAFailedReloadAndChangesNothing) {
    f = fx_file(1, KEY_INT32, 50, CAPACITY);
    const int32_t records[] = {fx_frame(f, "record 10"), fx_frame(f, "record 15"), fx_frame(f, "record 20")};
    // The root before its children, so that cutting the file takes the child and not the root.
    fx_node(f, 44, ints({15}), {records[1]}, {532, 288});
    fx_node(f, 288, ints({20}), {records[2]}, {});
    fx_node(f, 532, ints({10}), {records[0]}, {});
    fx_set_word(f, 36, 44);
    fx_set_word(f, 28, 776);
    fx_write(f, path);
    h = KFILE_open(path.c_str(), 1, KF_MODE_UPDATE);
    ASSERT_NE(h, nullptr) << kf_errno;
    IndexNode emptied = h->root_node;  // as a merge below the root leaves it
    emptied.key_count = 0;
    ASSERT_TRUE(node_write(44, &emptied, h).ok());
    std::filesystem::resize_file(path, 532 + 100);

    EXPECT_EQ(replace_root(h).code(), KF_E_READ);
    EXPECT_EQ(h->last_error, KF_E_READ);
    EXPECT_EQ(h->root_offset, 44);
    EXPECT_EQ(h->free_head, -1);
    unsigned char on_disk[244];
    unsigned char cached[244];
    const std::vector<unsigned char> bytes = fx_read_file(path);
    std::copy(bytes.begin() + 44, bytes.begin() + 288, on_disk);
    node_encode(h->root_node, cached);
    EXPECT_TRUE(std::equal(on_disk, on_disk + 244, cached));
}

// The root word that cannot be written fails the deletion as a whole: nothing of it reaches the
// file, and the handle, its root cache too, is as before.
TEST_F(DeleteTest, RootReplacementReportsAnUnwrittenRootWord) {
    lay_out(FxNode{ints({20}), {FxNode{ints({10, 15}), {}}, FxNode{ints({30, 40}), {}}}});
    const std::vector<unsigned char> before = fx_read_file(path);
    const IndexNode root = h->root_node;
    const int32_t root_offset = h->root_offset;
    h->root_field_pos = -4;  // the word's position out of reach, the nodes within it
    kf_errno = 0;
    EXPECT_EQ(del(10), KF_E_SEEK);
    EXPECT_EQ(kf_errno, KF_E_SEEK);
    h->root_field_pos = 36;
    EXPECT_EQ(h->root_offset, root_offset);
    EXPECT_EQ(std::memcmp(&h->root_node, &root, sizeof root), 0);
    EXPECT_EQ(h->record_count, 5);
    EXPECT_EQ(fx_read_file(path), before);
    EXPECT_EQ(del(10), 1);
}
