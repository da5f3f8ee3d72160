#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/job_launch.h"
#include "app/job_check.h"
#include "app/job_text.h"
#include "common/bounded_text.h"
#include "config/site_params.h"
#include "tests/fake/fake_platform.h"
#include "tests/support/front_end_fixture.h"
#include "tests/support/job_lines.h"
#include "tests/support/job_site.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(JobText, TypicalSiteIsTheDesignedTextWithCallInFront) {
    SiteParameters p = typical_job_site();
    EXPECT_EQ(compose_job_text(Job{p, "C:\\KVR2D\\binnt", "PID"}, "C:\\Temp"),
              "@echo off\r\n"
              "echo Please wait for results to be written to file:\r\n"
              " echo C:\\out\\val.txt ...\r\n"
              "call C:\\KVR2D\\binnt\\piddrv.bat C:\\KVR2D\\bin\\empty.pid DATABASE PLANT1 "
              "C:\\KVR2D\\refdata ENGLISH PID C:\\KVR2D\\bin ONE_REPORT LINE_LIST NO C:\\KVR2D\\resources"
              " > C:\\out\\val.txt\r\n"
              "notepad.exe C:\\out\\val.txt");
    EXPECT_EQ(job_command_line("C:\\KVR2D\\binnt"), "cmd /c C:\\KVR2D\\binnt\\kelm.bat");
}

TEST(JobText, DefaultOutputFileStaysAReferenceForTheJobToExpand) {
    SiteParameters p = typical_job_site();
    copy_text(p.output_file, DEFAULT_OUTPUT_FILE);
    auto lines = crlf_lines(compose_job_text(Job{p, "C:\\KVR2D\\binnt", "PID"}, "C:\\Temp"));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2], " echo %TMP%\\kelm.out ...");
    EXPECT_TRUE(lines[3].ends_with(" C:\\KVR2D\\resources > %TMP%\\kelm.out")) << lines[3];
    EXPECT_EQ(lines[4], "notepad.exe %TMP%\\kelm.out");
}

// Each value goes once through the driver's argument list, the echo line and the two path
// places; only values that need it are changed. A value that a driver argument cannot carry (it
// is refused there) is tried in the echo line and the paths only.
TEST(JobText, EscapingTable) {
    struct Case {
        const char* value;
        const char* argument;  // as a driver argument, through "call"; null: refused there
        const char* echoed;    // in the echo line
        const char* path;      // as output file in the redirection and the Notepad line
    };
    const Case cases[] = {
        {"plain", "plain", "plain", "plain"},
        {"a&b", nullptr, "a^&b", "\"a&b\""},
        {"a|b", nullptr, "a^|b", "\"a|b\""},
        {"a<b>c", nullptr, "a^<b^>c", "\"a<b>c\""},
        {"x^y", "x^^y", "x^^y", "\"x^y\""},
        {"50%", "50%%%%", "50%%", "50%%"},
        {"%TMP%", "%%%%TMP%%%%", "%%TMP%%", "%%TMP%%"},
        {"p(1)", "p(1)", "p(1)", "p(1)"},
        {"two words", "two words", "two words", "\"two words\""},
        {"a,b;c=d", "a,b;c=d", "a,b;c=d", "\"a,b;c=d\""},
        {"C:\\Program Files (x86)\\o&1 %x%.txt", nullptr, "C:\\Program Files (x86)\\o^&1 %%x%%.txt",
         "\"C:\\Program Files (x86)\\o&1 %%x%%.txt\""},
        {"C:\\Program Files (x86)\\o^1 %x%.txt", "C:\\Program Files (x86)\\o^^1 %%%%x%%%%.txt",
         "C:\\Program Files (x86)\\o^^1 %%x%%.txt", "\"C:\\Program Files (x86)\\o^1 %%x%%.txt\""},
    };
    for (const Case& c : cases) {
        SiteParameters p = typical_job_site();
        copy_text(p.project_name, c.argument != nullptr ? c.value : "plain");
        copy_text(p.output_file, c.value);
        auto lines = crlf_lines(compose_job_text(Job{p, "C:\\KVR2D\\binnt", "PID"}, "C:\\Temp"));
        ASSERT_EQ(lines.size(), 5u) << c.value;
        EXPECT_EQ(lines[2], std::string(" echo ") + c.echoed + " ...") << c.value;
        EXPECT_EQ(lines[3], std::string("call C:\\KVR2D\\binnt\\piddrv.bat C:\\KVR2D\\bin\\empty.pid DATABASE ") +
                                (c.argument != nullptr ? c.argument : "plain") +
                                " C:\\KVR2D\\refdata ENGLISH PID C:\\KVR2D\\bin ONE_REPORT LINE_LIST NO "
                                "C:\\KVR2D\\resources > " + c.path)
            << c.value;
        EXPECT_EQ(lines[4], std::string("notepad.exe ") + c.path) << c.value;
    }
}

