// Adding records: the bytes of the first add and of a split, stale positions included, the five
// places a key can take in a full node, duplicates and refused adds. Expected files are laid out
// with the fixture builder, never with the library.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "write_support.h"

namespace {

constexpr int32_t CAPACITY = 10;
const int32_t DATA_START = fx_data_start(CAPACITY);

struct AddTest : ::testing::Test {
    ScratchDir dir = scratch_dir();
    std::string path = dir.path("f");
    KeyedFile* h = nullptr;

    void create(int32_t key_type = KEY_INT32, int32_t key_length = 4) {
        h = KFILE_create(path.c_str(), 1, key_type, 0, key_length, CAPACITY, 5);
        ASSERT_NE(h, nullptr) << kf_errno;
    }
    void add_ints(const std::vector<int32_t>& keys) {
        for (int32_t k : keys) ASSERT_EQ(KFILE_add(h, int_record(k, "abcd").data(), 8), 1) << k;
    }
    void close() {
        ASSERT_EQ(KFILE_close(h), 1);
        h = nullptr;
    }
    void TearDown() override {
        if (h) {
            EXPECT_EQ(KFILE_close(h), 1);
        }
    }
};

// The file that KFILE_close leaves after the given frames were added to a new integer file:
// header words, frames of 8 bytes (key and "abcd") in add order, nodes to be written by the test.
FixtureFile closed_int_file(const std::vector<int32_t>& keys, int32_t next_node, int32_t root) {
    FixtureFile f = fx_file(1, KEY_INT32, 50, CAPACITY);
    f.bytes.at(static_cast<size_t>(DATA_START - 1)) = static_cast<unsigned char>((DATA_START - 1) & 0xFF);
    for (int32_t k : keys) fx_frame(f, int_record(k, "abcd"));
    fx_set_word(f, 16, static_cast<int32_t>(keys.size()));
    fx_set_word(f, 28, next_node);
    fx_set_word(f, 36, root);
    return f;
}

int32_t frame_of(size_t i) { return DATA_START + 16 * static_cast<int32_t>(i); }

}  // namespace

TEST_F(AddTest, FirstAddPutsTheFrameAtDataStartAndMakesTheRootLeaf) {
    create();
    ASSERT_EQ(KFILE_add(h, int_record(7, "seven").data(), 9), 1);
    EXPECT_EQ(h->root_offset, 44);
    EXPECT_EQ(h->record_count, 1);
    EXPECT_EQ(h->end_offset, DATA_START + 17);

    // Before close: data_start is still the create's placeholder, the words 16, 28 and 36 are
    // written as the add goes. The root was built on a cache that nothing had filled yet.
    FixtureFile f = fx_file(1, KEY_INT32, 50, CAPACITY);
    as_created(f);
    fx_set_word(f, 16, 1);
    fx_set_word(f, 28, 288);
    fx_set_word(f, 36, 44);
    fx_image(f, 44, FxImage{1, {DATA_START, 0, 0, 0}, {-1, -1, 0, 0, 0}, {ikey(7).slot.substr(0, 4), "", "", ""}});
    fx_frame(f, int_record(7, "seven"));
    EXPECT_TRUE(same_bytes(fx_read_file(path), f.bytes, DATA_START));
    EXPECT_SOUND(h);

    close();
    fx_set_word(f, 32, DATA_START);
    EXPECT_TRUE(same_bytes(fx_read_file(path), f.bytes, DATA_START));
}

TEST_F(AddTest, FullLeafSplitsIntoTwoUnderANewRoot) {
    create();
    add_ints({10, 20, 30, 40, 25});
    EXPECT_SOUND(h);
    close();

    FixtureFile f = closed_int_file({10, 20, 30, 40, 25}, 44 + 3 * 244, 532);
    const auto k = [](int32_t v) { return ikey(v).slot.substr(0, 4); };
    const int32_t f10 = frame_of(0), f20 = frame_of(1), f30 = frame_of(2), f40 = frame_of(3), f25 = frame_of(4);
    // The old leaf keeps 10 and 20; its positions 2 and 3 still hold 25 and 30 from the split.
    fx_image(f, 44, FxImage{2, {f10, f20, f25, f30}, {-1, -1, -1, -1, -1}, {k(10), k(20), k(25), k(30)}});
    // The right half, taken before the root, starts from zeros.
    fx_image(f, 288, FxImage{2, {f30, f40, 0, 0}, {-1, -1, -1, 0, 0}, {k(30), k(40), "", ""}});
    // The new root was built on the root cache, which held the old leaf's left half.
    fx_image(f, 532, FxImage{1, {f25, f20, f25, f30}, {44, 288, -1, -1, -1}, {k(25), k(20), k(25), k(30)}});
    EXPECT_TRUE(same_bytes(fx_read_file(path), f.bytes, DATA_START));
}

