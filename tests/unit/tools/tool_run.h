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

// What a run may change in the tool's surroundings, where the system lets the tests choose it
// (Linux): the locale (C.UTF-8 unless one is named), and standard input closed instead of read
// from the input text. On Windows both are left as they are.
struct ToolRunOptions {
    const char* locale = nullptr;
    bool stdin_closed = false;
};

// Whether the options apply on this system.
bool tool_run_options_apply();

// Runs the tool built beside the tests with the arguments, in the current directory. The capture
// files go into `scratch` (a directory of the test). The run is ended after 60 s.
ToolRun run_tool(const std::string& scratch, const std::vector<std::string>& args, const std::string& input = {},
                 const ToolRunOptions& options = {});

// A text given in UTF-8, as the user's character set writes it for the tool's arguments and
// standard streams: UTF-8 itself on Linux, the ANSI code page on Windows (empty when that code
// page cannot hold it).
std::string in_user_text(const std::string& utf8);

// The text with every CR before a LF removed: what the tool printed, whichever system it ran on.
std::string plain(const std::string& text);
