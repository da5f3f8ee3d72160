// The tool on what is not a sound keyed record file, or not a file at all: every command ends,
// in bounded time, with what it could learn and a status that tells.
#include <filesystem>
#include <vector>

#include "kfile/kfile.h"
#include "test_sys.h"
#include "tool_files.h"
#include "tool_test.h"

namespace {

using HostileTest = ToolTest;

const std::vector<std::string> NAMES = {"P1", "P2", "P3", "P4", "P5"};

}  // namespace

// A directory, a device or a pipe in a file's place: refused at once (a pipe would make a read
// wait for a writer for ever), by every command that reads.
TEST_F(HostileTest, WhatIsNoRegularFileIsRefusedAtOnce) {
    std::vector<std::string> places = {path("a_dir"), test_device_path()};
    std::filesystem::create_directory(places[0]);
    if (test_make_fifo(path("a_pipe"))) places.push_back(path("a_pipe"));
    for (const std::string& place : places) {
        for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
                 {"check"}, {"stat"}, {"dump"}, {"dump", "--tree"}, {"project", "list"}, {"project", "find"}, {"salvage"}}) {
            args.push_back(place);
            if (args[0] == "project" && args[1] == "find") args.push_back("P1");
            if (args[0] == "salvage") args.push_back(path("saved"));
            const ToolRun r = run(args);
            EXPECT_TRUE(failed_saying(r, 2, place, "-24 KF_E_NOTFILE")) << args[0] << " " << place;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(path("saved")));
}

// A lookup never prints another project's record: a key that leads to another's frame, or an add
// into a file cut at its record area, whose new frame then stands where the old keys lead.
TEST_F(HostileTest, FindPrintsOnlyTheProjectAskedFor) {
    const std::string db = path("proj_file");
    project_db(db, {"P1", "P2", "P3", "P4"});
    const int32_t data_start = fx_data_start(50);
    FixtureFile f{0, fx_read_file(db)};
    // The root is the one leaf, its keys in key order; P2's now names the frame of P3.
    const int32_t root = fx_word(f, 36);
    fx_set_word(f, root + 4 + 4 * 1, data_start + 2 * 112);
    fx_write(f, db);
    EXPECT_TRUE(failed_saying(run({"project", "find", db, "P2"}), 1, db, "cannot find \"P2\": -21 KF_E_DAMAGED"));
    EXPECT_EQ(plain(run({"project", "find", db, "P3"}).out), "P3\tof P3\n");

    const std::string cut = path("cut_file");
    project_db(cut, NAMES);
    std::filesystem::resize_file(cut, static_cast<uintmax_t>(data_start));
    ASSERT_EQ(run({"project", "add", cut, "NEW"}).exit_code, 0);
    // P1's key leads to the new frame, the others' past the end of the file.
    EXPECT_TRUE(failed_saying(run({"project", "find", cut, "P1"}), 1, cut, "-21 KF_E_DAMAGED"));
    for (const char* name : {"P2", "P3", "P4", "P5"}) {
        EXPECT_TRUE(failed_saying(run({"project", "find", cut, name}), 1, cut, "-1 KF_E_READ")) << name;
    }
    EXPECT_EQ(plain(run({"project", "find", cut, "NEW"}).out), "NEW\n");
}

// A growth that cannot make the file it rebuilds into says where and why, and leaves the file as
// it was: a link to nowhere stands where the library puts its side file.
TEST_F(HostileTest, AFailedGrowthNamesItsPlaceAndCause) {
    const std::string db = path("proj_file");
    std::vector<std::string> fifty;
    for (int i = 100; i < 150; ++i) fifty.push_back(std::to_string(i).insert(0, 1, 'P'));
    project_db(db, fifty);
    const std::vector<unsigned char> before = fx_read_file(db);
    const std::string side = db + ".journal";
    std::error_code made;
    std::filesystem::create_symlink(path("nowhere"), side, made);
    if (made) GTEST_SKIP() << "no symbolic links here: " << made.message();
    const ToolRun r = run({"project", "add", db, "P150"});
    std::error_code removed;
    std::filesystem::remove(side, removed);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(one_line(r.err)) << r.err;
    EXPECT_TRUE(has(r.err, "kfadmin: " + db + ": cannot add \"P150\": ")) << r.err;
    EXPECT_TRUE(has(r.err, side + ": ")) << r.err;
    EXPECT_EQ(fx_read_file(db), before);
    EXPECT_EQ(plain(run({"check", db}).out), "ok\n");
}

// Descriptor 0 is a descriptor like any other on Linux: a file opened with standard input closed
// gets it.
TEST_F(HostileTest, AClosedStandardInputChangesNothing) {
    if (!tool_run_options_apply()) GTEST_SKIP() << "standard input stays as the system gives it";
    const std::string db = path("proj_file");
    project_db(db, NAMES);
    ToolRunOptions closed;
    closed.stdin_closed = true;
    const ToolRun r = run({"project", "list", db}, {}, closed);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(plain(r.out), "P1\nP2\nP3\nP4\nP5\n");
    EXPECT_EQ(run({"check", db}, {}, closed).exit_code, 0);
}

// A sparse file of 32 MiB behind a project database: zero bytes the walks cut into empty frames.
// Every command that reads it ends in its time, with the file's records.
TEST_F(HostileTest, ASparseTailIsWalkedInItsTime) {
    const std::string db = path("proj_file");
    project_db(db, NAMES);
    std::filesystem::resize_file(db, 32u * 1024 * 1024);
    EXPECT_EQ(plain(run({"check", db}).out), "ok\n");
    const std::string saved = path("saved");
    const ToolRun s = run({"salvage", db, saved});
    EXPECT_EQ(s.exit_code, 0) << s.err;
    EXPECT_TRUE(has(plain(s.out), "5 records kept: 5 from the index, 0 from frames alone;")) << s.out;
    EXPECT_EQ(plain(run({"project", "list", saved}).out), "P1\nP2\nP3\nP4\nP5\n");
}
