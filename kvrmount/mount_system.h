// What the mount library asks of the system: this computer's name, where its mount table lives,
// and the local path separator. posix/ and win32/ hold the two implementations; the rest of the
// library is the same source for both.
#pragma once

#include <cstddef>
#include <string>

namespace kvrmount {

// The separator of local paths: a backslash on Windows, a slash elsewhere.
extern const char LOCAL_SEPARATOR;

// The mount table's file name beside the library, and the environment variable whose
// non-empty value names the table file instead.
constexpr const char* MOUNT_TABLE_NAME = "kvrmount.tab";
constexpr const char* MOUNT_TABLE_VARIABLE = "KVRMOUNT_TABLE";

// This computer's name as the system reports it, or empty when it gives none. On Windows
// GetComputerNameA; elsewhere the host name in upper case, cut to 15 characters.
std::string system_computer_name();

// system_computer_name() into buffer (size bytes). False (buffer empty) when the system gives
// no name or it does not fit.
bool this_computer_name(char* buffer, size_t size);

// The directory this library was loaded from (the DLL's own directory on Windows, the running
// executable's elsewhere, where the library is linked in), without a trailing separator.
// Empty when the system does not tell.
std::string library_directory();

// The mount table file: the variable's value when it is set and not empty, else
// MOUNT_TABLE_NAME in library_directory(). Empty when neither is known.
std::string mount_table_path();

}  // namespace kvrmount
