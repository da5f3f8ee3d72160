// The administration tool's command line: the table of commands, option parsing, help, and the
// one way every command reports a usage error or a failure.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

constexpr const char* TOOL_NAME = "kfadmin";

// Exit codes.
constexpr int TOOL_OK = 0;
constexpr int TOOL_FAILED = 1;  // the work failed, or (check) the file has problems
constexpr int TOOL_USAGE = 2;   // the command line cannot be read

// An option of a command: "--quiet" (a flag, value_name null) or "--max" with a value ("N").
struct OptionSpec {
    const char* name;
    const char* value_name;
    const char* help;
};

struct Invocation;

struct CommandSpec {
    const char* name;        // "check", "project add"
    const char* arguments;   // "FILE NAME [DATA]"
    const char* summary;     // one line in the tool's help
    const char* details;     // the rest of the command's help, lines ended by '\n'
    std::span<const OptionSpec> options;
    int min_args;
    int max_args;
    int (*run)(const Invocation&);
};

struct Invocation {
    const CommandSpec* command;
    std::vector<std::string> args;                             // the positional arguments
    std::vector<std::pair<std::string, std::string>> options;  // given options, in order
};

// The table of every command (tools/commands.cpp).
std::span<const CommandSpec> tool_commands();

// Runs the tool on its command line (argv[0] is not looked at).
int tool_main(std::span<const std::string> argv);

// Whether an option was given; its value (the last one given), or null.
bool option_given(const Invocation& inv, std::string_view name);
const std::string* option_value(const Invocation& inv, std::string_view name);

// Reports a command line that cannot be read, on one line with the command's usage, and returns
// TOOL_USAGE.
int usage_error(const CommandSpec* command, const std::string& problem);

// Reports a failure of the keyed record file library: the file, what was being done, the code,
// its name and its meaning. Returns TOOL_FAILED.
int library_failure(const std::string& file, const std::string& doing, int code);
// Reports a failure found by the tool itself. Returns TOOL_FAILED.
int tool_failure(const std::string& file, const std::string& message);
// The library's code of the failure just seen: kf_errno, or KF_E_FAIL when the failing call left
// none (callers clear kf_errno first).
int library_code();

// Strict decimal numbers: an optional minus sign and digits, nothing else, within range.
bool parse_int32(std::string_view text, int32_t* value);
bool parse_count(std::string_view text, size_t* value);

// The text in double quotes, escaped as a dump escapes record bytes: for names and values in
// messages.
std::string quoted(std::string_view text);

// Reads a whole stream or file. False (errno as the system left it) when it cannot be read.
bool read_stream(FILE* stream, std::string* text);
bool read_file(const std::string& path, std::string* text);

// The lines of a text: cut at line feeds, a carriage return before each cut off, the last line
// kept when it has no line end.
std::vector<std::string_view> text_lines(std::string_view text);
