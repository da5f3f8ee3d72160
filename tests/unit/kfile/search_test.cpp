// The four search modes, the cursors and the record fetch, on trees of one and several levels.
// Every tree here is laid out by hand (fixture.h); the results are checked against std::set.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kfile_fixture.h"
#include "test_sys.h"
#include "kfile/sys.h"
#include "kfile/tree.h"

namespace {

struct Read {
    int result;
    std::string record;
};

Read read_record(KeyedFile* h, const void* key, const char* mode) {
    char buf[128];
    int32_t len = -1;
    const int r = KFILE_read(h, key, buf, sizeof buf, &len, mode);
    return {r, r == 1 ? std::string(buf, static_cast<size_t>(len)) : std::string()};
}

Read read_int(KeyedFile* h, int32_t key, const char* mode) { return read_record(h, &key, mode); }

// A string key as a caller passes it: key_length bytes, the text padded with NULs.
Read read_str(KeyedFile* h, const std::string& key, const char* mode) {
    std::string field(static_cast<size_t>(h->key_length), '\0');
    field.replace(0, key.size(), key);
    return read_record(h, field.data(), mode);
}

struct SearchTest : ::testing::Test {
    ScratchDir dir = scratch_dir();
    KeyedFile* h = nullptr;
    FxTree tree;
    FixtureFile laid_out;

    // The record that the laid-out file holds for the key with this label.
    std::string record_of(const std::string& label) const { return fx_frame_record(laid_out, tree.frame_of.at(label)); }

    void open(FixtureFile& f, const FxNode& root, int32_t mode = KF_MODE_READ) {
        tree = fx_tree(f, root);
        open_as_is(f, mode);
    }
    void open_as_is(const FixtureFile& f, int32_t mode = KF_MODE_READ) {
        laid_out = f;
        const std::string path = dir.path("f");
        fx_write(f, path);
        h = KFILE_open(path.c_str(), 1, mode);
        ASSERT_NE(h, nullptr) << kf_errno;
    }
    void reopen() {
        ASSERT_EQ(KFILE_close(h), 1);
        h = KFILE_open(dir.path("f").c_str(), 1, KF_MODE_READ);
        ASSERT_NE(h, nullptr) << kf_errno;
    }
    void TearDown() override {
        if (h) {
            EXPECT_EQ(KFILE_close(h), 1);
        }
    }

    // "eq", "ge" and "gt" for every probe, and a whole scan, against the keys of the tree.
    void expect_integer_modes(const std::set<int32_t>& keys, const std::vector<int32_t>& probes) {
        for (int32_t p : probes) {
            const auto eq = keys.find(p);
            const auto ge = keys.lower_bound(p);
            const auto gt = keys.upper_bound(p);
            const Read e = read_int(h, p, "eq");
            EXPECT_EQ(e.result, eq == keys.end() ? KF_E_NOTFOUND : 1) << "eq " << p;
            if (eq != keys.end()) {
                EXPECT_EQ(e.record, record_of(std::to_string(*eq))) << "eq " << p;
            }
            const Read g = read_int(h, p, "ge");
            EXPECT_EQ(g.result, ge == keys.end() ? KF_E_FAIL : 1) << "ge " << p;
            if (ge != keys.end()) {
                EXPECT_EQ(g.record, record_of(std::to_string(*ge))) << "ge " << p;
            }
            const Read t = read_int(h, p, "gt");
            EXPECT_EQ(t.result, gt == keys.end() ? KF_E_FAIL : 1) << "gt " << p;
            if (gt != keys.end()) {
                EXPECT_EQ(t.record, record_of(std::to_string(*gt))) << "gt " << p;
            }
        }
        reopen();
        std::vector<std::string> scanned;
        for (Read r = read_record(h, nullptr, "sq"); r.result == 1; r = read_record(h, nullptr, "sq")) {
            scanned.push_back(r.record);
            ASSERT_LE(scanned.size(), keys.size());
        }
        EXPECT_EQ(kf_errno, KF_E_FAIL);
        std::vector<std::string> expected;
        for (auto it = keys.upper_bound(0); it != keys.end(); ++it) expected.push_back(record_of(std::to_string(*it)));
        EXPECT_EQ(scanned, expected);
        EXPECT_EQ(read_record(h, nullptr, "sq").result, KF_E_FAIL);  // the end stays the end
    }
};

std::vector<FxKey> int_keys(const std::vector<int32_t>& values) {
    std::vector<FxKey> keys;
    for (int32_t v : values) keys.push_back(ikey(v));
    return keys;
}

std::vector<int32_t> probes_around(const std::set<int32_t>& keys) {
    std::vector<int32_t> probes;
    for (int32_t k : keys) {
        probes.push_back(k - 1);
        probes.push_back(k);
        probes.push_back(k + 1);
    }
    return probes;
}

}  // namespace

