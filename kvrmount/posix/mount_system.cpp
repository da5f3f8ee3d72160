// The mount library's system calls on POSIX systems, where the library is linked into the
// program: the host name as Windows would report it, and the running executable's folder.
#include <unistd.h>

#include <string>

#include "common/bounded_text.h"
#include "kvrmount/mount_system.h"

namespace kvrmount {

const char LOCAL_SEPARATOR = '/';

std::string system_computer_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    std::string upper(text_of(name).substr(0, 15));
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

std::string library_directory() {
    char file[4096];
    ssize_t n = readlink("/proc/self/exe", file, sizeof file);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof file) return {};
    std::string path(file, static_cast<size_t>(n));
    size_t cut = path.rfind('/');
    if (cut == std::string::npos) return {};
    return cut == 0 ? std::string("/") : path.substr(0, cut);
}

}  // namespace kvrmount
