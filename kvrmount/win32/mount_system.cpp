// The mount library's system calls on Windows: this computer's name and the DLL's own folder.
#include <windows.h>

#include <string>

#include "common/bounded_text.h"
#include "kvrmount/mount_system.h"

namespace kvrmount {

const char LOCAL_SEPARATOR = '\\';

std::string system_computer_name() {
    char name[256];
    DWORD length = sizeof name;
    if (!GetComputerNameA(name, &length)) return {};
    return std::string(text_of(name));
}

std::string library_directory() {
    // The address of one of our own functions names the module that holds it: the DLL, not the
    // program that loaded it.
    HMODULE self = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&library_directory), &self)) {
        return {};
    }
    char file[MAX_PATH + 1];
    DWORD n = GetModuleFileNameA(self, file, sizeof file);
    if (n == 0 || n >= sizeof file) return {};  // a cut name would name another directory
    std::string path(file, n);
    size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

}  // namespace kvrmount
