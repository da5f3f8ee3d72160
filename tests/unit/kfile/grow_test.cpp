// Growth: the rebuilt file byte for byte, the add that grows first, the file without records, the
// growths that are refused, and the failures that must leave the old file as it was. Every test
// gives growth a temporary directory of its own and expects it empty afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kfile/file_utils.h"
#include "test_sys.h"
#include "write_support.h"

namespace {

std::vector<std::string> g_messages;
void catch_message(const char* text) { g_messages.emplace_back(text); }

std::string padded(const std::string& name) {
    std::string p = name;
    p.resize(20, ' ');
    return p;
}

// A project record: the padded name, its NUL, and other data.
std::string project_record(const std::string& name) {
    std::string r = padded(name) + '\0' + "other data of " + name;
    r.resize(104, '.');
    return r;
}

std::vector<FxKey> project_keys(int n) {
    std::vector<FxKey> keys;
    for (int i = 0; i < n; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "P%03d", i);
        keys.push_back(FxKey{padded(name) + '\0', name});
    }
    return keys;
}

// A project database of `records` records laid out in a balanced tree.
FixtureFile project_db(int32_t capacity, int records) {
    FixtureFile f = fx_file(18, KEY_STRING, 20, capacity);
    fx_tree(f, fx_balanced_tree(project_keys(records)), [](const FxKey& k) { return project_record(k.label); });
    return f;
}

// The two ways growth shifts the tree's record offsets: in an image of the head in memory, and in
// blocks and runs of the head (a head above the limit; 0 makes them one slot each).
const struct ShiftWay {
    const char* name;
    int32_t head_limit;
} SHIFT_WAYS[] = {{"in memory", 16 * 1024 * 1024}, {"in blocks", 0}};

struct GrowTest : ::testing::Test {
    ScratchDir dir = scratch_dir();
    std::string path = dir.path("f");
    std::string temp = dir.path("tmp");
    KeyedFile* h = nullptr;

    void SetUp() override {
        std::filesystem::create_directory(temp);
        test_set_env("TEMP", temp.c_str());
        g_messages.clear();
        kf_message_sink = catch_message;
    }
    void TearDown() override {
        if (h) {
            EXPECT_EQ(KFILE_close(h), 1);
        }
        kf_message_sink = nullptr;
        EXPECT_TRUE(std::filesystem::is_empty(temp)) << "growth left a temporary file";
    }
    void open(const FixtureFile& f, int32_t kind = 18) {
        fx_write(f, path);
        h = KFILE_open(path.c_str(), kind, KF_MODE_UPDATE);
        ASSERT_NE(h, nullptr) << kf_errno;
    }
    void close() {
        ASSERT_EQ(KFILE_close(h), 1);
        h = nullptr;
    }
    void fails_in_the_shift(const std::function<void(FixtureFile&, const FxTree&)>& damage);
};

}  // namespace

// The rebuilt file is the same tree laid out for the larger capacity: the head copied with every
// record offset of the tree moved up, the node area's new part empty, the record area moved byte
// for byte. Capacity 55 keeps 27 slots' worth of 55 / 2, so it moves by three slots, not two.
TEST_F(GrowTest, RebuiltFileIsTheSameTreeLaidOutForTheLargerCapacity) {
    const struct {
        int32_t capacity;
        int32_t delta;
    } cases[] = {{50, 488}, {55, 732}, {4, 488}};
    for (const auto& c : cases) for (const ShiftWay& way : SHIFT_WAYS) {
        SCOPED_TRACE(std::to_string(c.capacity) + ", " + way.name);
        const HeadLimit limit(way.head_limit);
        const FixtureFile before = project_db(c.capacity, c.capacity);
        open(before);
        const int32_t end = h->end_offset;
        ASSERT_EQ(KFILE_grow(h), 1);
        EXPECT_EQ(h->capacity, c.capacity + 5);
        EXPECT_EQ(h->data_start, fx_data_start(c.capacity) + c.delta);
        EXPECT_EQ(h->end_offset, end + c.delta);
        EXPECT_SOUND(h);
        close();
        EXPECT_TRUE(same_bytes(fx_read_file(path), project_db(c.capacity + 5, c.capacity).bytes, fx_data_start(c.capacity + 5)));
    }
    EXPECT_TRUE(g_messages.empty());
}

