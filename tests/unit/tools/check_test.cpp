// check and stat, run as a process: "ok" for files made by long random sequences of every key
// type, the problem named for files damaged on purpose, and the statistics of a file whose
// shape the B-tree's rules decide.
#include <algorithm>
#include <filesystem>
#include <functional>

#include "kfile/kfile.h"
#include "kfile/sys.h"
#include "tool_files.h"
#include "tool_test.h"

namespace {

std::string text_of_file(const std::string& path) {
    const std::vector<unsigned char> bytes = fx_read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

using CheckTest = ToolTest;

const FileShape SHAPES[] = {
    {1, KEY_INT32, 0, 50, 10, 5},
    {2, KEY_INT16, 3, 50, 4, 3},
    {3, KEY_STRING, 0, 20, 10, 7},
    {4, KEY_STRING, 5, 1, 10, 5},
    {5, KEY_STRING, 2, 50, 6, 10},
};

// A sound integer file laid out by hand: root [20] at 532 over the leaves [10, 15] at 288 and
// [30, 40] at 44; next_node_offset 776. The frames of 21 bytes follow from data_start 1752 in
// the order 20, 10, 15, 30, 40.
struct Sound {
    FixtureFile f = fx_file(9, KEY_INT32, 50, 10);
    FxTree tree = fx_tree(f, FxNode{{ikey(20)}, {FxNode{{ikey(10), ikey(15)}, {}}, FxNode{{ikey(30), ikey(40)}, {}}}},
                          [](const FxKey& k) { return k.slot.substr(0, 4) + "record " + k.label; });
    int32_t root = tree.node_offsets[0];
    int32_t left = tree.node_offsets[1];
    int32_t right = tree.node_offsets[2];
    int32_t frame(const char* label) { return tree.frame_of.at(label); }
};

bool has_line_starting(const std::string& out, const std::string& start) {
    for (const std::string& line : lines_of(out)) {
        if (line.rfind(start, 0) == 0) return true;
    }
    return false;
}

}  // namespace

TEST_F(CheckTest, FilesOfLongRandomSequencesAreOk) {
    int n = 0;
    for (const FileShape& shape : SHAPES) {
        for (uint32_t seed : {1u, 2u, 3u}) {
            const std::string file = path("r", n++);
            // The third file's records are zero-padded: the tails that replaces leave are zeros,
            // and with a record's last byte and the next frame's head they read as frames.
            random_file(file, shape, seed, RandomFileOptions{800, true, true, seed == 3});
            const ToolRun r = run({"check", file});
            EXPECT_EQ(r.exit_code, 0) << file << ": " << r.out << r.err;
            EXPECT_EQ(plain(r.out), "ok\n") << file;
            EXPECT_EQ(r.err, "");
            const ToolRun quiet = run({"check", "--quiet", file});
            EXPECT_EQ(quiet.exit_code, 0);
            EXPECT_EQ(quiet.out + quiet.err, "");
        }
    }
}

TEST_F(CheckTest, EachDamageIsNamedWithItsOffset) {
    Sound s;
    const std::string sound_file = path("sound");
    fx_write(s.f, sound_file);
    ASSERT_EQ(plain(run({"check", sound_file}).out), "ok\n");
    const int32_t left = s.left, right = s.right, root = s.root;
    const struct Case {
        const char* expect;  // the start of the problem's line
        std::function<void(FixtureFile&)> damage;
    } cases[] = {
        {"8 header-key-offset:", [](FixtureFile& f) { fx_set_word(f, 8, -1); }},
        {"12 header-key-length:", [](FixtureFile& f) { fx_set_word(f, 12, 20); }},
        {"16 header-record-count:", [](FixtureFile& f) { fx_set_word(f, 16, -1); }},
        {"16 record-count:", [](FixtureFile& f) { fx_set_word(f, 16, 3); }},
        {"24 header-growth:", [](FixtureFile& f) { fx_set_word(f, 24, -5); }},
        {"556 node-offset:", [=](FixtureFile& f) { fx_set_word(f, root + 24, 45); }},
        {"556 node-twice:", [=](FixtureFile& f) { fx_set_word(f, root + 24, left); }},
        {"44 node-leaked:", [=](FixtureFile& f) { fx_set_word(f, root + 24, left); }},
        {"288 node-key-count:", [=](FixtureFile& f) { fx_set_word(f, left, 1); }},
        {"312 node-leaf-child:", [=](FixtureFile& f) { fx_set_word(f, left + 24, right); }},
        {"379 key-order:", [=](FixtureFile& f) { fx_set_word(f, left + 40 + 51, 5); }},
        {"379 key-order:", [=](FixtureFile& f) { fx_set_word(f, left + 40 + 51, 10); }},  // two equal keys
        {"1752 frame-deleted:", [](FixtureFile& f) { fx_set_word(f, 1752, 1); }},
        {"1752 frame-key:", [](FixtureFile& f) { f.bytes[1752 + 8] = 99; }},
        {"292 frame-outside:", [=](FixtureFile& f) { fx_set_word(f, left + 4, 100); }},
        {"1773 frame-key:", [=](FixtureFile& f) { fx_set_word(f, left + 8, 1773); }},
        {"1773 frame-overlap:", [](FixtureFile& f) { fx_set_word(f, 1773 + 4, 13 + 21); }},
        {"1836 frame-length:", [](FixtureFile& f) { fx_set_word(f, 1836 + 4, 1000); }},
        {"776 node-leaked:", [](FixtureFile& f) { fx_set_word(f, 28, 1020); }},
        {"796 free-link:", [](FixtureFile& f) { fx_set_word(f, 28, 1020); fx_set_word(f, 40, 776); fx_set_word(f, 796, 45); }},
        {"796 free-cycle:", [](FixtureFile& f) { fx_set_word(f, 28, 1020); fx_set_word(f, 40, 776); fx_set_word(f, 796, 776); }},
        {"40 free-in-tree:", [=](FixtureFile& f) { fx_set_word(f, 40, left); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        FixtureFile f = s.f;
        c.damage(f);
        const std::string file = path("d", n++);
        fx_write(f, file);
        const ToolRun r = run({"check", file});
        EXPECT_EQ(r.exit_code, 1) << c.expect;
        EXPECT_TRUE(has_line_starting(r.out, c.expect)) << c.expect << " in:\n" << r.out << r.err;
        EXPECT_EQ(r.err, "");
        const ToolRun quiet = run({"check", "--quiet", file});
        EXPECT_EQ(quiet.exit_code, 1) << c.expect;
        EXPECT_EQ(quiet.out + quiet.err, "") << c.expect;
    }
}

TEST_F(CheckTest, DamagedTreesOfOtherShapesAreNamed) {
    // A leaf one level deeper than the others (and an inner node of one key below the root).
    FixtureFile uneven = fx_file(9, KEY_INT32, 50, 10);
    fx_tree(uneven,
            FxNode{{ikey(20)},
                   {FxNode{{ikey(10), ikey(15)}, {}},
                    FxNode{{ikey(35)}, {FxNode{{ikey(30), ikey(32)}, {}}, FxNode{{ikey(40), ikey(45)}, {}}}}}},
            [](const FxKey& k) { return k.slot.substr(0, 4) + "r"; });
    // A string key slot without its NUL.
    FixtureFile unterminated = fx_file(9, KEY_STRING, 20, 10);
    const FxTree t = fx_tree(unterminated, FxNode{{skey("ALPHA"), skey("BRAVO")}, {}},
                             [](const FxKey& k) { return k.slot.substr(0, k.slot.size() - 1) + std::string(20, ' '); });
    for (int i = 0; i < 21; ++i) unterminated.bytes[static_cast<size_t>(t.node_offsets[0] + 40 + 51 + i)] = 'Z';
    // A chain of inner nodes deeper than any sound tree: each node's two children are the next.
    FixtureFile deep = fx_file(9, KEY_INT32, 50, 80);
    for (int i = 0; i < 40; ++i) {
        const int32_t next = i < 39 ? fx_slot(i + 1) : -1;
        fx_node(deep, fx_slot(i), {ikey(i)}, {fx_data_start(80)}, next < 0 ? std::vector<int32_t>{} : std::vector<int32_t>{next, next});
    }
    fx_frame(deep, ikey(0).slot + "r");
    fx_set_word(deep, 36, fx_slot(0));
    fx_set_word(deep, 28, fx_slot(40));
    const struct Case {
        const char* what;
        const FixtureFile& f;
        const char* name;
    } cases[] = {{"uneven", uneven, " leaf-depth: "}, {"unterminated", unterminated, " key-unterminated: "}, {"deep", deep, " tree-depth: "}};
    for (const Case& c : cases) {
        const std::string file = path(c.what);
        fx_write(c.f, file);
        const ToolRun r = run({"check", file});
        EXPECT_EQ(r.exit_code, 1) << c.what;
        EXPECT_TRUE(has(plain(r.out), c.name)) << c.what << ":\n" << r.out << r.err;
    }
}

TEST_F(CheckTest, MaxLimitsTheReport) {
    Sound s;
    fx_set_word(s.f, 8, -1);   // header-key-offset, and every record too short for its key
    fx_set_word(s.f, 24, -5);  // header-growth
    const std::string file = path("f");
    fx_write(s.f, file);
    const std::vector<std::string> all = lines_of(run({"check", file}).out);
    ASSERT_GT(all.size(), 3u);
    const ToolRun one = run({"check", "--max", "1", file});
    EXPECT_EQ(one.exit_code, 1);
    EXPECT_EQ(lines_of(one.out), (std::vector<std::string>{all[0], std::to_string(all.size()) + " problems, 1 shown"}));
    const ToolRun none = run({"check", "--max=0", file});
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_EQ(lines_of(none.out), (std::vector<std::string>{std::to_string(all.size()) + " problems, 0 shown"}));
}

// The check reads the header itself: words the library's open refuses are named one by one, and
// the rest of the file is checked on the layout they still give.
TEST_F(CheckTest, HeaderWordsTheLibraryRefusesAreNamedOneByOne) {
    Sound s;
    const struct Case {
        const char* what;
        std::function<void(FixtureFile&)> damage;
        const char* says;
    } cases[] = {
        {"key type 4", [](FixtureFile& f) { fx_set_word(f, 4, 4); }, "4 header-key-type: key_type is 4, not 1, 2 or 3"},
        {"negative capacity", [](FixtureFile& f) { fx_set_word(f, 20, -1); }, "20 header-capacity: capacity is negative: -1"},
        {"capacity changed", [](FixtureFile& f) { fx_set_word(f, 20, 100); }, "32 header-data-start: data_start is 1752, capacity 100 puts it at 12732"},
        {"data_start off", [](FixtureFile& f) { fx_set_word(f, 32, 1752 + 244); }, "32 header-data-start:"},
        {"next node inside a slot", [](FixtureFile& f) { fx_set_word(f, 28, 45); }, "28 header-next-node:"},
        {"root inside a slot", [](FixtureFile& f) { fx_set_word(f, 36, 300); }, "36 header-root:"},
        {"free head inside a slot", [](FixtureFile& f) { fx_set_word(f, 40, 300); }, "40 header-free-head:"},
        {"file ends in the node area", [](FixtureFile& f) { f.bytes.resize(1000); }, "1000 file-short:"},
        {"shorter than a header", [](FixtureFile& f) { f.bytes.resize(40); }, "40 header-short: the file is 40 bytes long"},
    };
    int n = 0;
    for (const Case& c : cases) {
        FixtureFile f = s.f;
        c.damage(f);
        const std::string file = path("o", n++);
        fx_write(f, file);
        const ToolRun r = run({"check", file});
        EXPECT_EQ(r.exit_code, 1) << c.what;
        EXPECT_TRUE(has_line_starting(r.out, c.says)) << c.what << ":\n" << r.out << r.err;
        EXPECT_EQ(r.err, "") << c.what;
        const ToolRun quiet = run({"check", "-q", file});
        EXPECT_EQ(quiet.exit_code, 1);
        EXPECT_EQ(quiet.out + quiet.err, "") << c.what;
    }
    // A capacity word changed after the file was made: the record area is still checked, and
    // stat shows every word.
    const std::string changed = path("o2");
    EXPECT_EQ(lines_of(run({"check", changed}).out).size(), 1u);
    const ToolRun stat = run({"stat", changed});
    EXPECT_EQ(stat.exit_code, 1);
    EXPECT_TRUE(has_line_starting(stat.out, "capacity           100")) << stat.out;
    EXPECT_TRUE(has_line_starting(stat.out, "live_frames        5")) << stat.out;
    EXPECT_TRUE(has_line_starting(stat.out, "problems           1 (see check)")) << stat.out;

    const ToolRun wrong_kind = run({"check", "--kind", "8", path("o0")});
    EXPECT_EQ(wrong_kind.exit_code, 1);
    EXPECT_TRUE(has_line_starting(wrong_kind.out, "0 header-kind: file_kind is 9, not 8")) << wrong_kind.out;
    // A file that cannot be checked at all is another matter.
    const ToolRun missing = run({"check", path("missing")});
    EXPECT_EQ(missing.exit_code, 2);
    EXPECT_TRUE(has(missing.err, "cannot check the file: -14 KF_E_NOFILE")) << missing.err;
    const ToolRun quiet = run({"check", "--quiet", path("missing")});
    EXPECT_EQ(quiet.exit_code, 2);
    EXPECT_EQ(quiet.out + quiet.err, "");
}

// Keys 30 and 40 dropped from the one leaf, the counts adjusted: an index that looks sound. Their
// frames follow the one of 20, which may have been shortened in place, so the bytes alone cannot
// say they are records: stat counts them, check says ok, and nothing of it is invented. A key
// the index lost where a frame certainly begins is a problem, and every answer that misses it
// says it is not whole.
TEST_F(CheckTest, RecordsTheIndexHasLostAreNamedWhereTheFramesShowIt) {
    FixtureFile f = fx_file(9, KEY_INT32, 50, 10);
    const FxTree t = fx_tree(f, FxNode{{ikey(10), ikey(20), ikey(30), ikey(40)}, {}},
                             [](const FxKey& k) { return k.slot.substr(0, 4) + "record " + k.label; });
    fx_set_word(f, t.node_offsets[0], 2);
    fx_set_word(f, 16, 2);
    const std::string file = path("dropped");
    fx_write(f, file);
    EXPECT_EQ(plain(run({"check", file}).out), "ok\n");
    EXPECT_TRUE(has(plain(run({"stat", file}).out), "doubtful_frames    2 ")) << run({"stat", file}).out;
    EXPECT_EQ(run({"salvage", file, path("saved")}).exit_code, 0);
    EXPECT_FALSE(std::filesystem::exists(path("saved.lost")));

    // The record count left as it was: the index is damaged, and its lost keys are named.
    fx_set_word(f, 16, 4);
    fx_write(f, file);
    ToolRun r = run({"check", file});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{
                                   "16 record-count: record_count is 4, the tree holds 2 keys",
                                   std::to_string(t.frame_of.at("30")) + " frame-doubtful: a live record of 13 bytes with the key 30, "
                                                                         "which the damaged index does not hold; it may be the bytes "
                                                                         "of a record shortened in place",
                                   std::to_string(t.frame_of.at("40")) + " frame-doubtful: a live record of 13 bytes with the key 40, "
                                                                         "which the damaged index does not hold; it may be the bytes "
                                                                         "of a record shortened in place",
                               }));
    for (const std::vector<std::string>& args : {std::vector<std::string>{"dump", file}, {"dump", "--tree", file}}) {
        r = run(args);
        EXPECT_EQ(r.exit_code, 1) << args[1];
        EXPECT_NE(plain(r.err), "") << args[1];
    }
    r = run({"dump", "--recover", file});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has(plain(r.out), "record_count 2\n")) << r.out;
    EXPECT_TRUE(has(r.out, "lost " + std::to_string(t.frame_of.at("30")) + " frame-doubtful record 13 ")) << r.out;
    r = run({"salvage", file, path("saved2")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has(plain(r.out), "2 records kept from the index; 2 records the index cannot vouch for")) << r.out;

    // The first frame of the record area certainly begins a frame: a key lost there is named.
    FixtureFile g = fx_file(9, KEY_INT32, 50, 10);
    const FxTree u = fx_tree(g, FxNode{{ikey(10), ikey(20), ikey(30)}, {}}, [](const FxKey& k) { return k.slot.substr(0, 4) + "r" + k.label; });
    const int32_t leaf = u.node_offsets[0];
    const int32_t first = fx_word(g, leaf + 4);  // the frame of 10 lies at data_start
    ASSERT_EQ(first, fx_data_start(10));
    for (int i = 0; i < 2; ++i) {
        fx_set_word(g, leaf + 4 + 4 * i, fx_word(g, leaf + 4 + 4 * (i + 1)));
        for (int b = 0; b < 51; ++b) g.bytes[static_cast<size_t>(leaf + 40 + 51 * i + b)] = g.bytes[static_cast<size_t>(leaf + 40 + 51 * (i + 1) + b)];
    }
    fx_set_word(g, leaf, 2);
    fx_set_word(g, 16, 2);
    fx_write(g, file);
    r = run({"check", file});
    EXPECT_EQ(lines_of(r.out), std::vector<std::string>{std::to_string(first) + " frame-unindexed: a live record of 7 bytes with the key 10, "
                                                                                "which the index does not hold and no earlier frame has"});
    EXPECT_EQ(run({"project", "list", file}).exit_code, 2);  // not a project database
    r = run({"dump", file});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has(r.err, "the file has 1 problems")) << r.err;
}

