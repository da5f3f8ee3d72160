// What the fuzz targets share: the property check that stops the run, and the scratch directory
// of the targets that work on files. Header only: each target is one program of its own.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzz {

// Stops the run with the property's name when an input broke it; libFuzzer keeps the input.
inline void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "property broken: %s\n", what);
        std::abort();
    }
}

namespace detail {
// A plain buffer, not a string: the exit handler that removes the directory runs after the
// destructors of static objects.
inline char scratch_name[96];
inline void remove_scratch_dir() {
    std::remove((std::string(scratch_name) + "/f").c_str());
    rmdir(scratch_name);
}
}  // namespace detail

// The run's scratch directory, made on first use as /tmp/<target>_XXXXXX and removed with its
// working file "f" when the fuzzer ends. TEMP names it too: growth makes its temporary files
// there, and must leave none behind.
inline const std::string& scratch_dir(const char* target) {
    static const std::string dir = [target] {
        std::snprintf(detail::scratch_name, sizeof detail::scratch_name, "/tmp/%s_XXXXXX", target);
        if (!mkdtemp(detail::scratch_name)) std::abort();
        setenv("TEMP", detail::scratch_name, 1);
        std::atexit(detail::remove_scratch_dir);
        return std::string(detail::scratch_name);
    }();
    return dir;
}

// Whether the working file is all that the scratch directory holds between inputs.
inline bool only_the_working_file_left(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    bool only = true;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != ".." && name != "f") only = false;
    }
    closedir(d);
    return only;
}

// The bytes of a file; none when it cannot be read.
inline std::vector<unsigned char> read_back(const std::string& path) {
    std::vector<unsigned char> bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        unsigned char chunk[4096];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
        std::fclose(f);
    }
    return bytes;
}

}  // namespace fuzz
