// Stands in for Notepad when a test runs a job batch file: records how it was called and what
// the file it was given held at that moment, then ends at once instead of opening a window.
// The record goes to the file named by KELM_NOTEPAD_LOG.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    const char* log_path = std::getenv("KELM_NOTEPAD_LOG");
    if (log_path == nullptr) return 2;
    std::FILE* log = std::fopen(log_path, "ab");
    if (log == nullptr) return 3;
    std::fprintf(log, "cmdline=[%s]\nargc=%d\n", GetCommandLineA(), argc);
    for (int i = 1; i < argc; ++i) std::fprintf(log, "argv%d=[%s]\n", i, argv[i]);
    if (argc > 1) {
        char first_line[512] = {};
        if (std::FILE* shown = std::fopen(argv[1], "rb")) {
            if (std::fgets(first_line, sizeof first_line, shown) == nullptr) first_line[0] = '\0';
            std::fclose(shown);
            first_line[std::strcspn(first_line, "\r\n")] = '\0';
            std::fprintf(log, "content=[%s]\n", first_line);
        } else {
            std::fprintf(log, "content=none\n");
        }
    }
    std::fclose(log);
    return 0;
}
