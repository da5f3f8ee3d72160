// The system calls of each operation on trees of known height, counted by the probed build, against
// the cost the library is designed for (call_costs.h). A call more, or a byte more read, is a
// regression; a change commits the spans that its writes make, as designed for each layout here.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "call_costs.h"
#include "test_sys.h"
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

    // Lays out the tree (and, with free_slot, one node slot on the free list), opens the file (for
    // update unless told) and starts counting.
    void open(const FxNode& root, bool free_slot = false, int32_t mode = KF_MODE_UPDATE) {
        FixtureFile f = fx_file(1, KEY_INT32, 50, 50);
        fx_tree(f, root, record_of);
        if (free_slot) {
            const int32_t slot = fx_word(f, 28);
            fx_image(f, slot, FxImage{0, {}, {-1, -1, -1, -1, -1}, {}});
            fx_set_word(f, 40, slot);
            fx_set_word(f, 28, slot + KF_NODE_SIZE);
        }
        fx_write(f, path);
        h = KFILE_open(path.c_str(), 1, mode);
        ASSERT_NE(h, nullptr) << kf_errno;
        kf_sys_probe_reset();
    }
    // A writing operation's cost: the lock and the view, its reads, and the commit of the spans
    // that its writes make, `spans` of them and `old_spans` over old bytes, of which it reads only
    // what the operation has not in hand (`commit_reads`; none where it has all).
    Calls written(const Calls& reads, int spans, int old_spans, const Calls& commit_reads = {}) {
        EXPECT_EQ(kf_last_commit().spans, spans);
        EXPECT_EQ(kf_last_commit().old_spans, old_spans);
        return WRITE_LOCKED + reads + commit_in_hand() + commit_reads;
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

// Each search on a handle of its own, so that nothing is in hand but the root; then again on the
// same handle, which has the nodes by then and reads only the frame.
TEST_F(CallCountTest, ExactSearchReadsOneNodePerLevelBelowTheRootOnceAndTheFrame) {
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
    for (const Case& c : cases) {
        open(lean_tree(), false, KF_MODE_READ);
        EXPECT_EQ(read(c.key, "eq"), c.result) << c.key;
        EXPECT_EQ(calls_counted(), c.cost) << c.key;
        kf_sys_probe_reset();
        EXPECT_EQ(read(c.key, "eq"), c.result) << c.key;
        EXPECT_EQ(calls_counted(), c.result == 1 ? frame_fetch(RECORD) : Calls{}) << c.key << ", again";
        ASSERT_EQ(KFILE_close(h), 1);
        h = nullptr;
    }
}

TEST_F(CallCountTest, GreaterSearchDescendsOnce) {
    struct Case {
        int32_t key;
        const char* mode;
        int32_t answer;
        Calls cost;
    } cases[] = {
        // The exact search fails in a leaf; the greater search finds its path in hand.
        {15, "ge", 20, greater_search(3, RECORD)},
        // An answer in the root, found on the way to the leaf.
        {85, "ge", 90, greater_search(3, RECORD)},
        {90, "gt", 100, greater_search(3, RECORD)},
        // Past the largest key the descent finds nothing.
        {260, "gt", 0, 2 * NODE_READ},
    };
    for (const Case& c : cases) {
        open(lean_tree(), false, KF_MODE_READ);
        int32_t found = 0;
        EXPECT_EQ(read(c.key, c.mode, &found), c.answer == 0 ? KF_E_FAIL : 1) << c.mode << " " << c.key;
        EXPECT_EQ(found, c.answer) << c.mode << " " << c.key;
        EXPECT_EQ(calls_counted(), c.cost) << c.mode << " " << c.key;
        ASSERT_EQ(KFILE_close(h), 1);
        h = nullptr;
    }
}

// A reading handle's scan reads the whole file at its first step and nothing after it; above the
// bound of its memory, and on a handle opened for update, it reads every node once and every frame
// once: the cursor keeps its path.
TEST_F(CallCountTest, AScanReadsTheFileAtOnceOrEveryNodeAndEveryFrameOnce) {
    const int64_t most = kf_image_most;
    struct Case {
        const char* what;
        int32_t mode;
        int64_t bound;  // 0: the file's own size, so that it just fits
    } cases[] = {
        {"a reader, the file in memory", KF_MODE_READ, 0},
        {"a reader, the file one byte over the bound", KF_MODE_READ, -1},
        {"a handle opened for update", KF_MODE_UPDATE, 0},
    };
    for (const Case& c : cases) {
        open(lean_tree(), false, c.mode);
        const int64_t size = static_cast<int64_t>(std::filesystem::file_size(path));
        kf_image_most = size + c.bound;
        int records = 0;
        int32_t previous = 0;
        int32_t found = 0;
        Calls first;
        while (read(0, "sq", &found) == 1) {
            if (records == 0) first = calls_counted();
            EXPECT_GT(found, previous) << c.what;
            previous = found;
            ++records;
        }
        EXPECT_EQ(records, 26) << c.what;
        if (c.mode == KF_MODE_READ && c.bound == 0) {
            EXPECT_EQ(first, image_load(size)) << c.what;
            EXPECT_EQ(calls_counted(), image_load(size)) << c.what;
        } else {
            // A node per level below the root first, then 13 nodes in all, the root in hand; a
            // handle opened for update takes the lock for each of its 27 reads, the last one's too.
            const Calls locks = c.mode == KF_MODE_UPDATE ? LOCKED : Calls{};
            EXPECT_EQ(first, locks + greater_search(3, RECORD)) << c.what;
            EXPECT_EQ(calls_counted(), 12 * NODE_READ + 26 * frame_fetch(RECORD) + 27 * locks) << c.what;
        }
        kf_image_most = most;
        ASSERT_EQ(KFILE_close(h), 1);
        h = nullptr;
    }
}

// A load that fails leaves the scan reading as before; one that reads short reads the rest.
TEST_F(CallCountTest, AScanWhoseLoadFailsReadsNodeByNodeAndOneThatReadsShortGoesOn) {
    struct Case {
        KfFaultMode fault;
        bool whole;
    } cases[] = {{KF_FAULT_ERROR, false}, {KF_FAULT_SHORT, true}};
    for (const Case& c : cases) {
        open(lean_tree(), false, KF_MODE_READ);
        const int64_t size = static_cast<int64_t>(std::filesystem::file_size(path));
        kf_sys_probe.fail_at = 1;
        kf_sys_probe.fault_mode = c.fault;
        int records = 0;
        int32_t found = 0;
        while (read(0, "sq", &found) == 1) EXPECT_EQ(found, 10 * ++records) << c.fault;
        EXPECT_EQ(records, 26) << c.fault;
        EXPECT_TRUE(kf_sys_probe.fault_fired);
        const Calls failed_read{1, 0, 0, 0};
        const Calls short_read{1, 0, size / 2, 0};
        EXPECT_EQ(calls_counted(), c.whole ? short_read + image_load(size - size / 2)
                                           : failed_read + 12 * NODE_READ + 26 * frame_fetch(RECORD))
            << c.fault;
        ASSERT_EQ(KFILE_close(h), 1);
        h = nullptr;
    }
}

// The slots of the trees here: lean_tree's 13 nodes take slots 12 (the root) down to 0 in
// pre-order, its leftmost leaf slot 10; full_tree's root slot 5, its leftmost leaf slot 4, and
// the next never-used slot is 6. Header words and nodes less than 1,024 bytes apart make one span.
TEST_F(CallCountTest, AddWritesOnlyTheNodesThatChange) {
    struct Case {
        const char* what;
        FxNode tree;
        bool free_slot;
        int32_t key;
        Calls reads;
        int spans, old_spans;
        Calls commit_reads;
    } cases[] = {
        // The descent to the leaf that takes the key; the count word, that leaf (far from it) and
        // the frame are three spans, the first two over old bytes, which the view's header and the
        // descent have in hand.
        {"plain insert", lean_tree(), false, 15, add_reads(3), 3, 2, {}},
        // The leaf and the root split into new slots 6 and 7 and a new root takes slot 8: with the
        // count, next-slot and root words, slots 0 to 8 are one span; the frame another. Of the
        // span the commit reads what it does not have in hand, slots 0 to 3, which no step read,
        // up to the never-used slots 6 to 8, in one read; the leaf (slot 4) and the root (5) are
        // in hand.
        {"splits up to a new root", full_tree(), false, 25, add_reads(2), 2, 1, Calls{1, 0, 9 * KF_NODE_SIZE, 0}},
        // The first split takes the slot on the free list: its link is read, and so in hand.
        {"a split takes a free slot", full_tree(), true, 25, add_reads(2, 1), 2, 1, Calls{1, 0, 9 * KF_NODE_SIZE, 0}},
    };
    for (const Case& c : cases) {
        open(c.tree, c.free_slot);
        EXPECT_EQ(KFILE_add(h, int_record(c.key, "abcd").data(), RECORD), 1) << c.what;
        EXPECT_EQ(calls_counted(), written(c.reads, c.spans, c.old_spans, c.commit_reads)) << c.what;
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
        Calls reads;
        int spans, old_spans;
        Calls commit_reads;
    } cases[] = {
        // The exact search reads the path, which the removal then has in hand; the frame's flag is
        // read; the count word and the leaf (slot 4) make one span, the flag another. The commit
        // reads only the slots 0 to 3 between the header and the leaf, which no step read.
        {"no underflow", full_tree(), 10, plain_delete_reads(2), 2, 2, Calls{1, 0, 4 * KF_NODE_SIZE, 0}},
        // The leaf falls to one key and merges with its sibling (slot 9), its parent (slot 11)
        // with its own (slot 7); each merge reads the right half, which its release then finds in
        // hand, as it finds the left half. The count and free-list words make one span, slots 7
        // to 12 (the root) another, the flag a third; of them the commit reads slot 8 alone.
        {"merges up to the root", lean_tree(), 10, plain_delete_reads(3) + 2 * NODE_READ, 3, 3, Calls{1, 0, KF_NODE_SIZE, 0}},
        // The merge empties the root: the merged node becomes the root straight from the merge, and
        // the old root goes to the free list from what is in hand. Words and slots 0 to 2 are one
        // span, all of it in hand.
        {"the tree gets lower", low_tree(), 10, plain_delete_reads(2) + NODE_READ, 2, 2, {}},
    };
    for (const Case& c : cases) {
        open(c.tree);
        EXPECT_EQ(KFILE_delete(h, int_record(c.key, "").data()), 1) << c.what;
        EXPECT_EQ(calls_counted(), written(c.reads, c.spans, c.old_spans, c.commit_reads)) << c.what;
        EXPECT_SOUND(h);
        ASSERT_EQ(KFILE_close(h), 1);
        h = nullptr;
    }
}

TEST_F(CallCountTest, ReplaceInPlaceSearchesReadsTheFrameHeadAndRewritesTheFrame) {
    open(lean_tree());
    EXPECT_EQ(KFILE_replace(h, int_record(20, "wxyz").data(), RECORD), 1);
    EXPECT_EQ(calls_counted(), written(replace_in_place_reads(2, RECORD), 1, 1));
}

// A handle's first commit creates its journal and syncs its directory; each later one writes over
// the journal it kept, spent, which the view's one look at the side file's name and one read of
// its head found so; the close removes it.
TEST_F(CallCountTest, LaterCommitsWriteIntoTheKeptJournalAndTheCloseRemovesIt) {
    open(lean_tree());
    const std::string first = int_record(20, "wxyz");
    ASSERT_EQ(KFILE_replace(h, first.data(), RECORD), 1);
    EXPECT_FALSE(kf_last_commit().journal_kept);
    const Calls created = written(replace_in_place_reads(2, RECORD), 1, 1);
    EXPECT_EQ(calls_counted(), created);
    kf_sys_probe_reset();
    const std::string second = int_record(20, "abcd");
    ASSERT_EQ(KFILE_replace(h, second.data(), RECORD), 1);
    EXPECT_TRUE(kf_last_commit().journal_kept);
    // The nodes in hand; against the first commit, no create, identity or directory sync, and the
    // spent head read instead.
    const Calls kept = written(replace_in_place_reads(0, RECORD), 1, 1);
    EXPECT_EQ(calls_counted(), kept);
    EXPECT_EQ(created.syncs - kept.syncs, 1);
    EXPECT_EQ(created.other - kept.other, 2);
    EXPECT_EQ(std::filesystem::file_size(path + ".journal"), kf_last_commit().journal_bytes);
    EXPECT_FALSE(side_file_left(path));
    kf_sys_probe_reset();
    ASSERT_EQ(KFILE_close(h), 1);
    h = nullptr;
    // The file taken alone and given back; the journal's name and length looked at (one look),
    // its head read through its descriptor, the journal closed and removed; the file closed.
    EXPECT_EQ(calls_counted(), (SPENT_LOOK + Calls{0, 0, 0, 0, 0, 2, 4}));
    EXPECT_FALSE(std::filesystem::exists(path + ".journal"));
}

// A growth writes its protocol's floor: the head once into the side file and the record area
// copied there, then the rebuilt file over the old one once room for it is reserved; each copy in
// one call where the system copies (else in 64 KiB blocks, the part past the file's end first),
// and the head in one read.
TEST_F(CallCountTest, AGrowthReadsTheHeadOnceAndCopiesEachPartInOneCall) {
    open(lean_tree());
    const int64_t head = h->next_node_offset;
    const int64_t records = h->end_offset - h->data_start;
    const int64_t file_length = h->end_offset;
    ASSERT_EQ(KFILE_grow(h), 1);
    const int64_t length = h->end_offset;
    EXPECT_EQ(length, file_length + 2 * KF_NODE_SIZE);  // capacity 50 to 55: two slots more
    EXPECT_EQ(calls_counted(), WRITE_LOCKED + growth(head, records, file_length, length, test_system_copies));
}

// A handle opened for update pays for the lock and its view at each search; one opened for reading
// holds its lock from open to close and pays for nothing but the nodes and the frame.
TEST_F(CallCountTest, ASearchOfAHandleOpenedForUpdateTakesTheLockAndChecksItsView) {
    open(lean_tree());
    EXPECT_EQ(read(10, "eq"), 1);
    EXPECT_EQ(calls_counted(), LOCKED + exact_search(2, RECORD));
}

}  // namespace

// After growth the node cache covers the grown node area: a file grown from 4 records to 400, its
// every key searched once, then again on the same handle, reads only each frame the second time
// (and the view's header, a handle opened for update taking the lock per operation). A cache that
// kept its size from before the growth would read nodes again.
TEST_F(CallCountTest, AfterGrowthTheNodeCacheHoldsEveryNode) {
    h = KFILE_create(path.c_str(), 1, KEY_INT32, 0, 4, 4, 4);
    ASSERT_NE(h, nullptr);
    for (int32_t k = 1; k <= 400; ++k) {
        const std::string r = int_record(k, "abcd");
        ASSERT_EQ(KFILE_add(h, r.data(), RECORD), 1);
    }
    ASSERT_EQ(h->capacity, 400);
    for (int32_t k = 1; k <= 400; ++k) ASSERT_EQ(read(k, "eq"), 1);
    kf_sys_probe_reset();
    for (int32_t k = 1; k <= 400; ++k) ASSERT_EQ(read(k, "eq"), 1);
    // The handle keeps its journal from its last add: each operation reads its spent head.
    EXPECT_EQ(calls_counted(), 400 * (LOCKED + SPENT_LOOK + frame_fetch(RECORD)));
}
