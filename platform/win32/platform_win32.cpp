// The platform seam over the Windows API: each function is the one system call it names, with
// the sizes and flags the tool has always used.
#include <windows.h>
#include <commdlg.h>
#include <io.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/win32/win32_platform.h"

static_assert(sizeof(STARTUPINFOA) == 68, "the startup record is the 32-bit system's 68 bytes");
static_assert(offsetof(OPENFILENAMEA, lpTemplateName) + sizeof(LPCSTR) == 76,
              "the open-file request in its 76-byte form ends with lpTemplateName");

namespace platform::win32 {
namespace {
HINSTANCE g_instance = nullptr;
}
void set_instance(HINSTANCE instance) { g_instance = instance; }
HINSTANCE instance() { return g_instance; }
}  // namespace platform::win32

namespace platform {

const char path_separator = '\\';

namespace {
HWND hwnd(Window window) { return reinterpret_cast<HWND>(window); }
Window window_of(HWND hwnd) { return reinterpret_cast<Window>(hwnd); }
}  // namespace

int load_text(int number, char* buffer, int size) {
    if (size <= 0) return 0;
    buffer[0] = '\0';
    return LoadStringA(win32::instance(), static_cast<UINT>(number), buffer, size);
}

int message_box(const char* text, const char* caption, unsigned style) {
    return MessageBoxA(nullptr, text, caption, style);
}

void set_item_text(Window dialog, int id, const char* text) { SetDlgItemTextA(hwnd(dialog), id, text); }

int get_item_text(Window dialog, int id, char* buffer, int size) {
    if (size <= 0) return 0;
    buffer[0] = '\0';
    return static_cast<int>(GetDlgItemTextA(hwnd(dialog), id, buffer, size));
}

void check_button(Window dialog, int id, bool checked) {
    CheckDlgButton(hwnd(dialog), id, checked ? BST_CHECKED : BST_UNCHECKED);
}

bool is_button_checked(Window dialog, int id) { return IsDlgButtonChecked(hwnd(dialog), id) == BST_CHECKED; }

void enable_item(Window dialog, int id, bool enabled) { EnableWindow(GetDlgItem(hwnd(dialog), id), enabled); }

void combo_add_string(Window dialog, int id, const char* text) {
    SendDlgItemMessageA(hwnd(dialog), id, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
}

void destroy_dialog(Window dialog) { DestroyWindow(hwnd(dialog)); }
void post_quit(int exit_code) { PostQuitMessage(exit_code); }
Window focus_window() { return window_of(GetFocus()); }

Window dialog_item(Window dialog, int id) { return window_of(GetDlgItem(hwnd(dialog), id)); }

void set_dialog_focus(Window dialog, Window control) {
    HWND target = hwnd(control);
    if (target != nullptr && IsChild(hwnd(dialog), target) && IsWindowEnabled(target)) {
        SendMessageA(hwnd(dialog), WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(target), TRUE);
    }
}

uint32_t tick_ms() { return GetTickCount(); }
void start_timer(Window dialog, unsigned id, uint32_t milliseconds) { SetTimer(hwnd(dialog), id, milliseconds, nullptr); }
void stop_timer(Window dialog, unsigned id) { KillTimer(hwnd(dialog), id); }

void discard_typed_input() {
    MSG message;
    while (PeekMessageA(&message, nullptr, WM_KEYFIRST, WM_KEYLAST, PM_REMOVE)) {
    }
    while (PeekMessageA(&message, nullptr, WM_MOUSEFIRST, WM_MOUSELAST, PM_REMOVE)) {
    }
}

Cursor set_wait_cursor() { return reinterpret_cast<Cursor>(SetCursor(LoadCursorA(nullptr, IDC_WAIT))); }
void restore_cursor(Cursor previous) { SetCursor(reinterpret_cast<HCURSOR>(previous)); }

bool win_help(Window window, const char* help_file, unsigned command, uint32_t data) {
    return WinHelpA(hwnd(window), help_file, command, data) != FALSE;
}

int get_open_file_name(OpenFileRequest& request) {
    OPENFILENAMEA ofn{};
    ofn.lStructSize = request.struct_size;
    ofn.hwndOwner = hwnd(request.owner);
    ofn.hInstance = static_cast<HINSTANCE>(request.instance);
    ofn.lpstrFilter = request.filter;
    ofn.lpstrCustomFilter = request.custom_filter;
    ofn.nMaxCustFilter = request.max_cust_filter;
    ofn.nFilterIndex = request.filter_index;
    ofn.lpstrFile = request.file;
    ofn.nMaxFile = request.max_file;
    ofn.lpstrFileTitle = request.file_title;
    ofn.nMaxFileTitle = request.max_file_title;
    ofn.lpstrInitialDir = request.initial_dir;
    ofn.lpstrTitle = request.title;
    ofn.Flags = request.flags;
    ofn.lpstrDefExt = request.def_ext;
    ofn.lCustData = request.cust_data;
    ofn.lpfnHook = nullptr;  // the tool hooks nothing and uses no custom template
    ofn.lpTemplateName = request.template_name;
    BOOL chosen = GetOpenFileNameA(&ofn);
    request.filter_index = ofn.nFilterIndex;
    request.flags = ofn.Flags;
    request.file_offset = ofn.nFileOffset;
    request.file_extension = ofn.nFileExtension;
    return chosen;
}

uint32_t comm_dlg_extended_error() { return CommDlgExtendedError(); }

bool registry_read_text(const char* subkey, const char* value, char* buffer, uint32_t size) {
    if (size == 0) return false;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, subkey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
    // One byte is kept back for the NUL: a stored value need not end with one.
    DWORD length = size - 1;
    LONG status = RegQueryValueExA(key, value, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &length);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return false;
    buffer[length] = '\0';
    return true;
}

std::optional<std::string> env_get(const char* name) {
    // The first call gives the size the value needs with its NUL (an empty value needs 1).
    DWORD needed = GetEnvironmentVariableA(name, nullptr, 0);
    if (needed == 0) return std::nullopt;
    std::string value(needed, '\0');
    SetLastError(ERROR_SUCCESS);
    DWORD length = GetEnvironmentVariableA(name, value.data(), needed);
    if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    // A value that grew between the two calls was not read whole.
    if (length >= needed) return std::nullopt;
    value.resize(length);
    return value;
}

bool computer_name(char* buffer, uint32_t size) {
    DWORD length = size;
    return size > 0 && GetComputerNameA(buffer, &length) != FALSE;
}

bool file_exists(const char* path) { return _access(path, 0) == 0; }

// OpenFile(OF_READ) keeps the path in a 128-byte record and so refuses a readable file with a
// longer path; CreateFileA makes the same read test for any path the tool can hold.
bool can_open_for_read(const char* path) {
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}

bool replace_file(const char* replacement, const char* replaced, const char* backup) {
    // ReplaceFile keeps the replaced file's permissions, attributes and creation time, where a
    // move would give the new file the directory's. Merge errors are not ignored: a replacement
    // that would lose them fails, and the caller rewrites the file in place instead.
    if (ReplaceFileA(replaced, replacement, backup, 0, nullptr, nullptr)) {
        DeleteFileA(backup);
        return true;
    }
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND && GetFileAttributesA(replaced) == INVALID_FILE_ATTRIBUTES &&
        GetLastError() == ERROR_FILE_NOT_FOUND) {
        // Nothing to keep the identity of: the new file is the file.
        return MoveFileExA(replacement, replaced, MOVEFILE_WRITE_THROUGH) != FALSE;
    }
    if (error != ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
        // The other failures leave both files under their own names.
        return false;
    }
    // The replaced file is under the backup name and the replacement has not taken its place:
    // the old text goes back, or failing that the new one goes in, so that the file exists.
    if (MoveFileExA(backup, replaced, MOVEFILE_WRITE_THROUGH)) return false;
    return MoveFileExA(replacement, replaced, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
}

bool truncate_file(std::FILE* file, long size) {
    return std::fflush(file) == 0 && _chsize(_fileno(file), size) == 0;
}

bool create_console_process(const char* command_line, const char* title) {
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.lpTitle = const_cast<char*>(title);
    startup.dwFlags = STARTF_USESHOWWINDOW | STARTF_FORCEONFEEDBACK;
    startup.wShowWindow = SW_SHOW;
    PROCESS_INFORMATION process{};
    // CreateProcessA may write into the command line, so it gets a copy of its own.
    std::string line(command_line);
    // The job outlives the tool: its handles are neither waited on nor closed.
    return CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS,
                          nullptr, nullptr, &startup, &process) != FALSE;
}

std::optional<std::string> to_console_code_page(std::string_view text) {
    bool ascii = true;
    for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) return std::string(text);

