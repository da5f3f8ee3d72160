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
    // A damaged index leaves the question open (2); no such project is an answer (1).
    EXPECT_TRUE(failed_saying(run({"project", "find", db, "P2"}), 2, db, "cannot find \"P2\" (see check): -21 KF_E_DAMAGED"));
    EXPECT_TRUE(failed_saying(run({"project", "find", db, "P9"}), 1, db, "cannot find \"P9\": -17 KF_E_NOTFOUND"));
    EXPECT_EQ(plain(run({"project", "find", db, "P3"}).out), "P3\tof P3\n");

    const std::string cut = path("cut_file");
    project_db(cut, NAMES);
    std::filesystem::resize_file(cut, static_cast<uintmax_t>(data_start));
    ASSERT_EQ(run({"project", "add", cut, "NEW"}).exit_code, 0);
    // P1's key leads to the new frame, the others' past the end of the file.
    EXPECT_TRUE(failed_saying(run({"project", "find", cut, "P1"}), 2, cut, "-21 KF_E_DAMAGED"));
    for (const char* name : {"P2", "P3", "P4", "P5"}) {
        EXPECT_TRUE(failed_saying(run({"project", "find", cut, name}), 2, cut, "-1 KF_E_READ")) << name;
    }
    EXPECT_EQ(plain(run({"project", "find", cut, "NEW"}).out), "NEW\n");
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
    EXPECT_TRUE(has(plain(s.out), "5 records kept from the index; 0 records")) << s.out;
    EXPECT_EQ(plain(run({"project", "list", saved}).out), "P1\nP2\nP3\nP4\nP5\n");
}
