#include "kfile/file_utils.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kfile/sys.h"
#include "test_sys.h"

namespace fs = std::filesystem;

namespace {

std::string native(std::string path) {
    for (char& c : path) {
        if (c == '/' || c == '\\') c = KF_SYS_SEPARATOR;
    }
    return path;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

std::vector<std::string> g_messages;
void catch_message(const char* text) { g_messages.emplace_back(text); }

class FileUtils : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               (std::string("kf_futil_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        g_messages.clear();
        kf_message_sink = catch_message;
    }
    void TearDown() override {
        kf_message_sink = nullptr;
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    fs::path dir_;
};

}  // namespace

TEST(ExpandEnvRefs, ReferencesEndAtTheirStopCharacters) {
    test_set_env("KF_A", "X");
    test_unset_env("KF_UNSET");
    struct Case {
        const char* source;
        const char* expected;  // null: no text
    } cases[] = {
        {"$KF_A\\y", "X\\y"},       {"${KF_A}y", "Xy"},         {"$KF_A.y", "X.y"},
        {"$KF_A}y", "Xy"},          {"$KF_A/y", "X/y"},         {"a$KF_A", "aX"},
        {"$KF_UNSET\\y", "\\y"},    {"$KF_UNSET", nullptr},     {"plain}text{", "plain}text{"},
        {"${KF_A", "X"},            {"$", nullptr},             {"", nullptr},
    };
    for (const Case& c : cases) {
        char out[KF_PATH_BUFFER_SIZE];
        char* got = expand_env_refs(c.source, out, sizeof out);
        if (c.expected == nullptr) {
            EXPECT_EQ(got, nullptr) << c.source;
        } else {
            ASSERT_EQ(got, out) << c.source;
            EXPECT_STREQ(out, c.expected) << c.source;
        }
    }
    char out[8];
    EXPECT_EQ(expand_env_refs(nullptr, out, sizeof out), nullptr);
}

TEST(ExpandEnvRefs, AnExpansionThatWouldNotFitIsRefusedWithoutWritingPastTheBuffer) {
    test_set_env("KF_LONG", std::string(300, 'v').c_str());
    char out[16];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(expand_env_refs("$KF_LONG", out, 8), nullptr);
    for (size_t i = 0; i < sizeof out; ++i) EXPECT_EQ(out[i], '#') << i;
    EXPECT_EQ(expand_env_refs("1234567", out, 8), out);  // seven characters and the NUL fit
    EXPECT_EQ(expand_env_refs("12345678", out, 8), nullptr);
}

TEST(ToBackslashes, TurnsTheForeignSeparatorIntoTheNativeOne) {
    char path[] = "a/b\\c/d";
    to_native_separators(path);
    EXPECT_STREQ(path, native("a/b\\c/d").c_str());
}

TEST(CompleteTarget, OnlyATargetEndingInASeparatorTakesTheSourceName) {
    struct Case {
        const char* source;
        const char* target;
        const char* expected;
    } cases[] = {
        {"C:\\temp\\t_a01234", "D:\\data\\", "D:\\data\\t_a01234"},
        {"/tmp/t_a01234", "/data/", "/data/t_a01234"},
        {"bare", "D:\\data\\", "D:\\data\\bare"},
        {"C:\\temp\\x", "D:\\data\\file", "D:\\data\\file"},
        {"C:\\temp\\x", "nosep", "nosep"},
        {"C:\\temp\\x", "a\\b/", "a\\b/"},  // the last backslash decides, and it is not at the end
    };
    for (const Case& c : cases) {
        char target[KF_PATH_BUFFER_SIZE];
        std::strcpy(target, c.target);
        EXPECT_EQ(complete_target(c.source, target, sizeof target), 0);
        EXPECT_STREQ(target, c.expected) << c.source << " -> " << c.target;
    }
    char small[12] = "D:\\data\\";
    EXPECT_NE(complete_target("C:\\temp\\toolong", small, sizeof small), 0);
    EXPECT_STREQ(small, "D:\\data\\");
}

TEST_F(FileUtils, TempDirectoryPrefersAnExistingTempThenTmpThenTmpdirThenTheFallback) {
    std::string existing = dir_.string();
    std::string with_separator = existing + KF_SYS_SEPARATOR;
    fs::create_directory(dir_ / "other");
    const std::string other = path("other");

    test_set_env("TEMP", path("missing").c_str());
    test_set_env("TMP", existing.c_str());
    test_set_env("TMPDIR", other.c_str());
    EXPECT_EQ(std::string(temp_directory()), with_separator);

    test_set_env("TEMP", with_separator.c_str());
    EXPECT_EQ(std::string(temp_directory()), with_separator);  // a separator is not doubled

    // TMPDIR, which Linux programs honour, comes after the two and before the fixed choice; on
    // Windows it is nobody's.
    test_unset_env("TEMP");
    test_unset_env("TMP");
    EXPECT_EQ(std::string(temp_directory()), KF_SYS_TEMP_VARIABLE ? other + KF_SYS_SEPARATOR : KF_FALLBACK_TEMP_DIR);

    test_unset_env("TMPDIR");
    EXPECT_STREQ(temp_directory(), KF_FALLBACK_TEMP_DIR);
}

TEST_F(FileUtils, MoveOntoAnExistingFileCopiesAndKeepsTheSource) {
    write_file(dir_ / "src", "new bytes");
    write_file(dir_ / "dst", "old and longer bytes");
    ASSERT_EQ(file_move(path("src").c_str(), path("dst").c_str()), 0);
    EXPECT_EQ(slurp(dir_ / "dst"), "new bytes");
    EXPECT_TRUE(fs::exists(dir_ / "src"));
    EXPECT_TRUE(g_messages.empty());
}

TEST_F(FileUtils, MoveToANewNameMovesTheSource) {
    write_file(dir_ / "src", "bytes");
    ASSERT_EQ(file_move(path("src").c_str(), path("dst").c_str()), 0);
    EXPECT_EQ(slurp(dir_ / "dst"), "bytes");
    EXPECT_FALSE(fs::exists(dir_ / "src"));
}

TEST_F(FileUtils, MoveIntoADirectoryCompletesTheTargetName) {
    fs::create_directories(dir_ / "sub");
    write_file(dir_ / "src", "bytes");
    std::string target = path("sub") + KF_SYS_SEPARATOR;
    ASSERT_EQ(file_move(path("src").c_str(), target.c_str()), 0);
    EXPECT_EQ(slurp(dir_ / "sub" / "src"), "bytes");
}

TEST_F(FileUtils, MoveExpandsReferencesInBothNames) {
    test_set_env("KF_DIR", dir_.string().c_str());
    write_file(dir_ / "src", "bytes");
    std::string sep(1, KF_SYS_SEPARATOR);
    ASSERT_EQ(file_move(("$KF_DIR" + sep + "src").c_str(), ("${KF_DIR}" + sep + "dst").c_str()), 0);
    EXPECT_EQ(slurp(dir_ / "dst"), "bytes");
}

TEST_F(FileUtils, LiteralMoveAndCopyKeepADollarInTheName) {
    fs::create_directories(dir_ / "d$");
    write_file(dir_ / "src", "first");
    std::string target = (dir_ / "d$" / "file").string();
    ASSERT_EQ(file_move_literal(path("src").c_str(), target.c_str()), 0);
    EXPECT_EQ(slurp(dir_ / "d$" / "file"), "first");

    write_file(dir_ / "src2", "second");
    ASSERT_EQ(file_copy_literal(path("src2").c_str(), target.c_str()), 0);
    EXPECT_EQ(slurp(dir_ / "d$" / "file"), "second");
    EXPECT_TRUE(fs::exists(dir_ / "src2"));
}

TEST_F(FileUtils, FailuresShowTheSystemTextWithThePreparedNames) {
    std::string source = path("missing_source");
    std::string target = path("no_dir") + KF_SYS_SEPARATOR + "target";
    EXPECT_NE(file_move(source.c_str(), target.c_str()), 0);
    ASSERT_EQ(g_messages.size(), 1u);
    const std::string& m = g_messages[0];
    EXPECT_EQ(m.rfind("Error ", 0), 0u) << m;
    EXPECT_NE(m.find(" - "), std::string::npos) << m;
    std::string tail = " MoveFileEx( " + source + ", " + target + " )";
    ASSERT_GE(m.size(), tail.size());
    EXPECT_EQ(m.substr(m.size() - tail.size()), tail) << m;

    g_messages.clear();
    EXPECT_NE(file_copy(source.c_str(), target.c_str()), 0);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_NE(g_messages[0].find(" CopyFile( " + source + ", " + target + " )"), std::string::npos);
}

TEST_F(FileUtils, NamesThatAreAbsentOrExpandToNothingFailWithoutAMessage) {
    test_unset_env("KF_UNSET");
    write_file(dir_ / "src", "bytes");
    EXPECT_NE(file_move(nullptr, path("dst").c_str()), 0);
    EXPECT_NE(file_move(path("src").c_str(), nullptr), 0);
    EXPECT_NE(file_move(path("src").c_str(), "$KF_UNSET"), 0);
    EXPECT_NE(file_copy("$KF_UNSET", path("dst").c_str()), 0);
    EXPECT_NE(file_move(path("src").c_str(), std::string(300, 'n').c_str()), 0);  // does not fit
    EXPECT_TRUE(g_messages.empty());
    EXPECT_TRUE(fs::exists(dir_ / "src"));
}
