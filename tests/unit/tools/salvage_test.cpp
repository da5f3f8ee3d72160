// salvage, run as a process: NEWFILE holds exactly what the index vouches for, the frames it cannot
// vouch for go to the lost-and-found dump, header words the file contradicts shape nothing, and a
// damaged file stays as it was. Each case below is a fault an earlier salvage had.
#include <filesystem>
#include <functional>
#include <random>

#include "kfile/kfile.h"
#include "tool_files.h"
#include "tool_test.h"

namespace {

using SalvageTest = ToolTest;

// A string file of kind 30 with 8-byte keys at offset 0, its record area laid out by hand and no
// index at all.
struct Laid {
    FixtureFile f = fx_file(30, KEY_STRING, 8, 4);
    int32_t frame(const std::string& key, const std::string& data, int32_t deleted = 0) {
        std::string field = key;
        field.resize(8, '\0');
        return fx_frame(f, field + data, deleted);
    }
};

// The record lines of a dump (or of a lost-and-found dump).
std::vector<std::string> records_of(const std::string& dump) {
    std::vector<std::string> records;
    for (const std::string& line : lines_of(dump)) {
        if (line.rfind("record ", 0) == 0) records.push_back(line);
    }
    return records;
}

std::string text_of(const std::string& path) {
    const std::vector<unsigned char> bytes = fx_read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// With the index overwritten, nothing is vouched for: every live record comes back through the
// lost-and-found dump, none into NEWFILE, and the exit status says so.
TEST_F(SalvageTest, AFileWhoseIndexWasOverwrittenGivesItsRecordsToLostAndFound) {
    const FileShape shapes[] = {{1, KEY_INT32, 0, 50, 10, 5}, {3, KEY_STRING, 2, 12, 10, 7}};
    int n = 0;
    for (const FileShape& shape : shapes) {
        const std::string file = path("f", n);
        const std::string saved = path("s", n);
        ++n;
        const FileModel model = random_file(file, shape, static_cast<uint32_t>(40 + n), RandomFileOptions{600, false, false});
        const std::vector<std::string> before = records_of(run({"dump", file}).out);
        std::vector<unsigned char> bytes = fx_read_file(file);
        std::mt19937 rng(static_cast<uint32_t>(n));
        const auto data_start = static_cast<size_t>(fx_data_start(fx_word(FixtureFile{0, bytes}, 20)));
        for (size_t i = 44; i < data_start; ++i) bytes[i] = static_cast<unsigned char>(rng());
        fx_write(FixtureFile{0, bytes}, file);

        const ToolRun r = run({"salvage", file, saved});
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_EQ(lines_of(r.out).back(), saved + ": check ok");
        EXPECT_EQ(records_of(run({"dump", saved}).out), std::vector<std::string>{});
        // Every record of the file is there, each frame of the file once at most.
        const std::vector<std::string> lost = records_of(text_of(saved + ".lost"));
        for (const std::string& record : before) {
            EXPECT_NE(std::find(lost.begin(), lost.end(), record), lost.end()) << record;
        }
        EXPECT_EQ(fx_read_file(file), bytes) << "salvage wrote to " << file;
        EXPECT_GE(model.live.size(), 1u);
    }
}

// Without an index every live frame is a record the index cannot vouch for; deleted frames,
// bytes of no frame and records too short for their key go nowhere.
TEST_F(SalvageTest, ReportsWhatWentToLostAndFoundAndWhatWasLeftOut) {
    Laid l;
    const int32_t alpha = l.frame("ALPHA", "one");
    const int32_t charlie = l.frame("CHARLIE", "three");
    l.frame("BRAVO", "old", 1);
    const int32_t alpha_again = l.frame("ALPHA", "two");
    const std::string file = path("damaged");
    const std::string saved = path("saved");
    fx_write(l.f, file);

    const ToolRun r = run({"salvage", file, saved});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const auto at = [](int32_t offset) { return std::to_string(offset); };
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{
                                   "lost and found " + at(alpha) + ": a record of 11 bytes with the key \"ALPHA\" from its frame "
                                                                   "alone: the index has lost it",
                                   "lost and found " + at(charlie) + ": a record of 13 bytes with the key \"CHARLIE\" from its "
                                                                     "frame alone: the index has lost it",
                                   "skipped " + at(alpha_again) + ": a live frame of 11 bytes with the key \"ALPHA\", left by "
                                                                  "ordinary operations (the frame at " + at(alpha) +
                                       " has its key before it: a refused duplicate)",
                                   "0 records kept from the index; 2 records the index cannot vouch for put in " + saved +
                                       ".lost; left out: 1 deleted frames, 1 live frames of keys kept otherwise, 0 frames too short "
                                       "for a key, 0 bytes without a frame, 0 records longer than 16 MiB, 0 keys of the index whose "
                                       "frames are damaged, 0 frames that are bytes of shortened records as a rule",
                                   saved + ": check ok",
                               }));
    EXPECT_EQ(plain(text_of(saved + ".lost")), "kfadmin-dump 1\nfile_kind 30\nkey_type string\nkey_offset 0\nkey_length 8\n"
                                              "capacity 4\ngrowth_increment 5\nrecord_count 2\n"
                                              "record 11 \"ALPHA\\x00\\x00\\x00one\"\n"
                                              "record 13 \"CHARLIE\\x00three\"\n");
    // The lost-and-found dump loads into a file of its own.
    EXPECT_EQ(plain(run({"load", path("found"), saved + ".lost"}).out), "2 records loaded\n");
    // A lost-and-found dump there from before is never written over.
    std::filesystem::copy_file(saved + ".lost", path("third.lost"));
    EXPECT_TRUE(failed_saying(run({"salvage", file, path("third")}), 2, path("third.lost"), "exists already"));
    EXPECT_FALSE(std::filesystem::exists(path("third")));
}

