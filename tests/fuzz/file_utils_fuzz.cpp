// Drives the name preparation of the file utilities on arbitrary texts and capacities: the
// environment references (with a few variables set, the rest of the environment cleared), the
// completion of a target that names a directory, the separator change and the choice of the
// temporary directory. Input: two bytes of capacity for the expansion, one byte of spare room
// for the completion, then three texts separated by NUL bytes (the reference source, the
// completion's source, its target); the completion's source also serves as TEMP, and its length
// picks TMP. Besides the sanitizers it checks the results against a plain model of each rule,
// and that nothing is written past the given capacity (each buffer is followed by guard bytes).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kfile/file_utils.h"
#include "kfile/sys.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using fuzz::require;

constexpr unsigned char kGuard = 0xA5;
constexpr size_t kGuardBytes = 32;

// The only variables the process has while it fuzzes.
const std::map<std::string, std::string>& variables() {
    static const std::map<std::string, std::string> set = {
        {"A", "X"},
        {"EMPTY", ""},
        {"DIR", "/data/dir"},
        {"WIN", "C:\\temp\\"},
        {"REF", "$A${DIR}"},  // a value is not scanned again
        {"LONG", std::string(300, 'l')},
        {"HUGE", std::string(6000, 'h')},
        {"TEMP", "/tmp/" + std::string(250, 't')},
        {"TMP", std::string(4096, 'm') + "\\"},
    };
    return set;
}

// Directories for TEMP and TMP: one with a short path, one whose path runs to several kilobytes.
std::string g_short_dir;
std::string g_long_dir;

void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    char dir[] = "/tmp/file_utils_fuzz_XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    g_short_dir = dir;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(g_short_dir, ignored);
    });
    std::filesystem::path long_dir(dir);
    for (int i = 0; i < 12; ++i) long_dir /= std::string(250, static_cast<char>('a' + i));
    std::filesystem::create_directories(long_dir);
    g_long_dir = long_dir.string();
    clearenv();
    for (const auto& [name, value] : variables()) {
        if (setenv(name.c_str(), value.c_str(), 1) != 0) std::abort();
    }
}

bool ends_reference(char c) { return c == '\0' || c == '}' || c == '/' || c == '\\' || c == '.'; }

// "$" then an optional "{", the name up to "}", "/", "\", "." or the end, a "}" that ends it
// skipped; the variable's value or nothing in its place.
std::string model_expand(std::string_view source) {
    std::string out;
    size_t i = 0;
    while (i < source.size()) {
        if (source[i] != '$') {
            out += source[i++];
            continue;
        }
        ++i;
        if (i < source.size() && source[i] == '{') ++i;
        size_t start = i;
        while (i < source.size() && !ends_reference(source[i])) ++i;
        std::string name(source.substr(start, i - start));
        if (i < source.size() && source[i] == '}') ++i;
        auto it = variables().find(name);
        if (it != variables().end()) out += it->second;
    }
    return out;
}

// TEMP if it exists and fits the directory buffer with its separator, else TMP the same way,
// else the system's fixed choice; ending in the separator.
std::string model_temp_directory() {
    for (const char* name : {"TEMP", "TMP"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || access(value, F_OK) != 0) continue;
        std::string dir(value);
        if (dir.empty() || dir.back() != KF_SYS_SEPARATOR) dir += KF_SYS_SEPARATOR;
        if (dir.size() < 256) return dir;
    }
    return KF_FALLBACK_TEMP_DIR;
}

// The final component of source goes behind a target whose last separator (the last backslash,
// or without one the last slash) is its last character.
std::string model_complete(std::string_view source, std::string_view target) {
    size_t sep = target.rfind('\\');
    if (sep == std::string_view::npos) sep = target.rfind('/');
    if (sep == std::string_view::npos || sep + 1 != target.size()) return std::string(target);
    size_t cut = source.rfind('\\');
    if (cut == std::string_view::npos) cut = source.rfind('/');
    std::string_view name = cut == std::string_view::npos ? source : source.substr(cut + 1);
    return std::string(target) + std::string(name);
}

struct GuardedBuffer {
    std::vector<unsigned char> bytes;
    size_t capacity;
    explicit GuardedBuffer(size_t n) : bytes(n + kGuardBytes, kGuard), capacity(n) {}
    char* text() { return reinterpret_cast<char*>(bytes.data()); }
    bool guards_intact() const {
        for (size_t i = capacity; i < bytes.size(); ++i) {
            if (bytes[i] != kGuard) return false;
        }
        return true;
    }
};

// The next text of the input, up to a NUL or the end.
std::string_view take_text(std::string_view& rest) {
    size_t end = rest.find('\0');
    std::string_view text = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up_once();
    if (size < 3) return 0;
    const size_t expand_capacity = (static_cast<size_t>(data[0]) << 8 | data[1]) % 8192;
    const size_t spare = data[2];
    std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
    const std::string reference_source(take_text(rest));
    const std::string source(take_text(rest));
    const std::string target(take_text(rest));

    {
        GuardedBuffer destination(expand_capacity);
        const std::string expected = model_expand(reference_source);
        const char* result = expand_env_refs(reference_source.c_str(), destination.text(), expand_capacity);
        require(destination.guards_intact(), "the expansion writes nothing past its capacity");
        if (expected.empty() || expected.size() >= expand_capacity) {
            require(result == nullptr, "an empty or oversized expansion gives none");
        } else {
            require(result == destination.text(), "an expansion that fits returns the destination");
            require(std::string(result) == expected, "the expansion is the model's");
        }
        require(expand_env_refs(nullptr, destination.text(), expand_capacity) == nullptr, "no source gives none");
    }

    {
        const size_t capacity = target.size() + 1 + spare;
        GuardedBuffer buffer(capacity);
        std::memcpy(buffer.text(), target.c_str(), target.size() + 1);
        const std::string expected = model_complete(source, target);
        const int result = complete_target(source.c_str(), buffer.text(), capacity);
        require(buffer.guards_intact(), "the completion writes nothing past its capacity");
        if (expected.size() >= capacity) {
            require(result != 0, "a completion that does not fit is refused");
            require(std::string(buffer.text()) == target, "a refused completion leaves the target");
        } else {
            require(result == 0, "a completion that fits succeeds");
            require(std::string(buffer.text()) == expected, "the completion is the model's");
        }
        require(complete_target(nullptr, buffer.text(), capacity) == 0, "no source changes nothing");
        require(complete_target(source.c_str(), nullptr, capacity) == 0, "no target changes nothing");
    }

    {
        // Every separator of the other convention becomes this system's own; nothing else moves.
        std::string path = reference_source;
        std::string expected = path;
        for (char& c : expected) {
            if (c == KF_FOREIGN_SEPARATOR) c = KF_SYS_SEPARATOR;
        }
        to_native_separators(path.data());
        require(path == expected, "only the other convention's separators are changed");
    }

    {
        const std::string tmp_choices[] = {"", g_short_dir, g_long_dir, g_short_dir + "/missing"};
        const std::string& tmp = tmp_choices[source.size() % 4];
        setenv("TEMP", source.c_str(), 1);
        if (tmp.empty()) {
            unsetenv("TMP");
        } else {
            setenv("TMP", tmp.c_str(), 1);
        }
        const std::string expected = model_temp_directory();
        const char* dir = temp_directory();
        require(strnlen(dir, 256) < 256, "the temporary directory ends within its buffer");
        require(std::string(dir) == expected, "the temporary directory is the model's");
        for (const char* name : {"TEMP", "TMP"}) setenv(name, variables().at(name).c_str(), 1);
    }
    return 0;
}
