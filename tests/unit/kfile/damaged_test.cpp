// Damaged and foreign files: open refuses a header that cannot describe a sound file, and a
// search that meets a broken node fails with a code instead of leaving the node, the node area or
// the file, or walking without end.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kfile_fixture.h"
#include "kfile/sys.h"
#include "kfile/tree.h"

namespace {

struct DamagedTest : ::testing::Test {
    ScratchDir dir = scratch_dir();

    // A sound two-level file: root [20] over the leaves [10, 15] and [30, 40].
    FixtureFile sound(FxTree* tree = nullptr) {
        FixtureFile f = fx_file(1, KEY_INT32, 50, 10);
        const FxTree t = fx_tree(f, FxNode{{ikey(20)}, {FxNode{{ikey(10), ikey(15)}, {}}, FxNode{{ikey(30), ikey(40)}, {}}}},
                                 [](const FxKey& k) { return k.slot.substr(0, 4) + " rec " + k.label; });
        if (tree) *tree = t;
        return f;
    }

    KeyedFile* open(const FixtureFile& f) {
        const std::string path = dir.path("f");
        fx_write(f, path);
        return KFILE_open(path.c_str(), 1, KF_MODE_READ);
    }
};

int32_t read_int(KeyedFile* h, int32_t key, const char* mode) {
    char buf[64];
    int32_t len = 0;
    return KFILE_read(h, &key, buf, sizeof buf, &len, mode);
}

}  // namespace

TEST_F(DamagedTest, OpenRefusesHeadersThatCannotDescribeASoundFile) {
    const int32_t data_start = fx_data_start(10);  // 1752, seven slots
    const struct Case {
        const char* what;
        std::function<void(FixtureFile&)> damage;
    } cases[] = {
        {"key type 0", [](FixtureFile& f) { fx_set_word(f, 4, 0); }},
        {"key type 4", [](FixtureFile& f) { fx_set_word(f, 4, 4); }},
        {"string key length 0", [](FixtureFile& f) { fx_set_word(f, 4, KEY_STRING); fx_set_word(f, 12, 0); }},
        {"string key length 51", [](FixtureFile& f) { fx_set_word(f, 4, KEY_STRING); fx_set_word(f, 12, 51); }},
        {"negative capacity", [](FixtureFile& f) { fx_set_word(f, 20, -1); }},
        {"capacity past 32-bit offsets", [](FixtureFile& f) { fx_set_word(f, 20, INT32_MAX); }},
        {"data_start not the capacity's", [=](FixtureFile& f) { fx_set_word(f, 32, data_start + 244); }},
        {"next node offset inside a slot", [](FixtureFile& f) { fx_set_word(f, 28, 45); }},
        {"next node offset past the node area", [=](FixtureFile& f) { fx_set_word(f, 28, data_start + 244); }},
        {"negative next node offset", [](FixtureFile& f) { fx_set_word(f, 28, -244); }},
        {"root inside the header", [](FixtureFile& f) { fx_set_word(f, 36, 0); }},
        {"root inside a slot", [](FixtureFile& f) { fx_set_word(f, 36, 300); }},
        {"root in the record area", [=](FixtureFile& f) { fx_set_word(f, 36, data_start); }},
        {"free head inside a slot", [](FixtureFile& f) { fx_set_word(f, 40, 100); }},
        {"free head past the node area", [=](FixtureFile& f) { fx_set_word(f, 40, data_start + 244); }},
        {"file shorter than its node area", [=](FixtureFile& f) { f.bytes.resize(static_cast<size_t>(data_start - 1)); }},
    };
    for (const Case& c : cases) {
        FixtureFile f = sound();
        c.damage(f);
        kf_errno = 0;
        EXPECT_EQ(open(f), nullptr) << c.what;
        EXPECT_EQ(kf_errno, KF_E_DAMAGED) << c.what;
    }
    // The same file undamaged, and with its node area full, opens.
    FixtureFile f = sound();
    fx_set_word(f, 28, data_start);
    KeyedFile* h = open(f);
    ASSERT_NE(h, nullptr) << kf_errno;
    EXPECT_EQ(KFILE_close(h), 1);
}

