// Command lookup, option parsing, help texts and failure reports of the administration tool.
#include "tools/cli.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kfile/file_utils.h"
#include "kfile/kfile_errors.h"
#include "resources/kelm_version.h"
#include "tools/text.h"

namespace {

constexpr std::string_view PROJECT_GROUP = "project";

std::string usage_line(const CommandSpec& c) {
    std::string line = std::string(TOOL_NAME) + " " + c.name;
    for (const OptionSpec& o : c.options) {
        line += std::string(" [") + (o.short_name ? std::string(o.short_name) + "|" : std::string()) + o.name;
        if (o.value_name) line += std::string(" ") + o.value_name;
        line += "]";
    }
    if (*c.arguments) line += std::string(" ") + c.arguments;
    return line;
}

bool in_project_group(const CommandSpec& c) {
    return std::string_view(c.name).substr(0, PROJECT_GROUP.size() + 1) == "project ";
}

void print_command_list(bool project_group) {
    for (const CommandSpec& c : tool_commands()) {
        if (in_project_group(c) != project_group) continue;
        std::string left = std::string(c.name) + " " + c.arguments;
        if (left.size() < 34) left.resize(34, ' ');
        else left += "  ";
        std::printf("  %s%s\n", left.c_str(), c.summary);
    }
}

constexpr const char* FILE_NOTE =
    "FILE names a keyed record file. The library takes a path whose last component has at most\n"
    "14 characters; on Windows it separates directories by backslashes only.\n";

constexpr const char* NAMES_NOTE =
    "Names are typed in the user's character set and stored in the site's Windows code page\n"
    "(--codepage, default 1252), as the Windows dialog shows them; a name that code page cannot\n"
    "hold is refused.\n";

constexpr const char* EXIT_NOTE =
    "Exit status, for every command: 0 done, the file sound and the answer whole; 1 problems\n"
    "found, an answer that is incomplete (standard error says why), no project or record of\n"
    "that name or key (find, get), or names refused (import);\n"
    "2 the command could not do its work: a wrong command line, a file that cannot be read,\n"
    "written or opened as a keyed record file, an index too damaged to answer (find, get), or a\n"
    "change the file refuses.\n";

void print_tool_help() {
    std::printf("%s: create, inspect and repair keyed record files and project databases\n\n", TOOL_NAME);
    std::printf("usage: %s COMMAND [OPTIONS] ARGUMENTS...\n", TOOL_NAME);
    std::printf("       %s COMMAND --help      help on one command\n", TOOL_NAME);
    std::printf("       %s --version           the version of the build\n\n", TOOL_NAME);
    std::printf("Project databases (keyed record files of kind 18, one record per project name):\n");
    print_command_list(true);
    std::printf("\nAny keyed record file:\n");
    print_command_list(false);
    std::printf("\n%s", FILE_NOTE);
    std::printf("%s", EXIT_NOTE);
    std::printf("\nExamples:\n"
                "  %s stat proj_file | grep unused_bytes    what compact would give back\n"
                "  %s compact proj_file\n"
                "  %s check --quick proj_file\n"
                "  %s get proj_file 'PLANT1              '  a project's key is its name padded to 20\n"
                "  %s get data 42 | sed 's/old/new/' | %s put data\n"
                "  %s delete data -7\n",
                TOOL_NAME, TOOL_NAME, TOOL_NAME, TOOL_NAME, TOOL_NAME, TOOL_NAME, TOOL_NAME);
}

void print_project_help() {
    std::printf("usage: %s project COMMAND [ARGUMENTS...]\n\n", TOOL_NAME);
    std::printf("The project database lists one record per project, keyed by its name: at most 20\n"
                "characters, listed without trailing spaces.\n\n");
    print_command_list(true);
}

const OptionSpec* find_option(const CommandSpec& c, std::string_view name);

void print_command_help(const CommandSpec& c) {
    std::printf("usage: %s\n\n%s", usage_line(c).c_str(), c.details);
    if (!c.options.empty()) {
        std::printf("\nOptions:\n");
        for (const OptionSpec& o : c.options) {
            std::string left = o.short_name ? std::string(o.short_name) + ", " + o.name : std::string(o.name);
            if (o.value_name) left += std::string(" ") + o.value_name;
            if (left.size() < 16) left.resize(16, ' ');
            std::printf("  %s  %s\n", left.c_str(), o.help);
        }
    }
    if (find_option(c, "--codepage")) std::printf("\n%s", NAMES_NOTE);
    std::printf("\n%s", EXIT_NOTE);
}

bool is_help(std::string_view arg) { return arg == "--help" || arg == "-h"; }

const CommandSpec* find_command(std::string_view name) {
    for (const CommandSpec& c : tool_commands()) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

const OptionSpec* find_option(const CommandSpec& c, std::string_view name) {
    for (const OptionSpec& o : c.options) {
        if (name == o.name || (o.short_name && name == o.short_name)) return &o;
    }
    return nullptr;
}

// The library's file utilities tell the user when a rebuilt file cannot be put in place; in a
// console tool that is a line on standard error like every other message, never a window that
// waits for a click (a scheduled import would wait for ever).
// The system's text inside it ends with a line break of its own; on one line it reads as a space.
void message_to_stderr(const char* text) {
    std::string line;
    for (const char* p = text; *p; ++p) {
        const char c = *p == '\r' || *p == '\n' ? ' ' : *p;
        if (c != ' ' || (!line.empty() && line.back() != ' ')) line += c;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::fprintf(stderr, "%s: %s\n", TOOL_NAME, line.c_str());
}

// The command's arguments after its name: help, options and positional arguments.
int run_command(const CommandSpec& c, std::span<const std::string> words) {
    for (const std::string& w : words) {
        if (w == "--") break;
        if (is_help(w)) {
            print_command_help(c);
            return TOOL_OK;
        }
    }
    Invocation inv{&c, {}, {}};
    bool options_done = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        // A negative number is an argument (a key), never an option.
        const bool negative_number = w.size() > 1 && w.find_first_not_of("0123456789", 1) == std::string::npos;
        if (options_done || w == "-" || w.empty() || w[0] != '-' || negative_number) {
            inv.args.push_back(w);
            continue;
        }
        if (w == "--") {
            options_done = true;
            continue;
        }
        const size_t eq = w.find('=');
        const std::string name = w.substr(0, eq);
        const OptionSpec* o = find_option(c, name);
        if (!o) return usage_error(&c, "unknown option " + quoted(name));
        std::string value;
        if (!o->value_name) {
            if (eq != std::string::npos) return usage_error(&c, name + " takes no value");
        } else if (eq != std::string::npos) {
            value = w.substr(eq + 1);
        } else if (i + 1 < words.size()) {
            value = words[++i];
        } else {
            return usage_error(&c, name + " needs a value " + o->value_name);
        }
        inv.options.emplace_back(o->name, value);
    }
    const int n = static_cast<int>(inv.args.size());
    if (n < c.min_args) return usage_error(&c, "missing arguments");
    if (n > c.max_args) return usage_error(&c, "too many arguments");
    if (option_given(inv, "--no-sync")) KFILE_set_sync(0);
    return c.run(inv);
}

}  // namespace

int tool_main(std::span<const std::string> argv) {
    kf_message_sink = message_to_stderr;
    std::span<const std::string> words = argv.size() > 1 ? argv.subspan(1) : std::span<const std::string>{};
    if (words.empty()) return usage_error(nullptr, "missing command");
    if (is_help(words[0])) {
        print_tool_help();
        return TOOL_OK;
    }
    // The version the programs' version resources give, from the build's one number.
    if (words[0] == "--version" && words.size() == 1) {
        std::printf("%s %s\n", TOOL_NAME, KELM_VERSION_TEXT);
        return TOOL_OK;
    }
    std::string name = words[0];
    words = words.subspan(1);
    if (name == PROJECT_GROUP) {
        if (words.empty()) return usage_error(nullptr, "missing project command");
        if (is_help(words[0])) {
            print_project_help();
            return TOOL_OK;
        }
        name += " " + words[0];
        words = words.subspan(1);
    }
    const CommandSpec* c = find_command(name);
    if (!c) return usage_error(nullptr, "unknown command " + quoted(name));
    return run_command(*c, words);
}

bool option_given(const Invocation& inv, std::string_view name) {
    for (const auto& [n, v] : inv.options) {
        if (n == name) return true;
    }
    return false;
}

const std::string* option_value(const Invocation& inv, std::string_view name) {
    const std::string* value = nullptr;
    for (const auto& [n, v] : inv.options) {
        if (n == name) value = &v;
    }
    return value;
}

int usage_error(const CommandSpec* command, const std::string& problem) {
    if (command) {
        std::fprintf(stderr, "%s %s: %s (usage: %s)\n", TOOL_NAME, command->name, problem.c_str(),
                     usage_line(*command).c_str());
    } else {
        std::fprintf(stderr, "%s: %s (see %s --help)\n", TOOL_NAME, problem.c_str(), TOOL_NAME);
    }
    return TOOL_FAILED;
}

int library_failure(const std::string& file, const std::string& doing, const LibraryFailure& failure, int exit) {
    // The general code says only that something failed; where the library said what, that is all.
    if (failure.code == KF_E_FAIL && !failure.detail.empty()) {
        std::fprintf(stderr, "%s: %s: %s: %s\n", TOOL_NAME, shown_path(file).c_str(), doing.c_str(), shown_path(failure.detail).c_str());
        return exit;
    }
    const char* name = KFILE_error_name(failure.code);
    std::fprintf(stderr, "%s: %s: %s: %d %s (%s)%s%s\n", TOOL_NAME, shown_path(file).c_str(), doing.c_str(), failure.code,
                 name ? name : "(no name)", KFILE_error_text(failure.code), failure.detail.empty() ? "" : ": ",
                 shown_path(failure.detail).c_str());
    return exit;
}

int tool_failure(const std::string& file, const std::string& message, int exit) {
    std::fprintf(stderr, "%s: %s: %s\n", TOOL_NAME, shown_path(file).c_str(), message.c_str());
    return exit;
}

std::string abandon_new_file(KeyedFile* handle, const std::string& path) {
    // A close that fails leaves the handle open; one more try lets go of the descriptor, which
    // Windows insists on before the file can go.
    if (KFILE_close(handle) != 1) KFILE_close(handle);
    if (std::remove(path.c_str()) == 0) return "; the new file is removed";
    return std::string("; the new file could not be removed: ") + std::strerror(errno);
}

int incomplete_answer(const std::string& file, const std::string& why) {
    return tool_failure(file, "the answer is incomplete: " + why + "; see " + TOOL_NAME + " check", TOOL_PROBLEMS);
}
