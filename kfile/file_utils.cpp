#include "kfile/file_utils.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/bounded_text.h"
#include "kfile/failure.h"
#include "kfile/kfile.h"
#include "kfile/sys.h"

void (*kf_message_sink)(const char* text) = nullptr;

namespace {

char g_temp_directory[256];

// A directory from the environment, usable when it exists and fits with its separator.
bool take_temp_from(const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr || kf_sys_access(value, 0) != 0) return false;
    size_t n = std::strlen(value);
    bool needs_separator = n == 0 || value[n - 1] != KF_SYS_SEPARATOR;
    if (n + (needs_separator ? 1 : 0) >= sizeof g_temp_directory) return false;
    copy_text(g_temp_directory, value);
    return true;
}

bool is_reference_end(char c) { return c == '\0' || c == '}' || c == '/' || c == '\\' || c == '.'; }

void report(const char* operation, unsigned code, const char* source, const char* target) {
    // Built in full, whatever the lengths of the names and of the system's text.
    std::string text = "Error " + std::to_string(code) + " - " + kf_sys_error_text(code) + " " + operation + "( " +
                       source + ", " + target + " )";
    kf_detail_set(text);
    if (kf_message_sink != nullptr) {
        kf_message_sink(text.c_str());
    } else {
        kf_sys_show_message(text.c_str());
    }
}

// The names as file_move and file_copy hand them to the system.
struct PreparedNames {
    char source[KF_PATH_BUFFER_SIZE];
    char target[KF_PATH_BUFFER_SIZE];
};

bool prepare(const char* source, const char* target, PreparedNames& names) {
    if (source == nullptr || target == nullptr) return false;
    if (expand_env_refs(source, names.source, sizeof names.source) == nullptr) return false;
    if (expand_env_refs(target, names.target, sizeof names.target) == nullptr) return false;
    to_native_separators(names.source);
    to_native_separators(names.target);
    return complete_target(names.source, names.target, sizeof names.target) == 0;
}

int copy_names(const char* source, const char* target) {
    unsigned code = kf_sys_copy_file(source, target);
    if (code == 0) return 0;
    report("CopyFile", code, source, target);
    return 1;
}

int move_names(const char* source, const char* target, int (*copy)(const char*, const char*)) {
    // Onto an existing file the bytes are copied, so the file keeps its identity; the source stays.
    if (kf_sys_access(target, 0) == 0) return copy(source, target);
    unsigned code = kf_sys_move_file(source, target);
    if (code == 0) return 0;
    report("MoveFileEx", code, source, target);
    return 1;
}

}  // namespace

const char* temp_directory() {
    // The design's TEMP and TMP first; then the variable this system's own programs honour (TMPDIR
    // on Linux), before the fixed last choice.
    if (!take_temp_from("TEMP") && !take_temp_from("TMP") &&
        (KF_SYS_TEMP_VARIABLE == nullptr || !take_temp_from(KF_SYS_TEMP_VARIABLE))) {
        copy_text(g_temp_directory, KF_FALLBACK_TEMP_DIR);
    }
    size_t n = std::strlen(g_temp_directory);
    if (n == 0 || g_temp_directory[n - 1] != KF_SYS_SEPARATOR) {
        g_temp_directory[n] = KF_SYS_SEPARATOR;
        g_temp_directory[n + 1] = '\0';
    }
    return g_temp_directory;
}

char* expand_env_refs(const char* source, char* destination, size_t capacity) {
    if (source == nullptr || capacity == 0) return nullptr;
    std::string out;
    for (const char* p = source; *p != '\0';) {
        if (*p != '$') {
            out += *p++;
            continue;
        }
        ++p;
        if (*p == '{') ++p;
        const char* name_start = p;
        while (!is_reference_end(*p)) ++p;
        std::string name(name_start, p);
        if (*p == '}') ++p;
        if (const char* value = std::getenv(name.c_str())) out += value;
    }
    if (out.empty() || out.size() >= capacity) return nullptr;
    copy_text(destination, capacity, out);
    return destination;
}

void to_native_separators(char* path) {
    for (; *path != '\0'; ++path) {
        if (*path == KF_FOREIGN_SEPARATOR) *path = KF_SYS_SEPARATOR;
    }
}

int complete_target(const char* source, char* target, size_t capacity) {
    if (source == nullptr || target == nullptr) return 0;
    const char* separator = std::strrchr(target, '\\');
    if (separator == nullptr) separator = std::strrchr(target, '/');
    if (separator == nullptr || separator[1] != '\0') return 0;
    const char* name = std::strrchr(source, '\\');
    if (name == nullptr) name = std::strrchr(source, '/');
    name = name ? name + 1 : source;
    size_t used = std::strlen(target);
    if (used + std::strlen(name) >= capacity) return 1;
    copy_text(target + used, capacity - used, name);
    return 0;
}

int file_copy(const char* source, const char* target) {
    PreparedNames names;
    if (!prepare(source, target, names)) return 1;
    return copy_names(names.source, names.target);
}

int file_move(const char* source, const char* target) {
    PreparedNames names;
    if (!prepare(source, target, names)) return 1;
    return move_names(names.source, names.target, file_copy);
}

int file_copy_literal(const char* source, const char* target) {
    if (source == nullptr || target == nullptr) return 1;
    return copy_names(source, target);
}

int file_move_literal(const char* source, const char* target) {
    if (source == nullptr || target == nullptr) return 1;
    return move_names(source, target, file_copy_literal);
}
