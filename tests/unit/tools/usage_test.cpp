// The tool's command line: help on the tool and on every command, and the usage errors that
// exit with 2 and one line saying what is wrong.
#include "tool_test.h"

namespace {

using UsageTest = ToolTest;

const char* const COMMANDS[] = {"project create", "project list", "project add", "project find", "project delete",
                                "project replace", "project import", "check", "stat", "dump", "load", "salvage"};

std::vector<std::string> words(const std::string& command) {
    std::vector<std::string> w;
    size_t at = 0;
    for (size_t space; (space = command.find(' ', at)) != std::string::npos; at = space + 1) w.push_back(command.substr(at, space - at));
    w.push_back(command.substr(at));
    return w;
}

}  // namespace

TEST_F(UsageTest, HelpOnTheToolNamesEveryCommand) {
    for (const char* help : {"--help", "-h"}) {
        const ToolRun r = run({help});
        EXPECT_EQ(r.exit_code, 0) << help;
        EXPECT_EQ(r.err, "");
        for (const char* command : COMMANDS) EXPECT_TRUE(has(r.out, std::string("  ") + command + " ")) << command;
    }
}

TEST_F(UsageTest, EveryCommandHasItsHelp) {
    for (const char* command : COMMANDS) {
        std::vector<std::string> args = words(command);
        // Help wins wherever it stands, also beside arguments that would be wrong.
        for (const std::vector<std::string>& extra : {std::vector<std::string>{"--help"}, {"x", "y", "z", "--bogus", "-h"}}) {
            std::vector<std::string> a = args;
            a.insert(a.end(), extra.begin(), extra.end());
            const ToolRun r = run(a);
            EXPECT_EQ(r.exit_code, 0) << command;
            EXPECT_EQ(r.err, "") << command;
            EXPECT_EQ(plain(r.out).rfind(std::string("usage: kfadmin ") + command + " ", 0), 0u) << r.out;
        }
    }
    const ToolRun r = run({"project", "--help"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(has(r.out, "project import FILE LIST")) << r.out;
}

// One convention for every command, told in every help text.
TEST_F(UsageTest, EveryHelpTellsTheExitCodes) {
    std::vector<std::vector<std::string>> helps = {{"--help"}};
    for (const char* command : COMMANDS) {
        helps.push_back(words(command));
        helps.back().push_back("--help");
    }
    for (const std::vector<std::string>& help : helps) {
        const std::string out = plain(run(help).out);
        EXPECT_TRUE(has(out, "Exit status, for every command: 0 done, the file sound and the answer whole; 1 problems\nfound"))
            << out;
        EXPECT_TRUE(has(out, "2 the command could not do its work")) << out;
    }
}

TEST_F(UsageTest, CommandLinesThatCannotBeReadExitWithTwoAndOneLine) {
    const struct Case {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{}, "kfadmin: missing command (see kfadmin --help)"},
        {{"chek", "f"}, "kfadmin: unknown command \"chek\" (see kfadmin --help)"},
        {{"project"}, "kfadmin: missing project command"},
        {{"project", "frob", "f"}, "kfadmin: unknown command \"project frob\""},
        {{"check"}, "kfadmin check: missing arguments (usage: kfadmin check [--max N] [--quick] [-q|--quiet] [--kind N] FILE)"},
        {{"check", "a", "b"}, "kfadmin check: too many arguments"},
        {{"check", "--max", "x", "f"}, "kfadmin check: --max needs a number of 0 or more"},
        {{"check", "--max", "-1", "f"}, "kfadmin check: --max needs a number of 0 or more"},
        {{"check", "f", "--max"}, "kfadmin check: --max needs a value N"},
        {{"check", "--bogus", "f"}, "kfadmin check: unknown option \"--bogus\""},
        {{"check", "-x", "f"}, "kfadmin check: unknown option \"-x\""},
        {{"check", "--quiet=yes", "f"}, "kfadmin check: --quiet takes no value"},
        {{"check", "-q=yes", "f"}, "kfadmin check: -q takes no value"},
        {{"project", "list", "--codepage", "x", "f"}, "kfadmin project list: --codepage needs a code page number"},
        {{"project", "add", "--codepage", "99999", "f", "n"}, "kfadmin project add: code page 99999 cannot be used"},
        {{std::string(20000, 'x')}, "kfadmin: unknown command \"" + std::string(60, 'x') + "...\" (20000 bytes) (see kfadmin --help)"},
        {{"dump", "--kind", "18x", "f"}, "kfadmin dump: --kind needs a whole number"},
        {{"stat", "--kind=", "f"}, "kfadmin stat: --kind needs a whole number"},
        {{"salvage", "--kind", "x", "a", "b"}, "kfadmin salvage: --kind needs a whole number"},
        {{"project", "add", "f"}, "kfadmin project add: missing arguments (usage: kfadmin project add [--codepage N] [--no-sync] FILE NAME [DATA])"},
        {{"project", "add", "f", "n", "d", "x"}, "kfadmin project add: too many arguments"},
        {{"project", "list", "--tree", "f"}, "kfadmin project list: unknown option \"--tree\""},
        {{"load"}, "kfadmin load: missing arguments"},
        {{"salvage", "a"}, "kfadmin salvage: missing arguments"},
        {{"get", "f"}, "kfadmin get: missing arguments (usage: kfadmin get [--kind N] FILE KEY)"},
        {{"delete", "f", "1", "2"}, "kfadmin delete: too many arguments"},
        {{"put"}, "kfadmin put: missing arguments"},
        {{"compact", "a", "b"}, "kfadmin compact: too many arguments"},
    };
    for (const Case& c : cases) {
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.exit_code, 2) << c.says;
        EXPECT_EQ(r.out, "") << c.says;
        EXPECT_TRUE(one_line(r.err)) << c.says;
        EXPECT_EQ(plain(r.err).rfind(c.says, 0), 0u) << r.err;
    }
    // -q is --quiet.
    const std::string db = path("proj_file");
    ASSERT_EQ(run({"project", "create", db}).exit_code, 0);
    const ToolRun quiet = run({"check", "-q", db});
    EXPECT_EQ(quiet.exit_code, 0);
    EXPECT_EQ(quiet.out + quiet.err, "");
}

TEST_F(UsageTest, ArgumentsAfterTwoDashesAreNoOptions) {
    const std::string db = path("proj_file");
    ASSERT_EQ(run({"project", "create", db}).exit_code, 0);
    const ToolRun add = run({"project", "add", db, "--", "--quiet"});
    EXPECT_EQ(add.exit_code, 0) << add.err;
    EXPECT_EQ(plain(run({"project", "list", db}).out), "--quiet\n");
}
