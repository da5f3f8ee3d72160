// The system calls of each operation on trees of known height, counted by the probed build, against
// the cost the library is designed for (call_costs.h). A call more, or a byte more, is a regression.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "call_costs.h"
#include "write_support.h"

namespace {

static_assert(KF_SYS_PROBES_BUILT, "this test counts calls through the probed build");

using namespace cost;

// Every record of these files is 8 bytes: the key and four letters.
constexpr int32_t RECORD = 8;

std::string record_of(const FxKey& key) { return int_record(std::stoi(key.label), "abcd"); }

std::vector<FxKey> int_keys(int32_t first, int32_t step, int count) {
    std::vector<FxKey> keys;
    for (int i = 0; i < count; ++i) keys.push_back(ikey(first + step * i));
    return keys;
}

// Height 3, every node at 2 keys: 10, 20, ..., 260. The root holds 90 and 180, the inner node at
// its left 30 and 60, and the leftmost leaf 10 and 20.
FxNode lean_tree() { return fx_full_tree(int_keys(10, 10, 26), 3); }

// Height 2, every node at 4 keys: the root 50, 100, 150, 200 over the leaves 10-40, 60-90, ...
FxNode full_tree() {
    FxNode root{int_keys(50, 50, 4), {}};
    for (int32_t first : {10, 60, 110, 160, 210}) root.children.push_back(FxNode{int_keys(first, 10, 4), {}});
    return root;
}

// Height 2 over five keys: the root 30 over the leaves 10, 20 and 40, 50.
FxNode low_tree() { return FxNode{{ikey(30)}, {FxNode{{ikey(10), ikey(20)}, {}}, FxNode{{ikey(40), ikey(50)}, {}}}}; }

struct CallCountTest : ::testing::Test {
    ScratchDir dir = scratch_dir();
    std::string path = dir.path("f");
    KeyedFile* h = nullptr;

