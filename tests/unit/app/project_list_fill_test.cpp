// The dialog's project list: the location from the site parameters resolved through the mount
// table, the project database read, and prompt 512 when there is nothing to list.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/validation_dialog.h"
#include "config/site_params.h"
#include "kfile_fixture.h"
#include "kfile/kfile.h"
#include "tests/support/mount_table_file.h"
#include "projdb/projdb.h"
#include "resources/resource_ids.h"
#include "tests/fake/fake_platform.h"
#include "tests/fake/site_install.h"
#include "tests/support/front_end_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr char BUSY_DATABASE[] =
    "The database proj_file is in use by another program (an import or a change in progress), which kept it busy "
    "for the whole wait.  Do you wish to try again?";
constexpr char WAITING[] = "Waiting for the project database...";
constexpr char HEADING[] = "Batch check of reference data";
constexpr unsigned LIST_TIMER = 1;

constexpr char NO_DATABASE[] =
    "The database proj_file could not be located or had no read access defined.  Do you wish to continue?";

FxKey name_key(const std::string& name) {
    std::string padded = name;
    padded.resize(static_cast<size_t>(PROJECT_NAME_LEN), ' ');
    return FxKey{padded + '\0', name};
}

std::string project_record(const std::string& name) {
    std::string r(static_cast<size_t>(PROJECT_RECORD_LEN), '\0');
    std::string padded = name;
    padded.resize(static_cast<size_t>(PROJECT_NAME_LEN), ' ');
    r.replace(0, padded.size(), padded);
    return r;
}

class ProjectListTest : public FrontEndTest {
protected:
    void SetUp() override {
        FrontEndTest::SetUp();
        share = install.root / "share";
        fs::create_directories(share / "projects");
        mount_test::write_file(install.root / "mounts.tab", "# test table\ndbhost " + share.string() + "\n");
        mount_test::set_table_variable((install.root / "mounts.tab").string());
        KVRMOUNT_unmount_all();
    }
    void TearDown() override {
        KVRMOUNT_unmount_all();
        mount_test::set_table_variable("");
        FrontEndTest::TearDown();
    }

    // A project database in share/projects holding the names, laid out as one tree.
    void write_database(const FxNode& root, int32_t capacity = PROJECT_DB_CAPACITY) {
        FixtureFile f = fx_file(PROJECT_DB_KIND, KEY_STRING, PROJECT_NAME_LEN, capacity);
        if (!root.keys.empty()) fx_tree(f, root, [](const FxKey& k) { return project_record(k.label); });
        fx_write(f, (share / "projects" / "proj_file").string());
    }

    void load(const std::string& location) {
        std::vector<std::string> lines = {"C:\\kvr\\bin", "C:\\kvr\\res", "C:\\kvr\\ref", "", location,
                                          "ENGLISH",      "SAVED",        "",             "FULL", "",
                                          "",             "NO",           "",             "NO"};
        load_site(lines);
    }

    int prompts_512() const {
        int n = 0;
        for (const auto& m : fake::state().messages) n += (m.text == NO_DATABASE);
        return n;
    }

    fs::path share;
};

}  // namespace

TEST_F(ProjectListTest, NamesStoredOutOfOrderAreListedSortedAndTrimmed) {
    write_database(FxNode{{name_key("Mill")},
                          {FxNode{{name_key("Boiler House"), name_key("Cooling")}, {}},
                           FxNode{{name_key("Pump Station"), name_key("Tank Farm")}, {}}}});
    for (const char* location : {"dbhost:/projects", "dbhost:/projects/"}) {
        reset_state();
        load(location);
        EXPECT_EQ(prompts_512(), 0) << location;
        EXPECT_FALSE(fake::state().destroyed) << location;
        EXPECT_EQ(fake::control(IDC_PROJECT).list,
                  (std::vector<std::string>{"Boiler House", "Cooling", "Mill", "Pump Station", "Tank Farm"}))
            << location;
        EXPECT_EQ(fake::control(IDC_PROJECT).text, "SAVED");
    }
}

TEST_F(ProjectListTest, EveryProjectIsListedBeyondAHundred) {
    std::vector<FxKey> keys;
    for (int i = 0; i < 242; ++i) {  // 3^5 - 1 keys: a full tree of five levels
        char name[8];
        std::snprintf(name, sizeof name, "P%03d", i);
        keys.push_back(name_key(name));
    }
    write_database(fx_full_tree(keys, 5), 250);  // a node area for 121 nodes
    load("dbhost:/projects");
    const auto& list = fake::control(IDC_PROJECT).list;
    ASSERT_EQ(list.size(), 242u);
    EXPECT_EQ(list.front(), "P000");
    EXPECT_EQ(list.back(), "P241");
    EXPECT_EQ(prompts_512(), 0);
}