TEST(JobText, EveryDriverArgumentIsProtected) {
    SiteParameters p = typical_job_site();
    copy_text(p.app_bin_dir, "A^");
    copy_text(p.project_name, "B%");
    copy_text(p.ref_data_dir, "C^");
    copy_text(p.language, "D%");
    copy_text(p.validation_type, "E^");
    copy_text(p.file_to_validate, "F%");
    copy_text(p.run_silent, "G^");
    copy_text(p.resources_dir, "H%");
    auto lines = crlf_lines(compose_job_text(Job{p, "C:\\KVR2D\\binnt", "I^"}, "C:\\Temp"));
    EXPECT_EQ(lines[3], "call C:\\KVR2D\\binnt\\piddrv.bat A^^\\empty.pid DATABASE B%%%% C^^ D%%%% I^^ A^^ E^^ "
                        "F%%%% G^^ H%%%% > C:\\out\\val.txt");
}

TEST(JobText, DefaultOutputFileFollowsTheTmpThatTheJobInherits) {
    struct Case {
        const char* tmp;
        const char* echoed;
        const char* path;
    };
    const Case cases[] = {
        {"C:\\Temp", "%TMP%\\kelm.out", "%TMP%\\kelm.out"},
        {"", "%TMP%\\kelm.out", "%TMP%\\kelm.out"},
        {"C:\\Users\\John Smith\\Temp", "%TMP%\\kelm.out", "\"%TMP%\\kelm.out\""},
        {"C:\\Users\\Tom&Jerry", "C:\\Users\\Tom^&Jerry\\kelm.out", "\"%TMP%\\kelm.out\""},
        {"C:\\T^%p", "C:\\T^^%%p\\kelm.out", "\"%TMP%\\kelm.out\""},
    };
    for (const Case& c : cases) {
        SiteParameters p = typical_job_site();
        copy_text(p.output_file, DEFAULT_OUTPUT_FILE);
        auto lines = crlf_lines(compose_job_text(Job{p, "C:\\KVR2D\\binnt", "PID"}, c.tmp));
        EXPECT_EQ(lines[2], std::string(" echo ") + c.echoed + " ...") << c.tmp;
        EXPECT_TRUE(lines[3].ends_with(std::string(" > ") + c.path)) << c.tmp << ": " << lines[3];
        EXPECT_EQ(lines[4], std::string("notepad.exe ") + c.path) << c.tmp;
    }
}

TEST(JobText, DriverDirectoryWithBlanksOrSeparatorsIsQuoted) {
    SiteParameters p = typical_job_site();
    for (std::string dir : {"C:\\Program Files\\KVR2D\\binnt", "C:\\R&D\\binnt", "C:\\a,b\\binnt"}) {
        auto lines = crlf_lines(compose_job_text(Job{p, dir, "PID"}, "C:\\Temp"));
        EXPECT_TRUE(lines[3].starts_with("call \"" + dir + "\\piddrv.bat\" C:\\KVR2D\\bin\\empty.pid ")) << lines[3];
        EXPECT_EQ(job_command_line(dir), "cmd /c \"\"" + dir + "\\kelm.bat\"\"");
    }
    EXPECT_EQ(job_command_line("C:\\KVR(2D)\\binnt"), "cmd /c C:\\KVR(2D)\\binnt\\kelm.bat");
}