TEST_F(SearchTest, OneLeaf) {
    FixtureFile f = fx_file(1, KEY_INT32, 50, 10);
    open(f, FxNode{int_keys({10, 20, 30, 40}), {}});
    expect_integer_modes({10, 20, 30, 40}, probes_around({10, 20, 30, 40}));
}

// "gt" with the largest key of a leaf that is not the rightmost one climbs back to the separator.
TEST_F(SearchTest, TwoLevelsWithSeparatorClimb) {
    FixtureFile f = fx_file(1, KEY_INT32, 50, 10);
    open(f, FxNode{int_keys({20}), {FxNode{int_keys({10, 15}), {}}, FxNode{int_keys({30, 40}), {}}}});
    EXPECT_EQ(read_int(h, 15, "gt").record, record_of("20"));
    expect_integer_modes({10, 15, 20, 30, 40}, probes_around({10, 15, 20, 30, 40}));
}

TEST_F(SearchTest, TwoLevelsWithFullRoot) {
    FixtureFile f = fx_file(1, KEY_INT32, 50, 20);
    open(f, FxNode{int_keys({20, 40, 60, 80}),
                   {FxNode{int_keys({5, 10}), {}}, FxNode{int_keys({25, 30, 35}), {}}, FxNode{int_keys({45, 50, 55, 58}), {}},
                    FxNode{int_keys({65, 70}), {}}, FxNode{int_keys({85, 90, 95}), {}}}});
    std::set<int32_t> keys{5, 10, 20, 25, 30, 35, 40, 45, 50, 55, 58, 60, 65, 70, 80, 85, 90, 95};
    expect_integer_modes(keys, probes_around(keys));
}

TEST_F(SearchTest, ThreeLevels) {
    std::vector<int32_t> values;
    for (int32_t v = 10; v <= 260; v += 10) values.push_back(v);  // 26 keys: 3^3 - 1
    FixtureFile f = fx_file(1, KEY_INT32, 50, 30);
    open(f, fx_full_tree(int_keys(values), 3));
    ASSERT_EQ(tree.node_offsets.size(), 13u);
    const std::set<int32_t> keys(values.begin(), values.end());
    expect_integer_modes(keys, probes_around(keys));
}

// A scan starts above the cursor's first key, 0: keys at or below it are found only by key.
TEST_F(SearchTest, IntegerScanSkipsKeysAtOrBelowZero) {
    FixtureFile f = fx_file(1, KEY_INT32, 50, 10);
    open(f, FxNode{int_keys({-5, -1, 0, 7}), {}});
    expect_integer_modes({-5, -1, 0, 7}, {INT32_MIN, -6, -5, -2, -1, 0, 1, 7, 8, INT32_MAX});
}

TEST_F(SearchTest, Int16KeysOrderAsUnsigned) {
    FixtureFile f = fx_file(1, KEY_INT16, 50, 10);
    open(f, FxNode{{i16key(1), i16key(0x7FFF), i16key(0xFFFF)}, {}});
    const unsigned char ff[2] = {0xFF, 0xFF};
    const unsigned char max_positive[2] = {0xFF, 0x7F};
    EXPECT_EQ(read_record(h, ff, "eq").record, record_of("65535"));
    EXPECT_EQ(read_record(h, max_positive, "gt").record, record_of("65535"));
    EXPECT_EQ(read_record(h, max_positive, "eq").record, record_of("32767"));
    // Only the two key bytes are read: the bytes after them play no part.
    const unsigned char one_and_noise[4] = {0x01, 0x00, 0xEE, 0xEE};
    EXPECT_EQ(read_record(h, one_and_noise, "eq").record, record_of("1"));
    reopen();
    EXPECT_EQ(read_record(h, nullptr, "sq").record, record_of("1"));
    EXPECT_EQ(read_record(h, nullptr, "sq").record, record_of("32767"));
    EXPECT_EQ(read_record(h, nullptr, "sq").record, record_of("65535"));
    EXPECT_EQ(read_record(h, nullptr, "sq").result, KF_E_FAIL);
}

