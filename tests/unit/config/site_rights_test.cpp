// The site parameter save on a site whose rights are short, on a POSIX system with a real
// permission check: a product bin directory that refuses new files, with ntparams.dat that the
// user may change. Every permission is granted to root, so when the tests run as root the save
// runs in a child process that has given up root for an unprivileged user (uid and gid 65534).
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "config/site_file.h"
#include "config/site_params.h"
#include "tests/fake/fake_platform.h"
#include "tests/fake/site_install.h"
#include "tests/support/front_end_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t UNPRIVILEGED = 65534;

std::vector<std::string> lines_with(const std::string& prefix) {
    std::vector<std::string> lines;
    for (int i = 0; i < SITE_LINE_COUNT; ++i) lines.push_back(prefix + " line " + std::to_string(i));
    return lines;
}

ino_t inode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class SiteRights : public FrontEndTest {
protected:
    void SetUp() override {
        FrontEndTest::SetUp();
        fake::write_bytes(install.params_file, old_bytes);
        ASSERT_EQ(load_site_parameters(), 1);
        for (int i = 0; i < SITE_LINE_COUNT; ++i) std::strcpy(site_line(site_parameters, i), lines_with("new")[i].c_str());
    }
    void TearDown() override {
        fs::permissions(install.root, fs::perms::owner_all, fs::perm_options::add);
        FrontEndTest::TearDown();
    }

    // The save with the directory (where the native build keeps the file: see site_install.h)
    // closed to new files and the file open to `file_mode`, as a user without root's rights.
    // Returns the save's result, or -1 when the save could not be run so.
    int save_without_directory_rights(mode_t file_mode) {
        ::chmod(install.params_file.c_str(), file_mode);
        if (::geteuid() != 0) {
            ::chmod(install.root.c_str(), 0555);
            int result = save_site_parameters();
            ::chmod(install.root.c_str(), 0755);
            return result;
        }
        ::chmod(install.root.c_str(), 0755);  // root's own: others may only read and enter it
        std::fflush(nullptr);
        pid_t child = ::fork();
        if (child < 0) return -1;
        if (child == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(UNPRIVILEGED) != 0 || ::setuid(UNPRIVILEGED) != 0) _exit(90);
            // A user that could still create files there would prove nothing.
            std::FILE* probe = std::fopen(install.new_params_file.c_str(), "wb");
            if (probe != nullptr) _exit(91);
            _exit(save_site_parameters() == 1 ? 1 : 0);
        }
        int status = 0;
        if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
        int code = WEXITSTATUS(status);
        return code <= 1 ? code : -code;
    }

    const std::string old_bytes = fake::site_file_text(lines_with("an older and longer"));
};

// Only the right to change ntparams.dat: the save rewrites the file in place, which keeps its
// identity (the same file, its permissions as they were).
TEST_F(SiteRights, OnlyTheRightToChangeTheFileIsEnough) {
    const ino_t before = inode_of(install.params_file);
    ASSERT_EQ(save_without_directory_rights(0666), 1);
    EXPECT_EQ(fake::read_bytes(install.params_file), fake::site_file_text(lines_with("new")));
    EXPECT_EQ(inode_of(install.params_file), before);
    EXPECT_EQ(fs::status(install.params_file).permissions() & fs::perms::all, static_cast<fs::perms>(0666));
    EXPECT_FALSE(fs::exists(install.new_params_file));
}

// Not even that: 517, and the file as it was.
TEST_F(SiteRights, NoRightToChangeTheFileGives517) {
    ASSERT_EQ(save_without_directory_rights(0444), 0);
    EXPECT_EQ(fake::read_bytes(install.params_file), old_bytes);
    EXPECT_FALSE(fs::exists(install.new_params_file));
}

}  // namespace
