// compact, get, put and delete, run as a process: compactions of files made by long random
// histories of every key type, one record of any file read and written in the dump's own text,
// the quick check, and the small things an administrator meets (quiet runs, plural forms, the
// exit status of find, the messages of a create or a load that cannot be made).
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "kfile/kfile.h"
#include "test_sys.h"
#include "tool_files.h"
#include "tool_test.h"

namespace {

using RecordTest = ToolTest;

const FileShape SHAPES[] = {
    {11, KEY_INT32, 0, 50, 8, 4},
    {12, KEY_INT16, 2, 50, 4, 3},
    {13, KEY_STRING, 0, 20, 10, 7},
    {14, KEY_STRING, 3, 1, 6, 5},
};

// The value after a stat line's name ("unused_bytes       224 of ..." gives "224 of ...").
std::string stat_value(const std::string& out, const std::string& name) {
    for (const std::string& line : lines_of(out)) {
        if (line.rfind(name + " ", 0) == 0) return line.substr(line.find_first_not_of(' ', name.size()));
    }
    return "";
}

// The record lines of a dump.
std::vector<std::string> record_lines(const std::string& dump) {
    std::vector<std::string> records;
    for (const std::string& line : lines_of(dump)) {
        if (line.rfind("record ", 0) == 0) records.push_back(line);
    }
    return records;
}

// A record's key as get and delete take it: its number, or the key field's bytes up to their
// NUL, escaped as a dump escapes them.
std::string key_text(const FileShape& shape, const std::string& record) {
    const auto at = static_cast<size_t>(shape.key_offset);
    const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(record[at + i])); };
    if (shape.key_type == KEY_INT32) return std::to_string(static_cast<int32_t>(byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24));
    if (shape.key_type == KEY_INT16) return std::to_string(byte(0) | byte(1) << 8);
    std::string field = record.substr(at, static_cast<size_t>(shape.key_length));
    field = field.substr(0, field.find('\0'));
    std::string text;
    char hex[8];
    for (const unsigned char c : field) {
        if (c == '\\' || c == '"') {
            text += '\\';
            text += static_cast<char>(c);
        } else if (c >= 0x20 && c <= 0x7e) {
            text += static_cast<char>(c);
        } else {
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            text += hex;
        }
    }
    return text;
}

}  // namespace

// Files of every key type made by long random histories: compaction gives back what stat calls
// unused, keeps every record with its bytes, the dump's text and the file sound, and a second
// one has nothing left to give back.
TEST_F(RecordTest, CompactionOfLongRandomHistoriesKeepsEveryRecord) {
    int n = 0;
    for (const FileShape& shape : SHAPES) {
        for (uint32_t seed : {1u, 2u, 3u}) {
            // Where processes are slow, the zero-padded history alone.
            if (test_step_divisor > 1 && seed != 3) continue;
            const std::string file = path("r", n++);
            SCOPED_TRACE(file);
            const FileModel model = random_file(file, shape, seed, RandomFileOptions{1500, true, true, seed == 3});
            const ToolRun before = run({"stat", file});
            ASSERT_EQ(before.exit_code, 0) << before.out << before.err;
            const std::string unused = stat_value(before.out, "unused_bytes");
            const int64_t given = std::stoll(unused);
            const int64_t size = std::stoll(stat_value(before.out, "file_size"));
            ASSERT_GT(given, 0) << before.out;
            const std::string dump = run({"dump", file}).out;

            const ToolRun r = run({"compact", file});
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(plain(r.out), std::to_string(given) + " bytes given back: " + std::to_string(size) + " bytes before, " +
                                        std::to_string(size - given) + " bytes after\n");
            EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(file)), size - given);
            EXPECT_EQ(plain(run({"check", file}).out), "ok\n");
            EXPECT_EQ(differences(file, model), "");
            EXPECT_EQ(run({"dump", file}).out, dump);
            const ToolRun after = run({"stat", file});
            EXPECT_EQ(stat_value(after.out, "unused_bytes").rfind("0 of the record area's ", 0), 0u) << after.out;
            EXPECT_EQ(stat_value(after.out, "capacity"), stat_value(before.out, "capacity"));
            EXPECT_EQ(stat_value(after.out, "growth_increment"), stat_value(before.out, "growth_increment"));
            EXPECT_EQ(plain(run({"compact", file}).out), "0 bytes given back: " + std::to_string(size - given) + " bytes before, " +
                                                             std::to_string(size - given) + " bytes after\n");
            std::printf("%s (key type %d, seed %u, %zu records): %lld bytes before, %lld after, %s\n", file.c_str(), shape.key_type,
                        seed, model.live.size(), static_cast<long long>(size), static_cast<long long>(size - given), unused.c_str());
        }
    }
}