    // Lays out the tree (and, with free_slot, one node slot on the free list), opens the file for
    // update and starts counting.
    void open(const FxNode& root, bool free_slot = false) {
        FixtureFile f = fx_file(1, KEY_INT32, 50, 50);
        fx_tree(f, root, record_of);
        if (free_slot) {
            const int32_t slot = fx_word(f, 28);
            fx_image(f, slot, FxImage{0, {}, {-1, -1, -1, -1, -1}, {}});
            fx_set_word(f, 40, slot);
            fx_set_word(f, 28, slot + KF_NODE_SIZE);
        }
        fx_write(f, path);
        h = KFILE_open(path.c_str(), 1, KF_MODE_UPDATE);
        ASSERT_NE(h, nullptr) << kf_errno;
        kf_sys_probe_reset();
    }
    void TearDown() override {
        if (h) {
            EXPECT_SOUND(h);
            EXPECT_EQ(KFILE_close(h), 1);
        }
    }
    int read(int32_t key, const char* mode, int32_t* found = nullptr) {
        char record[RECORD];
        int32_t length = 0;
        const int r = KFILE_read(h, int_record(key, "").data(), record, sizeof record, &length, mode);
        if (found) *found = r == 1 ? get_le32(record) : 0;
        return r;
    }
};

TEST_F(CallCountTest, ExactSearchReadsOneNodePerLevelBelowTheRootAndTheFrame) {
    struct Case {
        int32_t key;
        int result;
        Calls cost;
    } cases[] = {
        {10, 1, exact_search(2, RECORD)},     // in a leaf
        {60, 1, exact_search(1, RECORD)},     // in the inner node below the root
        {180, 1, exact_search(0, RECORD)},    // in the root, which the cache holds
        {15, KF_E_NOTFOUND, 2 * NODE_READ},   // absent: down to a leaf, no frame
    };
    open(lean_tree());
    for (const Case& c : cases) {
        kf_sys_probe_reset();
        EXPECT_EQ(read(c.key, "eq"), c.result) << c.key;
        EXPECT_EQ(calls_counted(), c.cost) << c.key;
    }
}

TEST_F(CallCountTest, GreaterSearchWalksToTheLargestKeyThenDescendsAndRereadsTheAnswer) {
    struct Case {
        int32_t key;
        const char* mode;
        int32_t answer;
        Calls cost;
    } cases[] = {
        // A fresh scan's first step is the greater search after the cursor's key 0 (the other
        // searches move the cursor, so it comes first).
        {0, "sq", 10, greater_search(3, false, RECORD)},
        // The exact search fails in a leaf; the largest key and the descent each read a node per
        // level below the root, and the answer's leaf is read once more.
        {15, "ge", 20, 2 * NODE_READ + greater_search(3, false, RECORD)},
        // An answer in the root comes from the cache.
        {85, "ge", 90, 2 * NODE_READ + greater_search(3, true, RECORD)},
        {90, "gt", 100, greater_search(3, false, RECORD)},
        // Past the largest key only its walk is made.
        {260, "gt", 0, 2 * NODE_READ},
    };
    open(lean_tree());
    for (const Case& c : cases) {
        kf_sys_probe_reset();
        int32_t found = 0;
        EXPECT_EQ(read(c.key, c.mode, &found), c.answer == 0 ? KF_E_FAIL : 1) << c.mode << " " << c.key;
        EXPECT_EQ(found, c.answer) << c.mode << " " << c.key;
        EXPECT_EQ(calls_counted(), c.cost) << c.mode << " " << c.key;
    }
}

TEST_F(CallCountTest, AddWritesOnlyTheNodesThatChange) {
    struct Case {
        const char* what;
        FxNode tree;
        bool free_slot;
        int32_t key;
        Calls cost;
    } cases[] = {
        // One leaf takes the key: the descent, the frame, that leaf, the count word.
        {"plain insert", lean_tree(), false, 15, add(3, 0, false, RECORD)},
        // The leaf and the root split (two node writes and a new slot each) and a new root is
        // made above them (a slot, its node, the root word).
        {"splits up to a new root", full_tree(), false, 25, add(2, 2, true, RECORD)},
        // The first split takes the slot on the free list: its link is read, no image claims it.
        {"a split takes a free slot", full_tree(), true, 25, add(2, 2, true, RECORD, 1)},
    };
    for (const Case& c : cases) {
        open(c.tree, c.free_slot);
        EXPECT_EQ(KFILE_add(h, int_record(c.key, "abcd").data(), RECORD), 1) << c.what;
        EXPECT_EQ(calls_counted(), c.cost) << c.what;
        EXPECT_SOUND(h);
        ASSERT_EQ(KFILE_close(h), 1);
        h = nullptr;
    }
}

TEST_F(CallCountTest, DeleteWritesTheLeafAndPerLevelOfRebalancingAtMostThreeNodes) {
    struct Case {
        const char* what;
        FxNode tree;
        int32_t key;
        Calls cost;
    } cases[] = {
        // The exact search and the removal's descent each read the path; the frame's flag is read
        // and written; the leaf keeps 3 keys.
        {"no underflow", full_tree(), 10, plain_delete(2)},
        // The leaf falls to one key and merges with its sibling, its parent falls to one key and
        // merges with its own; each merge reads both halves, frees the right one and writes the
        // parent and the left half.
        {"merges up to the root", lean_tree(), 10,
         2 * NODE_READ + FLAG_READ + FLAG_WRITE + 2 * NODE_READ + NODE_WRITE +
             2 * (2 * NODE_READ + FREE + 2 * NODE_WRITE) + WORD_WRITE},
        // The merge empties the root: the merged node is read into the cache as the new root, the
        // old root (from the cache) goes to the free list, and the root word follows.
        {"the tree gets lower", low_tree(), 10,
         NODE_READ + FLAG_READ + FLAG_WRITE + NODE_READ + NODE_WRITE + 2 * NODE_READ + FREE + 2 * NODE_WRITE +
             NODE_READ + LIST_HEAD_WRITE + NODE_WRITE + WORD_WRITE + WORD_WRITE},
    };
    for (const Case& c : cases) {
        open(c.tree);
        EXPECT_EQ(KFILE_delete(h, int_record(c.key, "").data()), 1) << c.what;
        EXPECT_EQ(calls_counted(), c.cost) << c.what;
        EXPECT_SOUND(h);
        ASSERT_EQ(KFILE_close(h), 1);
        h = nullptr;
    }
}

TEST_F(CallCountTest, ReplaceInPlaceSearchesReadsTheFrameHeadAndRewritesTheFrame) {
    open(lean_tree());
    EXPECT_EQ(KFILE_replace(h, int_record(20, "wxyz").data(), RECORD), 1);
    EXPECT_EQ(calls_counted(), replace_in_place(2, RECORD));
}

}  // namespace
