// The seam between the front end (app/, config/, netpath/) and the operating system.
//
// The front end reaches dialog controls, message boxes, texts, help, the open-file dialog, the
// registry, the environment, the computer name, file tests, process creation and sleep only
// through these functions. platform/win32/ implements them over the Windows API; the unit tests
// link the in-memory implementation under tests/fake/, which records what was shown and answers
// prompts from a script.
//
// Constants carry the values of their Windows counterparts so that both implementations, and the
// tests, speak the same numbers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct WindowTag;
using Window = WindowTag*;  // a dialog or control window, opaque to the front end
struct CursorTag;
using Cursor = CursorTag*;

// Window messages the dialog procedure handles.
constexpr unsigned MSG_INIT_DIALOG = 0x0110;
constexpr unsigned MSG_COMMAND = 0x0111;
constexpr unsigned MSG_TIMER = 0x0113;

// Message box styles and answers.
constexpr unsigned BOX_OK = 0x00000000;
constexpr unsigned BOX_YES_NO = 0x00000004;
constexpr unsigned BOX_ICON_HAND = 0x00000010;  // also the error icon
constexpr unsigned BOX_ICON_ERROR = BOX_ICON_HAND;
constexpr unsigned BOX_ICON_WARNING = 0x00000030;  // the exclamation mark
constexpr unsigned BOX_ICON_INFORMATION = 0x00000040;
constexpr unsigned BOX_TASK_MODAL = 0x00002000;
constexpr int ANSWER_OK = 1;
constexpr int ANSWER_CANCEL = 2;
constexpr int ANSWER_YES = 6;
constexpr int ANSWER_NO = 7;

// Help commands.
constexpr unsigned WIN_HELP_CONTEXT = 0x0001;
constexpr unsigned WIN_HELP_QUIT = 0x0002;

// Open-file dialog flags.
constexpr uint32_t OPEN_NO_CHANGE_DIR = 0x00000008;
constexpr uint32_t OPEN_PATH_MUST_EXIST = 0x00000800;

// --- texts and message boxes ---------------------------------------------------------------

// Loads string-table text `number` into `buffer` (at most size - 1 characters and a NUL).
// Returns the number of characters copied, 0 when the number has no text.
int load_text(int number, char* buffer, int size);

// Shows a message box with no owner window. Returns the button pressed (ANSWER_OK, ANSWER_YES, ANSWER_NO...).
int message_box(const char* text, const char* caption, unsigned style);

// --- dialog controls -----------------------------------------------------------------------

void set_item_text(Window dialog, int id, const char* text);
// Copies at most size - 1 characters of the control's text and a NUL; returns the count copied.
int get_item_text(Window dialog, int id, char* buffer, int size);
void check_button(Window dialog, int id, bool checked);
bool is_button_checked(Window dialog, int id);
void enable_item(Window dialog, int id, bool enabled);
// Adds a text to a combo box's list; the combo box keeps its list sorted by its own rule.
void combo_add_string(Window dialog, int id, const char* text);
void destroy_dialog(Window dialog);
void post_quit(int exit_code);
Window focus_window();

// The control `id` of the dialog.
Window dialog_item(Window dialog, int id);
// Gives the keyboard focus to `control` of the dialog as the dialog's own keyboard navigation
// would (the default push button follows it); a null or disabled control leaves it where it is.
void set_dialog_focus(Window dialog, Window control);

// --- waiting without freezing --------------------------------------------------------------

// Milliseconds since the system started; it wraps after 49 days, so only differences count.
uint32_t tick_ms();
// Sends the dialog MSG_TIMER with `id` as its first parameter every `milliseconds`, through the
// message loop, until stop_timer.
void start_timer(Window dialog, unsigned id, uint32_t milliseconds);
void stop_timer(Window dialog, unsigned id);
// Drops the keys and mouse clicks queued for this thread, so that what was typed before a question
// showed cannot answer it.
void discard_typed_input();

// Shows the system's wait cursor and returns the cursor that showed before.
Cursor set_wait_cursor();
void restore_cursor(Cursor previous);

