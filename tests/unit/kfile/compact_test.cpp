// Compaction: the rebuilt file byte for byte against the file the same records make with no dead
// bytes, the file's identity, a reader whose scan a compaction crosses, and the refusals that must
// leave the file as it was. (Files of long random histories are compacted by the tool's tests;
// compactions under faults and kills by the fault and process tests.)
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kfile/kfile_inspect.h"
#include "write_support.h"

namespace {

constexpr int32_t KIND = 12;

std::string rec(int32_t key, size_t extra) {
    // Appended piece by piece: the cross compiler warns of a false overlap in "r" + text + " ".
    std::string text = "r";
    text += std::to_string(key);
    text += ' ';
    text.resize(extra, static_cast<char>('a' + key % 26));
    return int_record(key, text);
}

int add(KeyedFile* h, const std::string& r) { return KFILE_add(h, r.data(), static_cast<int32_t>(r.size())); }

std::map<int32_t, std::string> scan_all(KeyedFile* h) {
    std::map<int32_t, std::string> found;
    h->int_cursor.key = INT32_MIN;
    char buf[256];
    int32_t len = 0;
    const int32_t least = INT32_MIN;
    if (KFILE_read(h, &least, buf, sizeof buf, &len, "eq") == 1) found[least] = std::string(buf, static_cast<size_t>(len));
    while (KFILE_read(h, nullptr, buf, sizeof buf, &len, "sq") == 1) {
        found[get_le32(reinterpret_cast<const unsigned char*>(buf))] = std::string(buf, static_cast<size_t>(len));
    }
    return found;
}

// What the check's walk of the tree met: each key's frame and its record's length, the nodes.
struct Walked {
    std::map<int32_t, int32_t> frames;
    std::vector<int32_t> nodes;
};

struct CompactTest : ::testing::Test {
    ScratchDir dir = scratch_dir();
    std::string path = dir.path("f");
    std::map<int32_t, std::string> live;

    // Keys 1 to 40 added; every third deleted, every fourth replaced by a longer record (delete
    // and add: its old frame stays behind), every fifth by a shorter one (in place: a tail stays),
    // and a refused duplicate: dead bytes of every kind. The file grows on the way.
    KeyedFile* history(int32_t capacity = 10, int32_t growth = 5) {
        KeyedFile* h = KFILE_create(path.c_str(), KIND, KEY_INT32, 0, 4, capacity, growth);
        EXPECT_NE(h, nullptr);
        for (int32_t k = 1; k <= 40; ++k) {
            EXPECT_EQ(add(h, rec(k, 20)), 1);
            live[k] = rec(k, 20);
        }
        EXPECT_EQ(add(h, rec(7, 30)), KF_E_DUPLICATE);
        for (int32_t k = 1; k <= 40; ++k) {
            const std::string key = int_record(k, "");
            if (k % 3 == 0) {
                EXPECT_EQ(KFILE_delete(h, key.data()), 1);
                live.erase(k);
            } else if (k % 4 == 0 || k % 5 == 0) {
                const std::string r = rec(k, k % 4 == 0 ? 60 : 6);
                EXPECT_EQ(KFILE_replace(h, r.data(), static_cast<int32_t>(r.size())), 1);
                live[k] = r;
            }
        }
        return h;
    }
};

}  // namespace