// Salvage takes the index's word where it has one: a record it reaches is kept as it gives it,
// and frames never replace or add to what it says.
TEST_F(SalvageTest, TheIndexDecidesWhereItCan) {
    // Five projects; the frame of the second one gets a length that runs over the third.
    const std::string db = path("proj_file");
    project_db(db, {"P1", "P2", "P3", "P4", "P5"});
    FixtureFile f{0, fx_read_file(db)};
    const int32_t second = fx_data_start(50) + 112;
    fx_set_word(f, second + 4, 255);
    fx_write(f, db);
    // A dump or a list of it is not whole: the record read for P2 runs into P3's bytes.
    EXPECT_EQ(run({"dump", db}).exit_code, 1);
    EXPECT_EQ(run({"project", "list", db}).exit_code, 1);
    EXPECT_EQ(run({"dump", "--tree", db}).exit_code, 1);
    const std::string saved = path("saved");
    ToolRun r = run({"salvage", db, saved});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has(plain(r.out), "the frame it points to, " + std::to_string(second) + ", is damaged (frame-overlap)")) << r.out;
    EXPECT_TRUE(has(plain(r.out), "4 records kept from the index; 0 records")) << r.out;
    EXPECT_EQ(plain(run({"project", "list", saved}).out), "P1\nP3\nP4\nP5\n");

    // A record whose flag word is damaged is not replaced by a refused duplicate of its key: the
    // duplicate goes to lost and found, the key's line says its frame is damaged.
    const std::string file = path("flagged");
    KeyedFile* h = KFILE_create(file.c_str(), 5, KEY_INT32, 0, 4, 10, 5);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(KFILE_add(h, "\x01\0\0\0one", 7), 1);
    ASSERT_EQ(KFILE_add(h, "\x02\0\0\0two", 7), 1);
    ASSERT_EQ(KFILE_add(h, "\x01\0\0\0dup", 7), KF_E_DUPLICATE);
    ASSERT_EQ(KFILE_close(h), 1);
    FixtureFile g{0, fx_read_file(file)};
    fx_set_word(g, fx_data_start(10), 7);  // the deleted_flag of key 1's record
    fx_write(g, file);
    r = run({"salvage", file, path("flag_saved")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has(plain(r.out), "is damaged (frame-deleted)")) << r.out;
    EXPECT_EQ(records_of(run({"dump", path("flag_saved")}).out), std::vector<std::string>{"record 7 \"\\x02\\x00\\x00\\x00two\""});
    EXPECT_EQ(records_of(text_of(path("flag_saved.lost"))), std::vector<std::string>{"record 7 \"\\x01\\x00\\x00\\x00dup\""});

    // One record_offset pointing elsewhere blames only its own key: the record of the next key
    // is kept, and the record the key lost goes to lost and found.
    project_db(path("flipped"), {"P1", "P2", "P3", "P4"});
    FixtureFile p{0, fx_read_file(path("flipped"))};
    const int32_t root = fx_word(p, 36);
    fx_set_word(p, root + 4 + 4, fx_word(p, root + 4 + 4) + 56);  // P2's frame, into the middle of its record
    fx_write(p, path("flipped"));
    r = run({"salvage", path("flipped"), path("flip_saved")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(plain(run({"project", "list", path("flip_saved")}).out), "P1\nP3\nP4\n");
    EXPECT_EQ(records_of(text_of(path("flip_saved.lost"))).size(), 1u);
    EXPECT_TRUE(has(text_of(path("flip_saved.lost")), "P2")) << text_of(path("flip_saved.lost"));
}

// A file made by ordinary operations: NEWFILE holds exactly the records dump gives, with the same
// parameters, there is no lost and found, and the exit status is 0. Here records of zero-padded
// integer keys, one holding bytes that read as a frame head, shortened in place, some deleted,
// a refused duplicate.
TEST_F(SalvageTest, AFileMadeByOrdinaryOperationsComesBackExactly) {
    const std::string file = path("made");
    KeyedFile* h = KFILE_create(file.c_str(), 5, KEY_INT32, 0, 4, 10, 5);
    ASSERT_NE(h, nullptr);
    auto record = [](int32_t key, const std::string& rest, size_t length) {
        std::string r(4, '\0');
        for (int i = 0; i < 4; ++i) r[static_cast<size_t>(i)] = static_cast<char>((static_cast<uint32_t>(key) >> (8 * i)) & 0xFF);
        r += rest;
        r.resize(length, '\0');
        return r;
    };
    // The tail of record 2 reads as the head of a live frame of 256 bytes of key 25600.
    const std::string fake = std::string("\0\0\0\0\0\x01\0\0\0\x64\0\0", 12);
    const std::vector<std::string> adds = {record(1, "one", 300), record(2, "two" + fake, 300), record(3, "three", 300),
                                           record(4, "four", 300), record(5, "five", 300)};
    for (const std::string& r : adds) ASSERT_EQ(KFILE_add(h, r.data(), static_cast<int32_t>(r.size())), 1);
    ASSERT_EQ(KFILE_add(h, adds[2].data(), 300), KF_E_DUPLICATE);
    const std::string shorter = record(2, "", 6);
    ASSERT_EQ(KFILE_replace(h, shorter.data(), 6), 1);
    for (int32_t k : {1, 3, 4}) ASSERT_EQ(KFILE_delete(h, &k), 1);
    ASSERT_EQ(KFILE_close(h), 1);
    EXPECT_EQ(plain(run({"check", file}).out), "ok\n");
    const ToolRun r = run({"salvage", file, path("back")});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(run({"dump", path("back")}).out, run({"dump", file}).out);
    EXPECT_FALSE(std::filesystem::exists(path("back.lost")));
}

// Header words the index's keys and the frames contradict shape nothing: salvage stops and names
// the option that gives the word instead.
TEST_F(SalvageTest, HeaderWordsTheFileContradictsAreNotTrusted) {
    const std::vector<std::string> names = {"ALPHA", "BRAVO", "CHARLIE", "DELTA"};
    const std::string db = path("proj_file");
    project_db(db, names);
    const std::vector<unsigned char> sound = fx_read_file(db);
    const struct Case {
        const char* what;
        int32_t word;
        int32_t value;
        const char* option;
        const char* right;
    } cases[] = {
        {"one bit of key_length", 12, 4, "--key-length", "20"},
        {"key_type", 4, 3, "--key-type", "string"},
        {"key_offset", 8, 1, "--key-offset", "0"},
        {"capacity", 20, 1 << 30, "--capacity", "50"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FixtureFile f{0, sound};
        fx_set_word(f, c.word, c.value);
        const std::string file = path("bad", n);
        const std::string saved = path("new", n++);
        fx_write(f, file);
        const ToolRun refused = run({"salvage", file, saved});
        EXPECT_TRUE(failed_saying(refused, 2, file, "the header cannot be trusted")) << refused.err;
        EXPECT_TRUE(has(refused.err, c.option)) << refused.err;
        EXPECT_FALSE(std::filesystem::exists(saved));
        const ToolRun given = run({"salvage", c.option, c.right, file, saved});
        EXPECT_EQ(given.exit_code, 0) << given.out << given.err;
        EXPECT_EQ(plain(run({"project", "list", saved}).out), "ALPHA\nBRAVO\nCHARLIE\nDELTA\n");
        for (const std::string& name : names) EXPECT_TRUE(has(run({"project", "find", saved, name}).out, name)) << name;
        EXPECT_LT(std::filesystem::file_size(saved), 16u * 1024);
    }
}

// The refusal says where the capacity puts the record area: nowhere (-1) once no file offset
// reaches it, just as the check calls such a capacity one past any file offset.
TEST_F(SalvageTest, ACapacityNoOffsetReachesPutsTheRecordAreaNowhere) {
    const std::string db = path("proj_file");
    project_db(db, {"ALPHA"});
    const std::vector<unsigned char> sound = fx_read_file(db);
    const struct Case {
        int32_t capacity;
        const char* area;
    } cases[] = {{17602321, "2147483572"}, {17602322, "-1"}, {INT32_MAX, "-1"}, {-3, "-1"}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capacity);
        FixtureFile f{0, sound};
        fx_set_word(f, 20, c.capacity);
        const std::string file = path("cap", n);
        fx_write(f, file);
        const ToolRun refused = run({"salvage", file, path("capnew", n++)});
        EXPECT_TRUE(failed_saying(refused, 2, file, "its capacity " + std::to_string(c.capacity) + " puts the record area at " +
                                                        c.area + ", its data_start word says " + std::to_string(fx_data_start(50))))
            << refused.err;
    }
}

// next_node_offset 44 makes every node of the tree a slot never used; a search follows them
// still, and so does salvage: every record a reader can find is kept.
TEST_F(SalvageTest, ARecordAReaderFindsIsKept) {
    for (const int count : {5, 62}) {
        SCOPED_TRACE(count);
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i) names.push_back("PROJECT" + std::to_string(100 + i));
        const std::string db = path("proj", count);
        project_db(db, names);
        FixtureFile f{0, fx_read_file(db)};
        fx_set_word(f, 28, 44);
        fx_write(f, db);
        const std::string listed = plain(run({"project", "list", "--recover", db}).out);
        EXPECT_EQ(lines_of(listed).size(), static_cast<size_t>(count));
        const std::string saved = path("saved", count);
        const ToolRun r = run({"salvage", db, saved});
        EXPECT_TRUE(has(plain(r.out), std::to_string(count) + " records kept from the index; 0 records")) << r.out;
        EXPECT_EQ(plain(run({"project", "list", saved}).out), listed);
    }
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
        {{"salvage", bad_type, fresh}, bad_type, "its key_type 7 is none of 1, 2 and 3"},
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
    EXPECT_EQ(run({"salvage", "--key-type", "2", bad_type, fresh}).exit_code, 1);
    EXPECT_EQ(records_of(text_of(fresh + ".lost")).size(), 1u);
}

TEST_F(SalvageTest, KindOptionNamesTheNewFilesKind) {
    const std::string db = path("proj_file");
    project_db(db, {"ALPHA"});
    const std::string saved = path("saved");
    ASSERT_EQ(run({"salvage", "--kind", "31", db, saved}).exit_code, 0);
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
        {"stat", db},            {"dump", db},                     {"dump", "--tree", db}, {"dump", "--recover", db},
        {"project", "list", "--recover", db}, {"salvage", db, path("saved")},
    };
    for (const std::vector<std::string>& args : commands) {
        const ToolRun r = run(args);
        EXPECT_EQ(r.exit_code, 0) << args[0] << " " << args[1] << ": " << r.err;
        EXPECT_EQ(fx_read_file(db), before) << args[0] << " " << args[1];
        EXPECT_EQ(fs::last_write_time(db), written) << args[0] << " " << args[1];
    }
    fs::permissions(db, fs::perms::owner_write, fs::perm_options::add);
}

// A record the index lost that is longer than the tool loads is named and left out; the lost and
// found holds the others.
TEST_F(SalvageTest, ALostRecordTooLongToLoadIsNamedAndLeftOut) {
    FixtureFile f = fx_file(1, KEY_INT32, 50, 0);
    const int32_t long_one = fx_frame(f, std::string("\x07\0\0\0", 4) + std::string(16 * 1024 * 1024, 'x'));
    fx_frame(f, std::string("\x09\0\0\0", 4));
    const std::string file = path("long");
    fx_write(f, file);
    const ToolRun r = run({"salvage", file, path("saved")});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_TRUE(has(plain(r.out), "skipped " + std::to_string(long_one) + ": a record of 16777220 bytes, longer than")) << r.out;
    EXPECT_EQ(records_of(text_of(path("saved.lost"))), std::vector<std::string>{"record 4 \"\\x09\""});
}