TEST_F(ProjectListTest, NothingToListAsksWhetherToGoOn) {
    struct Case {
        const char* what;
        bool write_empty_database;
        const char* location;
    } cases[] = {
        {"empty database", true, "dbhost:/projects"},
        {"missing database", false, "dbhost:/projects"},
        {"unknown host", true, "otherhost:/projects"},
        {"syntax error", true, "projects"},
    };
    for (const Case& c : cases) {
        for (int answer : {platform::ANSWER_YES, platform::ANSWER_NO}) {
            reset_state();
            std::error_code ec;
            fs::remove(share / "projects" / "proj_file", ec);
            if (c.write_empty_database) write_database(FxNode{});
            fake::state().answers = {answer};
            load(c.location);
            ASSERT_EQ(prompts_512(), 1) << c.what;
            const auto& m = fake::state().messages.front();
            EXPECT_EQ(m.caption, "Problem with data entry");
            EXPECT_EQ(m.style, platform::BOX_TASK_MODAL | platform::BOX_YES_NO);
            EXPECT_TRUE(fake::control(IDC_PROJECT).list.empty());
            // YES goes on without a list; NO ends the tool without a job.
            EXPECT_EQ(fake::state().destroyed, answer == platform::ANSWER_NO) << c.what;
            EXPECT_EQ(fake::control(IDC_TYPE_FULL).checked, answer == platform::ANSWER_YES) << c.what;
            EXPECT_EQ(launch_requested, 0);
        }
    }
}

TEST_F(ProjectListTest, NoLocationMeansNoListAndNoPrompt) {
    for (const char* location : {"", " dbhost:/projects"}) {
        reset_state();
        write_database(FxNode{{name_key("Mill")}, {}});
        load(location);
        EXPECT_TRUE(fake::state().messages.empty()) << "'" << location << "'";
        EXPECT_TRUE(fake::control(IDC_PROJECT).list.empty());
        EXPECT_FALSE(fake::state().destroyed);
    }
}

// Another program holds the project database as an import does, alone, until release().
class BusyProjectListTest : public ProjectListTest {
protected:
    void SetUp() override {
        ProjectListTest::SetUp();
        write_database(FxNode{{name_key("Mill"), name_key("Tank Farm")}, {}});
        holder = KFILE_open((share / "projects" / "proj_file").string().c_str(), PROJECT_DB_KIND, KF_MODE_UPDATE);
        ASSERT_NE(holder, nullptr);
        ASSERT_EQ(KFILE_begin_batch(holder), 1);
        fake::control(IDC_STATUS_LINE).text = HEADING;
        fake::state().focus = FOCUS;
    }
    void TearDown() override {
        release();
        ProjectListTest::TearDown();
    }
    void release() {
        if (holder == nullptr) return;
        KFILE_end_batch(holder, 0);
        KFILE_close(holder);
        holder = nullptr;
    }
    // Each message the dialog handles returns within a step of the wait: it never freezes.
    void handle(unsigned message, uintptr_t wparam = 0) {
        auto start = std::chrono::steady_clock::now();
        dialog_message(message, wparam);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_LT(took.count(), 1000) << "message " << message;
    }
    void tick_at(uint32_t ms) {
        fake::state().now_ms = ms;
        handle(platform::MSG_TIMER, LIST_TIMER);
    }
    void expect_waiting() {
        EXPECT_TRUE(fake::state().messages.empty());
        EXPECT_FALSE(fake::state().destroyed);
        EXPECT_EQ(fake::state().timers.count(LIST_TIMER), 1u);
        EXPECT_EQ(fake::control(IDC_STATUS_LINE).text, WAITING);
        for (int id : {IDC_OK, IDC_TASK_PID, IDC_TYPE_FULL, IDC_OUTPUT_FILE, IDC_HELP_BUTTON}) {
            EXPECT_FALSE(fake::control(id).enabled) << id;
        }
        EXPECT_TRUE(fake::control(IDC_CANCEL).enabled);
        // The focus is in the project name (set before the wait): never on Cancel, where a
        // Return would press it.
        EXPECT_TRUE(fake::control(IDC_PROJECT).enabled);
        EXPECT_EQ(fake::state().focus, fake::item_window(IDC_PROJECT));
        EXPECT_TRUE(fake::control(IDC_PROJECT).list.empty());
    }
    void load_while_busy() {
        std::vector<std::string> lines = {"C:\\kvr\\bin", "C:\\kvr\\res", "C:\\kvr\\ref", "", "dbhost:/projects",
                                          "ENGLISH",      "SAVED",        "",             "FULL", "",
                                          "",             "NO",           "",             "NO"};
        fake::write_bytes(install.params_file, fake::site_file_text(lines));
        handle(WM_LOAD_SETTINGS);
    }