// The compacted file is the old one with its record area cut to the live frames, in the order
// they stood, and the record offsets of the index moved with them; every header word stays.
TEST_F(CompactTest, GivesBackEveryDeadByteAndKeepsEverythingElse) {
    KeyedFile* h = history();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(KFILE_close(h), 1);
    const std::vector<unsigned char> before = fx_read_file(path);
    h = KFILE_open(path.c_str(), KIND, KF_MODE_UPDATE);
    ASSERT_NE(h, nullptr);
    KfCheckStats stats{};
    ASSERT_EQ(check_problems(h, &stats), std::vector<std::string>{});
    KfCheckOptions walk;
    walk.on_key = [](const KfKey& k, void* c) { (*static_cast<Walked*>(c)).frames[k.frame] = k.record_length; };
    walk.on_node = [](int32_t offset, int, const IndexNode&, void* c) { (*static_cast<Walked*>(c)).nodes.push_back(offset); };
    Walked walked;
    walk.context = &walked;
    KfCheckReport report;
    ASSERT_EQ(KFILE_check(h, walk, &report), 0);
    const std::map<int32_t, int32_t>& old_frames = walked.frames;
    const std::vector<int32_t>& old_nodes = walked.nodes;
    ASSERT_EQ(old_frames.size(), live.size());
    ASSERT_GT(stats.unused_bytes, 0);
    const int32_t capacity = h->capacity;
    ASSERT_GT(capacity, 10) << "the history was meant to grow the file";

    int64_t given_back = -1;
    ASSERT_EQ(KFILE_compact(h, &given_back), 1) << kf_errno << " " << KFILE_last_detail();
    EXPECT_EQ(given_back, stats.unused_bytes);
    EXPECT_EQ(h->end_offset, static_cast<int64_t>(before.size()) - given_back);
    EXPECT_EQ(scan_all(h), live);  // the handle that compacted reads on
    ASSERT_EQ(KFILE_close(h), 1);
    const std::vector<unsigned char> after = fx_read_file(path);
    EXPECT_EQ(static_cast<int64_t>(after.size()), static_cast<int64_t>(before.size()) - given_back);
    EXPECT_FALSE(std::filesystem::exists(path + ".journal"));

    // The same file built by hand from what the check of the old file found: the head as it was
    // but for the record offsets of the tree's nodes, then the frames the keys pointed to, in
    // their order in the file.
    FixtureFile built{0, std::vector<unsigned char>(before.begin(), before.begin() + fx_word(FixtureFile{0, before}, 32))};
    std::map<int32_t, int32_t> moved;
    for (const auto& [frame, length] : old_frames) {
        moved[frame] = static_cast<int32_t>(built.bytes.size());
        built.bytes.insert(built.bytes.end(), before.begin() + frame, before.begin() + frame + 8 + length);
    }
    for (const int32_t node : old_nodes) {
        for (int i = 0; i < fx_word(built, node); ++i) fx_set_word(built, node + 4 + 4 * i, moved.at(fx_word(built, node + 4 + 4 * i)));
    }
    EXPECT_TRUE(same_bytes(after, built.bytes, fx_word(built, 32)));

    // A second compaction has nothing to give back and writes nothing.
    h = KFILE_open(path.c_str(), KIND, KF_MODE_UPDATE);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(KFILE_compact(h, &given_back), 1);
    EXPECT_EQ(given_back, 0);
    EXPECT_EQ(check_problems(h), std::vector<std::string>{});
    EXPECT_EQ(h->capacity, capacity);
    ASSERT_EQ(KFILE_close(h), 1);
    EXPECT_EQ(fx_read_file(path), after);
}

// The file keeps its identity, as a grown one does: another link to it sees the compacted file,
// and its permissions stay.
TEST_F(CompactTest, KeepsTheFilesIdentity) {
    KeyedFile* h = history();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(KFILE_close(h), 1);
    const std::string link = dir.path("link");
    std::filesystem::create_hard_link(path, link);
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read);
    const auto perms = std::filesystem::status(path).permissions();
    h = KFILE_open(path.c_str(), KIND, KF_MODE_UPDATE);
    ASSERT_NE(h, nullptr);
    int64_t given_back = 0;
    ASSERT_EQ(KFILE_compact(h, &given_back), 1);
    ASSERT_GT(given_back, 0);
    ASSERT_EQ(KFILE_close(h), 1);
    EXPECT_TRUE(std::filesystem::equivalent(path, link));
    EXPECT_EQ(std::filesystem::status(path).permissions(), perms);
    EXPECT_EQ(fx_read_file(link), fx_read_file(path));
}

// A reader of this process in the middle of a scan: the compaction makes it give up its lock,
// and its next read finds the file changed under its view and goes on in the compacted file.
TEST_F(CompactTest, AReaderBesideItScansOnInTheCompactedFile) {
    KeyedFile* writer = history();
    ASSERT_NE(writer, nullptr);
    KeyedFile* reader = KFILE_open(path.c_str(), KIND, KF_MODE_READ);
    ASSERT_NE(reader, nullptr);
    std::map<int32_t, std::string> seen;
    char buf[256];
    int32_t len = 0;
    reader->int_cursor.key = 0;
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(KFILE_read(reader, nullptr, buf, sizeof buf, &len, "sq"), 1);
        seen[get_le32(reinterpret_cast<const unsigned char*>(buf))] = std::string(buf, static_cast<size_t>(len));
    }
    int64_t given_back = 0;
    ASSERT_EQ(KFILE_compact(writer, &given_back), 1) << kf_errno << " " << KFILE_last_detail();
    EXPECT_GT(given_back, 0);
    while (KFILE_read(reader, nullptr, buf, sizeof buf, &len, "sq") == 1) {
        seen[get_le32(reinterpret_cast<const unsigned char*>(buf))] = std::string(buf, static_cast<size_t>(len));
    }
    EXPECT_EQ(seen, live);
    EXPECT_EQ(check_problems(reader), std::vector<std::string>{});
    EXPECT_EQ(KFILE_close(reader), 1);
    EXPECT_EQ(KFILE_close(writer), 1);
}