    CPINFO console{};
    if (!GetCPInfo(CP_OEMCP, &console) || console.MaxCharSize != 1) return std::nullopt;
    const int size = static_cast<int>(text.size());
    int wide_length = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (wide_length <= 0) return std::nullopt;
    std::wstring wide(static_cast<size_t>(wide_length), L'\0');
    MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), wide_length);

    // No best fit: a character the console's code page lacks must not arrive as a look-alike.
    BOOL used_default = FALSE;
    int length = WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, wide.data(), wide_length, nullptr, 0, nullptr,
                                     &used_default);
    if (length <= 0 || used_default) return std::nullopt;
    std::string console_text(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, wide.data(), wide_length, console_text.data(), length,
                        nullptr, &used_default);
    if (used_default) return std::nullopt;

    // What the interpreter will read back must be what was typed.
    std::wstring back(static_cast<size_t>(wide_length), L'\0');
    if (MultiByteToWideChar(CP_OEMCP, 0, console_text.data(), length, back.data(), wide_length) != wide_length ||
        back != wide) {
        return std::nullopt;
    }
    return console_text;
}

size_t ansi_character_length(std::string_view text, size_t at) {
    return IsDBCSLeadByte(static_cast<BYTE>(text[at])) && at + 1 < text.size() ? 2 : 1;
}