// A project deleted and added again, then its key lost from the index by a node write that did
// not reach the disk: its deleted frame comes first, as a refused duplicate's earlier frame
// would, so the frames alone cannot say it is a record; the damaged index makes it one the check
// reports (frame-doubtful), salvage puts in lost and found, and stat does not call a leftover.
TEST_F(CheckTest, AKeyAddedAgainAndLostIsReportedWhereTheIndexIsDamaged) {
    const std::string db = path("proj_file");
    project_db(db, {"P1", "P2", "P3", "P4"});
    ASSERT_EQ(run({"project", "delete", db, "P3"}).exit_code, 0);
    const std::vector<unsigned char> before = fx_read_file(db);
    ASSERT_EQ(run({"project", "add", db, "P3"}).exit_code, 0);
    FixtureFile f{0, fx_read_file(db)};
    const int32_t again = static_cast<int32_t>(before.size());
    const int32_t root = fx_word(f, 36);
    std::copy(before.begin() + root, before.begin() + root + 244, f.bytes.begin() + root);  // the leaf's write lost
    fx_write(f, db);
    const ToolRun r = run({"check", db});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has(plain(r.out), std::to_string(again) + " frame-doubtful: a live record of 104 bytes with the key \"P3")) << r.out;
    EXPECT_TRUE(has(plain(r.out), "has its key before it")) << r.out;
    const std::string stat = plain(run({"stat", db}).out);
    EXPECT_TRUE(has(stat, "leftover_frames    0 ")) << stat;
    EXPECT_TRUE(has(stat, "doubtful_frames    1 ")) << stat;
    EXPECT_EQ(run({"salvage", db, path("saved")}).exit_code, 1);
    EXPECT_EQ(plain(run({"project", "list", path("saved")}).out), "P1\nP2\nP4\n");
    EXPECT_TRUE(has(text_of_file(path("saved.lost")), "record 104 \"P3")) << text_of_file(path("saved.lost"));
    EXPECT_EQ(lines_of(run({"project", "list", "--recover", db}).out).back(),
              "P3\tlost: the frame at " + std::to_string(again) + ", which the index cannot vouch for (frame-doubtful)");
}