    platform::Window const FOCUS = reinterpret_cast<platform::Window>(0x55);
    KeyedFile* holder = nullptr;
};

TEST_F(BusyProjectListTest, TheDialogWaitsInStepsAsksAgainAndListsOnceTheFileIsFree) {
    load_while_busy();
    expect_waiting();
    const std::string saved = site_bytes();

    // OK and Return can start nothing while the list is read.
    handle(platform::MSG_COMMAND, IDC_OK);
    EXPECT_EQ(launch_requested, 0);
    EXPECT_EQ(site_bytes(), saved);
    tick_at(5000);
    expect_waiting();

    // Past the library's wait of 10 s: the busy question, not 512. The Return typed while the
    // dialog waited does not answer it.
    fake::state().typed_return = true;
    fake::state().answers = {platform::ANSWER_YES};
    // A tick that the system queued before the timer stopped comes while the question is open:
    // it asks nothing more.
    fake::state().while_box_open = [this] { tick_at(10100); };
    tick_at(10000);
    ASSERT_EQ(fake::state().messages.size(), 1u);
    EXPECT_EQ(fake::state().messages[0].text, BUSY_DATABASE);
    EXPECT_EQ(fake::state().messages[0].caption, "Problem with data entry");
    EXPECT_EQ(fake::state().messages[0].style, platform::BOX_TASK_MODAL | platform::BOX_YES_NO);
    EXPECT_FALSE(fake::state().typed_return);

    // YES waits again, a whole wait from the answer.
    fake::state().messages.clear();
    tick_at(19000);
    expect_waiting();

    release();
    tick_at(19100);
    EXPECT_TRUE(fake::state().messages.empty());
    EXPECT_TRUE(fake::state().timers.empty());
    EXPECT_EQ(fake::control(IDC_PROJECT).list, (std::vector<std::string>{"Mill", "Tank Farm"}));
    EXPECT_EQ(fake::control(IDC_STATUS_LINE).text, HEADING);
    EXPECT_EQ(fake::state().focus, FOCUS);
    for (int id : {IDC_OK, IDC_PROJECT, IDC_TASK_PID, IDC_TYPE_FULL, IDC_HELP_BUTTON}) {
        EXPECT_TRUE(fake::control(id).enabled) << id;
    }
    // The rest of the load ran: the saved type is checked, output to file off disables its field.
    EXPECT_TRUE(fake::control(IDC_TYPE_FULL).checked);
    EXPECT_FALSE(fake::control(IDC_OUTPUT_FILE).enabled);
    EXPECT_FALSE(fake::state().wait_cursor_showing);

    handle(platform::MSG_COMMAND, IDC_OK);
    EXPECT_EQ(launch_requested, 1);
}

TEST_F(BusyProjectListTest, NoToTheBusyQuestionOrCancelWhileWaitingEndsTheTool) {
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "Cancel while waiting" : "NO to the question");
        reset_state();
        fake::control(IDC_STATUS_LINE).text = HEADING;
        load_while_busy();
        expect_waiting();
        const std::string saved = site_bytes();
        if (cancel) {
            handle(platform::MSG_COMMAND, IDC_CANCEL);
        } else {
            fake::state().typed_return = true;  // would answer YES if it reached the box
            fake::state().answers = {platform::ANSWER_NO};
            tick_at(10000);
            ASSERT_EQ(fake::state().messages.size(), 1u);
            EXPECT_EQ(fake::state().messages[0].answer, platform::ANSWER_NO);
        }
        EXPECT_TRUE(fake::state().destroyed);
        EXPECT_EQ(fake::state().quit_code, 0);
        EXPECT_EQ(launch_requested, 0);
        EXPECT_TRUE(fake::state().timers.empty());
        EXPECT_EQ(site_bytes(), saved);
        // A tick already queued when the dialog went does nothing.
        size_t shown = fake::state().messages.size();
        tick_at(30000);
        EXPECT_EQ(fake::state().messages.size(), shown);
    }
}