TEST_F(SearchTest, StringKeysInStrcmpOrderOnSeveralLevels) {
    FixtureFile f = fx_file(1, KEY_STRING, 4, 20);
    // "A" (a NUL right after it) sorts before "A " and both before "B"; a byte above 0x7F sorts
    // last, as unsigned bytes compare.
    open(f, FxNode{{skey("B")},
                   {FxNode{{skey("A"), skey("A "), skey("AZ")}, {}}, FxNode{{skey("C"), skey("DD"), skey("\xE9t\xE9")}, {}}}});
    const std::vector<std::string> sorted = {"A", "A ", "AZ", "B", "C", "DD", "\xE9t\xE9"};
    for (size_t i = 0; i < sorted.size(); ++i) {
        EXPECT_EQ(read_str(h, sorted[i], "eq").record, record_of(sorted[i]));
        EXPECT_EQ(read_str(h, sorted[i], "ge").record, record_of(sorted[i]));
        const Read gt = read_str(h, sorted[i], "gt");
        EXPECT_EQ(gt.result, i + 1 < sorted.size() ? 1 : KF_E_FAIL) << sorted[i];
        if (i + 1 < sorted.size()) {
            EXPECT_EQ(gt.record, record_of(sorted[i + 1]));
        }
    }
    EXPECT_EQ(read_str(h, "AA", "eq").result, KF_E_NOTFOUND);
    EXPECT_EQ(read_str(h, "AA", "ge").record, record_of("AZ"));
    EXPECT_EQ(read_str(h, "\xFF", "ge").result, KF_E_FAIL);
    EXPECT_EQ(read_str(h, "", "gt").record, record_of("A"));
    // Only key_length bytes of the caller's key count.
    EXPECT_EQ(read_record(h, "DD\0\0garbage", "eq").record, record_of("DD"));

    reopen();
    std::vector<std::string> scanned;
    for (Read r = read_record(h, nullptr, "sq"); r.result == 1; r = read_record(h, nullptr, "sq")) scanned.push_back(r.record);
    std::vector<std::string> expected;
    for (const std::string& k : sorted) expected.push_back(record_of(k));
    EXPECT_EQ(scanned, expected);
}

// A scan of a string file starts above key_length spaces.
TEST_F(SearchTest, StringScanSkipsKeysAtOrBelowSpaces) {
    FixtureFile f = fx_file(1, KEY_STRING, 4, 10);
    open(f, FxNode{{skey("\t"), skey("   "), skey("    "), skey("   !")}, {}});
    EXPECT_EQ(read_record(h, nullptr, "sq").record, record_of("   !"));
    EXPECT_EQ(read_record(h, nullptr, "sq").result, KF_E_FAIL);
    for (const char* key : {"\t", "   ", "    "}) EXPECT_EQ(read_str(h, key, "eq").record, record_of(key));
}

TEST_F(SearchTest, GreaterThenSequentialContinuesAfterIt) {
    FixtureFile f = fx_file(1, KEY_INT32, 50, 10);
    open(f, FxNode{int_keys({20}), {FxNode{int_keys({10, 15}), {}}, FxNode{int_keys({30, 40}), {}}}});
    EXPECT_EQ(read_int(h, 15, "gt").record, record_of("20"));
    EXPECT_EQ(h->int_cursor.key, 20);
    EXPECT_EQ(h->int_cursor.node_offset, tree.node_offsets[0]);
    EXPECT_EQ(h->int_cursor.slot, 0);
    EXPECT_EQ(h->int_cursor.record_offset, tree.frame_of.at("20"));
    EXPECT_EQ(read_record(h, nullptr, "sq").record, record_of("30"));
}

