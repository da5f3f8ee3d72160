// The system layer of the keyed record file library: the only way the library reaches the
// operating system. One implementation per system, in kfile/posix and kfile/win32; the file-name
// rule that both share is in file_name.cpp.
//
// The descriptor calls forward to the system's unbuffered descriptor functions unchanged; only
// kf_sys_open adds behaviour (binary mode, the 14-character cut). In the probed build (sys_probe.h)
// every call is counted and can be made to fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// --- descriptors ----------------------------------------------------------------------------

// Opens path (at most 511 characters, else -1) in binary mode. Unless NO_TRUNCATE was set when
// the process first called it, a last component longer than 14 characters is cut to 14.
int kf_sys_open(const char* path, int flags, int permissions);
int kf_sys_close(int fd);
int kf_sys_read(int fd, void* buffer, int count);
int kf_sys_write(int fd, const void* buffer, int count);
int kf_sys_access(const char* path, int mode);
int32_t kf_sys_seek(int fd, int32_t offset, int origin);
char* kf_sys_mktemp(char* name_template);
// Removes the file at path: 0 on success, -1 otherwise.
int kf_sys_remove(const char* path);

// Open flags for create, read-only and read-write opens, as the system layer expects them.
// KF_SYS_CREATE_NEW also refuses a file that exists already: a create never takes over a file
// that another process made in the meantime.
extern const int KF_SYS_CREATE_NEW;
extern const int KF_SYS_CREATE_RDWR;
extern const int KF_SYS_RDONLY;
extern const int KF_SYS_RDWR;

// True when the descriptor is one the library can work on: on Windows the C run-time's 1 to 128,
// elsewhere any valid descriptor.
bool kf_sys_descriptor_valid(int fd);
// True when the open descriptor is a regular file: not a directory, a device or a pipe, whose
// reads could block or never end.
bool kf_sys_is_regular(int fd);

// The system's error number (errno) of the last descriptor call: 0 when it succeeded, or only moved
// fewer bytes than asked. Each layer notes its calls' outcome with kf_sys_note_call.
int kf_sys_last_errno();
void kf_sys_note_call(bool failed);
// The system's text for an error number of the descriptor calls.
std::string kf_sys_errno_text(int number);

// --- names ----------------------------------------------------------------------------------

// The separator that check_file_name honours: "\" on Windows, "/" on Linux.
extern const char KF_SYS_SEPARATOR;
// The separator of the other system ("/" on Windows, "\" on Linux).
extern const char KF_FOREIGN_SEPARATOR;
// The last-resort temporary directory, and a variable this system's programs use to name their
// temporary directory besides TEMP and TMP (null where there is none).
extern const char* const KF_FALLBACK_TEMP_DIR;
extern const char* const KF_SYS_TEMP_VARIABLE;

// 1 when the last path component (after the last separator) is at most 14 characters long.
int check_file_name(const char* path);
// The last component of path under the given separators; skip_first leaves a separator in the
// first position out of account.
const char* path_tail(const char* path, const char* separators, bool skip_first);
// Copies path into work (capacity bytes) and applies the 14-character cut unless NO_TRUNCATE is
// set. False when the path does not fit.
bool prepare_open_path(const char* path, char* work, size_t capacity, const char* separators);

// --- whole files ----------------------------------------------------------------------------

// Move (copying across volumes, replacing an existing target) and copy (overwriting the target).
// Both return 0 on success, else the system's error code.
unsigned kf_sys_move_file(const char* source, const char* target);
unsigned kf_sys_copy_file(const char* source, const char* target);

// The system's text for an error code; it normally ends with a line break.
std::string kf_sys_error_text(unsigned code);

// Shows a message to the user: a message box with no owner and the default caption on Windows,
// a line on standard error elsewhere.
void kf_sys_show_message(const char* text);
