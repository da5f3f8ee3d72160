#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "config/site_file.h"
#include "config/site_params.h"
#include "platform/platform.h"
#include "tests/fake/fake_platform.h"
#include "tests/fake/site_install.h"
#include "tests/support/front_end_fixture.h"

namespace {

constexpr unsigned INFO_STYLE = platform::BOX_TASK_MODAL | platform::BOX_ICON_INFORMATION;

std::vector<std::string> loaded_lines() {
    std::vector<std::string> lines;
    for (int i = 0; i < SITE_LINE_COUNT; ++i) lines.emplace_back(site_line(site_parameters, i));
    return lines;
}

std::vector<std::string> numbered_lines(int count) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) lines.push_back("value " + std::to_string(i));
    return lines;
}

class SiteFileTest : public FrontEndTest {
protected:
    void expect_one_message(const char* text, const char* caption) {
        const auto& messages = fake::state().messages;
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].text, text);
        EXPECT_EQ(messages[0].caption, caption);
        EXPECT_EQ(messages[0].style, INFO_STYLE);
    }
};

TEST_F(SiteFileTest, LoadsTheLinesOfFilesOfEveryShape) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> first_lines;  // the rest are empty
    };
    std::vector<std::string> fourteen = numbered_lines(14);
    const Case cases[] = {
        {"empty file", "", {}},
        {"LF line ends", "a\nb\n", {"a", "b"}},
        {"CR LF line ends", "a\r\nb\r\n", {"a", "b"}},
        {"last line without a line end", "a\r\nlast", {"a", "last"}},
        {"empty lines stay empty", "\r\n\r\nthird\r\n", {"", "", "third"}},
        {"a carriage return inside a line is kept", "a\rb\r\n", {"a\rb"}},
        // As text mode reads: CR LF is a line feed, and the carriage return before that goes too.
        {"two carriage returns before the line feed", "a\r\r\nb\r\n", {"a", "b"}},
        {"a carriage return at the end of the file is kept", "a\r\nb\r", {"a", "b\r"}},
        {"Ctrl-Z ends the file", std::string("a\r\nYES\x1A\r\nmore\r\n"), {"a", "YES"}},
        {"Ctrl-Z at the start of a line", std::string("a\r\n\x1A" "b\r\n"), {"a"}},
        {"lines after the 14th are ignored", fake::site_file_text(numbered_lines(16)), fourteen},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(&site_parameters, 0, sizeof site_parameters);
        fake::write_bytes(install.params_file, c.bytes);
        ASSERT_EQ(load_site_parameters(), 1);
        std::vector<std::string> expected = c.first_lines;
        expected.resize(SITE_LINE_COUNT);
        EXPECT_EQ(loaded_lines(), expected);
        EXPECT_EQ(std::string(product_bin_dir), install.path_name + "binnt");
    }
    EXPECT_TRUE(fake::state().messages.empty());
    EXPECT_EQ(fake::state().registry_key_seen, "SOFTWARE\\Quenmar\\KVR2D\\CurrentVersion|PathName");
}

TEST_F(SiteFileTest, LinesMissingFromAShortFileKeepWhatTheyHeld) {
    std::strcpy(site_parameters.language, "ENGLISH");
    std::strcpy(site_parameters.output_to_file, "YES");
    fake::write_bytes(install.params_file, "bin\r\nres\r\n");
    ASSERT_EQ(load_site_parameters(), 1);
    EXPECT_STREQ(site_parameters.app_bin_dir, "bin");
    EXPECT_STREQ(site_parameters.resources_dir, "res");
    EXPECT_STREQ(site_parameters.language, "ENGLISH");
    EXPECT_STREQ(site_parameters.output_to_file, "YES");
}

// A long line keeps its first 255 characters; its rest is never taken as the next line.
TEST_F(SiteFileTest, LongLinesKeepTheirFirst255Characters) {
    for (size_t length : {254u, 255u, 256u, 300u, 5000u}) {
        SCOPED_TRACE(length);
        for (const char* line_end : {"\n", "\r\n"}) {
            std::memset(&site_parameters, 0, sizeof site_parameters);
            fake::write_bytes(install.params_file, std::string(length, 'x') + line_end + "second" + line_end);
            ASSERT_EQ(load_site_parameters(), 1);
            EXPECT_EQ(std::string(site_parameters.app_bin_dir), std::string(length < 255 ? length : 255, 'x'));
            EXPECT_STREQ(site_parameters.resources_dir, "second");
            EXPECT_STREQ(site_parameters.ref_data_dir, "");
        }
    }
}

