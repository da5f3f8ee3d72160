#include "tests/fake/stdio_faults.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" {
std::FILE* __real_fopen(const char* path, const char* mode);
size_t __real_fwrite(const void* data, size_t size, size_t count, std::FILE* file);
int __real_fflush(std::FILE* file);
int __real_fclose(std::FILE* file);
}

namespace stdio_faults {
namespace {

struct Armed {
    bool on = false;
    std::string name;
    Step step = Step::open;
    int nth = 0;
    std::FILE* file = nullptr;  // the stream of the armed file, once opened
    int counts[4] = {};
};
Armed g_armed;

bool names_armed_file(const char* path) {
    if (!g_armed.on || path == nullptr) return false;
    std::string_view p(path);
    return p.size() >= g_armed.name.size() && p.substr(p.size() - g_armed.name.size()) == g_armed.name;
}

// Counts a call of `step` on the armed file and tells whether it is the one to fail.
bool count_and_fail(Step step) {
    int n = ++g_armed.counts[static_cast<int>(step)];
    return g_armed.step == step && n == g_armed.nth;
}

bool is_armed_stream(std::FILE* file) { return g_armed.on && file != nullptr && file == g_armed.file; }

}  // namespace

void arm(std::string_view name, Step step, int nth) {
    g_armed = Armed{};
    g_armed.on = true;
    g_armed.name = std::string(name);
    g_armed.step = step;
    g_armed.nth = nth;
}

void disarm() { g_armed = Armed{}; }

int calls(Step step) { return g_armed.counts[static_cast<int>(step)]; }

}  // namespace stdio_faults

using stdio_faults::Step;
using stdio_faults::g_armed;

extern "C" {

std::FILE* __wrap_fopen(const char* path, const char* mode) {
    if (!stdio_faults::names_armed_file(path)) return __real_fopen(path, mode);
    if (stdio_faults::count_and_fail(Step::open)) {
        errno = EACCES;
        return nullptr;
    }
    std::FILE* file = __real_fopen(path, mode);
    g_armed.file = file;
    return file;
}

size_t __wrap_fwrite(const void* data, size_t size, size_t count, std::FILE* file) {
    if (!stdio_faults::is_armed_stream(file) || !stdio_faults::count_and_fail(Step::write)) {
        return __real_fwrite(data, size, count, file);
    }
    // A device that fills up part way: some of the bytes go out, the rest do not.
    size_t put = count > 0 ? __real_fwrite(data, size, count / 2, file) : 0;
    errno = ENOSPC;
    return put;
}

int __wrap_fflush(std::FILE* file) {
    if (!stdio_faults::is_armed_stream(file) || !stdio_faults::count_and_fail(Step::flush)) {
        return __real_fflush(file);
    }
    errno = ENOSPC;
    return EOF;
}

int __wrap_fclose(std::FILE* file) {
    if (!stdio_faults::is_armed_stream(file)) return __real_fclose(file);
    bool fail = stdio_faults::count_and_fail(Step::close);
    g_armed.file = nullptr;
    int result = __real_fclose(file);
    if (!fail) return result;
    errno = EIO;
    return EOF;
}

}  // extern "C"
