// The tool as a child process on Windows: CreateProcessA with its standard handles on files, and
// a bounded wait.
#include <windows.h>

#include <fstream>
#include <sstream>

#include "tool_run.h"

namespace {

constexpr DWORD RUN_LIMIT_MS = 60000;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// kfadmin.exe beside the test program: the build puts every program into one folder.
std::string tool_path() {
    char module[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, module, MAX_PATH);
    std::string path(module, n);
    return path.substr(0, path.find_last_of('\\') + 1) + "kfadmin.exe";
}

// One argument as the C run-time splits a command line: in double quotes, a quote escaped with a
// backslash, and the backslashes before a quote (or the closing one) doubled.
std::string quote_argument(const std::string& arg) {
    std::string q = "\"";
    size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        q.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        q += c;
    }
    q.append(2 * backslashes, '\\');
    return q + "\"";
}

HANDLE open_inherited(const std::string& path, bool write) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return CreateFileA(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                       write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

bool tool_run_options_apply() { return false; }

std::string in_user_text(const std::string& utf8) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    BOOL lossy = FALSE;
    const int m = WideCharToMultiByte(CP_ACP, 0, wide.data(), n, nullptr, 0, nullptr, &lossy);
    std::string text(static_cast<size_t>(m), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.data(), n, text.data(), m, nullptr, &lossy);
    return lossy ? std::string() : text;
}

ToolRun run_tool(const std::string& scratch, const std::vector<std::string>& args, const std::string& input,
                 const ToolRunOptions&) {
    const std::string in_path = scratch + "\\.tool-in";
    const std::string out_path = scratch + "\\.tool-out";
    const std::string err_path = scratch + "\\.tool-err";
    std::ofstream(in_path, std::ios::binary) << input;

    const std::string program = tool_path();
    std::string command = quote_argument(program);
    for (const std::string& a : args) command.append(1, ' ').append(quote_argument(a));

    HANDLE in = open_inherited(in_path, false);
    HANDLE out = open_inherited(out_path, true);
    HANDLE err = open_inherited(err_path, true);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    const BOOL started = CreateProcessA(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    CloseHandle(in);
    CloseHandle(out);
    CloseHandle(err);
    if (!started) return ToolRun{-1, "", "could not start " + program};

    DWORD code = static_cast<DWORD>(-1);
    const bool ended = WaitForSingleObject(pi.hProcess, RUN_LIMIT_MS) == WAIT_OBJECT_0;
    if (!ended) {
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, RUN_LIMIT_MS);
    } else {
        GetExitCodeProcess(pi.hProcess, &code);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    if (!ended) return ToolRun{-1, slurp(out_path), slurp(err_path) + "\n(ended after 60 s)"};
    return ToolRun{static_cast<int>(code), slurp(out_path), slurp(err_path)};
}