// Values of the full 255 characters, each of which grows when protected, are carried whole.
TEST(JobText, LongestValuesAreNeverCut) {
    SiteParameters p{};
    for (int i = 0; i < SITE_LINE_COUNT; ++i) copy_text(site_line(p, i), SITE_LINE_SIZE, std::string(255, '%'));
    std::string dir(255, '&');
    std::string text = compose_job_text(Job{p, dir, "PID"}, "C:\\Temp");
    auto lines = crlf_lines(text);
    ASSERT_EQ(lines.size(), 5u);
    const std::string argument(255 * 4, '%');
    std::string expected_call = "call \"" + dir + "\\piddrv.bat\" " + argument + "\\empty.pid DATABASE";
    for (std::string a : {argument, argument, argument, std::string("PID"), argument, argument, argument, argument, argument}) {
        expected_call += " " + a;
    }
    expected_call += " > " + std::string(255 * 2, '%');
    EXPECT_EQ(lines[2], " echo " + std::string(255 * 2, '%') + " ...");
    EXPECT_EQ(lines[3], expected_call);
    EXPECT_EQ(lines[4], "notepad.exe " + std::string(255 * 2, '%'));
}

TEST(JobDefaults, OutputFileDefault) {
    struct Case {
        const char* output_to_file;
        const char* output_file;
        const char* expected;
    };
    const Case cases[] = {
        {"NO", "C:\\out\\val.txt", "%TMP%\\kelm.out"},
        {"no", "C:\\out\\val.txt", "%TMP%\\kelm.out"},
        {"nO", "C:\\out\\val.txt", "%TMP%\\kelm.out"},
        {"YES", "", "%TMP%\\kelm.out"},
        {"YES", " C:\\out\\val.txt", "%TMP%\\kelm.out"},
        {"YES", "C:\\out\\val.txt", "C:\\out\\val.txt"},
        {"NOT", "C:\\out\\val.txt", "C:\\out\\val.txt"},
        {"", "C:\\out\\val.txt", "C:\\out\\val.txt"},
    };
    for (const Case& c : cases) {
        SiteParameters p = typical_job_site();
        copy_text(p.output_to_file, c.output_to_file);
        copy_text(p.output_file, c.output_file);
        const Job job = make_job(p, "C:\\KVR2D\\binnt", "PID");
        EXPECT_STREQ(job.lines.output_file, c.expected) << c.output_to_file << " / " << c.output_file;
    }
}

TEST(JobDefaults, EmptyOrBlankFirstLinesBecomePlaceholders) {
    for (int i = 0; i < SITE_LINE_COUNT; ++i) {
        for (const char* value : {"", " ", " x"}) {
            SiteParameters p = typical_job_site();
            copy_text(site_line(p, i), SITE_LINE_SIZE, value);
            Job job = make_job(p, "C:\\KVR2D\\binnt", "PID");
            // The output file has its own default and never reaches the placeholder.
            EXPECT_STREQ(site_line(job.lines, i), i == 9 ? "%TMP%\\kelm.out" : "-") << "line " << i << " '" << value << "'";
            SiteParameters untouched = typical_job_site();
            for (int j = 0; j < SITE_LINE_COUNT; ++j) {
                if (j != i) {
                    EXPECT_STREQ(site_line(job.lines, j), site_line(untouched, j)) << i << "/" << j;
                }
            }
        }
    }
    SiteParameters p = typical_job_site();
    copy_text(p.language, "ENGLISH ");
    copy_text(p.project_name, "\tPLANT");
    const Job job = make_job(p, "C:\\KVR2D\\binnt", "PID");
    EXPECT_STREQ(job.lines.language, "ENGLISH ");
    EXPECT_STREQ(job.lines.project_name, "\tPLANT");
    EXPECT_EQ(job.product_bin_dir, "C:\\KVR2D\\binnt");
    EXPECT_EQ(job.task_code, "PID");
}

