// What only Linux gives the tool to meet: a symbolic link where the library puts its side file,
// standard input closed, and a device that never ends.
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "tool_files.h"
#include "tool_test.h"

namespace {

using HostileTest = ToolTest;
using DumpTest = ToolTest;

}  // namespace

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
    ASSERT_FALSE(made) << made.message();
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
    const std::string db = path("proj_file");
    project_db(db, {"P1", "P2", "P3", "P4", "P5"});
    ToolRunOptions closed;
    closed.stdin_closed = true;
    const ToolRun r = run({"project", "list", db}, {}, closed);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(plain(r.out), "P1\nP2\nP3\nP4\nP5\n");
    EXPECT_EQ(run({"check", db}, {}, closed).exit_code, 0);
}

// load reads one line at a time and refuses one too long for any record the tool loads.
TEST_F(DumpTest, LoadFromASourceThatNeverEnds) {
    const std::string db = path("proj_file");
    const ToolRun r = run({"load", db, "/dev/zero"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(plain(r.err), "kfadmin: /dev/zero: line 1: the line is longer than 67108928 bytes\n");
    EXPECT_FALSE(std::filesystem::exists(db));
}

// An import reads its list whole before it adds anything, and no more of a source that never ends
// than the line limit.
TEST_F(HostileTest, AnImportFromASourceThatNeverEndsAddsNothing) {
    const std::string db = path("proj_file");
    project_db(db, {"P1"});
    const std::vector<unsigned char> before = fx_read_file(db);
    const ToolRun r = run({"project", "import", db, "/dev/zero"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(plain(r.err), "kfadmin: /dev/zero:1: the line is longer than 4096 bytes; nothing is added\n");
    EXPECT_EQ(fx_read_file(db), before);
}
