// The model of Windows' command interpreter against the behaviour it is built from: each case is
// a documented reading of a line (see tests/support/cmd_model.h), so that the job's tests stand
// on a model that reads as Windows does, not as Wine does.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/cmd_model.h"

namespace {

using cmd_model::Context;

Context job_context() {
    Context context;
    context.variables["TMP"] = "C:\\Temp";
    context.variables["PATH"] = "C:\\Windows";
    context.parameters = {"C:\\kvr\\binnt\\kelm.bat"};
    return context;
}

TEST(CmdModel, PercentExpansionInABatchFile) {
    struct Case {
        const char* line;
        std::optional<std::string> expanded;
    };
    const Case cases[] = {
        {"50%%", "50%"},
        {"50%", "50"},                      // a stray percent sign is dropped
        {"%TMP%\\kelm.out", "C:\\Temp\\kelm.out"},
        {"%tmp%", "C:\\Temp"},              // names compare without regard to case
        {"a%KELM_UNDEFINED%b", "ab"},       // a variable that is not defined gives nothing
        {"%%TMP%%", "%TMP%"},
        {"%%%%", "%%"},
        {"%1%2", ""},                       // the job has no parameters
        {"%0", "C:\\kvr\\binnt\\kelm.bat"},
        {"%TMP:~3%", "Temp"},
        {"%TMP:~-4,2%", "Te"},
        {"%TMP:temp=X%", "C:\\X"},
        {"%KELM_UNDEFINED:~1%x", "~1x"},    // "%NAME:" of an undefined variable goes
        {"%~dp0", "C:\\kvr\\binnt\\kelm.bat"},
        {"%~x", std::nullopt},              // an invalid path operator ends the batch
        {"100% done", "100 done"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cmd_model::expand_percents(c.line, job_context()), c.expanded) << c.line;
    }
}

TEST(CmdModel, SpecialCharacters) {
    struct Case {
        const char* text;
        std::vector<std::string> commands;  // each command's text
        std::string failure;
    };
    const Case cases[] = {
        {"echo R^&D", {"echo R&D"}, ""},
        {"echo R&D", {"echo R", "D"}, ""},
        {"echo R&&D|x||y", {"echo R", "D", "x", "y"}, ""},
        {"echo \"R&D ^ <x>\"", {"echo \"R&D ^ <x>\""}, ""},
        {"echo ^^ ^% ^\"", {"echo ^ % \""}, ""},
        {"echo a\rb", {"echo ab"}, ""},
        {"echo a^", {""}, "a caret at the end of the line joins the next line to it"},
    };
    for (const Case& c : cases) {
        cmd_model::Parsed parsed = cmd_model::parse_special_characters(c.text);
        EXPECT_EQ(parsed.failure, c.failure) << c.text;
        if (!c.failure.empty()) continue;
        std::vector<std::string> texts;
        for (const auto& command : parsed.commands) texts.push_back(command.text);
        EXPECT_EQ(texts, c.commands) << c.text;
    }

    cmd_model::Parsed redirected = cmd_model::parse_special_characters("x a 2>nul >> \"C:\\a b\\o&1.txt\" 3<in");
    ASSERT_EQ(redirected.commands.size(), 1u);
    EXPECT_EQ(redirected.commands[0].text, "x a   ");
    ASSERT_EQ(redirected.commands[0].redirections.size(), 3u);
    EXPECT_EQ(redirected.commands[0].redirections[0].op, "2>");
    EXPECT_EQ(redirected.commands[0].redirections[0].target, "nul");
    EXPECT_EQ(redirected.commands[0].redirections[1].op, ">>");
    EXPECT_EQ(redirected.commands[0].redirections[1].target, "C:\\a b\\o&1.txt");
    EXPECT_EQ(redirected.commands[0].redirections[2].op, "3<");
}

// CALL doubles every caret that phase 2 left and reads its text a second time: what Wine's
// interpreter does not do.
TEST(CmdModel, CallReadsItsArgumentsTwice) {
    struct Case {
        const char* line;
        std::string parameters;  // the called batch's %*
        std::string failure;
    };
    const Case cases[] = {
        {"call x.bat R^^D", "R^D", ""},
        {"call x.bat 50%%%%", "50%", ""},
        {"call x.bat 50%%", "50", ""},                       // one pass would have kept the percent
        {"call x.bat %%TMP%%", "C:\\Temp", ""},              // the second pass expands it
        {"call x.bat %%%%TMP%%%%", "%TMP%", ""},
        {"call x.bat R^&D", "", "an operator acts in the call's second pass"},
        {"call x.bat R^^^&D", "", "an operator acts in the call's second pass"},  // the caret is doubled too
        {"call x.bat a^>b", "", "an operator acts in the call's second pass"},
        {"call x.bat \"R&D\"", "\"R&D\"", ""},               // quoted, but the quotes arrive too
        {"call x.bat \"a^b\"", "\"a^^b\"", ""},              // a quoted caret stays doubled
    };
    for (const Case& c : cases) {
        cmd_model::Run run = cmd_model::run_batch_line(c.line, job_context());
        EXPECT_EQ(run.failure, c.failure) << c.line;
        if (!c.failure.empty()) continue;
        EXPECT_EQ(run.called, "x.bat") << c.line;
        EXPECT_EQ(run.call_parameters, c.parameters) << c.line;
    }
    // The redirection belongs to the first pass: it is taken before the call runs.
    cmd_model::Run redirected = cmd_model::run_batch_line("call x.bat a > %%TMP%%.txt", job_context());
    EXPECT_EQ(redirected.failure, "");
    ASSERT_EQ(redirected.redirections.size(), 1u);
    EXPECT_EQ(redirected.redirections[0].target, "%TMP%.txt");
}

// What the interpreter reads its own way: the byte 0xFF between words (the non-breaking space of
// the OEM code pages 437 and 850), "/?" in a call or at the start of an echo, and !NAME! where the
// registry turns delayed expansion on.
TEST(CmdModel, NonBreakingSpaceHelpRequestsAndDelayedExpansion) {
    EXPECT_EQ(cmd_model::batch_parameters("a\xFF" "b \"c\xFF" "d\""), (std::vector<std::string>{"a", "b", "\"c\xFF" "d\""}));

    for (const char* line : {"call x.bat /?", "call x.bat a/?b", "call x.bat \"/?\""}) {
        EXPECT_EQ(cmd_model::run_batch_line(line, job_context()).failure, "call shows its help") << line;
    }
    EXPECT_EQ(cmd_model::run_batch_line("call x.bat a/b?", job_context()).failure, "");
    EXPECT_EQ(cmd_model::run_batch_line("echo /? ...", job_context()).failure, "echo shows its help");
    EXPECT_EQ(cmd_model::echo_output(cmd_model::run_batch_line("echo a /? ...", job_context())), "a /? ...");

    struct Case {
        const char* line;
        std::string off, on;  // what echo prints with delayed expansion off and on
    };
    const Case cases[] = {
        {"echo R!D", "R!D", "RD"},
        {"echo !TMP!", "!TMP!", "C:\\Temp"},
        {"echo a!KELM_NONE!b", "a!KELM_NONE!b", "ab"},
        {"echo ^^!", "^!", "!"},          // the caret of phase 2 leaves one for phase 3
        {"echo \"a^b!\"", "\"a^b!\"", "\"ab\""},  // inside quotes too
        {"echo a^^b", "a^b", "a^b"},       // no "!": phase 3 leaves the command alone
    };
    for (const Case& c : cases) {
        Context context = job_context();
        EXPECT_EQ(cmd_model::echo_output(cmd_model::run_batch_line(c.line, context)), c.off) << c.line;
        context.delayed_expansion = true;
        EXPECT_EQ(cmd_model::echo_output(cmd_model::run_batch_line(c.line, context)), c.on) << c.line;
    }
}

TEST(CmdModel, CmdSlashCAndProgramArguments) {
    Context context = job_context();
    for (const char* line : {"cmd /c C:\\kvr\\binnt\\kelm.bat", "cmd /c \"\"C:\\kvr\\binnt\\kelm.bat\"\""}) {
        cmd_model::Run run = cmd_model::run_cmd_c(line, context);
        EXPECT_EQ(run.failure, "") << line;
        EXPECT_EQ(run.command, "C:\\kvr\\binnt\\kelm.bat") << line;
    }
    cmd_model::Run blanks = cmd_model::run_cmd_c("cmd /c \"\"C:\\Program Files\\R&D\\kelm.bat\"\"", context);
    EXPECT_EQ(blanks.failure, "");
    EXPECT_EQ(blanks.command, "C:\\Program Files\\R&D\\kelm.bat");
    // Without the inner pair the blank splits the command and the & ends it.
    EXPECT_NE(cmd_model::run_cmd_c("cmd /c \"C:\\Program Files\\R&D\\kelm.bat\"", context).command,
              "C:\\Program Files\\R&D\\kelm.bat");

    EXPECT_EQ(cmd_model::program_arguments("notepad.exe \"C:\\a b\\x.txt\""), std::vector<std::string>{"C:\\a b\\x.txt"});
    EXPECT_EQ(cmd_model::program_arguments("notepad.exe C:\\a b"), (std::vector<std::string>{"C:\\a", "b"}));
    EXPECT_EQ(cmd_model::batch_parameters("a,b c=d;e\t\"f g\""),
              (std::vector<std::string>{"a", "b", "c", "d", "e", "\"f g\""}));
}

}  // namespace