TEST(JobValues, UnsafeCharactersTable) {
    struct Case {
        JobField field;
        const char* value;
        bool refused;
        char character;
    };
    const Case cases[] = {
        {JobField::file_to_validate, "say \"hi\"", true, '"'},
        {JobField::project_name, "A\rB", true, '\r'},
        {JobField::resources_dir, "C:\\r\x1a" "echo", true, '\x1a'},
        {JobField::language, "EN\nGLISH", true, '\n'},
        {JobField::product_bin_dir, "C:\\100%\\binnt", true, '%'},
        {JobField::product_bin_dir, "C:\\a^b\\binnt", true, '^'},
        {JobField::product_bin_dir, "C:\\Program Files (x86)\\R&D\\binnt", false, 0},
        {JobField::project_name, "P&ID", true, '&'},
        {JobField::project_name, "PID^%(1)", false, 0},
        {JobField::file_to_validate, "tab\tseparated, list;a=b", false, 0},
        {JobField::output_file, "C:\\100%\\o^&.txt", false, 0},
    };
    for (const Case& c : cases) {
        SiteParameters p = typical_job_site();
        std::string dir = "C:\\KVR2D\\binnt";
        std::string task = "PID";
        switch (c.field) {
            case JobField::file_to_validate: copy_text(p.file_to_validate, c.value); break;
            case JobField::project_name: copy_text(p.project_name, c.value); break;
            case JobField::resources_dir: copy_text(p.resources_dir, c.value); break;
            case JobField::language: copy_text(p.language, c.value); break;
            case JobField::output_file: copy_text(p.output_file, c.value); break;
            case JobField::product_bin_dir: dir = c.value; break;
            default: FAIL();
        }
        auto unsafe = find_unsafe_job_value(Job{p, dir, task});
        ASSERT_EQ(unsafe.has_value(), c.refused) << c.value;
        if (unsafe) {
            EXPECT_EQ(unsafe->field, c.field) << c.value;
            EXPECT_EQ(unsafe->character, std::string(1, c.character)) << c.value;
        }
    }
    // The first offending value is named, in the order the job carries them.
    SiteParameters p = typical_job_site();
    copy_text(p.run_silent, "\"");
    copy_text(p.app_bin_dir, "\x01");
    auto unsafe = find_unsafe_job_value(Job{p, "C:\\KVR2D\\binnt", "PID"});
    ASSERT_TRUE(unsafe);
    EXPECT_EQ(unsafe->field, JobField::app_bin_dir);
    EXPECT_EQ(find_unsafe_job_value(Job{typical_job_site(), "C:\\KVR2D\\binnt", "P\"D"})->field,
              JobField::task_code);
}