TEST_F(GrowTest, AddToAFullProjectDatabaseGrowsFirst) {
    open(project_db(50, 50));
    const int32_t end = h->end_offset;
    const std::string record = project_record("P999");
    ASSERT_EQ(KFILE_add(h, record.data(), 104), 1);
    EXPECT_EQ(h->capacity, 55);
    EXPECT_EQ(h->record_count, 51);
    KeyPosition<StringKey> found{};
    ASSERT_TRUE(find_exact_string(h, string_key_from_bytes(*h, record.data()), &found).ok());
    EXPECT_EQ(found.record_offset, end + 488);  // at the end of the moved record area
    const std::vector<unsigned char> bytes = fx_read_file(path);
    EXPECT_EQ(get_le32(&bytes[20]), 55);
    EXPECT_EQ(get_le32(&bytes[32]), 44 + 29 * 244);
    EXPECT_SOUND(h);  // every other header word at its offset holds the handle's value
}

// Without records the copies end inside the new node area; the file is extended to the new
// data_start (with the byte a new file ends its node area with), so the first frame lands behind
// the node area.
TEST_F(GrowTest, FileWithoutRecordsIsExtendedToItsNewDataStart) {
    h = KFILE_create(path.c_str(), 1, KEY_INT32, 0, 4, 0, 3);
    ASSERT_NE(h, nullptr);
    const std::string record = int_record(7, "seven");
    ASSERT_EQ(KFILE_add(h, record.data(), 9), 1);
    EXPECT_EQ(h->capacity, 3);
    EXPECT_SOUND(h);
    close();

    FixtureFile f = fx_file(1, KEY_INT32, 50, 3);
    fx_set_word(f, 16, 1);
    fx_set_word(f, 24, 3);
    fx_set_word(f, 28, 288);
    fx_set_word(f, 36, 44);
    f.bytes.at(775) = 775 & 0xFF;
    fx_image(f, 44, FxImage{1, {776, 0, 0, 0}, {-1, -1, 0, 0, 0}, {ikey(7).slot.substr(0, 4), "", "", ""}});
    EXPECT_EQ(fx_frame(f, record), 776);
    EXPECT_TRUE(same_bytes(fx_read_file(path), f.bytes, 776));
}