TEST_F(SiteFileTest, MissingRegistryValueIsReported) {
    fake::state().registry_path_name.reset();
    EXPECT_EQ(load_site_parameters(), 0);
    expect_one_message("KVR2D product PathName could not be located in the registry. Redeliver product.",
                       "Setup problem");
}

// A PathName that would make a file of the product bin directory longer than Windows' 259
// characters is the registry's problem, not a missing site parameter file: it is refused with
// 533, and never cut into another directory's name.
TEST_F(SiteFileTest, PathNameLongerThanTheSystemsPathsAllowIsRefused) {
    for (size_t length : {241u, 242u, 250u, 251u}) {
        SCOPED_TRACE(length);
        reset_state();
        fake::state().registry_path_name = std::string(length, 'p');
        EXPECT_EQ(load_site_parameters(), 0);
        if (length == 241) {
            // The longest file the tool opens there is just within the limit.
            EXPECT_EQ(std::string(product_bin_dir) + "\\ntparams.dat", std::string(241, 'p') + "binnt\\ntparams.dat");
            EXPECT_EQ((std::string(product_bin_dir) + "\\ntparams.dat").size(), 259u);
            expect_one_message("Error reading the file ntparam.dat", "Data file problem");
        } else {
            EXPECT_STREQ(product_bin_dir, "");
            expect_one_message("KVR2D product PathName could not be located in the registry. Redeliver product.",
                               "Setup problem");
        }
    }
}

TEST_F(SiteFileTest, PathNameEndingInABackslashGetsBinntInsideIt) {
    fake::state().registry_path_name = "C:\\KVR2D\\";
    load_site_parameters();
    EXPECT_STREQ(product_bin_dir, "C:\\KVR2D\\binnt");
}

TEST_F(SiteFileTest, MissingSiteFileIsReported) {
    EXPECT_EQ(load_site_parameters(), 0);
    expect_one_message("Error reading the file ntparam.dat", "Data file problem");
}

TEST_F(SiteFileTest, EnvironmentReplacesTheProjectDatabaseLocation) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::string location;
    };
    const std::string from_file = "D:\\projects";
    const Case cases[] = {
        {"neither variable", {}, from_file},
        {"only PROJ_ADDR", {{"PROJ_ADDR", "host"}}, from_file},
        {"only PROJ_FILE", {{"PROJ_FILE", "/proj/db"}}, from_file},
        {"UNIX path: host, colon, path", {{"PROJ_ADDR", "host"}, {"PROJ_FILE", "/proj/db"}}, "host:/proj/db"},
        {"other path: UNC form", {{"PROJ_ADDR", "host"}, {"PROJ_FILE", "share\\db"}}, "\\\\host\\share\\db"},
        {"empty PROJ_FILE: UNC form", {{"PROJ_ADDR", "host"}, {"PROJ_FILE", ""}}, "\\\\host\\"},
        {"255 characters fit", {{"PROJ_ADDR", "h"}, {"PROJ_FILE", "/" + std::string(252, 'p')}},
         "h:/" + std::string(252, 'p')},
        {"256 characters leave the file's value", {{"PROJ_ADDR", "h"}, {"PROJ_FILE", "/" + std::string(253, 'p')}},
         from_file},
        {"very long values leave the file's value", {{"PROJ_ADDR", std::string(3000, 'h')}, {"PROJ_FILE", "db"}},
         from_file},
    };
    std::vector<std::string> lines(SITE_LINE_COUNT);
    lines[4] = from_file;
    fake::write_bytes(install.params_file, fake::site_file_text(lines));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::state().env = c.env;
        ASSERT_EQ(load_site_parameters(), 1);
        EXPECT_EQ(std::string(site_parameters.project_db_location), c.location);
    }
}

TEST_F(SiteFileTest, SaveWritesTheFourteenLinesWithCrLf) {
    std::vector<std::string> lines = numbered_lines(14);
    lines[3] = "";
    lines[13] = std::string(255, 'z');
    for (int i = 0; i < SITE_LINE_COUNT; ++i) std::strcpy(site_line(site_parameters, i), lines[i].c_str());
    std::strcpy(product_bin_dir, (install.path_name + "binnt").c_str());

    ASSERT_EQ(save_site_parameters(), 1);
    EXPECT_EQ(fake::read_bytes(install.params_file), fake::site_file_text(lines));
    EXPECT_FALSE(std::filesystem::exists(install.new_params_file));
    EXPECT_TRUE(fake::state().messages.empty());
}

