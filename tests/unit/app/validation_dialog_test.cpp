#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/validation_dialog.h"
#include "config/site_params.h"
#include "platform/platform.h"
#include "resources/resource_ids.h"
#include "tests/fake/fake_platform.h"
#include "tests/fake/site_install.h"
#include "tests/support/front_end_fixture.h"

namespace {

const int TYPE_RADIOS[] = {IDC_TYPE_ALL_WINDOWS, IDC_TYPE_ALL_DOMAINS, IDC_TYPE_ALL,
                           IDC_TYPE_FULL,        IDC_TYPE_SHORT,       IDC_TYPE_ALL_REPORTS,
                           IDC_TYPE_ONE_REPORT,  IDC_TYPE_ONE_DOMAIN,  IDC_TYPE_ONE_WINDOW};

constexpr char OUTPUT_DIR_MISSING[] =
    "The validation output directory could not be located or had no read access. You must identify a valid "
    "location or unselect the output to file option.";

// Line numbers of the site parameter file.
enum Line { LINE_PROJECT_DB = 4, LINE_PROJECT = 6, LINE_TYPE = 8, LINE_OUTPUT = 9, LINE_ITEM = 10, LINE_SILENT = 11, LINE_TO_FILE = 13 };

class DialogTest : public FrontEndTest {
protected:
    void SetUp() override {
        FrontEndTest::SetUp();
        output_path = (install.root / "result.out").string();
        lines = {"C:\\kvr\\bin", "C:\\kvr\\res", "C:\\kvr\\ref", "carried 3", "", "ENGLISH", "PLANT1",
                 "carried 7", "FULL", output_path, "rep1", "NO", "carried 12", "NO"};
    }
    // Writes ntparams.dat from `lines` and runs the load handler.
    void load() { load_site(lines); }

    std::vector<int> checked_type_radios() {
        std::vector<int> checked;
        for (int id : TYPE_RADIOS) {
            if (fake::control(id).checked) checked.push_back(id);
        }
        return checked;
    }
    bool file_to_validate_enabled() {
        EXPECT_EQ(fake::control(IDC_FILE_LABEL).enabled, fake::control(IDC_FILE_TO_VALIDATE).enabled);
        return fake::control(IDC_FILE_TO_VALIDATE).enabled;
    }
    bool output_file_enabled() {
        EXPECT_EQ(fake::control(IDC_OUTPUT_LABEL).enabled, fake::control(IDC_OUTPUT_FILE).enabled);
        EXPECT_EQ(fake::control(IDC_BROWSE).enabled, fake::control(IDC_OUTPUT_FILE).enabled);
        return fake::control(IDC_OUTPUT_FILE).enabled;
    }
    void expect_open() {
        EXPECT_FALSE(fake::state().destroyed);
        EXPECT_FALSE(fake::state().quit_code.has_value());
        EXPECT_EQ(launch_requested, 0);
    }
    void expect_closed(int launch) {
        EXPECT_TRUE(fake::state().destroyed);
        EXPECT_EQ(fake::state().quit_code, 0);
        EXPECT_EQ(launch_requested, launch);
    }
    std::vector<std::string> prompt_variables() {
        std::vector<std::string> names;
        const std::string before = "Warning! Potential conflict with existing ";
        for (const fake::ShownMessage& m : fake::state().messages) {
            if (m.text.rfind(before, 0) == 0) names.push_back(m.text.substr(before.size(), m.text.find(' ', before.size()) - before.size()));
        }
        return names;
    }

