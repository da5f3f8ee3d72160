// The front end on input at and past its limits, from load through OK to the job: fields and
// site parameter lines of 255 and 256 characters, site parameter files of NUL bytes and binary
// junk, environment values of several kilobytes, and a project database of 10,000 projects.
// The tool stays correct and every text stays within its buffer (these tests also run under
// AddressSanitizer and UndefinedBehaviorSanitizer).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/job_launch.h"
#include "app/validation_dialog.h"
#include "common/bounded_text.h"
#include "config/site_params.h"
#include "kfile_fixture.h"
#include "kfile/kfile.h"
#include "tests/support/mount_table_file.h"
#include "platform/platform.h"
#include "projdb/projdb.h"
#include "resources/resource_ids.h"
#include "tests/fake/fake_platform.h"
#include "tests/fake/site_install.h"
#include "tests/support/front_end_fixture.h"
#include "tests/support/job_lines.h"

namespace {

namespace fs = std::filesystem;

constexpr char NO_DATABASE[] =
    "The database proj_file could not be located or had no read access defined.  Do you wish to continue?";

// Line numbers of the site parameter file.
enum Line { LINE_APP_BIN = 0, LINE_RESOURCES = 1, LINE_REF_DATA = 2, LINE_PROJECT_DB = 4, LINE_LANGUAGE = 5, LINE_PROJECT = 6, LINE_TYPE = 8,
            LINE_OUTPUT = 9, LINE_ITEM = 10, LINE_SILENT = 11, LINE_TO_FILE = 13 };

// Each line of the site parameters ends within its buffer; the texts, in file order.
std::vector<std::string> bounded_lines() {
    std::vector<std::string> lines;
    for (int i = 0; i < SITE_LINE_COUNT; ++i) {
        const char* line = site_line(site_parameters, i);
        size_t n = strnlen(line, SITE_LINE_SIZE);
        EXPECT_LT(n, SITE_LINE_SIZE) << "line " << i;
        lines.emplace_back(line, n);
    }
    return lines;
}

class BadInput : public FrontEndTest {
protected:
    void SetUp() override {
        FrontEndTest::SetUp();
        lines = {"C:\\kvr\\bin", "C:\\kvr\\res", "C:\\kvr\\ref", "carried 3", "", "ENGLISH", "PLANT1",
                 "carried 7", "FULL", "C:\\out\\val.txt", "rep1", "NO", "carried 12", "NO"};
    }
    void TearDown() override {
        KVRMOUNT_unmount_all();
        FrontEndTest::TearDown();
    }

    void load() { load_site(lines); }
    void ok() { command(IDC_OK); }

    // The job as the entry starts it after OK, with a driver batch in place.
    std::string launch() {
        fake::write_bytes(std::string(product_bin_dir) + "\\piddrv.bat", "@echo off\r\n");
        launch_job();
        return fake::read_bytes(std::string(product_bin_dir) + "\\kelm.bat");
    }

    std::vector<std::string> saved_lines() {
        std::vector<std::string> saved = crlf_lines(site_bytes());
        EXPECT_EQ(saved.back(), "");  // the last line ends with CR LF too
        saved.pop_back();
        return saved;
    }

