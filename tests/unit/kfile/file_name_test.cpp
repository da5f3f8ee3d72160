// The 14-character rule on the last path component.
#include <gtest/gtest.h>

#include <string>

#include "kfile/sys.h"
#include "kfile/tree.h"

namespace {
const std::string sep(1, KF_SYS_SEPARATOR);
// The slash that is an ordinary character for the rule: "/" on Windows, "\" on Linux.
const std::string other(1, KF_SYS_SEPARATOR == '/' ? '\\' : '/');
const std::string dir = "some" + sep + "deep" + sep + "directory" + sep + "of" + sep + "projects";
}  // namespace

TEST(CheckFileName, LastComponentDecides) {
    struct Case {
        std::string path;
        int expected;
    };
    const Case cases[] = {
        {"", 1},
        {"abcdefghijklmn", 1},                       // 14 characters, no separator
        {"abcd" + other + "efg" + other + "hijk", 1},  // short paths pass whatever they hold
        {"abcdefghijklmno", 0},                      // 15 characters, no separator
        {dir + sep + "proj_file", 1},
        {dir + sep + "abcdefghijklmn", 1},
        {dir + sep + "abcdefghijklmno", 0},
        {dir + sep, 1},                              // an empty last component
        {sep + "abcdefghijklmno", 0},
        // The other slash does not split the tail into short pieces.
        {dir + sep + "abcdefg" + other + "hijklmnop", 0},
        {dir + other + "proj_file", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(check_file_name(c.path.c_str()), c.expected) << c.path;
    EXPECT_EQ(check_file_name(nullptr), 0);
}

TEST(PathTail, SkipFirstIgnoresOnlyALeadingSeparator) {
    EXPECT_STREQ(path_tail("/abc", "/", true), "/abc");
    EXPECT_STREQ(path_tail("/abc", "/", false), "abc");
    EXPECT_STREQ(path_tail("a/b\\c", "/\\", true), "c");
    EXPECT_STREQ(path_tail("a/b\\c", "/", true), "b\\c");
    EXPECT_STREQ(path_tail("", "/", true), "");
}