    std::string output_path;
    std::vector<std::string> lines;
};

TEST_F(DialogTest, InitDialogAsksForTheDefaultFocusAndOtherMessagesAreNotHandled) {
    EXPECT_NE(dialog_message(platform::MSG_INIT_DIALOG), 0);
    EXPECT_EQ(dialog_message(0x000F), 0);  // WM_PAINT
    command(9999);
    EXPECT_TRUE(fake::state().controls.empty());
    EXPECT_TRUE(fake::state().messages.empty());
}

TEST_F(DialogTest, LoadSelectsTheTypeRadioAndEnablesTheFileToValidate) {
    struct Case {
        const char* saved;
        std::vector<int> checked;
        bool file_enabled;
        const char* type_after;  // validation_type once loaded
    };
    const Case cases[] = {
        {"ALL", {IDC_TYPE_ALL}, false, "ALL"},
        {"FULL", {IDC_TYPE_FULL}, false, "FULL"},
        {"SHORT", {IDC_TYPE_SHORT}, false, "SHORT"},
        {"ALL_REPORTS", {IDC_TYPE_ALL_REPORTS}, false, "ALL_REPORTS"},
        {"ALL_DOMAINS", {IDC_TYPE_ALL_DOMAINS}, false, "ALL_DOMAINS"},
        {"ALL_WINDOWS", {IDC_TYPE_ALL_WINDOWS}, false, "ALL_WINDOWS"},
        {"ONE_REPORT", {IDC_TYPE_ONE_REPORT}, true, "ONE_REPORT"},
        {"ONE_DOMAIN", {IDC_TYPE_ONE_DOMAIN}, true, "ONE_DOMAIN"},
        {"ONE_WINDOW", {IDC_TYPE_ONE_WINDOW}, true, "ONE_WINDOW"},
        {"ONE_IMPORT", {}, true, "ONE_IMPORT"},
        {"one_domain", {IDC_TYPE_ONE_DOMAIN}, true, "one_domain"},
        {"all_windows", {IDC_TYPE_ALL_WINDOWS}, false, "all_windows"},
        {"NO", {IDC_TYPE_FULL}, false, "FULL"},
        {"no", {IDC_TYPE_FULL}, false, "FULL"},
        {"full", {IDC_TYPE_FULL}, false, "FULL"},
        {"NONSENSE", {IDC_TYPE_FULL}, false, "FULL"},
        {"", {IDC_TYPE_FULL}, false, "FULL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.saved);
        reset_state();
        lines[LINE_TYPE] = c.saved;
        load();
        expect_open();
        EXPECT_TRUE(fake::state().messages.empty());
        EXPECT_EQ(checked_type_radios(), c.checked);
        EXPECT_EQ(file_to_validate_enabled(), c.file_enabled);
        EXPECT_STREQ(site_parameters.validation_type, c.type_after);
        // The rest of the dialog is set whatever the type.
        EXPECT_TRUE(fake::control(IDC_TASK_PID).checked);
        EXPECT_EQ(fake::control(IDC_PROJECT).text, "PLANT1");
        EXPECT_EQ(fake::control(IDC_FILE_TO_VALIDATE).text, "rep1");
        EXPECT_EQ(fake::control(IDC_OUTPUT_FILE).text, output_path);
        EXPECT_EQ(fake::state().wait_cursor_sets, 1);
        EXPECT_EQ(fake::state().cursor_restores, 1);
        EXPECT_FALSE(fake::state().wait_cursor_showing);
    }
}

TEST_F(DialogTest, LoadSetsTheModeCheckBoxes) {
    struct Case {
        const char* to_file;
        const char* silent;
        bool to_file_checked;
        bool silent_checked;
    };
    const Case cases[] = {
        {"YES", "YES", true, true},
        {"yes", "no", true, false},
        {"NO", "yes", false, true},
        {"", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.to_file) + "/" + c.silent);
        reset_state();
        lines[LINE_TO_FILE] = c.to_file;
        lines[LINE_SILENT] = c.silent;
        load();
        EXPECT_EQ(fake::control(IDC_OUTPUT_TO_FILE).checked, c.to_file_checked);
        EXPECT_EQ(output_file_enabled(), c.to_file_checked);
        EXPECT_EQ(fake::control(IDC_RUN_SILENT).checked, c.silent_checked);
    }
}

TEST_F(DialogTest, FailedLoadStopsTheDialogWithoutAJob) {
    launch_requested = 1;
    fake::state().registry_path_name.reset();
    dialog_message(WM_LOAD_SETTINGS);
    expect_closed(0);
    ASSERT_EQ(fake::state().messages.size(), 1u);
    EXPECT_EQ(fake::state().messages[0].text,
              "KVR2D product PathName could not be located in the registry. Redeliver product.");
    EXPECT_TRUE(fake::state().controls.empty());
}

TEST_F(DialogTest, EnvironmentConflicts) {
    struct Case {
        const char* name;
        const char* saved_type;
        std::map<std::string, std::string> env;
        std::vector<int> answers;
        std::vector<std::string> prompted;  // in order
        bool stopped;
    };
    const std::map<std::string, std::string> all_items = {
        {"report_to_val", "other"}, {"import_to_val", "other"}, {"domain_to_val", "other"}, {"window_to_val", "other"}};
    auto with = [&](std::map<std::string, std::string> env) {
        env.insert(all_items.begin(), all_items.end());
        return env;
    };
    const Case cases[] = {
        {"no variables", "ONE_REPORT", {}, {}, {}, false},
        {"type agrees but for case; item agrees", "ONE_REPORT",
         {{"RDB_VALIDATION", "one_report"}, {"report_to_val", "REP1"}}, {}, {}, false},
        {"type differs, YES", "FULL", {{"RDB_VALIDATION", "SHORT"}}, {platform::ANSWER_YES}, {"RDB_VALIDATION"}, false},
        {"type differs, NO ends before the item check", "ONE_REPORT",
         with({{"RDB_VALIDATION", "SHORT"}}), {platform::ANSWER_NO}, {"RDB_VALIDATION"}, true},
        {"saved NO is compared as read", "NO", {{"RDB_VALIDATION", "FULL"}}, {platform::ANSWER_YES},
         {"RDB_VALIDATION"}, false},
        {"type YES, then item NO", "ONE_WINDOW", with({{"RDB_VALIDATION", "ALL"}}),
         {platform::ANSWER_YES, platform::ANSWER_NO}, {"RDB_VALIDATION", "window_to_val"}, true},
        {"only the saved type's item variable", "ONE_DOMAIN", all_items, {platform::ANSWER_YES}, {"domain_to_val"}, false},
        {"import item", "ONE_IMPORT", all_items, {platform::ANSWER_NO}, {"import_to_val"}, true},
        {"report item", "ONE_REPORT", all_items, {platform::ANSWER_YES}, {"report_to_val"}, false},
        {"no item variable outside the one-item types", "ALL_REPORTS", all_items, {}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_state();
        fake::state().env = c.env;
        fake::state().answers.assign(c.answers.begin(), c.answers.end());
        lines[LINE_TYPE] = c.saved_type;
        load();
        EXPECT_EQ(prompt_variables(), c.prompted);
        EXPECT_EQ(fake::state().messages.size(), c.prompted.size());
        for (const fake::ShownMessage& m : fake::state().messages) {
            EXPECT_EQ(m.caption, "Environment variable problem");
            EXPECT_EQ(m.style, platform::BOX_TASK_MODAL | platform::BOX_YES_NO);
        }
        if (c.stopped) {
            expect_closed(0);
            EXPECT_TRUE(checked_type_radios().empty());
        } else {
            expect_open();
            // The variables change nothing: the dialog shows the saved settings.
            EXPECT_EQ(fake::control(IDC_FILE_TO_VALIDATE).text, "rep1");
        }
    }
}

TEST_F(DialogTest, SavedTypeWinsOverTheEnvironmentAndOkSavesTheRadioChoice) {
    fake::state().env["RDB_VALIDATION"] = "SHORT";
    load();
    EXPECT_EQ(checked_type_radios(), std::vector<int>{IDC_TYPE_FULL});
    command(IDC_OK);
    expect_closed(1);
    lines[LINE_TYPE] = "FULL";
    EXPECT_EQ(site_bytes(), fake::site_file_text(lines));
}

TEST_F(DialogTest, OkCopiesTheChoicesSavesAndRequestsTheJob) {
    lines[LINE_TO_FILE] = "YES";
    fake::write_bytes(output_path, "old results");
    load();
    // The user's choices: PFD, run silent, one report, another project and item.
    fake::control(IDC_TASK_PID).checked = false;
    fake::control(IDC_TASK_PFD).checked = true;
    fake::control(IDC_RUN_SILENT).checked = true;
    fake::control(IDC_TYPE_FULL).checked = false;
    fake::control(IDC_TYPE_ONE_REPORT).checked = true;
    fake::control(IDC_PROJECT).text = "PLANT2";
    fake::control(IDC_FILE_TO_VALIDATE).text = "report 7";
    fake::state().focus = reinterpret_cast<platform::Window>(0x77);

    command(IDC_OK);

    expect_closed(1);
    EXPECT_STREQ(task_code, "PFD");
    std::vector<std::string> expected = lines;
    expected[LINE_PROJECT] = "PLANT2";
    expected[LINE_TYPE] = "ONE_REPORT";
    expected[LINE_ITEM] = "report 7";
    expected[LINE_SILENT] = "YES";
    EXPECT_EQ(site_bytes(), fake::site_file_text(expected));
    // The output test leaves an existing file as it was: the job empties it when it runs.
    EXPECT_EQ(fake::read_bytes(output_path), "old results");
    ASSERT_EQ(fake::state().help_calls.size(), 1u);
    EXPECT_EQ(fake::state().help_calls[0].command, platform::WIN_HELP_QUIT);
    EXPECT_EQ(fake::state().help_calls[0].window, fake::state().focus);
    EXPECT_TRUE(fake::state().messages.empty());
}

TEST_F(DialogTest, TaskCodeFollowsTheTaskRadioButtons) {
    struct Case {
        bool pid, pfd, idm;
        const char* code;
    };
    const Case cases[] = {
        {true, false, false, "PID"}, {false, true, false, "PFD"}, {false, false, true, "IN"}, {false, false, false, "IN"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        reset_state();
        load();
        fake::control(IDC_TASK_PID).checked = c.pid;
        fake::control(IDC_TASK_PFD).checked = c.pfd;
        fake::control(IDC_TASK_IDM).checked = c.idm;
        command(IDC_OK);
        EXPECT_STREQ(task_code, c.code);
    }
}

TEST_F(DialogTest, OkSavesTheTypeFromTheRadioButtons) {
    struct Case {
        const char* saved;
        int pick;  // 0: the user picks nothing
        const char* written;
    };
    const Case cases[] = {
        {"NO", 0, "FULL"},
        {"ONE_IMPORT", 0, "ONE_IMPORT"},
        {"ONE_IMPORT", IDC_TYPE_ALL_DOMAINS, "ALL_DOMAINS"},
        {"all", 0, "ALL"},
        {"FULL", IDC_TYPE_ONE_WINDOW, "ONE_WINDOW"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.saved);
        reset_state();
        lines[LINE_TYPE] = c.saved;
        load();
        if (c.pick != 0) {
            for (int id : TYPE_RADIOS) fake::control(id).checked = (id == c.pick);
            command(c.pick);
        }
        command(IDC_OK);
        expect_closed(1);
        std::vector<std::string> expected = lines;
        expected[LINE_TYPE] = c.written;
        EXPECT_EQ(site_bytes(), fake::site_file_text(expected));
    }
}

TEST_F(DialogTest, WithOutputToFileOffTheOutputFileIsNeitherReadNorTouched) {
    fake::write_bytes(output_path, "old results");
    load();
    fake::control(IDC_OUTPUT_FILE).text = (install.root / "typed.out").string();
    command(IDC_OK);
    expect_closed(1);
    EXPECT_EQ(site_bytes(), fake::site_file_text(lines));
    EXPECT_EQ(fake::read_bytes(output_path), "old results");
    EXPECT_FALSE(std::filesystem::exists(install.root / "typed.out"));
}

TEST_F(DialogTest, UnusableOutputFileKeepsTheDialogOpenAndClearsTheField) {
    const std::string unusable[] = {"", " leading blank.out", (install.root / "no such dir" / "x.out").string()};
    for (const std::string& path : unusable) {
        SCOPED_TRACE(path);
        reset_state();
        lines[LINE_TO_FILE] = "YES";
        load();
        fake::control(IDC_OUTPUT_FILE).text = path;
        command(IDC_OK);
        expect_open();
        ASSERT_EQ(fake::state().messages.size(), 1u);
        EXPECT_EQ(fake::state().messages[0].text, OUTPUT_DIR_MISSING);
        EXPECT_EQ(fake::state().messages[0].caption, "Problem with data entry");
        EXPECT_EQ(fake::state().messages[0].style, platform::BOX_TASK_MODAL);
        EXPECT_EQ(fake::control(IDC_OUTPUT_FILE).text, "");
        EXPECT_FALSE(fake::state().wait_cursor_showing);
        EXPECT_EQ(site_bytes(), fake::site_file_text(lines));
    }
}

TEST_F(DialogTest, AnOutputPathLongerThanALineIsRefusedNotCut) {
    // The first 255 characters of the typed path name an existing file, which a cut path would
    // empty.
    std::string victim = (install.root / "").string();
    victim += std::string(255 - victim.size(), 'v');
    fake::write_bytes(victim, "earlier results");
    lines[LINE_TO_FILE] = "YES";
    load();
    fake::control(IDC_OUTPUT_FILE).text = victim + ".out";
    command(IDC_OK);
    expect_open();
    ASSERT_EQ(fake::state().messages.size(), 1u);
    EXPECT_EQ(fake::state().messages[0].text, OUTPUT_DIR_MISSING);
    EXPECT_EQ(fake::control(IDC_OUTPUT_FILE).text, "");
    EXPECT_EQ(fake::read_bytes(victim), "earlier results");
    EXPECT_EQ(site_bytes(), fake::site_file_text(lines));
}

TEST_F(DialogTest, OutputFileIsTakenFromTheFieldWhenOutputToFileIsOn) {
    load();
    fake::control(IDC_OUTPUT_TO_FILE).checked = true;
    command(IDC_OUTPUT_TO_FILE);
    std::string typed = (install.root / "typed.out").string();
    fake::control(IDC_OUTPUT_FILE).text = typed;
    command(IDC_OK);
    expect_closed(1);
    std::vector<std::string> expected = lines;
    expected[LINE_OUTPUT] = typed;
    expected[LINE_TO_FILE] = "YES";
    EXPECT_EQ(site_bytes(), fake::site_file_text(expected));
    EXPECT_EQ(fake::read_bytes(typed), "");
}

// OK touches no file before the job is sure to run: a refused value (538), an output file that
// cannot be written (526) or a failed save leave an existing output file as it was, and a file
// that only the output test made goes again when the save fails.
TEST_F(DialogTest, ARefusedOkLeavesTheOutputFileAsItWas) {
    constexpr char EARLIER[] = "earlier results 18";
    struct Case {
        const char* what;
        const char* project;
        bool output_exists;
        bool save_fails;
        const char* message;
    } cases[] = {
        {"538", "R&D", true, false, "The project name holds the character '&'"},
        {"538, new file", "R&D", false, false, "The project name holds the character '&'"},
        {"save fails", "PLANT2", true, true, "Error writing to the file ntparam.dat"},
        {"save fails, new file", "PLANT2", false, true, "Error writing to the file ntparam.dat"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_state();
        std::filesystem::remove(output_path);
        if (c.output_exists) fake::write_bytes(output_path, EARLIER);
        lines[LINE_TO_FILE] = "YES";
        const std::string other_output = (install.root / "other.out").string();
        lines[LINE_OUTPUT] = other_output;
        load();
        fake::control(IDC_PROJECT).text = c.project;
        fake::control(IDC_OUTPUT_FILE).text = output_path;
        fake::state().replace_result = !c.save_fails;
        fake::state().truncate_failures = c.save_fails ? 1 : 0;
        command(IDC_OK);
        expect_open();
        ASSERT_EQ(fake::state().messages.size(), 1u);
        EXPECT_EQ(fake::state().messages[0].text.rfind(c.message, 0), 0u) << fake::state().messages[0].text;
        EXPECT_EQ(site_bytes(), fake::site_file_text(lines));
        if (c.output_exists) {
            EXPECT_EQ(fake::read_bytes(output_path), EARLIER);
        } else {
            EXPECT_FALSE(std::filesystem::exists(output_path));
        }
        // The refused path did not become the saved output file: with output to file off, OK
        // saves the one from before.
        EXPECT_EQ(std::string(site_parameters.output_file), other_output);
    }
}

TEST_F(DialogTest, FailedSaveKeepsTheDialogOpenAndASecondOkTriesAgain) {
    load();
    fake::control(IDC_PROJECT).text = "PLANT9";
    fake::control(IDC_FILE_TO_VALIDATE).text = "item 9";
    // Both ways of the save fail: the new file is not put in place, and the rewrite in place
    // cannot set the file's size (its old text is written back).
    fake::state().replace_result = false;
    fake::state().truncate_failures = 1;
    command(IDC_OK);

    expect_open();
    ASSERT_EQ(fake::state().messages.size(), 1u);
    EXPECT_EQ(fake::state().messages[0].text, "Error writing to the file ntparam.dat");
    EXPECT_EQ(fake::state().messages[0].style, platform::BOX_TASK_MODAL | platform::BOX_ICON_INFORMATION);
    EXPECT_EQ(fake::control(IDC_PROJECT).text, "PLANT9");
    EXPECT_EQ(fake::control(IDC_FILE_TO_VALIDATE).text, "item 9");
    EXPECT_FALSE(fake::state().wait_cursor_showing);
    EXPECT_EQ(site_bytes(), fake::site_file_text(lines));

    fake::state().replace_result = true;
    command(IDC_OK);
    expect_closed(1);
    std::vector<std::string> expected = lines;
    expected[LINE_PROJECT] = "PLANT9";
    expected[LINE_ITEM] = "item 9";
    EXPECT_EQ(site_bytes(), fake::site_file_text(expected));
}

TEST_F(DialogTest, CancelClosesWithoutSavingOrAJob) {
    launch_requested = 1;
    load();
    fake::control(IDC_PROJECT).text = "PLANT2";
    command(IDC_CANCEL);
    expect_closed(0);
    EXPECT_EQ(site_bytes(), fake::site_file_text(lines));
    ASSERT_EQ(fake::state().help_calls.size(), 1u);
    EXPECT_EQ(fake::state().help_calls[0].command, platform::WIN_HELP_QUIT);
}

TEST_F(DialogTest, HelpOpensTheHelpFileAndReportsFailure) {
    for (bool opens : {true, false}) {
        SCOPED_TRACE(opens);
        fake::reset();
        fake::state().help_result = opens;
        command(IDC_HELP_BUTTON);
        ASSERT_EQ(fake::state().help_calls.size(), 1u);
        const fake::HelpCall& call = fake::state().help_calls[0];
        EXPECT_EQ(call.file, "rdbref.hlp");
        EXPECT_EQ(call.command, platform::WIN_HELP_CONTEXT);
        EXPECT_EQ(call.data, 1006u);
        expect_open();
        if (opens) {
            EXPECT_TRUE(fake::state().messages.empty());
        } else {
            ASSERT_EQ(fake::state().messages.size(), 1u);
            EXPECT_EQ(fake::state().messages[0].text, "The help file pidref.hlp could not be located.");
            EXPECT_EQ(fake::state().messages[0].caption, "Help file problem");
            EXPECT_EQ(fake::state().messages[0].style, platform::BOX_TASK_MODAL);
        }
    }
}

TEST_F(DialogTest, TypeRadioCommandsOnlyChangeTheEnabling) {
    lines[LINE_TYPE] = "ONE_REPORT";
    load();
    for (int id = IDC_TYPE_ALL_WINDOWS; id <= IDC_TYPE_ONE_WINDOW; ++id) {
        SCOPED_TRACE(id);
        command(id);
        EXPECT_EQ(file_to_validate_enabled(), id >= IDC_TYPE_ONE_REPORT);
        EXPECT_EQ(checked_type_radios(), std::vector<int>{IDC_TYPE_ONE_REPORT});
        EXPECT_STREQ(site_parameters.validation_type, "ONE_REPORT");
    }
}

TEST_F(DialogTest, OutputToFileCommandFollowsTheCheckBox) {
    load();
    for (bool checked : {true, false, true}) {
        fake::control(IDC_OUTPUT_TO_FILE).checked = checked;
        command(IDC_OUTPUT_TO_FILE);
        EXPECT_EQ(output_file_enabled(), checked);
    }
    EXPECT_STREQ(site_parameters.output_to_file, "NO");
}

TEST_F(DialogTest, BrowsePutsTheChosenPathInTheFieldOnly) {
    load();
    fake::state().open_file_result = 1;
    fake::state().open_file_choice = "C:\\results\\chosen.out";
    command(IDC_BROWSE);
    ASSERT_EQ(fake::state().file_requests.size(), 1u);
    EXPECT_EQ(fake::state().file_requests[0].initial_dir, output_path);
    EXPECT_EQ(fake::state().file_requests[0].file, "kelm.out");
    EXPECT_EQ(fake::control(IDC_OUTPUT_FILE).text, "C:\\results\\chosen.out");
    EXPECT_EQ(std::string(site_parameters.output_file), output_path);

    fake::state().open_file_result = 0;
    fake::state().open_file_choice = "C:\\results\\other.out";
    command(IDC_BROWSE);
    EXPECT_EQ(fake::control(IDC_OUTPUT_FILE).text, "C:\\results\\chosen.out");
    expect_open();
}

}  // namespace