// Wherever the fifth key goes, the node keeps the first four entries in key order (its positions
// 2 and 3 stale), the new node gets the fourth and fifth, and the third goes up.
TEST_F(AddTest, EveryPositionInAFullNodeSendsTheThirdKeyUp) {
    const struct {
        int32_t added;
        int32_t middle;
    } cases[] = {{5, 20}, {15, 20}, {25, 25}, {35, 30}, {45, 30}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.added);
        std::remove(path.c_str());
        create();
        add_ints({10, 20, 30, 40, c.added});
        close();

        std::vector<std::pair<int32_t, int32_t>> e = {{10, frame_of(0)}, {20, frame_of(1)}, {30, frame_of(2)},
                                                      {40, frame_of(3)}, {c.added, frame_of(4)}};
        std::sort(e.begin(), e.end());
        ASSERT_EQ(e[2].first, c.middle);
        const auto k = [&](size_t i) { return ikey(e[i].first).slot.substr(0, 4); };
        FixtureFile f = closed_int_file({10, 20, 30, 40, c.added}, 44 + 3 * 244, 532);
        fx_image(f, 44, FxImage{2, {e[0].second, e[1].second, e[2].second, e[3].second}, {-1, -1, -1, -1, -1},
                                {k(0), k(1), k(2), k(3)}});
        fx_image(f, 288, FxImage{2, {e[3].second, e[4].second, 0, 0}, {-1, -1, -1, 0, 0}, {k(3), k(4), "", ""}});
        fx_image(f, 532, FxImage{1, {e[2].second, e[1].second, e[2].second, e[3].second}, {44, 288, -1, -1, -1},
                                 {k(2), k(1), k(2), k(3)}});
        EXPECT_TRUE(same_bytes(fx_read_file(path), f.bytes, DATA_START));
    }
}

// A key written into a position takes 4 bytes (integers) or key_length + 1 bytes (strings); the
// rest of the 51-byte slot keeps what it held, in every shift and in the split. Each slot of the
// laid-out node carries its own filler behind the key, so a copy of more bytes would show.
TEST_F(AddTest, KeysMoveWithExactlyTheirOwnBytes) {
    for (int32_t key_type : {KEY_INT32, KEY_STRING}) {
        SCOPED_TRACE(key_type);
        const bool strings = key_type == KEY_STRING;
        const size_t width = strings ? 5 : 4;  // key_length 4 and its NUL, or the integer
        // A key as the library writes it, and the filler that position i held behind it.
        const auto w = [&](int32_t v, const char* text) {
            return strings ? std::string(text, 2) + std::string(3, '\0') : ikey(v).slot.substr(0, 4);
        };
        const auto filler = [&](int i) { return std::string(51 - width, static_cast<char>(0xE0 + i)); };
        const auto record = [&](int32_t v, const char* text) { return strings ? std::string(text, 2) + std::string(2, '\0') + "x" : int_record(v, "x"); };

        FixtureFile f = fx_file(1, key_type, strings ? 4 : 50, CAPACITY);
        const int32_t fa = fx_frame(f, record(20, "BB"));
        const int32_t fb = fx_frame(f, record(40, "DD"));
        const int32_t fc = fx_frame(f, record(60, "FF"));
        const std::string a = w(20, "BB"), b = w(40, "DD"), c = w(60, "FF");
        fx_image(f, 44, FxImage{3, {fa, fb, fc, 0}, {-1, -1, -1, -1, 0},
                                {a + filler(0), b + filler(1), c + filler(2), std::string(51, static_cast<char>(0xE3))}});
        fx_set_word(f, 16, 3);
        fx_set_word(f, 28, 288);
        fx_set_word(f, 36, 44);
        fx_write(f, path);
        h = KFILE_open(path.c_str(), 1, KF_MODE_UPDATE);
        ASSERT_NE(h, nullptr) << kf_errno;

        // 30 / "CC" goes between the first two: the two above it shift right.
        const std::string e = w(30, "CC");
        ASSERT_EQ(KFILE_add(h, record(30, "CC").data(), 5), 1);
        const auto fe = static_cast<int32_t>(f.bytes.size());
        fx_frame(f, record(30, "CC"));
        const FxImage four{4, {fa, fe, fb, fc}, {-1, -1, -1, -1, -1}, {a + filler(0), e + filler(1), b + filler(2), c + filler(3)}};
        fx_image(f, 44, four);
        fx_set_word(f, 16, 4);
        EXPECT_TRUE(same_bytes(fx_read_file(path), f.bytes, DATA_START));
        EXPECT_SOUND(h);

        // 90 / "JJ" above all: the node splits as it stands; the new half starts from zeros, and
        // the new root is the cached left half with its first key written over.
        const std::string g = w(90, "JJ");
        ASSERT_EQ(KFILE_add(h, record(90, "JJ").data(), 5), 1);
        const auto fg = static_cast<int32_t>(f.bytes.size());
        fx_frame(f, record(90, "JJ"));
        fx_set_word(f, 16, 5);
        fx_set_word(f, 28, 44 + 3 * 244);
        fx_set_word(f, 36, 532);
        FxImage left = four;
        left.key_count = 2;
        fx_image(f, 44, left);
        fx_image(f, 288, FxImage{2, {fc, fg, 0, 0}, {-1, -1, -1, 0, 0}, {c, g, "", ""}});
        FxImage root = left;
        root.key_count = 1;
        root.records[0] = fb;
        root.slots[0] = b + filler(0);
        root.children[0] = 44;
        root.children[1] = 288;
        fx_image(f, 532, root);
        EXPECT_TRUE(same_bytes(fx_read_file(path), f.bytes, DATA_START));
        EXPECT_SOUND(h);
        ASSERT_EQ(KFILE_close(h), 1);
        h = nullptr;
    }
}

