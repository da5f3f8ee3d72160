// With NO_TRUNCATE set, even to an empty value, before the first open of the process, kf_sys_open
// uses the full name; clearing the variable later changes nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kfile_fixture.h"
#include "kfile/sys.h"
#include "kfile/tree.h"
#include "test_sys.h"

TEST(NoTruncateSetEmpty, FullNameIsUsedAndStaysSo) {
    const char* value = std::getenv("NO_TRUNCATE");
    ASSERT_NE(value, nullptr) << "run through ctest, which sets NO_TRUNCATE to an empty value";
    EXPECT_STREQ(value, "");
    const ScratchDir d = scratch_dir();

    const std::string full = d.path("abcdefghijklmnopq");
    int fd = kf_sys_open(full.c_str(), KF_SYS_CREATE_RDWR, 0664);
    ASSERT_GE(fd, 0);
    kf_sys_close(fd);
    EXPECT_EQ(kf_sys_access(full.c_str(), 0), 0);
    EXPECT_NE(kf_sys_access(d.path("abcdefghijklmn").c_str(), 0), 0);

    test_unset_env("NO_TRUNCATE");
    const std::string second = d.path("0123456789abcdefg");
    fd = kf_sys_open(second.c_str(), KF_SYS_CREATE_RDWR, 0664);
    ASSERT_GE(fd, 0);
    kf_sys_close(fd);
    EXPECT_EQ(kf_sys_access(second.c_str(), 0), 0);
    EXPECT_NE(kf_sys_access(d.path("0123456789abcd").c_str(), 0), 0);
}
