// salvage, run as a process: every live record back from a file whose index was overwritten, a
// report of what was kept and skipped, and a damaged file that stays as it was.
#include <filesystem>
#include <functional>
#include <random>

#include "kfile/kfile.h"
#include "tool_files.h"
#include "tool_test.h"

namespace {

using SalvageTest = ToolTest;

// A string file of kind 30 with 8-byte keys at offset 0, its record area laid out by hand and no
// index at all: salvage reads none.
struct Laid {
    FixtureFile f = fx_file(30, KEY_STRING, 8, 4);
    int32_t frame(const std::string& key, const std::string& data, int32_t deleted = 0) {
        std::string field = key;
        field.resize(8, '\0');
        return fx_frame(f, field + data, deleted);
    }
};

}  // namespace

TEST_F(SalvageTest, AFileWhoseIndexWasOverwrittenGetsEveryLiveRecordBack) {
    // Deleted frames, frames left by replaces with longer records, and the tails that replaces
    // with shorter ones leave behind are all in these files.
    const FileShape shapes[] = {{1, KEY_INT32, 0, 50, 10, 5}, {2, KEY_INT16, 3, 50, 4, 3}, {3, KEY_STRING, 2, 12, 10, 7}};
    int n = 0;
    for (const FileShape& shape : shapes) {
        for (const bool header_words_too : {false, true}) {
            const std::string file = path("f", n);
            const std::string saved = path("s", n);
            ++n;
            const FileModel model = random_file(file, shape, static_cast<uint32_t>(40 + n), RandomFileOptions{600, false, false});
            const std::string before = run({"dump", file}).out;
            ASSERT_NE(before, "");

            // Every node slot overwritten; with the root and free-list words of the header too.
            std::vector<unsigned char> bytes = fx_read_file(file);
            std::mt19937 rng(static_cast<uint32_t>(n));
            const auto data_start = static_cast<size_t>(fx_data_start(fx_word(FixtureFile{0, bytes}, 20)));
            for (size_t i = 44; i < data_start; ++i) bytes[i] = static_cast<unsigned char>(rng());
            if (header_words_too) {
                for (size_t i = 36; i < 44; ++i) bytes[i] = 0xa5;
            }
            fx_write(FixtureFile{0, bytes}, file);
            EXPECT_NE(plain(run({"check", file}).out), "ok\n");

            const ToolRun r = run({"salvage", file, saved});
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.err, "");
            const std::vector<std::string> report = lines_of(r.out);
            ASSERT_GE(report.size(), 2u);
            EXPECT_EQ(report.back(), saved + ": check ok");
            EXPECT_EQ(report[report.size() - 2].rfind(std::to_string(model.live.size()) + " records kept: ", 0), 0u)
                << report[report.size() - 2];
            EXPECT_EQ(differences(saved, model), "") << file;
            EXPECT_EQ(run({"dump", saved}).out, before) << file;
            EXPECT_EQ(fx_read_file(file), bytes) << "salvage wrote to " << file;
        }
    }
}

// Without an index every live frame is a record the index lost, unless an earlier frame with its
// key explains it; deleted frames, tails and records too short for their key are counted.
TEST_F(SalvageTest, ReportsWhatWasKeptAndWhatWasSkipped) {
    Laid l;
    const int32_t alpha = l.frame("ALPHA", "one");
    l.frame("BRAVO", "old", 1);
    const int32_t alpha_again = l.frame("ALPHA", "two");
    // Bytes that begin no frame, such as the tail of a record that a shorter one replaced.
    const std::string junk = "tail of a rec";
    l.f.bytes.insert(l.f.bytes.end(), junk.begin(), junk.end());
    const int32_t charlie = l.frame("CHARLIE", "three");
    fx_frame(l.f, "AB");
    const int32_t delta = l.frame("DELTA", "");
    const std::string file = path("damaged");
    const std::string saved = path("saved");
    fx_write(l.f, file);

    const ToolRun r = run({"salvage", file, saved});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto at = [](int32_t offset) { return std::to_string(offset); };
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{
                                   "kept " + at(alpha) + ": a record of 11 bytes with the key \"ALPHA\", which the index has lost",
                                   "skipped " + at(alpha_again) + ": a live record of 11 bytes with the key \"ALPHA\", which the index "
                                                                  "does not hold; the frame at " + at(alpha) +
                                       " has its key before it (a refused duplicate left behind, or a newer version whose key the "
                                       "index lost)",
                                   "kept " + at(charlie) + ": a record of 13 bytes with the key \"CHARLIE\", which the index has lost",
                                   "kept " + at(delta) + ": a record of 8 bytes with the key \"DELTA\", which the index has lost",
                                   "3 records kept: 0 from the index, 3 from frames alone; left out: 1 deleted frames, 1 live frames of "
                                   "keys kept otherwise, 1 frames too short for a key, 13 bytes without a frame, 0 records longer "
                                   "than 16 MiB, 0 keys of the index whose frames are damaged, 0 frames that may be leftovers of "
                                   "shortened records",
                                   saved + ": check ok",
                               }));
    EXPECT_EQ(plain(run({"dump", saved}).out), "kfadmin-dump 1\nfile_kind 30\nkey_type string\nkey_offset 0\nkey_length 8\n"
                                               "capacity 4\ngrowth_increment 5\nrecord_count 3\n"
                                               "record 11 \"ALPHA\\x00\\x00\\x00one\"\n"
                                               "record 13 \"CHARLIE\\x00three\"\n"
                                               "record 8 \"DELTA\"\n");
}