TEST_F(AddTest, DuplicateKeyIsRefusedAndLeavesItsFrameBehind) {
    create();
    add_ints({-5, 3});
    const int32_t end = h->end_offset;
    kf_errno = 0;
    EXPECT_EQ(KFILE_add(h, int_record(-5, "other").data(), 9), KF_E_DUPLICATE);
    EXPECT_EQ(kf_errno, KF_E_DUPLICATE);
    EXPECT_EQ(h->record_count, 2);
    EXPECT_EQ(h->end_offset, end + 8 + 9);
    char buf[32];
    int32_t len = 0;
    const int32_t key = -5;
    ASSERT_EQ(KFILE_read(h, &key, buf, sizeof buf, &len, "eq"), 1);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), int_record(-5, "abcd"));
    // The frame left behind is live but unindexed, which a sound file may hold.
    KfCheckStats stats{};
    EXPECT_EQ(check_problems(h, &stats), std::vector<std::string>{});
    EXPECT_EQ(stats.live_frames, 3);
    EXPECT_EQ(stats.keys, 2);
    const std::vector<unsigned char> bytes = fx_read_file(path);
    EXPECT_EQ(std::string(bytes.begin() + end + 8, bytes.end()), int_record(-5, "other"));
}

TEST_F(AddTest, StringAndInt16KeysAreStoredInTheirSlotForms) {
    create(KEY_STRING, 20);
    const std::string padded = "ab" + std::string(18, ' ');
    ASSERT_EQ(KFILE_add(h, (padded + "rest").data(), 24), 1);
    EXPECT_EQ(std::string(h->root_node.key_slot[0].data(), 21), padded + '\0');
    close();
    std::remove(path.c_str());

    // A NUL inside the field ends the key as comparisons see it, but the slot takes the field's
    // bytes as they stand, also when a split hands the key up to a new root.
    create(KEY_STRING, 6);
    for (const char* field : {"B\0CCCC", "A\0DDDD", "C\0EEEE", "D\0FFFF", "E\0GGGG"}) {
        ASSERT_EQ(KFILE_add(h, std::string(field, 6).append("rec").data(), 9), 1) << field;
    }
    EXPECT_EQ(std::string(h->root_node.key_slot[0].data(), 7), std::string("C\0EEEE\0", 7));
    IndexNode left;
    ASSERT_TRUE(node_read(h->root_node.child_offset[0], &left, h).ok());
    EXPECT_EQ(std::string(left.key_slot[0].data(), 7), std::string("A\0DDDD\0", 7));
    EXPECT_EQ(std::string(left.key_slot[1].data(), 7), std::string("B\0CCCC\0", 7));
    char buf[16];
    int32_t len = 0;
    ASSERT_EQ(KFILE_read(h, "D", buf, sizeof buf, &len, "eq"), 1);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), std::string("D\0FFFFrec", 9));
    close();
    std::remove(path.c_str());

    create(KEY_INT16, 2);
    const unsigned char ff[3] = {0xFF, 0xFF, 'x'};
    const unsigned char max_positive[3] = {0xFF, 0x7F, 'y'};
    ASSERT_EQ(KFILE_add(h, ff, 3), 1);
    ASSERT_EQ(KFILE_add(h, max_positive, 3), 1);
    EXPECT_EQ(get_le32(h->root_node.key_slot[0].data()), 32767);
    EXPECT_EQ(get_le32(h->root_node.key_slot[1].data()), 65535);
    EXPECT_SOUND(h);
}