    std::vector<std::string> lines;
};

// The project name and the file to validate at 255 and 256 characters keep their first 255
// characters, are saved so and reach the job whole, beside an output file of 255 characters (a
// longer one is refused: see the dialog's tests).
TEST_F(BadInput, DialogFieldsOf255And256Characters) {
    for (size_t length : {255u, 256u}) {
        SCOPED_TRACE(length);
        reset_state();
        load();
        ASSERT_FALSE(fake::state().destroyed);

        // An output path of exactly 255 characters in a directory that exists.
        const std::string dir = (install.root / "out").string() + static_cast<char>(fs::path::preferred_separator);
        fs::create_directories(dir);
        const std::string output = dir + std::string(255 - dir.size(), 'o');
        const std::string project(length, 'p');
        const std::string item(length, 'i');
        fake::control(IDC_PROJECT).text = project;
        fake::control(IDC_FILE_TO_VALIDATE).text = item;
        fake::control(IDC_OUTPUT_TO_FILE).checked = true;
        fake::control(IDC_OUTPUT_FILE).text = output;
        fake::control(IDC_TYPE_FULL).checked = false;
        fake::control(IDC_TYPE_ONE_REPORT).checked = true;
        ok();
        ASSERT_EQ(launch_requested, 1) << (fake::state().messages.empty() ? "" : fake::state().messages[0].text);

        const std::string project_kept = project.substr(0, 255);
        const std::string item_kept = item.substr(0, 255);
        const std::string& output_kept = output;
        EXPECT_EQ(std::string(site_parameters.project_name), project_kept);
        EXPECT_EQ(std::string(site_parameters.file_to_validate), item_kept);
        EXPECT_EQ(std::string(site_parameters.output_file), output_kept);
        EXPECT_TRUE(fs::exists(output_kept));  // the output test created the file it names

        std::vector<std::string> expected = lines;
        expected[LINE_PROJECT] = project_kept;
        expected[LINE_TYPE] = "ONE_REPORT";
        expected[LINE_OUTPUT] = output_kept;
        expected[LINE_ITEM] = item_kept;
        expected[LINE_TO_FILE] = "YES";
        EXPECT_EQ(saved_lines(), expected);

        const std::vector<std::string> job = crlf_lines(launch());
        ASSERT_EQ(job.size(), 7u);
        EXPECT_EQ(job[2], " echo " + output_kept + " ...");
        EXPECT_TRUE(job[3].ends_with(" DATABASE " + project_kept + " C:\\kvr\\ref ENGLISH PID C:\\kvr\\bin ONE_REPORT " +
                                     item_kept + " NO C:\\kvr\\res > " + output_kept))
            << job[3];
        EXPECT_EQ(job[4], "notepad.exe " + output_kept);
        EXPECT_EQ(fake::state().processes.size(), 1u);
    }
}

// Every line of ntparams.dat at 255 and 256 characters, some of them growing in the job: the
// lines keep their first 255 characters, the save writes them back, and the job carries them
// whole.
TEST_F(BadInput, SiteLinesOf255And256Characters) {
    for (size_t length : {255u, 256u}) {
        SCOPED_TRACE(length);
        reset_state();
        std::vector<std::string> file_lines;
        for (int i = 0; i < SITE_LINE_COUNT; ++i) file_lines.push_back(std::string(length, static_cast<char>('a' + i)));
        file_lines[LINE_REF_DATA] = std::string(length, '%');    // four times as long in a driver argument
        file_lines[LINE_LANGUAGE] = std::string(length, '^');  // twice as long
        lines = file_lines;
        load();  // the location is no known form: prompt 512, answered YES
        ASSERT_FALSE(fake::state().destroyed);
        ASSERT_EQ(fake::state().messages.size(), 1u);
        EXPECT_EQ(fake::state().messages[0].text, NO_DATABASE);

        std::vector<std::string> kept;
        for (const std::string& line : file_lines) kept.push_back(line.substr(0, 255));
        EXPECT_EQ(bounded_lines()[LINE_PROJECT_DB], kept[LINE_PROJECT_DB]);
        EXPECT_EQ(fake::control(IDC_PROJECT).text, kept[LINE_PROJECT]);
        EXPECT_EQ(fake::control(IDC_FILE_TO_VALIDATE).text, kept[LINE_ITEM]);
        EXPECT_EQ(fake::control(IDC_OUTPUT_FILE).text, kept[LINE_OUTPUT]);
        EXPECT_TRUE(fake::control(IDC_TYPE_FULL).checked);  // an unknown type reads as Full

        ok();
        ASSERT_EQ(launch_requested, 1);
        std::vector<std::string> expected = kept;
        expected[LINE_TYPE] = "FULL";
        expected[LINE_SILENT] = "NO";
        expected[LINE_TO_FILE] = "NO";
        EXPECT_EQ(saved_lines(), expected);

        const std::vector<std::string> job = crlf_lines(launch());
        ASSERT_EQ(job.size(), 7u);
        std::string call = " DATABASE " + kept[LINE_PROJECT] + " " + std::string(255 * 4, '%') + " ";
        call += std::string(255 * 2, '^');
        call += " PID " + kept[LINE_APP_BIN] + " FULL " + kept[LINE_ITEM] + " NO " + kept[LINE_RESOURCES] + " > %TMP%\\kelm.out";
        EXPECT_TRUE(job[3].starts_with("call " + std::string(product_bin_dir) + "\\piddrv.bat " + kept[LINE_APP_BIN] +
                                       "\\empty.pid DATABASE "))
            << job[3].substr(0, 400);
        EXPECT_TRUE(job[3].ends_with(call)) << job[3].substr(job[3].size() > 400 ? job[3].size() - 400 : 0);
        EXPECT_EQ(job[4], "notepad.exe %TMP%\\kelm.out");
    }
}

// Files of NUL bytes and binary junk load as texts within their buffers. OK then either saves
// exactly what the lines hold and requests the job, or refuses a value the job cannot carry and
// leaves the file as it was.
TEST_F(BadInput, SiteFilesOfNulBytesAndBinaryJunk) {
    std::string every_byte;
    for (int i = 0; i < 256; ++i) every_byte += static_cast<char>(i);
    std::string junk;
    uint32_t seed = 12345;
    for (int i = 0; i < 20000; ++i) {
        seed = seed * 1103515245u + 12345u;
        junk += static_cast<char>(seed >> 24);
    }
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"only NUL bytes", std::string(10000, '\0')},
        {"NUL bytes inside the lines", fake::site_file_text({"C:\\kvr\\bin", std::string("re\0s", 4), "ref", "",
                                                             std::string("\0db", 3), "ENGLISH",
                                                             std::string("PLANT\0HIDDEN", 12), "", "FULL"})},
        {"every byte value, four times", every_byte + every_byte + every_byte + every_byte},
        {"random junk", junk},
        {"junk lines of 5000 bytes", fake::site_file_text({junk.substr(0, 5000), junk.substr(5000, 5000),
                                                           std::string(5000, '\r'), std::string(5000, '\0')})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_state();
        load_site_bytes(c.bytes);
        ASSERT_FALSE(fake::state().destroyed);
        const std::vector<std::string> loaded = bounded_lines();
        EXPECT_EQ(fake::control(IDC_PROJECT).text, loaded[LINE_PROJECT]);

        fake::state().messages.clear();
        ok();
        if (launch_requested == 1) {
            EXPECT_TRUE(fake::state().messages.empty());
            EXPECT_EQ(saved_lines(), bounded_lines());
        } else {
            EXPECT_FALSE(fake::state().destroyed);
            ASSERT_EQ(fake::state().messages.size(), 1u);
            EXPECT_NE(fake::state().messages[0].text.find("cannot pass on safely"), std::string::npos)
                << fake::state().messages[0].text;
            EXPECT_EQ(fake::read_bytes(install.params_file), c.bytes);
        }
    }
}

