// dbhold: a test-only program that holds a keyed record file as an import in progress does, so
// that the scenarios can show what the dialog does while another program keeps the project
// database busy. It is never shipped.
//
//   dbhold FILE KIND READY RELEASE SECONDS
//
// opens FILE (of kind KIND) for update and begins a batch, which holds the file alone; then
// creates READY, and waits until RELEASE exists or SECONDS have passed; then drops the batch
// (the file keeps its bytes) and closes it. Exits 0 when it held the file, 1 otherwise.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "kfile/kfile.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: dbhold FILE KIND READY RELEASE SECONDS\n");
        return 2;
    }
    const char* file = argv[1];
    const int kind = std::atoi(argv[2]);
    const char* ready = argv[3];
    const char* release = argv[4];
    const DWORD limit_ms = static_cast<DWORD>(std::atoi(argv[5])) * 1000;

    KeyedFile* handle = KFILE_open(file, kind, KF_MODE_UPDATE);
    if (handle == nullptr) {
        std::fprintf(stderr, "dbhold: cannot open %s: code %d\n", file, kf_errno);
        return 1;
    }
    if (KFILE_begin_batch(handle) != 1) {
        std::fprintf(stderr, "dbhold: cannot hold %s: code %d\n", file, kf_errno);
        KFILE_close(handle);
        return 1;
    }
    std::FILE* mark = std::fopen(ready, "wb");
    if (mark != nullptr) std::fclose(mark);
    const DWORD start = GetTickCount();
    while (GetFileAttributesA(release) == INVALID_FILE_ATTRIBUTES && GetTickCount() - start < limit_ms) Sleep(50);
    KFILE_end_batch(handle, 0);
    KFILE_close(handle);
    std::printf("dbhold: held %s for %lu ms\n", file, static_cast<unsigned long>(GetTickCount() - start));
    return 0;
}