TEST_F(CheckTest, StatShowsTheHeaderAndTheShapeOfTheFile) {
    // Five keys split the first leaf: A B | C | D E, three nodes. Deleting E merges the two leaves
    // into one node that becomes the root; the old root and the right leaf go to the free list.
    // Deleting A leaves three keys. Both frames stay in the record area, marked deleted.
    const std::string db = path("proj_file");
    ASSERT_EQ(run({"project", "create", db}).exit_code, 0);
    ASSERT_EQ(run({"project", "import", db, "-"}, "A\nB\nC\nD\nE\n").exit_code, 0);
    ASSERT_EQ(run({"project", "delete", db, "E"}).exit_code, 0);
    ASSERT_EQ(run({"project", "delete", db, "A"}).exit_code, 0);
    const ToolRun r = run({"stat", db});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const int32_t data_start = 44 + 27 * 244;
    const int32_t frames = 5 * (8 + 104);
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{
                                   "file_kind          18",
                                   "key_type           2 (string)",
                                   "key_offset         0",
                                   "key_length         20",
                                   "record_count       3",
                                   "capacity           50",
                                   "growth_increment   5",
                                   "next_node_offset   776",
                                   "data_start         " + std::to_string(data_start),
                                   "root_offset        44",
                                   "free_head          532",
                                   "file_size          " + std::to_string(data_start + frames),
                                   "tree_height        1",
                                   "tree_nodes         1",
                                   "free_nodes         2",
                                   "never_used_nodes   24",
                                   "live_frames        3",
                                   "deleted_frames     2",
                                   "leftover_frames    0 live frames no key points to (refused duplicates)",
                                   "unused_bytes       224 of the record area's 560 (40.0%), which compact gives back",
                                   "node_area_fill     1 of 27 slots in the tree (3.7%)",
                                   "key_fill           3 of 4 key places in the tree's nodes (75.0%)",
                                   "problems           0",
                               }));
}