// Environment values of several kilobytes: the project database location is left as the file
// has it, the conflict checks prompt with their designed text, and the job keeps the default
// output file a reference that the job expands.
TEST_F(BadInput, EnvironmentValuesOfSeveralKilobytes) {
    const std::string big(6000, 'v');
    lines[LINE_PROJECT_DB] = " no list";
    lines[LINE_TYPE] = "ONE_REPORT";
    lines[LINE_TO_FILE] = "NO";
    fake::state().env = {{"PROJ_ADDR", big}, {"PROJ_FILE", "/" + big}, {"RDB_VALIDATION", big},
                         {"report_to_val", big}, {"TMP", std::string(8000, 't')}};
    load();
    ASSERT_FALSE(fake::state().destroyed);
    EXPECT_STREQ(site_parameters.project_db_location, " no list");
    const auto& prompts = fake::state().messages;
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(prompts[0].text,
              "Warning! Potential conflict with existing RDB_VALIDATION environment variable.  Do you wish to continue?");
    EXPECT_EQ(prompts[1].text,
              "Warning! Potential conflict with existing report_to_val environment variable.  Do you wish to continue?");
    EXPECT_TRUE(fake::control(IDC_TYPE_ONE_REPORT).checked);

    ok();
    ASSERT_EQ(launch_requested, 1);
    EXPECT_STREQ(site_parameters.validation_type, "ONE_REPORT");
    EXPECT_EQ(saved_lines()[LINE_PROJECT_DB], " no list");
    std::vector<std::string> job = crlf_lines(launch());
    ASSERT_EQ(job.size(), 7u);
    EXPECT_EQ(job[2], " echo %TMP%\\kelm.out ...");
    EXPECT_TRUE(job[3].ends_with(" > %TMP%\\kelm.out")) << job[3];

    // A TMP of several kilobytes that the command interpreter would split or run: the output
    // file is quoted and the echo line shows the value protected.
    std::string tmp;
    for (int i = 0; i < 2000; ++i) tmp += "a &";
    fake::state().env["TMP"] = tmp;
    copy_text(site_parameters.output_to_file, "NO");
    job = crlf_lines(launch());
    ASSERT_EQ(job.size(), 7u);
    std::string echoed;
    for (int i = 0; i < 2000; ++i) echoed += "a ^&";
    EXPECT_EQ(job[2], " echo " + echoed + "\\kelm.out ...");
    EXPECT_TRUE(job[3].ends_with(" > \"%TMP%\\kelm.out\"")) << job[3].substr(0, 200);
    EXPECT_EQ(job[4], "notepad.exe \"%TMP%\\kelm.out\"");
}

