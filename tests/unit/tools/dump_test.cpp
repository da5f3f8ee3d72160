// dump and load, run as a process: the exact text of small files, the round trip dump, load,
// dump on files of every key type, the tree view, and every refusal of load.
#include <climits>
#include <filesystem>
#include <functional>

#include "kfile/kfile.h"
#include "tool_files.h"
#include "tool_test.h"

namespace {

using DumpTest = ToolTest;

const std::string PROJECT_HEADING =
    "kfadmin-dump 1\nfile_kind 18\nkey_type string\nkey_offset 0\nkey_length 20\ncapacity 50\ngrowth_increment 5\n";

void add(KeyedFile* h, const std::string& record) { ASSERT_EQ(KFILE_add(h, record.data(), static_cast<int32_t>(record.size())), 1) << kf_errno; }

bool plain_ascii(const std::string& text) {
    for (const char c : plain(text)) {
        if (c != '\n' && (c < 0x20 || c > 0x7e)) return false;
    }
    return true;
}

}  // namespace

TEST_F(DumpTest, ProjectDatabaseInKeyOrder) {
    const std::string db = path("proj_file");
    project_db(db, {"BRAVO", "ALPHA"});
    const ToolRun r = run({"dump", db});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(plain(r.out), PROJECT_HEADING + "record_count 2\n"
                                              "record 104 \"ALPHA               \\x00of ALPHA\"\n"
                                              "record 104 \"BRAVO               \\x00of BRAVO\"\n");
}

TEST_F(DumpTest, EveryKeyEveryByteAndTheParametersAfterGrowth) {
    // Keys a scan from the cursor's start never returns (below 1), bytes that need escapes, a
    // record of zero bytes only and one whose zero bytes at the end the length restores. Four
    // records in a file of capacity 3 grow it to 5 first.
    const std::string file = path("ints");
    KeyedFile* h = KFILE_create(file.c_str(), -3, KEY_INT32, 0, 4, 3, 2);
    ASSERT_NE(h, nullptr);
    add(h, std::string("\x09\0\0\0q\"\\\x7f\x80 ~", 12));
    add(h, std::string("\x07\0\0\0z\0\0", 7));
    add(h, std::string(4, '\0'));
    add(h, "\xfb\xff\xff\xff");
    ASSERT_EQ(KFILE_close(h), 1);
    const ToolRun r = run({"dump", file});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(plain(r.out), "kfadmin-dump 1\nfile_kind -3\nkey_type int32\nkey_offset 0\nkey_length 50\ncapacity 5\n"
                            "growth_increment 2\nrecord_count 4\n"
                            "record 4 \"\\xfb\\xff\\xff\\xff\"\n"
                            "record 4 \"\"\n"
                            "record 7 \"\\x07\\x00\\x00\\x00z\"\n"
                            "record 12 \"\\x09\\x00\\x00\\x00q\\\"\\\\\\x7f\\x80 ~\"\n");
}

TEST_F(DumpTest, DumpLoadDumpGivesTheSameTextForEveryKeyType) {
    // The kinds at the ends of a 32-bit word, as the dump's numbers must carry them.
    const FileShape shapes[] = {
        {INT32_MIN, KEY_INT32, 0, 50, 10, 5}, {2, KEY_INT16, 3, 50, 4, 3}, {INT32_MAX, KEY_STRING, 0, 20, 10, 7},
        {4, KEY_STRING, 5, 1, 10, 5},         {5, KEY_STRING, 2, 50, 6, 10},
    };
    int n = 0;
    for (const FileShape& shape : shapes) {
        const std::string original = path("o", n);
        const std::string loaded = path("l", n);
        const std::string again = path("a", n);
        ++n;
        const FileModel model = random_file(original, shape, static_cast<uint32_t>(n), RandomFileOptions{500, true, true});
        const ToolRun first = run({"dump", original});
        ASSERT_EQ(first.exit_code, 0) << first.err;
        EXPECT_TRUE(plain_ascii(first.out)) << original;
        const ToolRun load = run({"load", loaded}, first.out);
        EXPECT_EQ(load.exit_code, 0) << load.err;
        EXPECT_EQ(plain(load.out), std::to_string(model.live.size()) + " records loaded\n");
        EXPECT_EQ(differences(loaded, model), "") << original;
        const ToolRun second = run({"dump", loaded});
        EXPECT_EQ(second.out, first.out) << original;
        // The same from a dump file named on the command line.
        const std::string dump_file = path("dump", n);
        fx_write(FixtureFile{0, std::vector<unsigned char>(second.out.begin(), second.out.end())}, dump_file);
        EXPECT_EQ(run({"load", again, dump_file}).exit_code, 0);
        EXPECT_EQ(run({"dump", again}).out, first.out) << original;
    }
}

