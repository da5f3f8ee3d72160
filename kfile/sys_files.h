// What the file utilities need from the operating system: the directory separator conventions,
// the last-resort temporary directory, the raw move and copy, the system's error text and the way
// a message reaches the user. One implementation per system (sys_files_win32.cpp,
// sys_files_posix.cpp).
#pragma once

#include <string>

#include "kfile/kfile_internal.h"

// The separator of the other system ("/" on Windows, "\" on Linux); kf_sys_separator is this
// system's own.
extern const char KF_FOREIGN_SEPARATOR;
extern const char* const KF_FALLBACK_TEMP_DIR;

// Move (copying across volumes, replacing an existing target) and copy (overwriting the target).
// Both return 0 on success, else the system's error code.
unsigned kf_sys_move_file(const char* source, const char* target);
unsigned kf_sys_copy_file(const char* source, const char* target);

// The system's text for an error code; it normally ends with a line break.
std::string kf_sys_error_text(unsigned code);

// Shows a message to the user: a message box with no owner and the default caption on Windows,
// a line on standard error elsewhere.
void kf_sys_show_message(const char* text);