// get prints a record as its dump line, and put takes that line back: the dump's record lines
// put one by one into an empty file of the same parameters make a file that dumps the same.
TEST_F(RecordTest, GetPutAndDeleteSpeakTheDumpsLanguage) {
    int n = 0;
    for (const FileShape& shape : SHAPES) {
        const std::string file = path("g", n++);
        SCOPED_TRACE(file);
        const FileModel model = random_file(file, shape, 5, RandomFileOptions{300, true, true, false});
        const std::string dump = run({"dump", file}).out;
        const std::vector<std::string> lines = record_lines(dump);
        ASSERT_EQ(lines.size(), model.live.size());
        // A process per record is slow where processes are: every few records, the first and
        // the last (the keys at the edges of the key type) among them.
        size_t i = 0;
        const size_t every = test_step_divisor > 1 ? 25 : 5;
        for (const auto& [sortable, record] : model.live) {
            if (i % every == 0 || i + 1 == lines.size()) {
                const ToolRun got = run({"get", file, key_text(shape, record)});
                EXPECT_EQ(got.exit_code, 0) << got.err;
                EXPECT_EQ(plain(got.out), lines[i] + "\n");
            }
            ++i;
        }

        // The heading with no records, loaded, then the record lines put from standard input.
        std::string heading;
        for (const std::string& line : lines_of(dump)) {
            if (line.rfind("record ", 0) == 0) continue;
            heading += (line.rfind("record_count ", 0) == 0 ? std::string("record_count 0") : line) + "\n";
        }
        const std::string copy = path("copy", n);
        ASSERT_EQ(run({"load", copy, "-"}, heading).exit_code, 0);
        std::string input;
        for (const std::string& line : lines) input += line + "\n";
        const ToolRun put = run({"put", copy}, input);
        EXPECT_EQ(put.exit_code, 0) << put.err;
        EXPECT_EQ(plain(put.out), std::to_string(lines.size()) + " added, 0 replaced\n");
        EXPECT_EQ(run({"dump", copy}).out, dump);

        // A record replaced, then deleted: get, delete and put say what became of its key.
        const std::string& first = model.live.begin()->second;
        const std::string key = key_text(shape, first);
        const ToolRun again = run({"put", copy, lines[0]});
        EXPECT_EQ(plain(again.out), "0 added, 1 replaced\n");
        EXPECT_EQ(run({"delete", copy, key}).exit_code, 0);
        EXPECT_TRUE(failed_saying(run({"get", copy, key}), 1, copy, "no record has the key"));
        EXPECT_TRUE(failed_saying(run({"delete", copy, key}), 2, copy, "no record has the key"));
        EXPECT_EQ(record_lines(run({"dump", copy}).out).size(), lines.size() - 1);
    }
}

TEST_F(RecordTest, KeysAndRecordsThatCannotBeTakenAreRefused) {
    const std::string db = path("proj_file");
    project_db(db, {"ALPHA", "BRAVO"});
    EXPECT_EQ(plain(run({"get", db, "ALPHA               "}).out), "record 104 \"ALPHA               \\x00of ALPHA\"\n");
    // A project's key is its padded name: the name alone is another key.
    EXPECT_TRUE(failed_saying(run({"get", db, "ALPHA"}), 1, db, "no record has the key \"ALPHA\""));
    const struct Case {
        std::vector<std::string> args;
        std::string says;
    } usage[] = {
        {{"get", db, std::string(21, 'A')}, "a key of this file is at most 20 bytes, none of them zero"},
        {{"get", db, "A\\x00B"}, "a key of this file is at most 20 bytes, none of them zero"},
        {{"get", db, "\\q"}, "the key holds an escape other than"},
    };
    for (const Case& c : usage) {
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_TRUE(has(r.err, c.says)) << r.err;
    }
    EXPECT_TRUE(failed_saying(run({"put", db, "record 10 \"ALPHA\""}), 2, db, "the record of 10 bytes cannot hold the key field, bytes 0 to 19"));
    EXPECT_TRUE(failed_saying(run({"put", db, "record 3 \"ALPHA\""}), 2, db, "the bytes are longer than the record length 3"));
    const ToolRun reader = run({"put", db}, "record 104 \"CHARLIE             \"\nrecord x\n");
    EXPECT_EQ(reader.exit_code, 2);
    EXPECT_EQ(plain(reader.out), "1 added, 0 replaced\n");
    EXPECT_TRUE(has(reader.err, "kfadmin: (standard input):2: RECORD: expected a record length")) << reader.err;
    EXPECT_EQ(plain(run({"project", "list", db}).out), "ALPHA\nBRAVO\nCHARLIE\n");

    // A 16-bit key by either of its names.
    const std::string shorts = path("shorts");
    ASSERT_EQ(run({"load", shorts, "-"}, "kfadmin-dump 1\nfile_kind 3\nkey_type int16\nkey_offset 0\nkey_length 50\ncapacity 4\n"
                                         "growth_increment 2\nrecord_count 1\nrecord 3 \"\\xff\\xffx\"\n")
                  .exit_code,
              0);
    EXPECT_EQ(plain(run({"get", shorts, "-1"}).out), "record 3 \"\\xff\\xffx\"\n");
    EXPECT_EQ(plain(run({"get", shorts, "65535"}).out), "record 3 \"\\xff\\xffx\"\n");
    EXPECT_EQ(run({"get", shorts, "65536"}).exit_code, 2);
}

