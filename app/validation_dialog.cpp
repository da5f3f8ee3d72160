#include "app/validation_dialog.h"

#include <cstdio>
#include <string>

#include "app/app_state.h"
#include "app/job_launch.h"
#include "app/job_text.h"
#include "app/output_chooser.h"
#include "app/project_list_fill.h"
#include "common/bounded_text.h"
#include "common/text_compare.h"
#include "config/env_conflict.h"
#include "config/site_file.h"
#include "config/site_params.h"
#include "kfile/kfile.h"
#include "platform/messages.h"
#include "resources/resource_ids.h"

namespace {

using platform::Window;

constexpr char HELP_FILE_NAME[] = "rdbref.hlp";
constexpr uint32_t HELP_CONTEXT_VALIDATION = 1006;
constexpr char DEFAULT_OUTPUT_NAME[] = "kelm.out";

// A validation type: its radio button, its code in the site parameters and, for the types that
// validate one item, the environment variable that may name another item.
struct ValidationType {
    int radio;
    const char* code;
    const char* item_variable;
};

// In the order OK reads the radio buttons. One import has a code but no radio button.
constexpr ValidationType VALIDATION_TYPES[] = {
    {IDC_TYPE_FULL, "FULL", nullptr},
    {IDC_TYPE_ALL, "ALL", nullptr},
    {IDC_TYPE_SHORT, "SHORT", nullptr},
    {IDC_TYPE_ALL_REPORTS, "ALL_REPORTS", nullptr},
    {IDC_TYPE_ALL_DOMAINS, "ALL_DOMAINS", nullptr},
    {IDC_TYPE_ALL_WINDOWS, "ALL_WINDOWS", nullptr},
    {IDC_TYPE_ONE_REPORT, "ONE_REPORT", "report_to_val"},
    {IDC_TYPE_ONE_IMPORT, "ONE_IMPORT", "import_to_val"},
    {IDC_TYPE_ONE_DOMAIN, "ONE_DOMAIN", "domain_to_val"},
    {IDC_TYPE_ONE_WINDOW, "ONE_WINDOW", "window_to_val"},
};
constexpr const ValidationType& FULL_TYPE = VALIDATION_TYPES[0];

// The Type radio buttons that the template has.
constexpr int TYPE_RADIOS[] = {
    IDC_TYPE_ALL_WINDOWS, IDC_TYPE_ALL_DOMAINS, IDC_TYPE_ALL,        IDC_TYPE_FULL,       IDC_TYPE_SHORT,
    IDC_TYPE_ALL_REPORTS, IDC_TYPE_ONE_REPORT,  IDC_TYPE_ONE_DOMAIN, IDC_TYPE_ONE_WINDOW,
};

const ValidationType* find_type(const char* code) {
    for (const ValidationType& type : VALIDATION_TYPES) {
        if (equals_ignore_case(code, type.code)) return &type;
    }
    return nullptr;
}

bool is_yes(const char* value) { return equals_ignore_case(value, "YES"); }

// Checks the one radio button `radio` and clears the other Type radio buttons; a radio number
// that the template lacks leaves none checked.
void select_type_radio(Window dialog, int radio) {
    for (int id : TYPE_RADIOS) platform::check_button(dialog, id, id == radio);
}

void enable_file_to_validate(Window dialog, bool enabled) {
    platform::enable_item(dialog, IDC_FILE_LABEL, enabled);
    platform::enable_item(dialog, IDC_FILE_TO_VALIDATE, enabled);
}

void enable_output_file(Window dialog, bool enabled) {
    platform::enable_item(dialog, IDC_OUTPUT_LABEL, enabled);
    platform::enable_item(dialog, IDC_BROWSE, enabled);
    platform::enable_item(dialog, IDC_OUTPUT_FILE, enabled);
}

void close_dialog(Window dialog, int launch) {
    platform::destroy_dialog(dialog);
    platform::post_quit(0);
    launch_requested = launch;
}

// Ends the tool from the load handler: no save and no job.
void stop_dialog(Window dialog) { close_dialog(dialog, 0); }

void quit_help() { platform::win_help(platform::focus_window(), HELP_FILE_NAME, platform::WIN_HELP_QUIT, 0); }

// The output file must be writable before the job is asked to fill it. The test opens it for
// appending, which creates a missing file and leaves an existing one as it is: the job empties it
// only once it runs. `created` tells whether the test made the file.
bool output_file_writable(const char* path, bool* created) {
    const bool existed = platform::file_exists(path);
    std::FILE* file = std::fopen(path, "ab");
    if (file == nullptr) return false;
    std::fclose(file);
    *created = !existed;
    return true;
}

// The list read waits for another program that holds the project database (an import, a
// process stopped in a debugger) in short steps, between which the dialog answers its messages:
// a whole wait inside one step would freeze it for as long as the library waits.
constexpr unsigned LIST_TIMER = 1;
constexpr uint32_t LIST_TIMER_MS = 100;
constexpr int32_t LIST_STEP_MS = 150;

// The controls that the user cannot work while the list is read, since the load sets them after
// it: all but the project name, which the load has set already and which holds the focus, and
// Cancel, which stops the wait and the tool. (With the focus on Cancel a Return would press it,
// and the dialog gives the focus back to the first control that can take it whenever it is
// activated.) Their enabling after the wait is the load's.
constexpr int LOCKED_WHILE_WAITING[] = {
    IDC_TASK_PID,         IDC_TASK_PFD,        IDC_TASK_IDM,        IDC_RUN_SILENT,
    IDC_OUTPUT_TO_FILE,   IDC_TYPE_ALL,        IDC_TYPE_FULL,       IDC_TYPE_SHORT,      IDC_TYPE_ONE_REPORT,
    IDC_TYPE_ONE_DOMAIN,  IDC_TYPE_ONE_WINDOW, IDC_TYPE_ALL_REPORTS, IDC_TYPE_ALL_DOMAINS, IDC_TYPE_ALL_WINDOWS,
    IDC_FILE_LABEL,       IDC_FILE_TO_VALIDATE, IDC_OUTPUT_LABEL,   IDC_OUTPUT_FILE,     IDC_BROWSE,
    IDC_OK,               IDC_HELP_BUTTON,
};

// A wait for the project database in progress, between the load's first half and its second.
struct ListWait {
    bool active = false;
    bool asking = false;  // the busy question is open: a tick already queued must not ask again
    std::string file;
    uint32_t started = 0;
    uint32_t limit = 0;            // the library's own wait: the wait the user is told about
    platform::Cursor cursor = nullptr;  // the cursor before the load
    platform::Window focus = nullptr;   // the control that had the focus
    std::string heading;           // the status line's own text
};
ListWait list_wait;

void lock_controls(Window dialog, bool locked) {
    for (int id : LOCKED_WHILE_WAITING) platform::enable_item(dialog, id, !locked);
}

void begin_list_wait(Window dialog, const std::string& file, platform::Cursor cursor) {
    char heading[platform::STRING_BUFFER_SIZE];
    platform::get_item_text(dialog, IDC_STATUS_LINE, heading, sizeof heading);
    list_wait.active = true;
    list_wait.file = file;
    list_wait.cursor = cursor;
    list_wait.focus = platform::focus_window();
    list_wait.heading = heading;
    // The library's setting, read by setting it back at once: the user waits as long as any
    // program of the library would.
    list_wait.limit = static_cast<uint32_t>(KFILE_set_lock_wait(0));
    KFILE_set_lock_wait(static_cast<int32_t>(list_wait.limit));
    list_wait.started = platform::tick_ms();
    lock_controls(dialog, true);
    // There a Return presses no button: the default one, OK, is off.
    platform::set_dialog_focus(dialog, platform::dialog_item(dialog, IDC_PROJECT));
    platform::set_item_text(dialog, IDC_STATUS_LINE, platform::string_text(IDS_WAITING_FOR_PROJECT_DB).c_str());
    platform::start_timer(dialog, LIST_TIMER, LIST_TIMER_MS);
}

void end_list_wait(Window dialog) {
    platform::stop_timer(dialog, LIST_TIMER);
    list_wait.active = false;
    lock_controls(dialog, false);
    platform::set_item_text(dialog, IDC_STATUS_LINE, list_wait.heading.c_str());
    platform::set_dialog_focus(dialog, list_wait.focus);
}

// Asks a question of the load. Keys typed and clicks made while the dialog loaded or waited were
// meant for the dialog, not for a box that was not there yet.
int ask(int text, unsigned style) {
    platform::discard_typed_input();
    return platform::show_message(text, IDS_DATA_ENTRY_CAPTION, style);
}

// The load after the project list, from step 6 on.
void finish_load(Window dialog, platform::Cursor before, bool database_usable) {
    if (!database_usable &&
        ask(IDS_PROJECT_DB_MISSING, platform::BOX_TASK_MODAL | platform::BOX_YES_NO) == platform::ANSWER_NO) {
        stop_dialog(dialog);
        return;
    }

    // The variable is compared with the type as saved, before "NO" is read as "FULL".
    if (!check_env_conflict("RDB_VALIDATION", site_parameters.validation_type)) {
        stop_dialog(dialog);
        return;
    }
    const ValidationType* type = find_type(site_parameters.validation_type);
    if (type == nullptr || type == &FULL_TYPE) {
        copy_text(site_parameters.validation_type, FULL_TYPE.code);
        type = &FULL_TYPE;
    }
    if (type->item_variable != nullptr &&
        !check_env_conflict(type->item_variable, site_parameters.file_to_validate)) {
        stop_dialog(dialog);
        return;
    }
    select_type_radio(dialog, type->radio);
    enable_file_to_validate(dialog, type->item_variable != nullptr);

    platform::set_item_text(dialog, IDC_FILE_TO_VALIDATE, site_parameters.file_to_validate);
    platform::set_item_text(dialog, IDC_OUTPUT_FILE, site_parameters.output_file);
    bool output_to_file = is_yes(site_parameters.output_to_file);
    platform::check_button(dialog, IDC_OUTPUT_TO_FILE, output_to_file);
    enable_output_file(dialog, output_to_file);
    if (is_yes(site_parameters.run_silent)) platform::check_button(dialog, IDC_RUN_SILENT, true);
    platform::restore_cursor(before);
}

void load_settings(Window dialog) {
    list_wait = ListWait{};
    platform::Cursor before = platform::set_wait_cursor();
    if (!load_site_parameters()) {
        stop_dialog(dialog);
        return;
    }
    platform::set_item_text(dialog, IDC_PROJECT, site_parameters.project_name);
    platform::check_button(dialog, IDC_TASK_PID, true);

    ProjectDatabase database = find_project_database();
    if (database.kind != ProjectDatabase::found) {
        finish_load(dialog, before, database.kind == ProjectDatabase::none_set);
        return;
    }
    ProjectListRead read = read_project_list(dialog, database.file, LIST_STEP_MS);
    if (read == ProjectListRead::busy) {
        begin_list_wait(dialog, database.file, before);
        return;
    }
    finish_load(dialog, before, read == ProjectListRead::listed);
}

// One step of the wait, at each tick of its timer.
void continue_list_wait(Window dialog) {
    ProjectListRead read = read_project_list(dialog, list_wait.file, LIST_STEP_MS);
    if (read == ProjectListRead::busy) {
        if (platform::tick_ms() - list_wait.started < list_wait.limit) return;
        // No tick may come while the question is open: it would ask again on top of it. (A tick
        // the system queued before the timer stopped still comes; `asking` turns it away.)
        platform::stop_timer(dialog, LIST_TIMER);
        list_wait.asking = true;
        const int answer = ask(IDS_PROJECT_DB_BUSY, platform::BOX_TASK_MODAL | platform::BOX_YES_NO);
        list_wait.asking = false;
        if (answer == platform::ANSWER_NO) {
            list_wait.active = false;
            stop_dialog(dialog);
            return;
        }
        list_wait.started = platform::tick_ms();
        platform::start_timer(dialog, LIST_TIMER, LIST_TIMER_MS);
        return;
    }
    end_list_wait(dialog);
    finish_load(dialog, list_wait.cursor, read == ProjectListRead::listed);
}

// Message 526: the output file text names no file that can be written.
void refuse_output_file(Window dialog, platform::Cursor before) {
    platform::show_message(IDS_OUTPUT_DIR_MISSING, IDS_DATA_ENTRY_CAPTION, platform::BOX_TASK_MODAL);
    platform::set_item_text(dialog, IDC_OUTPUT_FILE, "");
    platform::restore_cursor(before);
}

void on_ok(Window dialog) {
    // The list is still being read: the load has not set the dialog from the saved settings.
    if (list_wait.active) return;
    platform::Cursor before = platform::set_wait_cursor();
    const char* task = platform::is_button_checked(dialog, IDC_TASK_PID)   ? "PID"
                       : platform::is_button_checked(dialog, IDC_TASK_PFD) ? "PFD"
                                                                           : "IN";
    copy_text(task_code, task);
    copy_text(site_parameters.run_silent, platform::is_button_checked(dialog, IDC_RUN_SILENT) ? "YES" : "NO");
    bool output_to_file = platform::is_button_checked(dialog, IDC_OUTPUT_TO_FILE);
    copy_text(site_parameters.output_to_file, output_to_file ? "YES" : "NO");
    for (const ValidationType& type : VALIDATION_TYPES) {
        if (platform::is_button_checked(dialog, type.radio)) {
            copy_text(site_parameters.validation_type, type.code);
            break;
        }
    }
    platform::get_item_text(dialog, IDC_PROJECT, site_parameters.project_name, SITE_LINE_SIZE);

    // Everything that can refuse the job is checked before any file is touched.
    char output[SITE_LINE_SIZE + 1] = "";
    const std::string saved_output = site_parameters.output_file;
    if (output_to_file) {
        // Read one character past what a site line holds: a longer path is refused like one that
        // cannot be opened, never cut, since the cut path could name another, existing file.
        int length = platform::get_item_text(dialog, IDC_OUTPUT_FILE, output, sizeof output);
        if (length >= static_cast<int>(SITE_LINE_SIZE) || stands_for_no_value(output)) {
            refuse_output_file(dialog, before);
            return;
        }
        copy_text(site_parameters.output_file, text_of(output));
    }
    platform::get_item_text(dialog, IDC_FILE_TO_VALIDATE, site_parameters.file_to_validate, SITE_LINE_SIZE);

    // The refusal has shown its message; the dialog stays open with the user's values, and
    // output_file keeps what it held, as when output to file is off.
    if (!request_job(make_job(site_parameters, text_of(product_bin_dir), text_of(task_code)))) {
        copy_text(site_parameters.output_file, saved_output);
        platform::restore_cursor(before);
        return;
    }
    bool created = false;
    if (output_to_file && !output_file_writable(output, &created)) {
        copy_text(site_parameters.output_file, saved_output);
        refuse_output_file(dialog, before);
        return;
    }
    if (!save_site_parameters()) {
        // No job runs: a file that only the test made goes again.
        if (created) std::remove(output);
        copy_text(site_parameters.output_file, saved_output);
        platform::restore_cursor(before);
        return;
    }
    quit_help();
    close_dialog(dialog, 1);
}

void on_help() {
    if (!platform::win_help(platform::focus_window(), HELP_FILE_NAME, platform::WIN_HELP_CONTEXT, HELP_CONTEXT_VALIDATION)) {
        platform::show_message(IDS_HELP_MISSING, IDS_HELP_CAPTION, platform::BOX_TASK_MODAL);
    }
}

void on_browse(Window dialog) {
    char chosen[CHOSEN_PATH_SIZE] = "";
    if (choose_output_file(dialog, chosen, site_parameters.output_file, DEFAULT_OUTPUT_NAME) && chosen[0] != '\0') {
        platform::set_item_text(dialog, IDC_OUTPUT_FILE, chosen);
    }
}

bool on_command(Window dialog, int id) {
    switch (id) {
    case IDC_OK:
        on_ok(dialog);
        return true;
    case IDC_CANCEL:
        if (list_wait.active) {
            platform::stop_timer(dialog, LIST_TIMER);
            list_wait.active = false;
        }
        quit_help();
        close_dialog(dialog, 0);
        return true;
    case IDC_HELP_BUTTON:
        on_help();
        return true;
    case IDC_BROWSE:
        on_browse(dialog);
        return true;
    case IDC_OUTPUT_TO_FILE:
        enable_output_file(dialog, platform::is_button_checked(dialog, IDC_OUTPUT_TO_FILE));
        return true;
    default:
        break;
    }
    if (id >= IDC_TYPE_ALL_WINDOWS && id <= IDC_TYPE_ALL_REPORTS) {
        enable_file_to_validate(dialog, false);
        return true;
    }
    if (id >= IDC_TYPE_ONE_REPORT && id <= IDC_TYPE_ONE_WINDOW) {
        enable_file_to_validate(dialog, true);
        return true;
    }
    return false;
}

}  // namespace

intptr_t validation_dialog_proc(Window dialog, unsigned message, uintptr_t wparam, intptr_t) {
    switch (message) {
    case platform::MSG_INIT_DIALOG:
        return 1;  // the system then gives the focus to the first tab stop
    case platform::MSG_COMMAND:
        return on_command(dialog, static_cast<int>(wparam & 0xFFFF)) ? 1 : 0;
    case WM_LOAD_SETTINGS:
        load_settings(dialog);
        return 1;
    case platform::MSG_TIMER:
        if (wparam != LIST_TIMER || !list_wait.active || list_wait.asking) return 0;
        continue_list_wait(dialog);
        return 1;
    default:
        return 0;
    }
}
