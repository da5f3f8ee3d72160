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
// files go into `scratch` (a directory of the test). The run is ended after 60 s.
ToolRun run_tool(const std::string& scratch, const std::vector<std::string>& args, const std::string& input = {});

// The text with every CR before a LF removed: what the tool printed, whichever system it ran on.
std::string plain(const std::string& text);
