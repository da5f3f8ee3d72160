// The in-memory implementation of the platform seam that the unit tests link.
//
// Controls, messages, help calls, dialog requests and processes are recorded in one state record
// that a test resets, prepares and inspects. Prompts are answered from a script of answers; an
// exhausted script answers ANSWER_YES to a YES/NO box and ANSWER_OK to any other. Files are the real
// files of the test's temporary directory.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace fake {

struct Control {
    std::string text;
    bool checked = false;
    bool enabled = true;
    std::vector<std::string> list;  // combo box entries, kept sorted as the system does
};

struct ShownMessage {
    std::string text;
    std::string caption;
    unsigned style = 0;
    int answer = 0;
};

struct HelpCall {
    platform::Window window = nullptr;
    std::string file;
    unsigned command = 0;
    uint32_t data = 0;
};

// A copy of an open-file request as it was made: the record and the texts it pointed to.
struct FileRequestSeen {
    platform::OpenFileRequest request;
    std::string filter_bytes;  // the whole filter list, up to and including its double NUL
    std::string file;          // the file name buffer's text when the dialog opened
    std::string initial_dir;
};

struct State {
    std::map<int, Control> controls;
    std::vector<ShownMessage> messages;
    std::deque<int> answers;

    std::map<std::string, std::string> env;
    std::optional<std::string> registry_path_name;  // the PathName value, if any
    std::string registry_key_seen;
    std::string computer = "TESTHOST";

    bool destroyed = false;
    std::optional<int> quit_code;
    platform::Window focus = nullptr;
    // The clock of tick_ms, which a test moves; the timers started and not stopped (id and
    // period); how often the typed input was discarded.
    uint32_t now_ms = 0;
    std::map<unsigned, uint32_t> timers;
    int input_discards = 0;
    // A Return typed and still queued: the next message box takes it as a press of its default
    // button (its first), unless the input is discarded before the box shows.
    bool typed_return = false;
    // Run while a message box is open, as the messages its loop dispatches to the dialog.
    std::function<void()> while_box_open;
    int wait_cursor_sets = 0;
    int cursor_restores = 0;
    bool wait_cursor_showing = false;

    bool help_result = true;
    std::vector<HelpCall> help_calls;

    // The open-file dialog: its result and the path it returns when confirmed.
    int open_file_result = 0;
    std::string open_file_choice;
    uint32_t comm_dlg_error = 0;
    std::vector<FileRequestSeen> file_requests;

    // replace_file as ReplaceFile does it: the replacement takes the replaced file's place and
    // its permissions. false: it fails and leaves both files as they are.
    bool replace_result = true;
    // The next so many truncate_file calls fail and leave the file as it is.
    int truncate_failures = 0;

    // The console's code page: a single-byte one holding the letters of console_letters (the
    // ANSI byte and the console's byte for it), or one of several bytes a character, which is
    // given ASCII only.
    bool console_multi_byte = false;
    // As code page 850 has them; the non-breaking space is its byte 0xFF.
    std::map<char, char> console_letters = {{'\xE9', '\x82'}, {'\xFC', '\x81'}, {'\xE4', '\x84'}, {'\xF6', '\x94'},
                                            {'\xDF', '\xE1'}, {'\xC9', '\x90'}, {'\xA0', '\xFF'}};
    // The ANSI code page of several bytes a character, with the lead bytes of code page 932.
    bool ansi_double_byte = false;
    // The command interpreter's delayed expansion, as the registry sets it for every console.
    bool delayed_expansion = false;

    bool process_result = true;
    std::vector<std::string> processes;  // command lines
    std::vector<std::string> process_titles;
    uint32_t error_code = 0;
    std::vector<uint32_t> sleeps;
};

State& state();
// Back to a fresh state (no controls, no environment, no registry value).
void reset();

// The dialog window the tests hand to the dialog procedure.
platform::Window dialog();
// The window of the dialog's control `id`.
platform::Window item_window(int id);
Control& control(int id);

}  // namespace fake