// A tree holding `keys` (ascending) in `height` levels, every node but the root with 2 to 4
// keys, the keys spread as evenly as the node sizes allow.
FxNode spread_tree(std::span<const FxKey> keys, int height) {
    auto most = [](int h) { size_t n = 1; for (int i = 0; i < h; ++i) n *= 5; return n - 1; };
    auto least = [](int h) { size_t n = 2; for (int i = 1; i < h; ++i) n *= 3; return n - 1; };
    if (height == 1) return FxNode{std::vector<FxKey>(keys.begin(), keys.end()), {}};
    for (size_t children = 2; children <= 5; ++children) {
        if (keys.size() < children - 1) break;
        const size_t below = keys.size() - (children - 1);
        if (below / children < least(height - 1) || (below + children - 1) / children > most(height - 1)) continue;
        FxNode node;
        size_t at = 0;
        for (size_t i = 0; i < children; ++i) {
            const size_t part = below / children + (i < below % children ? 1 : 0);
            node.children.push_back(spread_tree(keys.subspan(at, part), height - 1));
            at += part;
            if (i + 1 < children) node.keys.push_back(keys[at++]);
        }
        return node;
    }
    ADD_FAILURE() << keys.size() << " keys do not fit " << height << " levels";
    return FxNode{};
}

TEST_F(BadInput, TenThousandProjectsAreAllListed) {
    constexpr int PROJECTS = 10000;
    std::vector<FxKey> keys;
    std::vector<std::string> names;
    for (int i = 0; i < PROJECTS; ++i) {
        char name[24];
        std::snprintf(name, sizeof name, "Project %05d", i);
        std::string padded = name;
        padded.resize(static_cast<size_t>(PROJECT_NAME_LEN), ' ');
        keys.push_back(FxKey{padded + '\0', name});
        names.push_back(name);
    }
    constexpr int32_t CAPACITY = 12000;  // room for 6,002 nodes
    FixtureFile f = fx_file(PROJECT_DB_KIND, KEY_STRING, PROJECT_NAME_LEN, CAPACITY);
    fx_tree(f, spread_tree(keys, 6), [](const FxKey& k) {
        std::string record(static_cast<size_t>(PROJECT_RECORD_LEN), '\0');
        std::string padded = k.label;
        padded.resize(static_cast<size_t>(PROJECT_NAME_LEN), ' ');
        return record.replace(0, padded.size(), padded);
    });
    const fs::path share = install.root / "share";
    fs::create_directories(share / "projects");
    fx_write(f, (share / "projects" / "proj_file").string());
    mount_test::write_file(install.root / "mounts.tab", "dbhost " + share.string() + "\n");
    mount_test::set_table_variable((install.root / "mounts.tab").string());
    KVRMOUNT_unmount_all();

    lines[LINE_PROJECT_DB] = "dbhost:/projects";
    load();
    mount_test::set_table_variable("");
    EXPECT_TRUE(fake::state().messages.empty());
    EXPECT_FALSE(fake::state().destroyed);
    EXPECT_EQ(fake::control(IDC_PROJECT).list, names);
    EXPECT_EQ(fake::control(IDC_PROJECT).text, "PLANT1");
}

}  // namespace
