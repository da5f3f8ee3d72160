// Without NO_TRUNCATE at the first open of the process, kf_sys_open cuts a last component longer
// than 14 characters; setting the variable later changes nothing.
#include <gtest/gtest.h>

#include <string>

#include "kfile_fixture.h"
#include "kfile/sys.h"
#include "kfile/tree.h"
#include "test_sys.h"

namespace {
bool exists(const std::string& path) { return kf_sys_access(path.c_str(), 0) == 0; }

void open_and_close(const std::string& path) {
    const int fd = kf_sys_open(path.c_str(), KF_SYS_CREATE_RDWR, 0664);
    ASSERT_GE(fd, 0) << path;
    kf_sys_close(fd);
}
}  // namespace

TEST(NoTruncateUnset, LongLastComponentIsCutAndStaysCut) {
    test_unset_env("NO_TRUNCATE");  // before the first open of this process
    const ScratchDir d = scratch_dir();

    open_and_close(d.path("abcdefghijklmnopq"));  // 17 characters after the separator
    EXPECT_TRUE(exists(d.path("abcdefghijklmn")));
    EXPECT_FALSE(exists(d.path("abcdefghijklmnopq")));

    // A forward slash ends a component for the cut on both platforms.
    open_and_close(d.dir + "/" + "zyxwvutsrqponmlk");
    EXPECT_TRUE(exists(d.path("zyxwvutsrqponm")));

    // A name of 14 characters is left as it is.
    open_and_close(d.path("fourteen_chars"));
    EXPECT_TRUE(exists(d.path("fourteen_chars")));

    test_set_env("NO_TRUNCATE", "1");
    open_and_close(d.path("0123456789abcdefg"));
    EXPECT_TRUE(exists(d.path("0123456789abcd")));
    EXPECT_FALSE(exists(d.path("0123456789abcdefg")));
}

TEST(NoTruncateUnset, WorkingCopyOfThePath) {
    char work[KF_PATH_CAPACITY];
    struct Case {
        std::string path;
        std::string opened;
    };
    const Case cases[] = {
        {"abcdefghijklmnopq", "abcdefghijklmnopq"},         // no separator: left alone
        {"/abcdefghijklmnopq", "/abcdefghijklmnopq"},       // a separator in the first position does not count
        {"x/abcdefghijklmnopq", "x/abcdefghijklmn"},
        {"x/abcdefghijklmn", "x/abcdefghijklmn"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(prepare_open_path(c.path.c_str(), work, sizeof work, "/")) << c.path;
        EXPECT_EQ(std::string(work), c.opened) << c.path;
    }
    // 511 characters fit the working buffer, 512 do not: such a path is refused, never cut short.
    const std::string longest = "d/" + std::string(509, 'a');
    ASSERT_TRUE(prepare_open_path(longest.c_str(), work, sizeof work, "/"));
    EXPECT_EQ(std::string(work), "d/" + std::string(14, 'a'));
    const std::string too_long = "d/" + std::string(510, 'a');
    EXPECT_FALSE(prepare_open_path(too_long.c_str(), work, sizeof work, "/"));
    EXPECT_EQ(kf_sys_open(too_long.c_str(), KF_SYS_CREATE_RDWR, 0664), -1);
}