// The quick check leaves the record area out: a record the index lost goes unseen, damage of the
// tree or of a frame a key points to does not.
TEST_F(RecordTest, QuickCheckWalksTheIndexOnly) {
    FixtureFile f = fx_file(9, KEY_INT32, 50, 10);
    // The first frame of the record area, whose key the index does not hold: a lost record.
    fx_frame(f, ikey(10).slot.substr(0, 4) + "record 10");
    const FxTree t = fx_tree(f, FxNode{{ikey(20), ikey(30), ikey(40)}, {}},
                             [](const FxKey& k) { return k.slot.substr(0, 4) + "record " + k.label; });
    const std::string lost = path("lost");
    fx_write(f, lost);
    EXPECT_EQ(run({"check", lost}).exit_code, 1);
    const ToolRun quick = run({"check", "--quick", lost});
    EXPECT_EQ(quick.exit_code, 0) << quick.out;
    EXPECT_EQ(plain(quick.out), "ok\n");

    fx_set_word(f, t.frame_of.at("20"), 1);  // a key's frame marked deleted
    fx_set_word(f, 16, 4);                   // and a count the tree does not hold
    fx_write(f, lost);
    const ToolRun damaged = run({"check", "--quick", lost});
    EXPECT_EQ(damaged.exit_code, 1);
    EXPECT_EQ(lines_of(damaged.out), (std::vector<std::string>{
                                         std::to_string(t.frame_of.at("20")) + " frame-deleted: a key points to a frame whose deleted_flag is 1",
                                         "16 record-count: record_count is 4, the tree holds 3 keys",
                                     }));
    EXPECT_EQ(run({"check", "--quick", "-q", lost}).exit_code, 1);
}