TEST_F(DamagedTest, BrokenNodesFailEverySearch) {
    FxTree t;
    sound(&t);
    const int32_t root = t.node_offsets[0];
    const int32_t left = t.node_offsets[1];
    const struct Case {
        const char* what;
        int32_t word_at;
        int32_t value;
    } cases[] = {
        {"leaf with 0 keys", left, 0},
        {"leaf with 5 keys", left, 5},
        {"leaf with a negative key count", left, -1},
        {"root with 0 keys", root, 0},
        {"root with 5 keys", root, 5},
        {"child inside a slot", root + 20, left + 4},
        {"child in the record area", root + 20, fx_data_start(10)},
        {"missing right child of an inner node", root + 24, -1},
        {"child before the file", root + 24, INT32_MIN},
    };
    for (const Case& c : cases) {
        FixtureFile f = sound();
        fx_set_word(f, c.word_at, c.value);
        KeyedFile* h = open(f);
        ASSERT_NE(h, nullptr) << c.what;
        EXPECT_EQ(read_int(h, 10, "eq"), KF_E_DAMAGED) << c.what;
        EXPECT_EQ(read_int(h, 12, "ge"), KF_E_FAIL) << c.what;
        EXPECT_EQ(read_int(h, 5, "gt"), KF_E_FAIL) << c.what;
        EXPECT_EQ(read_int(h, 0, "sq"), KF_E_FAIL) << c.what;
        EXPECT_EQ(KFILE_close(h), 1);
    }
}

TEST_F(DamagedTest, CyclesEndAtTheDepthLimit) {
    FxTree t;
    FixtureFile f = sound(&t);
    fx_set_word(f, t.node_offsets[0] + 20, t.node_offsets[0]);  // the root is its own left child
    fx_set_word(f, t.node_offsets[0] + 24, t.node_offsets[0]);  // and its own right child
    KeyedFile* h = open(f);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(read_int(h, 11, "eq"), KF_E_DAMAGED);
    EXPECT_EQ(read_int(h, 20, "eq"), 1);  // the key the root itself holds is still found
    EXPECT_EQ(read_int(h, 11, "gt"), KF_E_FAIL);
    EXPECT_EQ(read_int(h, 0, "sq"), KF_E_FAIL);
    EXPECT_EQ(KFILE_close(h), 1);
}

// A lookup delivers only the record that holds the key that led to it: a frame of another key, or
// one too short to hold a key, belongs to a damaged file, whatever the mode.
TEST_F(DamagedTest, LookupsDeliverOnlyTheRecordOfTheKeyThatLedToIt) {
    const struct Case {
        const char* what;
        std::string record;  // what the frame that key 15 leads to holds
    } cases[] = {
        {"another key's record", std::string("\x1e\0\0\0 rec 30", 11)},
        {"a record shorter than its key", std::string("\x0f\0", 2)},
    };
    for (const Case& c : cases) {
        FxTree t;
        FixtureFile f = sound(&t);
        const int32_t wrong = fx_frame(f, c.record);
        fx_set_word(f, t.node_offsets[1] + 8, wrong);  // the left leaf [10, 15]: key 15's record offset
        KeyedFile* h = open(f);
        ASSERT_NE(h, nullptr) << c.what;
        EXPECT_EQ(read_int(h, 0, "sq"), 1) << c.what;  // 10
        EXPECT_EQ(read_int(h, 0, "sq"), KF_E_DAMAGED) << c.what;
        EXPECT_EQ(read_int(h, 0, "sq"), 1) << c.what;  // and the scan goes on with 20
        EXPECT_EQ(h->int_cursor.key, 20) << c.what;
        EXPECT_EQ(read_int(h, 15, "eq"), KF_E_DAMAGED) << c.what;
        EXPECT_EQ(read_int(h, 11, "ge"), KF_E_DAMAGED) << c.what;
        EXPECT_EQ(read_int(h, 10, "gt"), KF_E_DAMAGED) << c.what;
        EXPECT_EQ(read_int(h, 30, "eq"), 1) << c.what;  // the record itself is found by its own key
        EXPECT_EQ(KFILE_close(h), 1);
    }
}