// The launch as the entry runs it after a successful OK: the product directory of the install,
// a typical site's lines and the task.
class JobLaunch : public FrontEndTest {
protected:
    void SetUp() override {
        FrontEndTest::SetUp();
        copy_text(product_bin_dir, bin_dir());
        site_parameters = typical_job_site();
        copy_text(task_code, "PID");
    }
    void write(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // What the entry does after a successful OK: OK hands the job of its values to the launch.
    int request() { return request_job(make_job(site_parameters, product_bin_dir, task_code)); }
    void launch() {
        ASSERT_EQ(request(), 1);
        launch_job();
    }
};

TEST_F(JobLaunch, MissingDriverShowsItsMessageAndWritesNothing) {
    write(bin_file("kelm.bat"), "old job\r\n");
    launch();
    const auto& s = fake::state();
    ASSERT_EQ(s.messages.size(), 1u);
    EXPECT_EQ(s.messages[0].text,
              "Error the file piddrv.bat could not be located or had no read access.  This is a required file "
              "delivered by setup.");
    EXPECT_EQ(s.messages[0].caption, "Batch file problem");
    EXPECT_EQ(s.messages[0].style, platform::BOX_TASK_MODAL | platform::BOX_ICON_ERROR);
    EXPECT_EQ(read_file(bin_file("kelm.bat")), "old job\r\n");
    EXPECT_TRUE(s.processes.empty());
    EXPECT_TRUE(s.sleeps.empty());
}

TEST_F(JobLaunch, WritesTheJobStartsItAndPauses) {
    write(bin_file("piddrv.bat"), "@echo off\r\n");
    write(bin_file("kelm.bat"), std::string(4000, 'x'));  // a longer job of an earlier run
    launch();
    const auto& s = fake::state();
    EXPECT_TRUE(s.messages.empty());
    const std::string dir = product_bin_dir;
    EXPECT_EQ(read_file(bin_file("kelm.bat")),
              "@echo off\r\n"
              "echo Please wait for results to be written to file:\r\n"
              " echo C:\\out\\val.txt ...\r\n"
              "call " + dir + "\\piddrv.bat C:\\KVR2D\\bin\\empty.pid DATABASE PLANT1 C:\\KVR2D\\refdata ENGLISH PID "
              "C:\\KVR2D\\bin ONE_REPORT LINE_LIST NO C:\\KVR2D\\resources > C:\\out\\val.txt\r\n"
              "notepad.exe C:\\out\\val.txt\r\n"
              "pause\r\n");
    ASSERT_EQ(s.processes.size(), 1u);
    EXPECT_EQ(s.processes[0], "cmd /c " + dir + "\\kelm.bat");
    EXPECT_EQ(s.process_titles[0], "KVR 2D Validate Database - Batch Command Window");
    EXPECT_EQ(s.sleeps, std::vector<uint32_t>{10000});
}

TEST_F(JobLaunch, DefaultsAndPlaceholdersReachTheJobAndNotTheSavedLines) {
    write(bin_file("piddrv.bat"), "@echo off\r\n");
    copy_text(site_parameters.output_to_file, "no");
    copy_text(site_parameters.file_to_validate, "");
    copy_text(site_parameters.language, " ENGLISH");
    copy_text(site_parameters.carried_12, "");
    SiteParameters saved = site_parameters;
    fake::state().env["TMP"] = "C:\\Documents and Settings\\kvr\\Temp";
    launch();
    for (int i = 0; i < SITE_LINE_COUNT; ++i) EXPECT_STREQ(site_line(site_parameters, i), site_line(saved, i)) << i;
    auto lines = crlf_lines(read_file(bin_file("kelm.bat")));
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[2], " echo %TMP%\\kelm.out ...");
    EXPECT_TRUE(lines[3].ends_with(" DATABASE PLANT1 C:\\KVR2D\\refdata - PID C:\\KVR2D\\bin ONE_REPORT - NO "
                                   "C:\\KVR2D\\resources > \"%TMP%\\kelm.out\""))
        << lines[3];
    EXPECT_EQ(lines[4], "notepad.exe \"%TMP%\\kelm.out\"");
}

// The launch writes the job as OK built it: what changes after OK does not reach it.
TEST_F(JobLaunch, WritesTheJobOfTheRequestNotOfTheGlobalsAfterIt) {
    write(bin_file("piddrv.bat"), "@echo off\r\n");
    ASSERT_EQ(request(), 1);
    copy_text(site_parameters.project_name, "LATER");
    copy_text(task_code, "PFD");
    launch_job();
    auto lines = crlf_lines(read_file(bin_file("kelm.bat")));
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_NE(lines[3].find(" DATABASE PLANT1 C:\\KVR2D\\refdata ENGLISH PID "), std::string::npos) << lines[3];
}

TEST_F(JobLaunch, ProcessFailureShowsTheSystemTextAndDoesNotPause) {
    write(bin_file("piddrv.bat"), "@echo off\r\n");
    fake::state().process_result = false;
    fake::state().error_code = 2;
    launch();
    const auto& s = fake::state();
    ASSERT_EQ(s.processes.size(), 1u);
    ASSERT_EQ(s.messages.size(), 1u);
    EXPECT_EQ(s.messages[0].text, platform::system_error_text(2));
    EXPECT_EQ(s.messages[0].caption, "CreateProcess problem");
    EXPECT_EQ(s.messages[0].style, platform::BOX_TASK_MODAL | platform::BOX_ICON_ERROR);
    EXPECT_TRUE(s.sleeps.empty());
    EXPECT_TRUE(fs::exists(bin_file("kelm.bat")));
}