// An exact hit moves an integer file's cursor, never a string file's.
TEST_F(SearchTest, ExactHitMovesOnlyTheIntegerCursor) {
    {
        FixtureFile f = fx_file(1, KEY_INT32, 50, 10);
        open(f, FxNode{int_keys({10, 20, 30, 40}), {}});
        EXPECT_EQ(read_record(h, nullptr, "sq").record, record_of("10"));
        EXPECT_EQ(read_int(h, 30, "eq").record, record_of("30"));
        EXPECT_EQ(read_record(h, nullptr, "sq").record, record_of("40"));
        EXPECT_EQ(read_int(h, 10, "ge").record, record_of("10"));
        EXPECT_EQ(read_record(h, nullptr, "sq").record, record_of("20"));
        EXPECT_EQ(read_int(h, 21, "eq").result, KF_E_NOTFOUND);  // a miss leaves the cursor
        EXPECT_EQ(read_record(h, nullptr, "sq").record, record_of("30"));
        ASSERT_EQ(KFILE_close(h), 1);
        h = nullptr;
    }
    FixtureFile f = fx_file(1, KEY_STRING, 2, 10);
    open(f, FxNode{{skey("A"), skey("B"), skey("C"), skey("D")}, {}});
    EXPECT_EQ(read_record(h, nullptr, "sq").record, record_of("A"));
    EXPECT_EQ(read_str(h, "C", "eq").record, record_of("C"));
    EXPECT_EQ(read_str(h, "D", "ge").record, record_of("D"));
    EXPECT_EQ(read_record(h, nullptr, "sq").record, record_of("B"));
    EXPECT_EQ(read_str(h, "BB", "ge").record, record_of("C"));  // not exact: the cursor moves
    EXPECT_EQ(read_record(h, nullptr, "sq").record, record_of("D"));
}

// The cursor is the caller's too (a program may set its key to start a scan elsewhere): a scan
// goes on after the cursor's key as it stands, not after the key whose path the handle remembers,
// forward, back, and across levels of the tree.
TEST_F(SearchTest, AScanGoesOnFromACursorThatTheCallerMoved) {
    {
        std::vector<int32_t> values;
        for (int32_t v = 10; v <= 260; v += 10) values.push_back(v);
        FixtureFile f = fx_file(1, KEY_INT32, 50, 30);
        open(f, fx_full_tree(int_keys(values), 3));
        EXPECT_EQ(read_record(h, nullptr, "sq").record, record_of("10"));
        EXPECT_EQ(read_record(h, nullptr, "sq").record, record_of("20"));
        const struct {
            int32_t cursor;
            const char* next;
        } moves[] = {{200, "210"}, {15, "20"}, {90, "100"}, {255, "260"}, {0, "10"}};
        for (const auto& m : moves) {
            h->int_cursor.key = m.cursor;
            EXPECT_EQ(read_record(h, nullptr, "sq").record, record_of(m.next)) << "cursor moved to " << m.cursor;
        }
        ASSERT_EQ(KFILE_close(h), 1);
        h = nullptr;
    }
    FixtureFile f = fx_file(1, KEY_STRING, 2, 10);
    open(f, FxNode{{skey("B")}, {FxNode{{skey("A")}, {}}, FxNode{{skey("C"), skey("D")}, {}}}});
    EXPECT_EQ(read_record(h, nullptr, "sq").record, record_of("A"));
    std::memset(h->string_cursor.key.text, 0, sizeof h->string_cursor.key.text);
    std::memcpy(h->string_cursor.key.text, "C", 1);
    EXPECT_EQ(read_record(h, nullptr, "sq").record, record_of("D"));
}

TEST_F(SearchTest, DeletedFrameFailsButTheScanGoesOnPastIt) {
    FixtureFile f = fx_file(1, KEY_INT32, 50, 10);
    tree = fx_tree(f, FxNode{int_keys({10, 20, 30}), {}});
    fx_set_word(f, tree.frame_of.at("20"), 1);
    open_as_is(f);
    EXPECT_EQ(read_record(h, nullptr, "sq").record, record_of("10"));
    EXPECT_EQ(read_record(h, nullptr, "sq").result, KF_E_FAIL);
    EXPECT_EQ(kf_errno, KF_E_FAIL);
    EXPECT_EQ(read_record(h, nullptr, "sq").record, record_of("30"));
    EXPECT_EQ(read_int(h, 20, "eq").result, KF_E_FAIL);
}

