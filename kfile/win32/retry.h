// Refusals that pass: virus scanners, indexers and backup programs open a file for a moment, often
// without sharing it, and a file that was deleted while a program held it keeps its name, refusing
// every open with "access denied", until that program closes it. Such a refusal is gone within
// moments, so the call is made again a few times, after a pause that grows each time (25 ms more:
// at most 0.7 s in all), before its failure counts; a refusal that no pause mends (a file that is
// read-only, a directory, a name that does not exist) fails at once.
#pragma once

#include <windows.h>

namespace kf_win32 {

constexpr int RETRIES = 7;
constexpr DWORD RETRY_STEP_MS = 25;

// Whether the error of a call on the file `name` can be one that passes.
inline bool transient(DWORD error, const char* name) {
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) return true;
    if (error != ERROR_ACCESS_DENIED || name == nullptr) return false;
    // A file on its way out cannot even be looked at; one that may be looked at is refused for
    // good when it is a directory or read-only.
    const DWORD found = ::GetFileAttributesA(name);
    if (found == INVALID_FILE_ATTRIBUTES) return ::GetLastError() == ERROR_ACCESS_DENIED;
    return (found & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) == 0;
}

// Makes call() (true for success, the failure in GetLastError) up to RETRIES more times while it
// fails with a refusal that passes. The last error is the last call's.
template <class Call>
bool with_retries(const char* name, Call&& call) {
    for (int attempt = 0;; ++attempt) {
        if (call()) return true;
        const DWORD error = ::GetLastError();
        if (attempt == RETRIES || !transient(error, name)) {
            ::SetLastError(error);
            return false;
        }
        ::Sleep(RETRY_STEP_MS * static_cast<DWORD>(attempt + 1));
    }
}

}  // namespace kf_win32
