// The node store: allocation order, the free list, the root cache, and the limits of the node
// area that no offset may pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "kfile_fixture.h"
#include "kfile/journal.h"
#include "kfile/sys.h"
#include "kfile/tree.h"

namespace {

int32_t file_word(const std::string& path, int32_t offset) {
    const std::vector<unsigned char> b = fx_read_file(path);
    return static_cast<int32_t>(b.at(offset) | b.at(offset + 1) << 8 | b.at(offset + 2) << 16 |
                                static_cast<uint32_t>(b.at(offset + 3)) << 24);
}

void overwrite(const std::string& path, int32_t offset, const std::string& bytes) {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(offset);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The slot node_alloc hands out, or the code it fails with.
int32_t take_slot(KeyedFile* h) {
    int32_t slot = KF_NO_OFFSET;
    const Step taken = node_alloc(h, &slot);
    return taken.ok() ? slot : taken.code();
}

struct NodeStoreTest : ::testing::Test {
    ScratchDir dir = scratch_dir();
    std::string path = dir.path("f");
    KeyedFile* h = nullptr;

    void create(int32_t capacity) {
        h = KFILE_create(path.c_str(), 3, KEY_INT32, 0, 4, capacity, 5);
        ASSERT_NE(h, nullptr) << kf_errno;
    }
    void open(const FixtureFile& f) {
        fx_write(f, path);
        h = KFILE_open(path.c_str(), 3, KF_MODE_UPDATE);
        ASSERT_NE(h, nullptr) << kf_errno;
    }
    void TearDown() override {
        if (h) {
            EXPECT_EQ(KFILE_close(h), 1);
        }
    }
};

}  // namespace

TEST_F(NodeStoreTest, NeverUsedSlotsAreTakenInOrderAndClaimedWithZeros) {
    create(50);
    overwrite(path, 288, std::string(244, '\xAB'));  // old bytes in a slot never handed out
    const int32_t expected[] = {44, 288, 532};
    for (int32_t slot : expected) {
        EXPECT_EQ(take_slot(h), slot);
        EXPECT_EQ(h->next_node_offset, slot + 244);
        EXPECT_EQ(file_word(path, 28), slot + 244);
    }
    const std::vector<unsigned char> b = fx_read_file(path);
    for (int i = 288; i < 288 + 244; ++i) ASSERT_EQ(b[i], 0) << i;
}

TEST_F(NodeStoreTest, FreedSlotsComeBackInReverseOrder) {
    create(50);
    for (int i = 0; i < 3; ++i) take_slot(h);
    ASSERT_EQ(node_free(288, h).code(), 1);
    EXPECT_EQ(file_word(path, 40), 288);
    EXPECT_EQ(file_word(path, 288 + 20), -1);  // child_offset[0] links to the rest of the list
    ASSERT_EQ(node_free(44, h).code(), 1);
    EXPECT_EQ(file_word(path, 40), 44);
    EXPECT_EQ(file_word(path, 44 + 20), 288);

    EXPECT_EQ(take_slot(h), 44);
    EXPECT_EQ(file_word(path, 40), 288);
    EXPECT_EQ(take_slot(h), 288);
    EXPECT_EQ(file_word(path, 40), -1);
    EXPECT_EQ(take_slot(h), 776);  // only then a never-used slot again
    EXPECT_EQ(file_word(path, 28), 1020);
}

TEST_F(NodeStoreTest, RootIsServedFromTheCacheWithoutTouchingTheFile) {
    FixtureFile f = fx_file(3, KEY_INT32, 50, 10);
    const FxTree tree = fx_tree(f, FxNode{{ikey(20)}, {FxNode{{ikey(10), ikey(15)}, {}}, FxNode{{ikey(30), ikey(40)}, {}}}});
    open(f);
    const int32_t root = tree.node_offsets[0];
    const int32_t leaf = tree.node_offsets[1];
    ASSERT_EQ(h->root_offset, root);
    overwrite(path, root, std::string(4, '\x03'));  // the file changes under the cache

    IndexNode n;
    ASSERT_EQ(node_read(root, &n, h).code(), 1);
    EXPECT_EQ(n.key_count, 1);

    const int fd = h->fd;
    h->fd = 1000;  // no such descriptor: any access to the file fails
    ASSERT_EQ(node_read(root, &n, h).code(), 1);
    kf_errno = 4242;
    EXPECT_EQ(node_read(leaf, &n, h).code(), KF_E_READ);
    EXPECT_EQ(h->last_error, KF_E_READ);
    EXPECT_EQ(kf_errno, 4242);  // the node store reports through last_error only
    h->fd = fd;

    // A write of the root goes through the cache to the file.
    n = h->root_node;
    n.record_offset[0] = 12345;
    ASSERT_EQ(node_write(root, &n, h).code(), 1);
    EXPECT_EQ(h->root_node.record_offset[0], 12345);
    EXPECT_EQ(file_word(path, root + 4), 12345);
    IndexNode again;
    ASSERT_EQ(node_read(root, &again, h).code(), 1);
    EXPECT_EQ(again.record_offset[0], 12345);
}

TEST_F(NodeStoreTest, AllocationStopsAtTheEndOfTheNodeArea) {
    create(0);  // two slots
    EXPECT_EQ(take_slot(h), 44);
    EXPECT_EQ(take_slot(h), 288);
    EXPECT_EQ(take_slot(h), KF_E_FAIL);
    EXPECT_EQ(h->last_error, KF_E_FAIL);
    EXPECT_EQ(h->next_node_offset, 532);
    EXPECT_EQ(fx_read_file(path).size(), 532u);
}

TEST_F(NodeStoreTest, FreeListLeadingOutsideTheNodeAreaIsRefused) {
    FixtureFile f = fx_file(3, KEY_INT32, 50, 10);
    fx_set_word(f, 40, fx_slot(2));
    fx_set_word(f, fx_slot(2) + 20, fx_data_start(10));  // the link points at the first record
    fx_set_word(f, 28, fx_slot(3));
    open(f);
    EXPECT_EQ(take_slot(h), KF_E_DAMAGED);
    EXPECT_EQ(h->last_error, KF_E_DAMAGED);
    EXPECT_EQ(h->free_head, fx_slot(2));
}

TEST_F(NodeStoreTest, OffsetsThatAreNotSlotsAreNeverReadOrWritten) {
    create(10);  // seven slots, data_start 1752
    const std::vector<unsigned char> before = fx_read_file(path);
    IndexNode n{};
    for (int32_t offset : {-5, 0, 43, 45, 288 + 1, 44 + 7 * 244, 1752, 1 << 30}) {
        h->last_error = 0;
        EXPECT_EQ(node_read(offset, &n, h).code(), KF_E_DAMAGED) << offset;
        EXPECT_EQ(h->last_error, KF_E_DAMAGED) << offset;
        EXPECT_EQ(node_write(offset, &n, h).code(), KF_E_DAMAGED) << offset;
        EXPECT_EQ(node_free(offset, h).code(), KF_E_DAMAGED) << offset;
    }
    EXPECT_EQ(fx_read_file(path), before);
}

// The node cache grows with the node area: two slots 65,536 apart each keep their node in a file
// of 70,002 slots. Past its bound (262,144 entries) slots share entries, and there a leaf that is
// read never pushes out the inner node whose entry it shares (it is kept aside, the last such leaf
// only, for the searches of the same operation that pass it again), while a node written always
// takes its entry, so that no entry is left holding a slot's old bytes.
TEST_F(NodeStoreTest, TheNodeCacheGrowsWithTheFileAndKeepsInnerNodesAgainstLeaves) {
    const auto leaf = [](FixtureFile& f, int32_t at) { fx_node(f, at, {ikey(1), ikey(2)}, {0, 0}, {}); };
    const auto inner = [](FixtureFile& f, int32_t at) { fx_node(f, at, {ikey(1)}, {0}, {fx_slot(2), fx_slot(3)}); };
    IndexNode n;

    FixtureFile f = fx_file(3, KEY_INT32, 50, 140000);
    leaf(f, fx_slot(1));
    leaf(f, fx_slot(1 + 65536));
    open(f);
    for (int k : {1, 1 + 65536}) ASSERT_EQ(node_read(fx_slot(k), &n, h).code(), 1);
    EXPECT_TRUE(cache_holds(*h, fx_slot(1)));
    EXPECT_TRUE(cache_holds(*h, fx_slot(1 + 65536)));
    ASSERT_EQ(KFILE_close(h), 1);

    const int32_t shared = 1 + 262144;  // the entry of slot 1
    const int32_t other = 2 + 262144;   // the entry of slot 2
    f = fx_file(3, KEY_INT32, 50, 524300);
    inner(f, fx_slot(1));
    inner(f, fx_slot(2));
    leaf(f, fx_slot(shared));
    leaf(f, fx_slot(other));
    open(f);
    for (int k : {1, 2, shared}) ASSERT_EQ(node_read(fx_slot(k), &n, h).code(), 1);
    EXPECT_TRUE(cache_holds(*h, fx_slot(1)));
    EXPECT_TRUE(cache_holds(*h, fx_slot(shared)));  // kept aside
    const int fd = h->fd;
    h->fd = 1000;  // no such descriptor: a read of the file would fail
    EXPECT_EQ(node_read(fx_slot(shared), &n, h).code(), 1);
    EXPECT_EQ(n.key_count, 2);
    h->fd = fd;
    ASSERT_EQ(node_read(fx_slot(other), &n, h).code(), 1);  // the last such leaf takes the place aside
    EXPECT_TRUE(cache_holds(*h, fx_slot(other)));
    EXPECT_FALSE(cache_holds(*h, fx_slot(shared)));
    EXPECT_TRUE(cache_holds(*h, fx_slot(2)));
    ASSERT_EQ(node_write(fx_slot(shared), &n, h).code(), 1);
    EXPECT_TRUE(cache_holds(*h, fx_slot(shared)));
    EXPECT_FALSE(cache_holds(*h, fx_slot(1)));
    // An inner node read takes the entry from a leaf.
    ASSERT_EQ(node_read(fx_slot(1), &n, h).code(), 1);
    EXPECT_TRUE(cache_holds(*h, fx_slot(1)));
    // The leaf kept aside, once written, is in its entry alone: when another node written takes
    // that entry, the leaf is read from the file again, as written, never its bytes from before.
    ASSERT_EQ(node_read(fx_slot(other), &n, h).code(), 1);
    n.record_offset[0] = 4321;
    ASSERT_EQ(node_write(fx_slot(other), &n, h).code(), 1);
    IndexNode inner_node;
    ASSERT_EQ(node_read(fx_slot(2), &inner_node, h).code(), 1);
    ASSERT_EQ(node_write(fx_slot(2), &inner_node, h).code(), 1);
    EXPECT_FALSE(cache_holds(*h, fx_slot(other)));
    ASSERT_EQ(node_read(fx_slot(other), &n, h).code(), 1);
    EXPECT_EQ(n.record_offset[0], 4321);
}

// Inside a change, what the operation read of the file serves it again, but never over what the
// change has written since; and what the commit takes in hand instead of reading it (the view's
// header, the nodes read and those the cache holds, the frame bytes read) is the file's own bytes,
// also for the slots the change wrote over, whose cache entries then hold the new nodes.
TEST_F(NodeStoreTest, AChangeServesWhatItReadAndGivesItsCommitTheFileBytesItHolds) {
    FixtureFile f = fx_file(3, KEY_INT32, 50, 10);
    const FxTree tree = fx_tree(f, FxNode{{ikey(20)}, {FxNode{{ikey(10), ikey(15)}, {}}, FxNode{{ikey(30), ikey(40)}, {}}}});
    open(f);
    const int32_t root = tree.node_offsets[0];
    const int32_t left = tree.node_offsets[1];
    const int32_t right = tree.node_offsets[2];
    const int32_t frame = tree.frame_of.at("10");
    IndexNode n;
    ASSERT_EQ(node_read(left, &n, h).code(), 1);  // in the cache from an earlier operation
    const std::vector<unsigned char> file = fx_read_file(path);

    change_begin(h, static_cast<int64_t>(file.size()));
    ASSERT_EQ(node_read(root, &n, h).code(), 1);
    n.record_offset[0] = 777;
    ASSERT_EQ(node_write(root, &n, h).code(), 1);
    ASSERT_EQ(node_read(left, &n, h).code(), 1);
    n.record_offset[1] = 888;
    ASSERT_EQ(node_write(left, &n, h).code(), 1);
    ASSERT_EQ(node_read(right, &n, h).code(), 1);  // read in the change, not written
    unsigned char head[8];
    ASSERT_EQ(io_read_kept(h, frame, head, 8), 1);
    EXPECT_EQ(get_le32(head), KF_FRAME_LIVE);
    const unsigned char deleted[4] = {1, 0, 0, 0};
    ASSERT_EQ(io_write(h, frame, deleted, 4), 1);
    ASSERT_EQ(io_read_kept(h, frame, head, 8), 1);
    EXPECT_EQ(get_le32(head), KF_FRAME_DELETED);  // the change's own write, not the bytes it read

    struct Piece {
        const char* what;
        int64_t at;
        int64_t n;
    } in_hand[] = {{"the header", 0, KF_HEADER_SIZE}, {"the root", root, KF_NODE_SIZE}, {"the left leaf", left, KF_NODE_SIZE},
                   {"the right leaf", right, KF_NODE_SIZE}, {"the frame's head", frame, 8}};
    for (const Piece& p : in_hand) {
        std::vector<unsigned char> out(static_cast<size_t>(p.n));
        int64_t lo = -1;
        int64_t hi = -1;
        change_known_bytes(h, p.at, out.data(), p.n, &lo, &hi);
        EXPECT_EQ(lo, hi) << p.what << ": all in hand";
        EXPECT_EQ(out, std::vector<unsigned char>(file.begin() + p.at, file.begin() + p.at + p.n)) << p.what;
    }
    // The three nodes take slots 0 to 2: from the header to the end of slot 3, the bytes in hand
    // run up to slot 3, which no step read and which the commit reads alone.
    ASSERT_EQ(std::max({root, left, right}), fx_slot(2));
    std::vector<unsigned char> out(static_cast<size_t>(fx_slot(4)));
    int64_t lo = -1;
    int64_t hi = -1;
    change_known_bytes(h, 0, out.data(), fx_slot(4), &lo, &hi);
    EXPECT_EQ(lo, fx_slot(3));
    EXPECT_EQ(hi, fx_slot(4));
    EXPECT_EQ(out[10], file[10]);
    change_drop(h);
}