TEST_F(JobLaunch, UnwritableBatchFileStartsNothing) {
    write(bin_file("piddrv.bat"), "@echo off\r\n");
    fs::create_directory(bin_file("kelm.bat"));  // a folder in its place: it cannot be opened
    fake::state().error_code = 5;
    launch();
    const auto& s = fake::state();
    EXPECT_TRUE(s.processes.empty());
    ASSERT_EQ(s.messages.size(), 1u);
    EXPECT_EQ(s.messages[0].text, platform::system_error_text(5));
    EXPECT_EQ(s.messages[0].caption, "CreateProcess problem");
    EXPECT_TRUE(s.sleeps.empty());
}

// Only a job that OK accepted is written: after a refused request the launch writes nothing,
// not even the job of an earlier request.
TEST_F(JobLaunch, RefusedJobIsNeverWritten) {
    write(bin_file("piddrv.bat"), "@echo off\r\n");
    ASSERT_EQ(request(), 1);
    copy_text(site_parameters.project_name, "x\" & del *.* & \"");
    EXPECT_EQ(request(), 0);
    launch_job();
    const auto& s = fake::state();
    ASSERT_EQ(s.messages.size(), 1u);
    EXPECT_NE(s.messages[0].text.find("project name"), std::string::npos) << s.messages[0].text;
    EXPECT_FALSE(fs::exists(bin_file("kelm.bat")));
    EXPECT_TRUE(s.processes.empty());
}

// The product directory comes from the registry: OK accepts a job whose directory the command
// interpreter cannot carry, and the launch refuses it after its driver test, writing nothing.
TEST_F(JobLaunch, ProductDirectoryIsRefusedByTheLaunchAfterTheDriverTest) {
    const std::string dir = bin_dir() + "\\100%";
    fs::create_directories(dir);
    copy_text(product_bin_dir, dir);
    ASSERT_EQ(request(), 1);
    EXPECT_TRUE(fake::state().messages.empty());
    launch_job();
    ASSERT_EQ(fake::state().messages.size(), 1u);
    EXPECT_EQ(fake::state().messages[0].caption, "Batch file problem");  // no driver: 518 first

    fake::reset();
    write(dir + "\\piddrv.bat", "@echo off\r\n");
    ASSERT_EQ(request(), 1);
    launch_job();
    const auto& s = fake::state();
    ASSERT_EQ(s.messages.size(), 1u);
    EXPECT_EQ(s.messages[0].text, "The product directory (registry PathName and binnt) holds the character '%', which "
                                  "the validation job cannot pass on safely. Users cannot change it: the site's "
                                  "administrator changes it.");
    EXPECT_EQ(s.messages[0].caption, "Problem with data entry");
    EXPECT_FALSE(fs::exists(dir + "\\kelm.bat"));
    EXPECT_TRUE(s.processes.empty());
}

