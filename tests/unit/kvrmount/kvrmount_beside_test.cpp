// The mount table's default place: beside the library (the DLL's own directory on Windows, the
// executable's where the library is linked in). The file there is shared by every program of
// the directory, so this test runs alone with it and removes it again.
#include <gtest/gtest.h>

#include <string>

#include "kvrmount/kvrmount.h"
#include "kvrmount/mount_system.h"
#include "tests/support/mount_table_file.h"

namespace {

namespace fs = std::filesystem;

struct RemoveOnExit {
    fs::path file;
    ~RemoveOnExit() {
        std::error_code ec;
        fs::remove(file, ec);
    }
};

using TableBesideLibrary = mount_test::TableFolder;

TEST_F(TableBesideLibrary, IsReadUnlessTheVariableNamesAnother) {
    RemoveOnExit beside{fs::path(KVRMOUNT_TEST_LIBRARY_DIR) / kvrmount::MOUNT_TABLE_NAME};
    ASSERT_FALSE(fs::exists(beside.file)) << "a table is already there: " << beside.file.string();
    mount_test::write_file(beside.file, "# written by the test\nkelmbeside " + folder_.string() + "\n");

    mount_test::set_table_variable("");
    char out[256];
    ASSERT_EQ(KVRMOUNT_filesystem_mount("KELMBESIDE", "proj", out, 0), 1);
    EXPECT_EQ(std::string(out), folder_.string() + mount_test::SEP + "proj");

    KVRMOUNT_unmount_all();
    use_table("kelmbeside " + (folder_ / "chosen").string() + "\n");
    ASSERT_EQ(KVRMOUNT_filesystem_mount("kelmbeside", "proj", out, 0), 1);
    EXPECT_EQ(std::string(out), (folder_ / "chosen").string() + mount_test::SEP + "proj");
}

}  // namespace
