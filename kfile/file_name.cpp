// The 14-character file-name rule and the name cut of kf_sys_open, shared by both system layers;
// each layer only says which characters separate path components on its platform. Two rules, the
// design's, that a new file name would not need: docs/quirks.md says why they stay.
#include <cstdlib>
#include <cstring>

#include "kfile/sys.h"

namespace {
constexpr size_t NAME_LIMIT = 14;

// The NO_TRUNCATE answer is taken once per process: a later change of the environment must not
// make the same name open a different file.
bool no_truncate() {
    static const bool set = std::getenv("NO_TRUNCATE") != nullptr;
    return set;
}
}  // namespace

const char* path_tail(const char* path, const char* separators, bool skip_first) {
    const char* tail = path;
    for (const char* p = skip_first && *path ? path + 1 : path; *p; ++p) {
        if (std::strchr(separators, *p)) tail = p + 1;
    }
    return tail;
}

int check_file_name(const char* path) {
    if (!path) return 0;
    if (std::strlen(path) <= NAME_LIMIT) return 1;
    const char separator[2] = {KF_SYS_SEPARATOR, '\0'};
    return std::strlen(path_tail(path, separator, false)) <= NAME_LIMIT ? 1 : 0;
}

bool prepare_open_path(const char* path, char* work, size_t capacity, const char* separators) {
    if (!path) return false;
    // Asked on the first open of the process, whatever becomes of its path.
    const bool keep_whole = no_truncate();
    const size_t length = strnlen(path, capacity);
    if (length >= capacity) return false;
    std::memcpy(work, path, length + 1);
    if (keep_whole) return true;
    char* tail = const_cast<char*>(path_tail(work, separators, true));
    if (tail != work && std::strlen(tail) > NAME_LIMIT) tail[NAME_LIMIT] = '\0';
    return true;
}