// Keys out of order could make the greater search answer a key that is not greater; a scan over
// them must still end, returning every key at most once and in ascending order.
TEST_F(DamagedTest, ScanOverKeysOutOfOrderEnds) {
    for (const std::vector<int32_t>& keys : {std::vector<int32_t>{3, 1, 9}, {9, 8, 7, 6}, {5, 5, 5, 6}, {2, 9, 1, 9}}) {
        FixtureFile f = fx_file(1, KEY_INT32, 50, 10);
        std::vector<FxKey> fk;
        for (int32_t k : keys) fk.push_back(ikey(k));
        fx_tree(f, FxNode{fk, {}});
        KeyedFile* h = open(f);
        ASSERT_NE(h, nullptr);
        int32_t previous = 0;
        int returned = 0;
        char buf[64];
        int32_t len = 0;
        while (KFILE_read(h, nullptr, buf, sizeof buf, &len, "sq") == 1) {
            EXPECT_GT(h->int_cursor.key, previous);
            previous = h->int_cursor.key;
            ASSERT_LE(++returned, 4);
        }
        EXPECT_EQ(KFILE_close(h), 1);
    }
}

// A string slot without its NUL is read as at most key_length characters.
TEST_F(DamagedTest, StringSlotWithoutItsNul) {
    FixtureFile f = fx_file(1, KEY_STRING, 4, 10);
    const FxTree t = fx_tree(f, FxNode{{skey("AAAA"), skey("BBBB")}, {}}, [](const FxKey& k) { return k.label + " record"; });
    for (int i = 0; i < 51; ++i) f.bytes[static_cast<size_t>(t.node_offsets[0] + 40 + i)] = 'A';
    KeyedFile* h = open(f);
    ASSERT_NE(h, nullptr);
    char buf[64];
    int32_t len = 0;
    EXPECT_EQ(KFILE_read(h, "AAAA", buf, sizeof buf, &len, "eq"), 1);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "AAAA record");
    int returned = 0;
    while (KFILE_read(h, nullptr, buf, sizeof buf, &len, "sq") == 1) ASSERT_LE(++returned, 2);
    EXPECT_EQ(returned, 2);
    EXPECT_EQ(KFILE_close(h), 1);
}

// A node that the end of the file cuts short (the file shrank after open) is a read failure.
TEST_F(DamagedTest, NodeCutShortByTheEndOfTheFile) {
    FxTree t;
    FixtureFile f = sound(&t);
    KeyedFile* h = open(f);
    ASSERT_NE(h, nullptr);
    const int32_t left = t.node_offsets[1];
    std::filesystem::resize_file(dir.path("f"), static_cast<uintmax_t>(left + 100));
    EXPECT_EQ(read_int(h, 10, "eq"), KF_E_READ);
    EXPECT_EQ(h->last_error, KF_E_READ);
    EXPECT_EQ(read_int(h, 20, "eq"), KF_E_READ);  // the root still comes from the cache; its frame is gone
    EXPECT_EQ(KFILE_close(h), 1);
}

// A count at either end of a 32-bit word cannot follow one more record or one fewer: the add and
// the deletion are refused before anything is written.
TEST_F(DamagedTest, CountAtTheEndOfItsWordRefusesTheChangeThatWouldPassIt) {
    const std::string path = dir.path("f");
    for (const int32_t count : {INT32_MAX, INT32_MIN}) {
        FixtureFile f = sound();
        fx_set_word(f, 16, count);
        fx_write(f, path);
        KeyedFile* h = KFILE_open(path.c_str(), 1, KF_MODE_UPDATE);
        ASSERT_NE(h, nullptr) << kf_errno;
        const std::string key = ikey(count == INT32_MAX ? 25 : 10).slot;
        const std::string record = key + " new";
        kf_errno = 0;
        if (count == INT32_MAX) {
            EXPECT_EQ(KFILE_add(h, record.data(), static_cast<int32_t>(record.size())), KF_E_FAIL);
        } else {
            EXPECT_EQ(KFILE_delete(h, key.data()), KF_E_FAIL);
        }
        EXPECT_EQ(kf_errno, KF_E_FAIL);
        EXPECT_EQ(h->record_count, count);
        EXPECT_EQ(KFILE_close(h), 1);
        EXPECT_EQ(fx_read_file(path), f.bytes) << count;
    }
}