// A growth that would not raise the capacity is refused before anything is written.
TEST_F(GrowTest, GrowthThatCannotRaiseTheCapacityIsRefused) {
    const struct {
        const char* what;
        int32_t capacity;
        int32_t growth;
        int records;
        const char* detail;  // after the file's name
    } cases[] = {{"increment 0", 2, 0, 2, " is full (capacity 2) and its growth increment is 0, so it cannot grow"},
                 {"increment 0, capacity 0", 0, 0, 0, " is full (capacity 0) and its growth increment is 0, so it cannot grow"},
                 {"negative increment", 2, -5, 2, " is full (capacity 2) and its growth increment is -5, so it cannot grow"},
                 // The node area of 20,000,002 records alone would reach past the offsets' 2 GiB.
                 {"no room in 32-bit offsets", 2, 20000000, 2,
                  " is full: room for 20000000 more records (20000002 in all) would make it 2440000802 bytes long; its "
                  "32-bit offsets address no byte past 2,147,483,647"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FixtureFile f = fx_file(1, KEY_INT32, 50, c.capacity);
        fx_set_word(f, 24, c.growth);
        if (c.records > 0) {
            fx_tree(f, FxNode{{ikey(1), ikey(2)}, {}}, [](const FxKey& k) { return k.slot.substr(0, 4) + "r"; });
        }
        open(f, 1);
        kf_errno = 0;
        EXPECT_EQ(KFILE_add(h, int_record(9, "r").data(), 5), KF_E_FAIL);
        EXPECT_EQ(kf_errno, KF_E_FAIL);
        EXPECT_EQ(KFILE_last_detail(), *c.detail ? path + c.detail : "");
        EXPECT_EQ(h->record_count, c.records);
        EXPECT_EQ(h->next_node_offset, fx_word(f, 28));
        EXPECT_EQ(fx_read_file(path), f.bytes);
        close();
        EXPECT_EQ(fx_read_file(path), f.bytes);
    }
}

// The shift fails at the last node it reaches, after it has shifted others: in the temporary file,
// so the old file and the handle are as they were, and the handle goes on working.
TEST_F(GrowTest, FailureDuringTheShiftLeavesTheOldFileAsItWas) {
    for (const ShiftWay& way : SHIFT_WAYS) {
        SCOPED_TRACE(way.name);
        const HeadLimit limit(way.head_limit);
        // The rightmost leaf, visited last, with more keys than a node holds.
        fails_in_the_shift([](FixtureFile& f, const FxTree& t) { fx_set_word(f, t.node_offsets.back(), 5); });
        // The root's last child the root itself: a cycle, which no shift may go round.
        fails_in_the_shift([](FixtureFile& f, const FxTree& t) {
            const int32_t root = t.node_offsets.front();
            fx_set_word(f, root + 20 + 4 * fx_word(f, root), root);
        });
    }
}

void GrowTest::fails_in_the_shift(const std::function<void(FixtureFile&, const FxTree&)>& damage) {
    FixtureFile f = fx_file(1, KEY_INT32, 50, 10);
    std::vector<FxKey> keys;
    for (int32_t k = 1; k <= 10; ++k) keys.push_back(ikey(k));
    const FxTree t = fx_tree(f, fx_balanced_tree(keys), [](const FxKey& k) { return k.slot.substr(0, 4) + "r"; });
    damage(f, t);
    open(f, 1);
    const IndexNode root = h->root_node;
    // The lowest free descriptor now, to prove that the failed growth leaves none open.
    const int probe = kf_sys_open(path.c_str(), KF_SYS_RDONLY, 0);
    kf_sys_close(probe);
    kf_errno = 0;
    EXPECT_EQ(KFILE_add(h, int_record(11, "r").data(), 5), KF_E_FAIL);
    EXPECT_EQ(h->last_error, KF_E_DAMAGED);
    const int after = kf_sys_open(path.c_str(), KF_SYS_RDONLY, 0);
    kf_sys_close(after);
    EXPECT_EQ(after, probe);
    EXPECT_EQ(fx_read_file(path), f.bytes);
    EXPECT_EQ(h->capacity, 10);
    EXPECT_EQ(h->data_start, fx_data_start(10));
    EXPECT_EQ(std::memcmp(&h->root_node, &root, sizeof root), 0);
    char buf[16];
    int32_t len = 0;
    const int32_t key = 1;
    EXPECT_EQ(KFILE_read(h, &key, buf, sizeof buf, &len, "eq"), 1);
    close();
    EXPECT_EQ(fx_read_file(path), f.bytes);
}

// The file's path is put back as it was opened: a "$" in it is no reference.
TEST_F(GrowTest, RebuiltFileGoesBackToTheLiteralPath) {
    const std::string elsewhere = dir.path("elsewhere");
    std::filesystem::create_directory(elsewhere);
    test_set_env("KF_GROW_DIR", elsewhere.c_str());
    const std::string literal_dir = dir.path("$KF_GROW_DIR");
    std::filesystem::create_directory(literal_dir);
    const std::string literal = literal_dir + KF_SYS_SEPARATOR + "f";
    h = KFILE_create(literal.c_str(), 1, KEY_INT32, 0, 4, 1, 1);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(KFILE_add(h, int_record(1, "a").data(), 5), 1);
    ASSERT_EQ(KFILE_add(h, int_record(2, "b").data(), 5), 1);  // grows
    EXPECT_EQ(h->capacity, 2);
    close();
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    h = KFILE_open(literal.c_str(), 1, KF_MODE_READ);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->capacity, 2);
    EXPECT_EQ(h->record_count, 2);
    EXPECT_SOUND(h);
}

// The rebuilt file is made beside the file, never in the temporary directory (a rename or a copy
// across volumes could not be made safe), and nothing of it is left there afterwards.
TEST_F(GrowTest, GrowthWorksBesideTheFileAndLeavesNothing) {
    open(project_db(4, 4));
    const std::string record = project_record("P999");
    ASSERT_EQ(KFILE_add(h, record.data(), 104), 1);
    EXPECT_EQ(h->capacity, 9);
    close();
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"f", "tmp"}));
}
