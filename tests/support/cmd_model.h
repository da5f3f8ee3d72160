// A model of how Windows' command interpreter (cmd.exe) reads a line of a batch file, after its
// documented phases, for the tests of the job batch file. Wine's interpreter is more lenient
// (its "call" parses a line once), so a job that works under Wine proves little about Windows;
// this model is Windows' reading:
//
//   1. Percent expansion: %% gives %, %0 to %9 and %* the batch's parameters, %~...N a
//      parameter through its modifiers (an invalid modifier ends the batch), %NAME% the
//      variable's value, or nothing when it is not defined (also %NAME:~n,m% and
//      %NAME:a=b%); a percent sign that starts none of these is dropped.
//   2. Special characters: carriage returns are dropped; a quote switches quoting on and off
//      (inside quotes nothing else is special); outside quotes a caret takes the next character
//      literally and disappears (one at the end of the line would join the next line), & && |
//      || end the command, < > >> (with a handle digit before them) redirect to the word
//      after them.
//   3. Delayed expansion, only where the registry turns it on for every console (the value
//      DelayedExpansion of Software\Microsoft\Command Processor; Context::delayed_expansion):
//      in a command that holds a "!", a caret takes the next character literally and
//      disappears (inside quotes too), !NAME! gives the variable's value or nothing, and a
//      lone "!" is dropped.
//   4. CALL: every caret left in the call's text is doubled, and phases 1 and 2 run again over
//      it (not 3); an operator or a redirection found in that second pass breaks the call. A
//      "/?" anywhere in the call's text, quoted or not, makes it show its help and call nothing;
//      ECHO does the same for a text that begins with "/?".
//
// Words are split at blanks, tabs, commas, semicolons, equals signs, the vertical tab, the form
// feed and the byte 0xFF (the non-breaking space of the OEM code pages 437 and 850). Blocks in
// parentheses are not modelled: each command of the job starts with a fixed word or the product
// directory.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cmd_model {

struct NoCase {
    bool operator()(const std::string& a, const std::string& b) const;
};

// The job's surroundings: its environment (names compare without regard to case) and the
// batch file's own parameters, %0 first.
struct Context {
    std::map<std::string, std::string, NoCase> variables;
    std::vector<std::string> parameters;
    bool delayed_expansion = false;
};

struct Redirection {
    std::string op;      // "<", ">", ">>", "2>", ...
    std::string target;  // the file, its quotes taken off
};

// One command of a line as phase 2 leaves it: its text (quotes kept, escapes gone) and its
// redirections.
struct Command {
    std::string text;
    std::vector<Redirection> redirections;
};

struct Parsed {
    std::string failure;  // empty, or why the line does not parse as it stands
    std::vector<Command> commands;
};

// What one line of a batch file runs.
struct Run {
    std::string failure;  // empty when the line ran as one command; else what went wrong
    std::string command;  // the command word, its quotes taken off
    std::string rest;     // the text after the command word and the one delimiter after it
    std::vector<Redirection> redirections;
    // For CALL: the batch file it calls, and the text of that batch's parameters (its %*).
    std::string called;
    std::string call_parameters;
};

// Phase 1 in a batch file; nothing when the batch ends there (an invalid %~ modifier).
std::optional<std::string> expand_percents(std::string_view line, const Context& context);

// Phase 2.
Parsed parse_special_characters(std::string_view text);

// A line of a batch file, through every phase.
Run run_batch_line(std::string_view line, const Context& context);

// "cmd /c TEXT" as a program's command line: cmd's rule for the quotes after /c, then TEXT read
// as a typed command (a variable that is not defined stays as it is written).
Run run_cmd_c(std::string_view command_line, const Context& context);

// Phase 3 over one command's text.
std::string expand_delayed(std::string_view text, const Context& context);

// The parameters a called batch file sees (%1, %2, ...): the text split at the word delimiters
// outside quotes; quotes stay in a parameter.
std::vector<std::string> batch_parameters(std::string_view text);

// The arguments a C program sees (argv[1] on) of a command line whose first word is the
// program, split as the Microsoft C run-time splits it.
std::vector<std::string> program_arguments(std::string_view command_line);

// What ECHO prints of the text after its command word, or nothing for "echo off" and "echo on".
std::optional<std::string> echo_output(const Run& run);

}  // namespace cmd_model
