#include <io.h>
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#include "test_sys.h"

void test_set_env(const char* name, const char* value) { _putenv_s(name, value); }
// The C run-time removes a variable that is set to an empty value.
void test_unset_env(const char* name) { _putenv_s(name, ""); }

long long test_position(int fd) { return static_cast<long long>(::_lseeki64(fd, 0, SEEK_CUR)); }

int test_move_descriptor(int fd, int target) {
    const int saved = ::_get_osfhandle(target) != -1 ? ::_dup(target) : -2;
    if (saved == -1) return -1;
    return ::_dup2(fd, target) == 0 ? saved : -1;
}

void test_restore_descriptor(int target, int saved) {
    if (saved >= 0) {
        ::_dup2(saved, target);
        ::_close(saved);
    } else {
        ::_close(target);
    }
}

std::string test_device_path() { return "NUL"; }
bool test_make_fifo(const std::string&) { return false; }

std::string test_program_beside(const std::string& name) {
    char self[MAX_PATH];
    const DWORD n = ::GetModuleFileNameA(nullptr, self, sizeof self);
    if (n == 0 || n >= sizeof self) return name + ".exe";
    std::string path(self, n);
    return path.substr(0, path.find_last_of("\\/") + 1) + name + ".exe";
}

// Arguments are quoted for the C run-time's parsing; the tests pass none with quotes or
// backslashes before a quote.
TestProcess test_start(const std::string& program, const std::vector<std::string>& arguments) {
    std::string line = "\"" + program + "\"";
    for (const std::string& a : arguments) line += " \"" + a + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
        return TestProcess{};
    }
    ::CloseHandle(info.hThread);
    return TestProcess{reinterpret_cast<long long>(info.hProcess)};
}

void test_kill(TestProcess& process) {
    if (process.id > 0) ::TerminateProcess(reinterpret_cast<HANDLE>(process.id), 137);
}

int test_wait(TestProcess& process, int milliseconds) {
    if (process.id <= 0) return -1;
    const HANDLE handle = reinterpret_cast<HANDLE>(process.id);
    int code = -1;
    if (::WaitForSingleObject(handle, static_cast<DWORD>(milliseconds)) != WAIT_OBJECT_0) {
        ::TerminateProcess(handle, 137);
        ::WaitForSingleObject(handle, INFINITE);
    } else {
        DWORD exit_code = 0;
        if (::GetExitCodeProcess(handle, &exit_code) && exit_code != 137) code = static_cast<int>(exit_code);
    }
    ::CloseHandle(handle);
    process.id = -1;
    return code;
}

void test_pause_ms(int milliseconds) { ::Sleep(static_cast<DWORD>(milliseconds)); }

const bool test_any_descriptor_works = false;

const int test_step_divisor = 4;

const bool test_system_copies = false;
