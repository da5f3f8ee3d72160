#include "kvrmount/mount_system.h"

#include <cstdlib>

#include "common/bounded_text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace kvrmount {

#ifdef _WIN32

namespace {
std::string system_computer_name() {
    char name[256];
    DWORD length = sizeof name;
    if (!GetComputerNameA(name, &length)) return {};
    return std::string(text_of(name));
}
}  // namespace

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

#else

namespace {
std::string system_computer_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    std::string upper(text_of(name).substr(0, 15));
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}
}  // namespace

std::string library_directory() {
    char file[4096];
    ssize_t n = readlink("/proc/self/exe", file, sizeof file);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof file) return {};
    std::string path(file, static_cast<size_t>(n));
    size_t cut = path.rfind('/');
    if (cut == std::string::npos) return {};
    return cut == 0 ? std::string("/") : path.substr(0, cut);
}

#endif

bool this_computer_name(char* buffer, size_t size) {
    std::string name = system_computer_name();
    if (size > 0) buffer[0] = '\0';
    if (name.empty() || name.size() >= size) return false;
    return copy_text(buffer, size, name);
}

std::string mount_table_path() {
    const char* chosen = std::getenv(MOUNT_TABLE_VARIABLE);
    if (chosen != nullptr && chosen[0] != '\0') return chosen;
    std::string dir = library_directory();
    if (dir.empty()) return {};
    if (dir.back() != LOCAL_SEPARATOR) dir += LOCAL_SEPARATOR;
    return dir + MOUNT_TABLE_NAME;
}

}  // namespace kvrmount