TEST_F(JobLaunch, CheckRefusesNamingTheFieldAndTheCharacter) {
    struct Case {
        const char* output_to_file;
        const char* output_file;
        const char* file_to_validate;
        const char* dir_suffix;  // appended to the product directory
        const char* message;     // empty: accepted
    };
    const Case cases[] = {
        {"YES", "C:\\out\\val.txt", "say \"hi\"", "",
         "The file to validate holds the character '\"', which the validation job cannot pass on safely. "
         "Please change it."},
        {"YES", "C:\\out\\a\rb.txt", "LINE_LIST", "",
         "The output file name holds the character with code 13, which the validation job cannot pass on safely. "
         "Please change it."},
        {"YES", "C:\\out\\val.txt", "a&b", "",
         "The file to validate holds the character '&', which the validation job cannot pass on safely. "
         "Please change it."},
        // The product directory is left to the launch, after the save.
        {"YES", "C:\\out\\val.txt", "LINE_LIST", "\\100%", ""},
        // ... but never keeps OK from refusing a value of the dialog.
        {"YES", "C:\\out\\val.txt", "a&b", "\\100%",
         "The file to validate holds the character '&', which the validation job cannot pass on safely. "
         "Please change it."},
        // With output to file off the job writes to the default file, whatever the field holds.
        {"NO", "C:\\out\\\"x\".txt", "LINE_LIST", "", ""},
        {"YES", "C:\\Program Files (x86)\\R&D %x%\\v^al.txt", "P^ID%(1)", "", ""},
    };
    for (const Case& c : cases) {
        fake::reset();
        site_parameters = typical_job_site();
        copy_text(site_parameters.output_to_file, c.output_to_file);
        copy_text(site_parameters.output_file, c.output_file);
        copy_text(site_parameters.file_to_validate, c.file_to_validate);
        copy_text(site_parameters.carried_7, "");
        copy_text(product_bin_dir, bin_dir() + c.dir_suffix);
        SiteParameters before = site_parameters;

        bool refused = *c.message != '\0';
        EXPECT_EQ(request(), refused ? 0 : 1) << c.output_file;
        const auto& s = fake::state();
        if (refused) {
            ASSERT_EQ(s.messages.size(), 1u);
            EXPECT_EQ(s.messages[0].text, c.message);
            EXPECT_EQ(s.messages[0].caption, "Problem with data entry");
            EXPECT_EQ(s.messages[0].style, platform::BOX_TASK_MODAL);  // caption 508: no icon
        } else {
            EXPECT_TRUE(s.messages.empty()) << s.messages[0].text;
        }
        // The lines are saved after the check: it changes none of them.
        for (int i = 0; i < SITE_LINE_COUNT; ++i) {
            EXPECT_STREQ(site_line(site_parameters, i), site_line(before, i));
        }
        EXPECT_TRUE(s.processes.empty());
    }
}

// 538 names the whole character, also one of two bytes, with its closing quote; a value that
// users cannot change (a line the dialog never writes, the product directory) gets 540, which
// names the line and says who changes it.
TEST_F(JobLaunch, RefusalNamesTheWholeCharacterAndWhoChangesTheValue) {
    constexpr char CANNOT[] = ", which the validation job cannot pass on safely. ";
    constexpr char USER_CHANGES[] = "Please change it.";
    constexpr char ADMINISTRATOR_CHANGES[] = "Users cannot change it: the site's administrator changes it.";
    struct Case {
        bool double_byte;
        const char* project;
        const char* language;
        std::string message;
    };
    const Case cases[] = {
        {true, "P\x83\x7C" "1", "ENGLISH",
         std::string("The project name holds the character '\x83\x7C'") + CANNOT + USER_CHANGES},
        {false, "R\xA0" "D", "ENGLISH", std::string("The project name holds the character with code 160") + CANNOT + USER_CHANGES},
        {false, "PLANT1", "EN&",
         std::string("The language (line 6 of ntparams.dat) holds the character '&'") + CANNOT + ADMINISTRATOR_CHANGES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        fake::reset();
        fake::state().ansi_double_byte = c.double_byte;
        fake::state().console_multi_byte = c.double_byte;
        site_parameters = typical_job_site();
        copy_text(site_parameters.project_name, c.project);
        copy_text(site_parameters.language, c.language);
        EXPECT_EQ(request(), 0);
        ASSERT_EQ(fake::state().messages.size(), 1u);
        EXPECT_EQ(fake::state().messages[0].text, c.message);
    }
    fake::reset();
    show_unsafe_job_value({JobField::product_bin_dir, "%"});
    ASSERT_EQ(fake::state().messages.size(), 1u);
    EXPECT_EQ(fake::state().messages[0].text, std::string("The product directory (registry PathName and binnt) holds the "
                                                          "character '%'") + CANNOT + ADMINISTRATOR_CHANGES);
}

}  // namespace