namespace {
// A setting of the interpreter's key under `root`: nothing when the value is absent, else whether
// it is on. The interpreter takes the value as a REG_DWORD or a REG_SZ; a value other than 0 is
// taken as on, since the job then refuses what the expansion would change, which is safe either
// way.
std::optional<bool> interpreter_setting(HKEY root, const char* value) {
    HKEY key;
    if (RegOpenKeyExA(root, "Software\\Microsoft\\Command Processor", 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    DWORD type = 0;
    BYTE data[64] = {};
    DWORD size = sizeof data - 1;  // a text need not end with its NUL
    LONG status = RegQueryValueExA(key, value, nullptr, &type, data, &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return std::nullopt;
    if (type == REG_DWORD && size == sizeof(DWORD)) {
        DWORD number = 0;
        std::memcpy(&number, data, sizeof number);
        return number != 0;
    }
    if (type == REG_SZ) return std::strcmp(reinterpret_cast<const char*>(data), "0") != 0;
    return true;
}
}  // namespace

bool delayed_expansion_on() {
    // The user's setting before the machine's, as the interpreter takes them.
    if (std::optional<bool> user = interpreter_setting(HKEY_CURRENT_USER, "DelayedExpansion")) return *user;
    return interpreter_setting(HKEY_LOCAL_MACHINE, "DelayedExpansion").value_or(false);
}

uint32_t last_error() { return GetLastError(); }

std::string system_error_text(uint32_t code) {
    // A system text may hold inserts ("%1 is not a valid Win32 application."): the tool has no
    // arguments for them, so they are left as they stand instead of being read from nowhere.
    char* text = nullptr;
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                  reinterpret_cast<char*>(&text), 0, nullptr);
    std::string result;
    if (length != 0 && text != nullptr) result.assign(text, length);
    if (text != nullptr) LocalFree(text);
    if (result.empty()) result = "error " + std::to_string(code);
    return result;
}

void sleep_ms(uint32_t milliseconds) { Sleep(milliseconds); }

}  // namespace platform