TEST_F(DumpTest, LoadInBatchesWritesTheBytesOfTheRecordsAddedOneByOne) {
    // More records than one batch holds, into a file that starts small and grows several times
    // inside a batch.
    const std::string one_by_one = path("one_by_one");
    KeyedFile* h = KFILE_create(one_by_one.c_str(), 7, KEY_INT32, 0, 4, 10, 150);
    ASSERT_NE(h, nullptr);
    for (int32_t key = 0; key < 1100; ++key) {
        std::string record(reinterpret_cast<const char*>(&key), 4);
        record += "record " + std::to_string(key * 31 % 977);
        add(h, record);
    }
    ASSERT_EQ(KFILE_close(h), 1);
    const ToolRun dumped = run({"dump", one_by_one});
    ASSERT_EQ(dumped.exit_code, 0) << dumped.err;
    // A dump gives the capacity the file has now; given the first one, load grows as the adds did.
    std::string dump = plain(dumped.out);
    const size_t capacity = dump.find("capacity 1210\n");
    ASSERT_NE(capacity, std::string::npos) << dump.substr(0, 200);
    dump.replace(capacity, 14, "capacity 10\n");
    const std::string loaded = path("loaded");
    const ToolRun r = run({"load", "--no-sync", loaded, "-"}, dump);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(plain(r.out), "1100 records loaded\n");
    EXPECT_TRUE(fx_read_file(loaded) == fx_read_file(one_by_one));
}