// What keeps the inspection commands from a file is named by its own code, not by a failed seek or
// read: here a path whose side file's name would not fit (KF_E_OPEN). (A writer that keeps the
// file past the wait gives KF_E_BUSY the same way, tests/unit/kfile/inspect_test.cpp.)
TEST_F(CheckTest, TheInspectionCommandsNameTheCauseThatStoppedThem) {
    const std::string separator(1, path("x")[dir.dir.size()]);
    std::string db = dir.dir;
    while (db.size() < KF_PATH_CAPACITY - 20) {
        db += separator + std::string(std::min<size_t>(40, KF_PATH_CAPACITY - 20 - db.size()), 'd');
        std::filesystem::create_directory(db);
    }
    // A name of at most 14 characters that brings the path to 506 of its 512.
    db += separator + std::string(KF_PATH_CAPACITY - 6 - db.size() - 1 - 9, 'p') + "proj_file";
    fx_write(fx_file(18, KEY_STRING, 20, 50), db);
    if (kf_sys_access(db.c_str(), 0) != 0) GTEST_SKIP() << "this system reaches no path this long";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"check", db}, {"stat", db}, {"dump", db}, {"salvage", db, path("new")}}) {
        const ToolRun r = run(args);
        EXPECT_EQ(r.exit_code, 2) << args[0];
        EXPECT_TRUE(has(r.err, "KF_E_OPEN")) << args[0] << ": " << r.err;
        EXPECT_FALSE(has(r.err, "KF_E_SEEK") || has(r.err, "KF_E_READ")) << args[0] << ": " << r.err;
    }
}