// Salvage starts from the index: a record it reaches is kept as it gives it, and frames never
// replace or add to what it says. Each case is a fault an earlier salvage had.
TEST_F(SalvageTest, TheIndexDecidesWhereItCan) {
    // Five projects; the frame of the second one gets a length that runs over the third.
    const std::string db = path("proj_file");
    project_db(db, {"P1", "P2", "P3", "P4", "P5"});
    FixtureFile f{0, fx_read_file(db)};
    const int32_t second = fx_data_start(50) + 112;
    fx_set_word(f, second + 4, 255);
    fx_write(f, db);
    const std::string saved = path("saved");
    ToolRun r = run({"salvage", db, saved});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has(plain(r.out), "the frame it points to, " + std::to_string(second) + ", is damaged (frame-overlap)")) << r.out;
    EXPECT_TRUE(has(plain(r.out), "4 records kept: 4 from the index, 0 from frames alone;")) << r.out;
    EXPECT_EQ(plain(run({"project", "list", saved}).out), "P1\nP3\nP4\nP5\n");
    EXPECT_FALSE(has(run({"dump", saved}).out, "record 255 ")) << run({"dump", saved}).out;

    // A refused duplicate whose key was deleted later is no record; nor is a head in the tail of
    // a record shortened in place.
    const std::string file = path("made");
    KeyedFile* h = KFILE_create(file.c_str(), 5, KEY_INT32, 0, 4, 10, 5);
    ASSERT_NE(h, nullptr);
    const std::string fake_frame = std::string("\0\0\0\0\x08\0\0\0", 8) + std::string("\x63\0\0\0fake", 8) + "and more";
    for (const std::string& record : {std::string("\x01\0\0\0one", 7), std::string("\x02\0\0\0", 4) + fake_frame,
                                      std::string("\x03\0\0\0three", 9)}) {
        ASSERT_EQ(KFILE_add(h, record.data(), static_cast<int32_t>(record.size())), 1);
    }
    ASSERT_EQ(KFILE_add(h, "\x01\0\0\0dup", 7), KF_E_DUPLICATE);
    const int32_t one = 1;
    ASSERT_EQ(KFILE_delete(h, &one), 1);
    ASSERT_EQ(KFILE_replace(h, "\x02\0\0\0", 4), 1);  // in place: its old bytes stay behind it
    ASSERT_EQ(KFILE_close(h), 1);
    EXPECT_EQ(plain(run({"check", file}).out), "ok\n");
    const std::string rebuilt = path("rebuilt");
    r = run({"salvage", file, rebuilt});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(has(plain(r.out), "2 records kept: 2 from the index, 0 from frames alone;")) << r.out;
    EXPECT_EQ(plain(run({"dump", rebuilt}).out), "kfadmin-dump 1\nfile_kind 5\nkey_type int32\nkey_offset 0\nkey_length 50\n"
                                                 "capacity 10\ngrowth_increment 5\nrecord_count 2\n"
                                                 "record 4 \"\\x02\"\n"
                                                 "record 9 \"\\x03\\x00\\x00\\x00three\"\n");
}

// More live records than the old capacity: the new file is made big enough from the start, so it
// never has to grow, even where it could not (a growth increment of 0).
TEST_F(SalvageTest, TheNewFileHasRoomForEveryRecord) {
    Laid l;
    fx_set_word(l.f, 24, 0);
    for (const char* key : {"A", "B", "C", "D", "E", "F", "G"}) l.frame(key, "x");
    const std::string file = path("damaged");
    fx_write(l.f, file);
    const std::string saved = path("saved");
    const ToolRun r = run({"salvage", file, saved});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(has(plain(r.out), "7 records kept: 0 from the index, 7 from frames alone;")) << r.out;
    const std::string dump = plain(run({"dump", saved}).out);
    EXPECT_TRUE(has(dump, "\ncapacity 7\ngrowth_increment 0\nrecord_count 7\n")) << dump;
}

