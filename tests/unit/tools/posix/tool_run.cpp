// The tool as a child process on Linux: posix_spawn with its standard streams on files, and a
// bounded wait.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tool_run.h"

extern char** environ;

namespace {

constexpr auto RUN_LIMIT = std::chrono::seconds(60);

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

bool tool_run_options_apply() { return true; }

std::string in_user_text(const std::string& utf8) { return utf8; }

ToolRun run_tool(const std::string& scratch, const std::vector<std::string>& args, const std::string& input,
                 const ToolRunOptions& options) {
    const std::string in_path = scratch + "/.tool-in";
    const std::string out_path = scratch + "/.tool-out";
    const std::string err_path = scratch + "/.tool-err";
    std::ofstream(in_path, std::ios::binary) << input;

    std::vector<std::string> words{KFADMIN_PATH};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.stdin_closed) {
        posix_spawn_file_actions_addclose(&actions, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The environment as given, the locale as chosen.
    std::vector<std::string> variables;
    for (char** e = environ; *e; ++e) {
        const std::string v = *e;
        if (v.rfind("LC_ALL=", 0) != 0 && v.rfind("LANG=", 0) != 0 && v.rfind("LC_CTYPE=", 0) != 0) variables.push_back(v);
    }
    variables.push_back(std::string("LC_ALL=") + (options.locale ? options.locale : "C.UTF-8"));
    std::vector<char*> envp;
    for (std::string& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return ToolRun{-1, "", "could not start " + words[0]};

    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + RUN_LIMIT;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return ToolRun{-1, slurp(out_path), slurp(err_path) + "\n(ended after 60 s)"};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ToolRun{code, slurp(out_path), slurp(err_path)};
}
