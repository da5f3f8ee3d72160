// Runs the administration tool as its own process, as people and scripts run it: its arguments,
// standard input from a text, standard output and standard error captured, and its exit code.
#pragma once

#include <string>
#include <vector>

struct ToolRun {
    int exit_code;    // -1 when the tool could not be started or had to be ended
    std::string out;  // as written: with CR LF line ends on Windows
    std::string err;
};

// Runs the tool built beside the tests with the arguments, in the current directory. The capture
// files go into `scratch` (a directory of the test). The run is ended after 60 s. On Linux the
// tool runs in the locale C.UTF-8, or in `locale` when it is given; on Windows in the system's
// own code pages (locale must be null there).
ToolRun run_tool(const std::string& scratch, const std::vector<std::string>& args, const std::string& input = {},
                 const char* locale = nullptr);

// Whether the tests can choose the locale the tool runs in (Linux).
bool tool_locale_can_be_chosen();

// A text given in UTF-8, as the user's character set writes it for the tool's arguments and
// standard streams: UTF-8 itself on Linux, the ANSI code page on Windows (empty when that code
// page cannot hold it).
std::string in_user_text(const std::string& utf8);

// A file that never ends when read (/dev/zero), or empty where there is none.
std::string endless_file();

// The text with every CR before a LF removed: what the tool printed, whichever system it ran on.
std::string plain(const std::string& text);