TEST_F(SalvageTest, RefusalsLeaveBothFilesAsTheyWere) {
    Laid l;
    l.frame("ALPHA", "one");
    const std::string file = path("damaged");
    fx_write(l.f, file);
    const std::string existing = path("existing");
    fx_write(l.f, existing);
    const std::string short_file = path("short");
    fx_write(FixtureFile{0, std::vector<unsigned char>(l.f.bytes.begin(), l.f.bytes.begin() + 40)}, short_file);
    FixtureFile bad = l.f;
    fx_set_word(bad, 4, 7);
    const std::string bad_type = path("bad_type");
    fx_write(bad, bad_type);
    const std::string fresh = path("fresh");
    const struct Case {
        std::vector<std::string> args;
        std::string file;
        const char* says;
    } cases[] = {
        {{"salvage", file, existing}, existing, "cannot create the new file: -11 KF_E_EXISTS"},
        {{"salvage", file, file}, file, "cannot create the new file: -11 KF_E_EXISTS"},
        {{"salvage", path("missing"), fresh}, path("missing"), "cannot read the header: -14 KF_E_NOFILE"},
        {{"salvage", short_file, fresh}, short_file, "cannot read the header: -1 KF_E_READ"},
        {{"salvage", bad_type, fresh}, fresh, "cannot create the new file: -12 KF_E_KEYTYPE"},
        {{"salvage", file, path("fifteen_letters")}, path("fifteen_letters"), "-10 KF_E_NAME"},
    };
    const std::vector<unsigned char> before = fx_read_file(file);
    for (const Case& c : cases) {
        const ToolRun r = run(c.args);
        EXPECT_TRUE(failed_saying(r, 2, c.file, c.says)) << c.says;
        EXPECT_FALSE(std::filesystem::exists(fresh)) << c.says;
        EXPECT_EQ(fx_read_file(file), before) << c.says;
        EXPECT_EQ(fx_read_file(existing), before) << c.says;
    }
    // A data_start word the capacity contradicts is no obstacle: the capacity's is taken.
    FixtureFile moved = l.f;
    fx_set_word(moved, 32, 999);
    const std::string bad_start = path("bad_start");
    fx_write(moved, bad_start);
    const ToolRun r = run({"salvage", bad_start, fresh});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(has(plain(r.out), "1 records kept: 0 from the index, 1 from frames alone;")) << r.out;
}

TEST_F(SalvageTest, KindOptionNamesTheNewFilesKind) {
    Laid l;
    l.frame("ALPHA", "one");
    const std::string file = path("damaged");
    fx_write(l.f, file);
    const std::string saved = path("saved");
    ASSERT_EQ(run({"salvage", "--kind", "31", file, saved}).exit_code, 0);
    EXPECT_TRUE(has(plain(run({"dump", saved}).out), "\nfile_kind 31\n"));
}

TEST_F(SalvageTest, ReadOnlyCommandsLeaveTheFileAsItWas) {
    const std::string db = path("proj_file");
    project_db(db, {"ALPHA", "BRAVO", "CHARLIE"});
    ASSERT_EQ(run({"project", "delete", db, "BRAVO"}).exit_code, 0);
    namespace fs = std::filesystem;
    const std::vector<unsigned char> before = fx_read_file(db);
    const fs::file_time_type written = fs::last_write_time(db);
    fs::permissions(db, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const std::vector<std::vector<std::string>> commands = {
        {"project", "list", db}, {"project", "find", db, "ALPHA"}, {"check", db}, {"check", "--quiet", db},
        {"stat", db},            {"dump", db},                     {"dump", "--tree", db}, {"salvage", db, path("saved")},
    };
    for (const std::vector<std::string>& args : commands) {
        const ToolRun r = run(args);
        EXPECT_EQ(r.exit_code, 0) << args[0] << " " << args[1] << ": " << r.err;
        EXPECT_EQ(fx_read_file(db), before) << args[0] << " " << args[1];
        EXPECT_EQ(fs::last_write_time(db), written) << args[0] << " " << args[1];
    }
    fs::permissions(db, fs::perms::owner_write, fs::perm_options::add);
}