TEST_F(DumpTest, LoadReadsEitherLineEnd) {
    const std::string lf = PROJECT_HEADING + "record_count 1\nrecord 104 \"ALPHA\"\n";
    std::string crlf;
    for (const char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    for (const std::string& text : {lf, crlf, lf.substr(0, lf.size() - 1)}) {
        const std::string db = path("proj_file");
        std::filesystem::remove(db);
        const ToolRun r = run({"load", db, "-"}, text);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(plain(run({"project", "list", db}).out), "ALPHA\n");
    }
}

TEST_F(DumpTest, LoadRefusesTextItCannotRead) {
    const std::string good = PROJECT_HEADING + "record_count 1\nrecord 104 \"ALPHA\"\n";
    const struct Case {
        std::string text;
        const char* says;
    } cases[] = {
        {"", "line 1: not a dump: expected \"kfadmin-dump 1\""},
        {"kfadmin-dump 2\n", "line 1: not a dump"},
        {"kfadmin-dump 1\nfile_kind 18\n", "line 3: expected key_type (the dump ends early)"},
        {"kfadmin-dump 1\nfile_kind 18\nkey_type text\n", "line 3: expected key_type int32, string or int16"},
        {"kfadmin-dump 1\nkey_type string\n", "line 2: expected file_kind and a number"},
        {"kfadmin-dump 1\nfile_kind 18\nkey_type string\nkey_offset 0\nkey_length 20\ncapacity 5x\n", "line 6: expected capacity and a number"},
        {PROJECT_HEADING + "record_count -1\n", "line 8: record_count is negative"},
        {PROJECT_HEADING + "record_count 2\nrecord 104 \"ALPHA\"\n", "line 9: the dump holds 1 records, record_count says 2"},
        {PROJECT_HEADING + "record_count 0\nrecord 104 \"ALPHA\"\n", "line 9: the dump holds more records than its record_count 0"},
        {PROJECT_HEADING + "record_count 1\nrecord 16777217 \"ALPHA\"\n", "line 9: the record is 16777217 bytes long, more than the 16777216 the tool loads"},
        {PROJECT_HEADING + "record_count 1\nrecord 104 \"ALPHA\n", "line 9: expected the record's bytes in double quotes"},
        {PROJECT_HEADING + "record_count 1\nrecord x \"ALPHA\"\n", "line 9: expected a record length (0 or more)"},
        {PROJECT_HEADING + "record_count 1\nrecord -1 \"\"\n", "line 9: expected a record length (0 or more)"},
        {PROJECT_HEADING + "record_count 1\nrecord 2 \"abc\"\n", "line 9: the bytes are longer than the record length 2"},
        {PROJECT_HEADING + "record_count 1\nrecord 4 \"a\\qb\"\n", "line 9: an escape other than"},
        {PROJECT_HEADING + "record_count 1\nrecord 4 \"a\\x4\"\n", "line 9: an escape other than"},
        {PROJECT_HEADING + "record_count 1\nrecord 4 \"a\"b\"\n", "line 9: an unescaped double quote"},
        {PROJECT_HEADING + "record_count 1\nrecord 4 \"a\tb\"\n", "line 9: a character outside printable ASCII"},
        {PROJECT_HEADING + "record_count 1\n\n", "line 9: expected a record line"},
    };
    const std::string db = path("proj_file");
    for (const Case& c : cases) {
        const ToolRun r = run({"load", db}, c.text);
        EXPECT_EQ(r.exit_code, 2) << c.says;
        EXPECT_TRUE(one_line(r.err)) << c.says;
        EXPECT_TRUE(has(r.err, std::string("kfadmin: (standard input): ") + c.says)) << c.says << ": " << r.err;
        EXPECT_FALSE(std::filesystem::exists(db)) << c.says;
    }
    EXPECT_EQ(run({"load", db}, good).exit_code, 0);
}

TEST_F(DumpTest, LoadFailuresOfTheLibraryLeaveNoNewFile) {
    const std::string existing = path("existing");
    project_db(existing, {"KEEP"});
    const std::vector<unsigned char> before = fx_read_file(existing);
    const std::string db = path("proj_file");
    const std::string records = "record_count 2\nrecord 104 \"ALPHA\"\n";
    const struct Case {
        std::string file;
        std::string text;
        const char* says;
    } cases[] = {
        {existing, PROJECT_HEADING + "record_count 0\n", "cannot create the file: -11 KF_E_EXISTS"},
        {db, PROJECT_HEADING + records + "record 104 \"ALPHA\"\n", "cannot add the record of (standard input):10; the new file is removed: -5 KF_E_DUPLICATE"},
        {db, PROJECT_HEADING + "record_count 1\nrecord 19 \"ALPHA\"\n", "cannot add the record of (standard input):9; the new file is removed: -23 KF_E_BADRECORD"},
        {db, "kfadmin-dump 1\nfile_kind 1\nkey_type string\nkey_offset 0\nkey_length 51\ncapacity 5\ngrowth_increment 5\nrecord_count 0\n", "-4 KF_E_KEYLEN"},
        {path("name_of_15_chrs"), PROJECT_HEADING + "record_count 0\n", "-10 KF_E_NAME"},
    };
    for (const Case& c : cases) {
        const ToolRun r = run({"load", c.file}, c.text);
        EXPECT_EQ(r.exit_code, 2) << c.says;
        EXPECT_TRUE(one_line(r.err)) << c.says;
        EXPECT_TRUE(has(r.err, "kfadmin: " + c.file + ": ") && has(r.err, c.says)) << c.says << ": " << r.err;
        if (c.file != existing) {
            EXPECT_FALSE(std::filesystem::exists(c.file)) << c.says;
        }
    }
    EXPECT_EQ(fx_read_file(existing), before);
    const ToolRun unreadable = run({"load", db, path("no_dump")});
    EXPECT_TRUE(has(unreadable.err, "kfadmin: " + path("no_dump") + ": cannot read the dump: ")) << unreadable.err;
}

TEST_F(DumpTest, TreeShowsTheNodesAndTheFreeList) {
    FixtureFile f = fx_file(9, KEY_INT32, 50, 10);
    fx_tree(f, FxNode{{ikey(20)}, {FxNode{{ikey(-30), ikey(10)}, {}}, FxNode{{ikey(30), ikey(40)}, {}}}},
            [](const FxKey& k) { return k.slot.substr(0, 4); });
    // Slots 776 and 1020 handed out and freed again, 1020 first.
    fx_set_word(f, 28, 1264);
    fx_set_word(f, 40, 776);
    fx_set_word(f, 776 + 20, 1020);
    fx_set_word(f, 1020 + 20, -1);
    const std::string file = path("tree");
    fx_write(f, file);
    const ToolRun r = run({"dump", "--tree", file});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(plain(r.out), "kfadmin-dump 1\nfile_kind 9\nkey_type int32\nkey_offset 0\nkey_length 50\ncapacity 10\n"
                            "growth_increment 5\nrecord_count 5\n"
                            "node 532 depth 0 inner keys 1 children 288 44\n"
                            "  key 0 20 record 1752\n"
                            "node 288 depth 1 leaf keys 2\n"
                            "  key 0 -30 record 1764\n"
                            "  key 1 10 record 1776\n"
                            "node 44 depth 1 leaf keys 2\n"
                            "  key 0 30 record 1788\n"
                            "  key 1 40 record 1800\n"
                            "free 776\n"
                            "free 1020\n");

    // String keys in quotes and escaped, as the dump writes record bytes.
    const std::string db = path("proj_file");
    project_db(db, {"B\"\\", "A"});
    const std::vector<std::string> lines = lines_of(run({"dump", "--tree", db}).out);
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[8], "node 44 depth 0 leaf keys 2");
    EXPECT_EQ(lines[9], "  key 0 \"A" + std::string(19, ' ') + "\" record 6744");
    EXPECT_EQ(lines[10], "  key 1 \"B\\\"\\\\" + std::string(17, ' ') + "\" record 6632");
}