TEST_F(SearchTest, DescriptorsTheLibraryCanUse) {
    FixtureFile f = fx_file(1, KEY_INT32, 50, 10);
    open(f, FxNode{int_keys({10, 20}), {}});
    // A descriptor the library cannot use: none at all anywhere, and on Windows one outside the C
    // run-time's 1 to 128. Elsewhere any valid descriptor works, also 0 and one above 128.
    const int fd = h->fd;
    h->fd = -1;
    kf_errno = 0;
    EXPECT_EQ(read_int(h, 10, "eq").result, KF_E_BADHANDLE);
    EXPECT_EQ(kf_errno, KF_E_BADHANDLE);
    for (int other : {0, 129}) {
        const int moved = test_move_descriptor(fd, other);
        ASSERT_NE(moved, -1) << other;
        h->fd = other;
        kf_errno = 0;
        const Read r = read_int(h, 10, "eq");
        EXPECT_EQ(r.result, test_any_descriptor_works ? 1 : KF_E_BADHANDLE) << other;
        if (test_any_descriptor_works) {
            EXPECT_EQ(r.record, record_of("10")) << other;
        }
        test_restore_descriptor(other, moved);
    }
    h->fd = fd;
}

TEST_F(SearchTest, ChecksBeforeTheSearch) {
    {
        FixtureFile f = fx_file(1, KEY_INT32, 50, 10);
        open_as_is(f);  // no records
        for (const char* mode : {"eq", "gt", "ge", "sq", "EQ", static_cast<const char*>(nullptr)}) {
            EXPECT_EQ(read_record(h, nullptr, mode).result, KF_E_EMPTY);
        }
        h->key_type = 9;  // not even a wrong key type is looked at first
        EXPECT_EQ(read_record(h, nullptr, "sq").result, KF_E_EMPTY);
        h->key_type = KEY_INT32;
        ASSERT_EQ(KFILE_close(h), 1);
        h = nullptr;
    }
    FixtureFile f = fx_file(1, KEY_INT32, 50, 10);
    open(f, FxNode{int_keys({10, 20}), {}});
    EXPECT_EQ(read_int(nullptr, 10, "eq").result, KF_E_BADHANDLE);
    for (const char* mode : {"EQ", "Sq", "e", "eqq", ""}) EXPECT_EQ(read_int(h, 10, mode).result, KF_E_FAIL) << mode;
    EXPECT_EQ(read_record(h, nullptr, "eq").result, KF_E_FAIL);  // a key is needed except for "sq"
    EXPECT_EQ(read_record(h, nullptr, nullptr).record, record_of("10"));  // null mode is "sq"
    h->key_type = 4;
    EXPECT_EQ(read_int(h, 10, "eq").result, KF_E_FAIL);
    h->key_type = KEY_INT32;
    EXPECT_EQ(read_int(h, 20, "eq").record, record_of("20"));
}

// An exact search of a one-level tree reads no node from the file.
TEST_F(SearchTest, OneLevelExactSearchUsesOnlyTheRootCache) {
    FixtureFile f = fx_file(1, KEY_INT32, 50, 10);
    open(f, FxNode{int_keys({10, 20}), {}});
    const int fd = h->fd;
    h->fd = 1000;
    KeyPosition<int32_t> pos{};
    EXPECT_TRUE(find_exact_int(h, 20, &pos).ok());
    EXPECT_EQ(pos.record_offset, tree.frame_of.at("20"));
    EXPECT_EQ(pos.node_offset, tree.node_offsets[0]);
    EXPECT_EQ(pos.slot, 1);
    h->fd = fd;
}