// The project database keeps its capacity and growth increment, also after it grew; a file
// without live records keeps only its head.
TEST_F(CompactTest, KeepsCapacityAndGrowthAndCutsAnEmptyFileToItsNodeArea) {
    KeyedFile* h = KFILE_create(path.c_str(), 18, KEY_STRING, 0, 20, 50, 5);
    ASSERT_NE(h, nullptr);
    std::vector<std::string> keys;
    for (int i = 0; i < 52; ++i) {
        std::string r = "P";
        r += std::to_string(i);
        r.resize(20, ' ');
        keys.push_back(r);
        r += '\0';
        r.resize(104, '.');
        ASSERT_EQ(KFILE_add(h, r.data(), 104), 1);
    }
    for (const std::string& k : keys) ASSERT_EQ(KFILE_delete(h, k.data()), 1);
    int64_t given_back = 0;
    ASSERT_EQ(KFILE_compact(h, &given_back), 1);
    EXPECT_EQ(given_back, 52 * 112);
    EXPECT_EQ(h->capacity, 55);
    EXPECT_EQ(h->growth_increment, 5);
    ASSERT_EQ(KFILE_close(h), 1);
    const std::vector<unsigned char> after = fx_read_file(path);
    EXPECT_EQ(static_cast<int32_t>(after.size()), fx_data_start(55));
    KeyedFileHeader header{};
    ASSERT_EQ(KFILE_read_header(path.c_str(), &header), 1);
    EXPECT_EQ(header.capacity, 55);
    EXPECT_EQ(header.growth_increment, 5);
    EXPECT_EQ(header.record_count, 0);
    h = KFILE_open(path.c_str(), 18, KF_MODE_UPDATE);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(check_problems(h), std::vector<std::string>{});
    std::string r = keys[0] + '\0';
    r.resize(104, '.');
    EXPECT_EQ(KFILE_add(h, r.data(), 104), 1);  // a new frame lands behind the node area
    EXPECT_EQ(h->end_offset, fx_data_start(55) + 112);
    EXPECT_EQ(KFILE_close(h), 1);
}

TEST_F(CompactTest, RefusalsLeaveTheFileAsItWas) {
    KeyedFile* h = history();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(KFILE_close(h), 1);
    const std::vector<unsigned char> sound = fx_read_file(path);

    h = KFILE_open(path.c_str(), KIND, KF_MODE_READ);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(KFILE_compact(h, nullptr), KF_E_READONLY);
    EXPECT_EQ(kf_errno, KF_E_READONLY);
    EXPECT_EQ(KFILE_close(h), 1);

    h = KFILE_open(path.c_str(), KIND, KF_MODE_UPDATE);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(KFILE_begin_batch(h), 1);
    EXPECT_EQ(KFILE_compact(h, nullptr), KF_E_FAIL);
    EXPECT_EQ(std::string(KFILE_last_detail()), "a compaction cannot be part of a batch");
    EXPECT_EQ(KFILE_end_batch(h, 0), KF_E_FAIL);  // the refused compaction spoiled the batch
    EXPECT_EQ(KFILE_close(h), 1);
    EXPECT_EQ(fx_read_file(path), sound);

    // A key whose record offset names the middle of another frame: the index cannot say which
    // bytes are records, and nothing is moved.
    FixtureFile damaged{0, sound};
    const int32_t root = fx_word(damaged, 36);
    fx_set_word(damaged, root + 4, fx_word(damaged, root + 4) + 3);
    fx_write(damaged, path);
    h = KFILE_open(path.c_str(), KIND, KF_MODE_UPDATE);
    ASSERT_NE(h, nullptr);
    int64_t given_back = -1;
    EXPECT_EQ(KFILE_compact(h, &given_back), KF_E_DAMAGED);
    EXPECT_EQ(given_back, 0);
    EXPECT_NE(std::string(KFILE_last_detail()).find("the file is not sound"), std::string::npos) << KFILE_last_detail();
    EXPECT_EQ(KFILE_close(h), 1);
    EXPECT_EQ(fx_read_file(path), damaged.bytes);
    EXPECT_FALSE(std::filesystem::exists(path + ".journal"));
}