TEST_F(AddTest, RefusedAddsWriteNothing) {
    create();
    add_ints({1});
    close();
    const std::vector<unsigned char> before = fx_read_file(path);

    h = KFILE_open(path.c_str(), 1, KF_MODE_READ);
    ASSERT_NE(h, nullptr);
    kf_errno = 0;
    EXPECT_EQ(KFILE_add(h, int_record(2, "x").data(), 5), KF_E_FAIL);
    EXPECT_EQ(kf_errno, KF_E_READONLY);
    close();

    h = KFILE_open(path.c_str(), 1, KF_MODE_UPDATE);
    ASSERT_NE(h, nullptr);
    const std::string record = int_record(2, "x");
    const struct {
        const char* what;
        const void* record;
        int32_t length;
    } cases[] = {
        {"record shorter than its key", record.data(), 3},
        {"negative length", record.data(), -1},
        {"no record", nullptr, 5},
    };
    for (const auto& c : cases) {
        kf_errno = 0;
        EXPECT_EQ(KFILE_add(h, c.record, c.length), KF_E_BADRECORD) << c.what;
        EXPECT_EQ(kf_errno, KF_E_BADRECORD) << c.what;
    }
    h->key_type = 4;
    EXPECT_EQ(KFILE_add(h, record.data(), 5), KF_E_FAIL);
    EXPECT_EQ(kf_errno, KF_E_FAIL);
    h->key_type = KEY_INT32;
    h->key_offset = -1;
    EXPECT_EQ(KFILE_add(h, record.data(), 5), KF_E_BADRECORD);
    h->key_offset = 0;
    close();
    EXPECT_EQ(fx_read_file(path), before);
}

// A batch is one change: dropped, it leaves the file and the handle as before it; an operation in
// it that fails spoils it, so that it is dropped whole; a close inside it commits it.
TEST_F(AddTest, ABatchIsCommittedWholeOrDroppedWhole) {
    create();
    add_ints({1, 2});
    const std::vector<unsigned char> before = fx_read_file(path);

    ASSERT_EQ(KFILE_begin_batch(h), 1);
    EXPECT_EQ(KFILE_begin_batch(h), KF_E_FAIL);  // one batch at a time
    add_ints({3, 4, 5});
    EXPECT_EQ(h->record_count, 5);
    char buf[16];
    int32_t len = 0;
    const int32_t four = 4;
    EXPECT_EQ(KFILE_read(h, &four, buf, sizeof buf, &len, "eq"), 1);  // the batch sees its own adds
    ASSERT_EQ(KFILE_end_batch(h, 0), 1);
    EXPECT_EQ(h->record_count, 2);
    EXPECT_EQ(KFILE_read(h, &four, buf, sizeof buf, &len, "eq"), KF_E_NOTFOUND);
    EXPECT_EQ(fx_read_file(path), before);

    // A growth that cannot be made (no increment) fails the add inside the batch and spoils it.
    h->growth_increment = 0;
    h->capacity = 3;
    ASSERT_EQ(KFILE_begin_batch(h), 1);
    add_ints({3});
    EXPECT_EQ(KFILE_add(h, int_record(6, "abcd").data(), 8), KF_E_FAIL);
    EXPECT_EQ(KFILE_add(h, int_record(7, "abcd").data(), 8), KF_E_FAIL);  // spoiled
    EXPECT_EQ(KFILE_end_batch(h, 1), KF_E_FAIL);
    EXPECT_EQ(h->record_count, 2);
    EXPECT_EQ(fx_read_file(path), before);
    h->growth_increment = 5;
    h->capacity = CAPACITY;

    ASSERT_EQ(KFILE_begin_batch(h), 1);
    add_ints({8, 9});
    close();
    h = KFILE_open(path.c_str(), 1, KF_MODE_READ);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->record_count, 4);
    EXPECT_SOUND(h);
}

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The seconds that `adds` adds of records of `length` bytes take on a new file of capacity
// `capacity` (growing by `increment`), in one batch or one by one, with syncing off so that only
// the library's own work counts.
double time_adds(const std::string& path, int adds, int32_t length, int32_t capacity, int32_t increment, bool batch) {
    std::filesystem::remove(path);
    KeyedFile* h = KFILE_create(path.c_str(), 1, KEY_INT32, 0, 4, capacity, increment);
    EXPECT_NE(h, nullptr) << kf_errno;
    if (!h) return 0;
    const std::string filler(static_cast<size_t>(length - 4), 'x');
    const auto start = std::chrono::steady_clock::now();
    if (batch) {
        EXPECT_EQ(KFILE_begin_batch(h), 1);
    }
    for (int32_t k = 0; k < adds; ++k) EXPECT_EQ(KFILE_add(h, int_record(k, filler).data(), length), 1) << k;
    if (batch) {
        EXPECT_EQ(KFILE_end_batch(h, 1), 1);
    }
    const double took = seconds_since(start);
    EXPECT_EQ(h->record_count, adds);
    EXPECT_EQ(KFILE_close(h), 1);
    return took;
}

}  // namespace