TEST_F(RecordTest, TheSmallThings) {
    const std::string db = path("proj_file");
    project_db(db, {"ALPHA", "BRAVO", "CHARLIE"});

    // Plural forms.
    ASSERT_EQ(run({"project", "delete", db, "BRAVO"}).exit_code, 0);
    const std::string one = path("one");
    const ToolRun loaded = run({"load", one, "-"}, "kfadmin-dump 1\nfile_kind 5\nkey_type int32\nkey_offset 0\nkey_length 50\n"
                                                   "capacity 4\ngrowth_increment 0\nrecord_count 1\nrecord 4 \"\\x01\"\n");
    EXPECT_EQ(plain(loaded.out), "1 record loaded\n");
    EXPECT_EQ(plain(run({"compact", db}).out), "112 bytes given back: 6968 bytes before, 6856 bytes after\n");

    // A full file that cannot grow, and a capacity the format cannot hold, say why.
    for (const char* r : {"record 4 \"\\x02\"", "record 4 \"\\x03\"", "record 4 \"\\x04\""}) ASSERT_EQ(run({"put", one, r}).exit_code, 0);
    EXPECT_TRUE(failed_saying(run({"put", one, "record 4 \"\\x05\""}), 2, one,
                              "cannot add the record: " + one + " is full (capacity 4) and its growth increment is 0, so it cannot grow"));
    const std::string big = path("big");
    EXPECT_TRUE(failed_saying(run({"load", big, "-"}, "kfadmin-dump 1\nfile_kind 5\nkey_type int32\nkey_offset 0\nkey_length 50\n"
                                                      "capacity 2000000000\ngrowth_increment 0\nrecord_count 0\n"),
                              2, big, "cannot create the file: a capacity of 2000000000 needs a node area beyond the format's 32-bit offsets; at most 17602321"));
    // A create that fails names the file, not the side file it is made in.
    const ScratchDir missing{path("no_dir")};  // a directory that is never made
    const std::string nowhere = missing.path("proj_file");
    const ToolRun create = run({"project", "create", nowhere});
    EXPECT_TRUE(has(create.err, "cannot create " + nowhere + ": ")) << create.err;
    EXPECT_FALSE(has(create.err, ".journal")) << create.err;

    // dump --tree shows the file's own kind, and --kind only what the check says of it.
    const ToolRun tree = run({"dump", "--tree", "--kind", "7", db});
    EXPECT_EQ(tree.exit_code, 1);
    EXPECT_TRUE(has(plain(tree.out), "file_kind 18\n")) << tree.out;
    EXPECT_TRUE(has(tree.err, ": 1 problem; see check")) << tree.err;
    EXPECT_TRUE(has(plain(run({"check", "--max", "0", "--kind", "7", db}).out), "1 problem, 0 shown\n"));

    // Quiet runs print nothing; stat and check agree on a file shorter than a header.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"stat", "-q", db}, {"dump", "-q", db}, {"dump", "--tree", "-q", db}}) {
        const ToolRun r = run(args);
        EXPECT_EQ(r.exit_code, 0) << args[0];
        EXPECT_EQ(r.out + r.err, "") << args[0];
    }
    const std::string stub = path("stub");
    std::ofstream(stub, std::ios::binary) << "abc";
    EXPECT_EQ(run({"check", stub}).exit_code, 1);
    const ToolRun stat = run({"stat", stub});
    EXPECT_EQ(stat.exit_code, 1);
    EXPECT_EQ(lines_of(stat.out), (std::vector<std::string>{"file_size          3", "problems           1 (see check)"}));
    EXPECT_EQ(run({"stat", "-q", stub}).exit_code, 1);

    // find: no such project (1) against an index too damaged to answer (2).
    EXPECT_EQ(run({"project", "find", db, "DELTA"}).exit_code, 1);
    FixtureFile f{0, fx_read_file(db)};
    fx_set_word(f, fx_word(f, 36), 0);  // the root leaf holds no key
    const std::string damaged = path("damaged");
    fx_write(f, damaged);
    EXPECT_TRUE(failed_saying(run({"project", "find", damaged, "DELTA"}), 2, damaged, "(see check): -21 KF_E_DAMAGED"));
    EXPECT_EQ(run({"get", damaged, "DELTA"}).exit_code, 2);
    // A damaged file is not compacted, and stays as it was.
    const ToolRun compact = run({"compact", damaged});
    EXPECT_EQ(compact.exit_code, 2);
    EXPECT_TRUE(has(compact.err, "-21 KF_E_DAMAGED")) << compact.err;
    EXPECT_EQ(fx_read_file(damaged), f.bytes);
}

// A side file that is no journal and no rebuilt file of the library's (another program's file of
// that name) is never removed: the first command that meets it, one that only reads too, sets it
// aside under a name of its own with its bytes, and every command goes on.
TEST_F(RecordTest, NoCommandRemovesASideFileItDoesNotUnderstand) {
    const std::string db = path("proj_file");
    project_db(db, {"ALPHA", "BRAVO"});
    const std::string side = db + ".journal";
    const std::string notes = "notes of another program";
    const std::vector<std::vector<std::string>> commands = {
        {"check", db}, {"check", "--quick", db}, {"stat", db}, {"dump", db}, {"dump", "--tree", db},
        {"get", db, "ALPHA               "}, {"project", "list", db}, {"project", "find", db, "ALPHA"},
        {"compact", db}, {"project", "add", db, "CHARLIE"},
    };
    int n = 0;
    for (const std::vector<std::string>& args : commands) {
        std::ofstream(side, std::ios::binary) << notes;
        const ToolRun r = run(args);
        EXPECT_EQ(r.exit_code, 0) << args[0] << ": " << r.err;
        const std::string kept = side + ".kept" + std::to_string(++n);
        EXPECT_FALSE(std::filesystem::exists(side)) << args[0];
        std::ifstream in(kept, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), notes) << args[0] << " lost the side file";
    }
}