// A dump that cannot read a record prints the others and says on standard error that it is
// incomplete; so does one that damage stops.
TEST_F(DumpTest, AnIncompleteDumpSaysSo) {
    FixtureFile f = fx_file(9, KEY_INT32, 50, 10);
    const FxTree t = fx_tree(f, FxNode{{ikey(10), ikey(20), ikey(30)}, {}}, [](const FxKey& k) { return k.slot.substr(0, 4); });
    fx_set_word(f, t.frame_of.at("20"), 1);  // the frame of key 20 marked deleted, its key still in the tree
    const std::string file = path("f");
    fx_write(f, file);
    const ToolRun r = run({"dump", file});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has(plain(r.out), "record_count 3\nrecord 4 \"\\x0a\"\nrecord 4 \"\\x1e\"\n")) << r.out;
    EXPECT_EQ(lines_of(r.err), (std::vector<std::string>{
                                   "kfadmin: " + file + ": cannot read the record of key 20: -99 KF_E_FAIL (the operation failed)",
                                   "kfadmin: " + file + ": the answer is incomplete: 1 record could not be read; see kfadmin check",
                               }));

    // A project database of 50 names with one leaf that holds no keys any more.
    const std::string db = path("proj_file");
    std::vector<std::string> names;
    for (int i = 100; i < 150; ++i) names.push_back(std::to_string(i).insert(0, 1, 'P'));
    project_db(db, names);
    const std::vector<std::string> tree = lines_of(run({"dump", "--tree", db}).out);
    std::vector<int32_t> leaves;
    for (const std::string& line : tree) {
        if (line.find(" leaf ") != std::string::npos) leaves.push_back(std::stoi(line.substr(5)));
    }
    ASSERT_GT(leaves.size(), 4u);
    const int32_t leaf = leaves[leaves.size() / 2];
    std::vector<unsigned char> bytes = fx_read_file(db);
    FixtureFile damaged{0, bytes};
    fx_set_word(damaged, leaf, 0);
    fx_write(damaged, db);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"project", "list", db}, {"dump", db}}) {
        const ToolRun d = run(args);
        EXPECT_EQ(d.exit_code, 1) << args[0];
        const size_t printed = lines_of(d.out).size();
        EXPECT_GT(printed, 10u) << args[0];
        EXPECT_LT(printed, 48u + (args[0] == "dump" ? 8u : 0u)) << args[0];
        EXPECT_EQ(lines_of(d.err), std::vector<std::string>{"kfadmin: " + db + ": the answer is incomplete: the index is damaged: 1 of "
                                                                               "its branches cannot be followed; see kfadmin check"})
            << args[0];
    }
    const ToolRun t2 = run({"dump", "--tree", db});
    EXPECT_EQ(t2.exit_code, 1);
    EXPECT_TRUE(has(t2.err, "problems; see check")) << t2.err;
    const ToolRun missing = run({"dump", path("missing")});
    EXPECT_EQ(missing.exit_code, 2);
    EXPECT_TRUE(has(missing.err, "-14 KF_E_NOFILE")) << missing.err;
}

// Records the tool does not load are named and left out, by dump, check and salvage alike.
TEST_F(DumpTest, RecordsLongerThanTheLimitAreReportedNotLoaded) {
    FixtureFile f = fx_file(9, KEY_INT32, 50, 10);
    const FxTree t = fx_tree(f, FxNode{{ikey(1), ikey(2), ikey(3)}, {}}, [](const FxKey& k) {
        return k.label == "2" ? k.slot.substr(0, 4) + std::string(16 * 1024 * 1024 - 3, 'x') : k.slot.substr(0, 4);
    });
    const std::string file = path("long");
    fx_write(f, file);
    const ToolRun d = run({"dump", file});
    EXPECT_EQ(d.exit_code, 1);
    EXPECT_TRUE(has(plain(d.out), "record_count 3\nrecord 4 \"\\x01\"\nrecord 4 \"\\x03\"\n")) << d.out.substr(0, 300);
    EXPECT_TRUE(has(d.err, "the record of key 2 is 16777217 bytes long, more than the 16777216 this command reads; it is left out")) << d.err;
    const ToolRun c = run({"check", file});
    EXPECT_EQ(c.exit_code, 1);
    EXPECT_EQ(lines_of(c.out), std::vector<std::string>{std::to_string(t.frame_of.at("2")) +
                                                        " frame-too-long: the record is 16777217 bytes long, more than the 16777216 it may have here"});
    const std::string saved = path("saved");
    const ToolRun s = run({"salvage", file, saved});
    EXPECT_EQ(s.exit_code, 1);
    EXPECT_TRUE(has(plain(s.out), "skipped " + std::to_string(t.frame_of.at("2")) + ": a record of 16777217 bytes, longer than")) << s.out;
    EXPECT_TRUE(has(plain(s.out), "2 records kept from the index; 0 records")) << s.out;
}