// Writes into a change cost what they write: a batch of adds, and a growth inside a batch of a large
// file, take about what the same work takes one by one (a region copied whole at every write made
// the batch quadratic in its bytes: 1,000 adds of 8 KiB took 58 times as long).
TEST_F(AddTest, ABatchCostsWhatItsAddsCostOneByOne) {
    const int sync = KFILE_set_sync(0);
    struct Case {
        const char* what;
        int adds;
        int32_t length;
        int32_t capacity;
        int32_t increment;
    };
    const Case cases[] = {
        {"1,000 adds of 8 KiB", 1000, 8192, 2000, 5},
        // 2,048 records of 8 KiB, 16 MiB, then adds that grow the file every other add.
        {"growth of a 16 MiB file", 2060, 8192, 2048, 2},
    };
    for (const Case& c : cases) {
        const double alone = time_adds(path, c.adds, c.length, c.capacity, c.increment, false);
        const double batched = time_adds(path, c.adds, c.length, c.capacity, c.increment, true);
        std::printf("%s: %.3f s one by one, %.3f s in a batch\n", c.what, alone, batched);
        EXPECT_LT(batched, 3 * alone + 0.5) << c.what;
    }
    KFILE_set_sync(sync);
}

// One rule for the size of a change: no journal is written that the library would not read back.
// A batch is refused on a file longer than KFILE_BATCH_FILE_LIMIT, and a change whose journal
// would pass KFILE_JOURNAL_LIMIT fails whole, the file left as it was.
TEST_F(AddTest, NoChangeNeedsAJournalLargerThanTheLibraryReads) {
    const int sync = KFILE_set_sync(0);
    create();
    const std::string big = int_record(1, std::string(static_cast<size_t>(KFILE_BATCH_FILE_LIMIT), 'a'));
    ASSERT_EQ(KFILE_add(h, big.data(), static_cast<int32_t>(big.size())), 1);
    EXPECT_EQ(KFILE_begin_batch(h), KF_E_FAIL);
    EXPECT_NE(std::string(KFILE_last_detail()).find("no batch"), std::string::npos) << KFILE_last_detail();
    EXPECT_EQ(KFILE_add(h, int_record(2, "abcd").data(), 8), 1);  // no batch is left open

    // A replace in place journals the old record whole.
    const std::string huge = int_record(3, std::string(static_cast<size_t>(KFILE_JOURNAL_LIMIT), 'b'));
    ASSERT_EQ(KFILE_add(h, huge.data(), static_cast<int32_t>(huge.size())), 1);
    close();
    const auto before = std::filesystem::file_size(path);
    h = KFILE_open(path.c_str(), 1, KF_MODE_UPDATE);
    ASSERT_NE(h, nullptr);
    const std::string other = int_record(3, std::string(static_cast<size_t>(KFILE_JOURNAL_LIMIT), 'c'));
    kf_errno = 0;
    EXPECT_NE(KFILE_replace(h, other.data(), static_cast<int32_t>(other.size())), 1);
    EXPECT_EQ(kf_errno, KF_E_FAIL);
    EXPECT_NE(std::string(KFILE_last_detail()).find("journal"), std::string::npos) << KFILE_last_detail();
    std::string back(huge.size(), '\0');
    int32_t length = 0;
    const int32_t three = 3;
    EXPECT_EQ(KFILE_read(h, &three, back.data(), back.size(), &length, "eq"), 1);
    EXPECT_TRUE(back == huge);
    close();
    EXPECT_EQ(std::filesystem::file_size(path), before);
    EXPECT_FALSE(std::filesystem::exists(path + ".journal"));
    KFILE_set_sync(sync);
}
