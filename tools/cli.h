// The administration tool's command line: the table of commands, option parsing, help, the exit
// codes, and the one way every command calls the library and reports a usage error, a failure or
// an answer that is not whole.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kfile/kfile.h"
#include "kfile/kfile_check.h"

constexpr const char* TOOL_NAME = "kfadmin";

// Exit codes, one convention for every command.
constexpr int TOOL_OK = 0;        // done: the file is sound, the answer whole
constexpr int TOOL_PROBLEMS = 1;  // problems found, the answer is incomplete, or nothing matched
constexpr int TOOL_FAILED = 2;    // the command could not do its work (a wrong command line too)

// The records the tool reads or writes are at most this long; a longer one is reported, never
// loaded. The same limit as the library's on the records it hands out, so that whatever the
// library hands the tool, the tool can write back.
constexpr int64_t TOOL_RECORD_LIMIT = KF_RECORD_HANDED_LIMIT;

// An option of a command: "--quiet" (a flag, value_name null) or "--max" with a value ("N"); a
// short form ("-q") when short_name is not null.
struct OptionSpec {
    const char* name;
    const char* short_name;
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
    std::vector<std::pair<std::string, std::string>> options;  // given options (long names), in order
};

// The table of every command (tools/commands.cpp).
std::span<const CommandSpec> tool_commands();

// Runs the tool on its command line (argv[0] is not looked at).
int tool_main(std::span<const std::string> argv);

// Whether an option was given; its value (the last one given), or null.
bool option_given(const Invocation& inv, std::string_view name);
const std::string* option_value(const Invocation& inv, std::string_view name);

// Reports a command line that cannot be read, on one line with the command's usage, and returns
// TOOL_FAILED.
int usage_error(const CommandSpec* command, const std::string& problem);

// What a failed call of the library left: its code and the system's account of the cause, taken
// at once, before another call starts that account afresh.
struct LibraryFailure {
    int code = 0;
    std::string detail;
};

// Calls the library with kf_errno cleared first, so that the code a failure leaves in *failure is
// the call's own (KF_E_FAIL when the call failed without leaving one).
template <class Call>
auto call_library(LibraryFailure* failure, Call&& call) {
    kf_errno = 0;
    auto result = call();
    failure->code = kf_errno != 0 ? kf_errno : KF_E_FAIL;
    failure->detail = KFILE_last_detail();
    return result;
}

// Reports a failure of the keyed record file library: the file, what was being done, the code,
// its name and its meaning, and the system's account of the cause when there is one. Returns exit.
int library_failure(const std::string& file, const std::string& doing, const LibraryFailure& failure, int exit = TOOL_FAILED);
// Reports a failure found by the tool itself. Returns exit.
int tool_failure(const std::string& file, const std::string& message, int exit = TOOL_FAILED);
// Closes the handle of a file the command created and removes the file: a command that fails
// leaves no file behind to block a retry. The words to add to the failure's report ("; the new
// file is removed", or why it could not be).
std::string abandon_new_file(KeyedFile* handle, const std::string& path);

// Reports on standard error that the answer printed is not whole, and why. Returns TOOL_PROBLEMS.
int incomplete_answer(const std::string& file, const std::string& why);
