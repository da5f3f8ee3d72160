#include <windows.h>

#include "kfile/sys.h"
#include "kfile/sys_probe.h"
#include "retry.h"

const char KF_FOREIGN_SEPARATOR = '/';
const char* const KF_SYS_TEMP_VARIABLE = nullptr;
const char* const KF_FALLBACK_TEMP_DIR = "c:\\temp\\";

unsigned kf_sys_move_file(const char* source, const char* target) {
    if (kf_sys_probe_refuses(KF_CALL_MOVE)) return ERROR_WRITE_FAULT;
    if (kf_win32::with_retries(source, [&] { return MoveFileExA(source, target, MOVEFILE_COPY_ALLOWED | MOVEFILE_REPLACE_EXISTING) != 0; })) return 0;
    return static_cast<unsigned>(GetLastError());
}

unsigned kf_sys_copy_file(const char* source, const char* target) {
    if (kf_sys_probe_refuses(KF_CALL_COPY)) return ERROR_WRITE_FAULT;
    if constexpr (KF_SYS_PROBES_BUILT) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (GetFileAttributesExA(source, GetFileExInfoStandard, &data)) {
            kf_sys_probe_moved(KF_CALL_COPY, static_cast<int>(data.nFileSizeLow));
        }
    }
    if (kf_win32::with_retries(source, [&] { return CopyFileA(source, target, FALSE) != 0; })) return 0;
    return static_cast<unsigned>(GetLastError());
}

std::string kf_sys_error_text(unsigned code) {
    // Some system texts hold inserts ("%1 is not a valid Win32 application."); there are no
    // arguments for them, so they stay as they stand rather than being read from nowhere.
    char* text = nullptr;
    DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
    DWORD n = FormatMessageA(flags, nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                             reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string result;
    if (n > 0 && text != nullptr) {
        result.assign(text, n);
    } else {
        // A code the system has no text for is named by its number, on a line as a system text is.
        result = "error ";
        result += std::to_string(code);
        result += "\r\n";
    }
    if (text != nullptr) LocalFree(text);
    return result;
}

void kf_sys_show_message(const char* text) { MessageBoxA(nullptr, text, nullptr, MB_OK); }