// The help system (context and quit commands). Returns false when it reports failure.
bool win_help(Window window, const char* help_file, unsigned command, uint32_t data);

// --- open-file dialog ----------------------------------------------------------------------

// The request record of the open-file dialog, field for field the system's OPENFILENAMEA in its
// 76-byte form.
struct OpenFileRequest {
    uint32_t struct_size = 0;
    Window owner = nullptr;
    void* instance = nullptr;
    const char* filter = nullptr;
    char* custom_filter = nullptr;
    uint32_t max_cust_filter = 0;
    uint32_t filter_index = 0;
    char* file = nullptr;
    uint32_t max_file = 0;
    char* file_title = nullptr;
    uint32_t max_file_title = 0;
    const char* initial_dir = nullptr;
    const char* title = nullptr;
    uint32_t flags = 0;
    uint16_t file_offset = 0;
    uint16_t file_extension = 0;
    const char* def_ext = nullptr;
    intptr_t cust_data = 0;
    void* hook = nullptr;
    const char* template_name = nullptr;
};

// Shows the open-file dialog. Returns nonzero when the user confirmed a file (its path is then
// in request.file), 0 when cancelled or failed.
int get_open_file_name(OpenFileRequest& request);
uint32_t comm_dlg_extended_error();

// --- registry, environment, computer ---------------------------------------------------------

// Reads a value under HKEY_LOCAL_MACHINE\subkey, opened with query access only, as text into
// buffer (size bytes). Returns false when the key cannot be opened or the value cannot be read.
bool registry_read_text(const char* subkey, const char* value, char* buffer, uint32_t size);

// The value of an environment variable, or nothing when it is not defined. An empty value counts
// as defined.
std::optional<std::string> env_get(const char* name);

// This computer's name as the system reports it, into buffer (size bytes). False on failure.
bool computer_name(char* buffer, uint32_t size);

// --- files ---------------------------------------------------------------------------------

// The separator of local paths: "\\" on Windows.
extern const char path_separator;

// The existence test (access mode 0).
bool file_exists(const char* path);
// Opens the file for reading and closes it again at once; true when it opened.
bool can_open_for_read(const char* path);
// Puts the file `replacement` in the place of the file `replaced`, which keeps its own
// permissions and attributes (an absent `replaced` is simply made); `replaced` is kept under the
// name `backup` on the way and that name is free again after. True when `replaced` holds the
// replacement's bytes; false when it holds what it held before (the caller removes
// `replacement`).
bool replace_file(const char* replacement, const char* replaced, const char* backup);
// Cuts or extends an open file to `size` bytes (its buffered writes flushed first). True on
// success.
bool truncate_file(std::FILE* file, long size);

// --- processes -----------------------------------------------------------------------------

// The command interpreter reads a batch file in the console's code page (the system's OEM code
// page), while the tool's texts are in the ANSI code page. `text` as the console's code page
// writes it, or nothing when a character of it has no exact counterpart there. ASCII is the same
// in both. Where the console's code page takes more than one byte for a character, only ASCII is
// given: the job's escapes work on single bytes.
std::optional<std::string> to_console_code_page(std::string_view text);

// How many bytes the character of the ANSI code page (the dialog's texts) at text[at] takes: 2
// for a lead byte and the byte after it on a code page of two bytes a character (932 and the
// like), else 1.
size_t ansi_character_length(std::string_view text, size_t at);

// Whether the command interpreter expands !NAME! in batch files: the value DelayedExpansion of
// Software\Microsoft\Command Processor, the user's (HKEY_CURRENT_USER) before the machine's.
bool delayed_expansion_on();

// Starts command_line in a new console window titled `title` (no application name, no handle
// inheritance, the tool's own environment and directory). True when the process started.
bool create_console_process(const char* command_line, const char* title);
// The last system error code, and the system's message text for a code: its inserts ("%1")
// left as they stand, and "error N" when the system has no text for it.
uint32_t last_error();
std::string system_error_text(uint32_t code);
void sleep_ms(uint32_t milliseconds);

}  // namespace platform