TEST(FindSlot, SmallestIndexNotBelowTheKey) {
    const int32_t keys[] = {10, 20, 30, 40};
    const struct {
        int32_t key;
        int n;
        int expected;
    } cases[] = {{5, 4, 0}, {10, 4, 0}, {15, 4, 1}, {20, 4, 1}, {25, 4, 2}, {30, 4, 2}, {35, 4, 3}, {40, 4, 3},
                 {45, 4, 4}, {5, 1, 0}, {10, 1, 0}, {11, 1, 1}, {25, 3, 2}, {31, 3, 3}, {15, 2, 1}, {21, 2, 2}};
    for (const auto& c : cases) {
        EXPECT_EQ(find_slot_int(c.key, std::span<const int32_t>(keys, static_cast<size_t>(c.n))), c.expected)
            << c.key << " in " << c.n;
    }
    StringKey s[3] = {{"A"}, {"AB"}, {"B"}};
    EXPECT_EQ(find_slot_string(StringKey{"A "}, s), 1);
    EXPECT_EQ(find_slot_string(StringKey{"AB"}, s), 1);
    EXPECT_EQ(find_slot_string(StringKey{"\xC0"}, s), 3);
}

TEST_F(SearchTest, RecordFetch) {
    FixtureFile f = fx_file(1, KEY_INT32, 50, 10);
    tree = fx_tree(f, FxNode{int_keys({1, 2, 3, 4}), {}});
    const std::string long_record = std::string("\x01\0\0\0", 4) + std::string(26, 'L');  // key 1, 30 bytes
    const int32_t long_frame = fx_frame(f, long_record);
    const int32_t negative = fx_frame(f, "x");
    fx_set_word(f, negative + 4, -8);
    fx_set_word(f, tree.node_offsets[0] + 4, long_frame);  // key 1 -> a 30-byte record
    fx_set_word(f, tree.node_offsets[0] + 8, negative);    // key 2 -> a negative length
    const int32_t cut = fx_frame(f, std::string(20, 'C'));
    fx_set_word(f, tree.node_offsets[0] + 12, cut);        // key 3 -> a frame cut off by the end
    f.bytes.resize(f.bytes.size() - 5);
    fx_set_word(f, tree.node_offsets[0] + 16, static_cast<int32_t>(f.bytes.size()) - 2);  // key 4 -> half a flag
    open_as_is(f);

    char buf[40];
    std::memset(buf, '#', sizeof buf);
    int32_t len = -1;
    const int32_t one = 1;
    EXPECT_EQ(KFILE_read(h, &one, buf, 29, &len, "eq"), KF_E_TOOLONG);
    EXPECT_EQ(kf_errno, KF_E_TOOLONG);
    EXPECT_EQ(len, 30);  // the length the caller would need
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(40, '#'));  // nothing copied
    EXPECT_EQ(KFILE_read(h, &one, buf, 30, &len, "eq"), 1);
    EXPECT_EQ(std::string(buf, 30), long_record);
    EXPECT_EQ(buf[30], '#');

    const int32_t two = 2, three = 3, four = 4;
    EXPECT_EQ(KFILE_read(h, &two, buf, sizeof buf, &len, "eq"), KF_E_DAMAGED);
    EXPECT_EQ(KFILE_read(h, &three, buf, sizeof buf, &len, "eq"), KF_E_READ);
    EXPECT_EQ(KFILE_read(h, &four, buf, sizeof buf, &len, "eq"), KF_E_READ);
    EXPECT_EQ(kf_errno, KF_E_READ);

    // A refused record still moves the scan past it.
    ASSERT_EQ(KFILE_close(h), 1);
    h = KFILE_open(dir.path("f").c_str(), 1, KF_MODE_READ);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(KFILE_read(h, nullptr, buf, 10, &len, "sq"), KF_E_TOOLONG);
    EXPECT_EQ(KFILE_read(h, nullptr, buf, 10, &len, "sq"), KF_E_DAMAGED);
    EXPECT_EQ(h->int_cursor.key, 2);
}

TEST_F(SearchTest, FrameOffsetBeforeTheFileFailsTheSeek) {
    FixtureFile f = fx_file(1, KEY_INT32, 50, 10);
    tree = fx_tree(f, FxNode{int_keys({1}), {}});
    fx_set_word(f, tree.node_offsets[0] + 4, -100);
    open_as_is(f);
    EXPECT_EQ(read_int(h, 1, "eq").result, KF_E_SEEK);
}