TEST_F(SiteFileTest, SavedFileReadsBackAndDropsExtraLines) {
    fake::write_bytes(install.params_file, fake::site_file_text(numbered_lines(16)));
    ASSERT_EQ(load_site_parameters(), 1);
    std::strcpy(site_parameters.project_name, "CHANGED");
    ASSERT_EQ(save_site_parameters(), 1);

    std::vector<std::string> expected = numbered_lines(14);
    expected[6] = "CHANGED";
    EXPECT_EQ(fake::read_bytes(install.params_file), fake::site_file_text(expected));
    std::memset(&site_parameters, 0, sizeof site_parameters);
    ASSERT_EQ(load_site_parameters(), 1);
    EXPECT_EQ(loaded_lines(), expected);
}

// Where the first way is refused (ntparams.new cannot be made, written or put in place), the
// lines are written over the old ones in the file itself: the save succeeds, and the file keeps
// its own permissions either way.
TEST_F(SiteFileTest, SaveTakesTheSecondWayWhereTheFirstIsRefused) {
    const std::string old_bytes = fake::site_file_text(numbered_lines(14));
    struct Case {
        const char* name;
        bool (*prepare)(const fake::SiteInstall&);  // false: the case cannot be made here
    };
    const Case cases[] = {
        {"the first way works", [](const fake::SiteInstall&) { return true; }},
        {"new file cannot be created",
         [](const fake::SiteInstall& in) { return std::filesystem::create_directory(in.new_params_file); }},
        {"new file cannot be put in place",
         [](const fake::SiteInstall&) {
             fake::state().replace_result = false;
             return true;
         }},
        {"writing the new file fails",
         [](const fake::SiteInstall& in) {
             std::error_code ec;
             if (!std::filesystem::exists("/dev/full", ec)) return false;
             std::filesystem::create_symlink("/dev/full", in.new_params_file, ec);
             return !ec;
         }},
    };
    // Natively the file's own permissions show its identity (Windows gives only read-only).
    const bool posix_permissions = std::filesystem::path::preferred_separator == '/';
    const auto own = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                     std::filesystem::perms::group_read;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_state();
        fake::write_bytes(install.params_file, old_bytes + "a longer old text, cut by the save\r\n");
        if (posix_permissions) std::filesystem::permissions(install.params_file, own);
        ASSERT_EQ(load_site_parameters(), 1);
        std::strcpy(site_parameters.project_name, "NEW");
        if (!c.prepare(install)) {
            std::printf("skipped case '%s': it cannot be made on this system\n", c.name);
            continue;
        }
        EXPECT_EQ(save_site_parameters(), 1);
        EXPECT_TRUE(fake::state().messages.empty());
        std::vector<std::string> expected = numbered_lines(14);
        expected[6] = "NEW";
        EXPECT_EQ(fake::read_bytes(install.params_file), fake::site_file_text(expected));
        if (posix_permissions) {
            EXPECT_EQ(std::filesystem::status(install.params_file).permissions(), own);
        }
        std::error_code ec;
        EXPECT_FALSE(std::filesystem::is_regular_file(install.new_params_file, ec));
        std::filesystem::remove(install.new_params_file, ec);
    }
}

// 517 only when both ways fail; the file then holds what it held before.
TEST_F(SiteFileTest, BothWaysFailingLeaveTheOldFileWhole) {
    const std::string old_bytes = fake::site_file_text(numbered_lines(14));
    fake::write_bytes(install.params_file, old_bytes);
    ASSERT_EQ(load_site_parameters(), 1);
    std::strcpy(site_parameters.project_name, "a project name longer than the old line");
    fake::state().replace_result = false;
    fake::state().truncate_failures = 1;  // the rewrite's last step
    EXPECT_EQ(save_site_parameters(), 0);
    expect_one_message("Error writing to the file ntparam.dat", "Data file problem");
    EXPECT_EQ(fake::read_bytes(install.params_file), old_bytes);
    EXPECT_FALSE(std::filesystem::exists(install.new_params_file));
}

}  // namespace
