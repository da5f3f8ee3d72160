// What the mount library asks of the system: this computer's name, where its mount table lives,
// and the local path separator. The only platform-dependent part of the library.
#pragma once

#include <cstddef>
#include <string>

namespace kvrmount {

#ifdef _WIN32
constexpr char LOCAL_SEPARATOR = '\\';
#else
constexpr char LOCAL_SEPARATOR = '/';
#endif

// The mount table's file name beside the library, and the environment variable whose
// non-empty value names the table file instead.
constexpr const char* MOUNT_TABLE_NAME = "kvrmount.tab";
constexpr const char* MOUNT_TABLE_VARIABLE = "KVRMOUNT_TABLE";

// This computer's name as the tool's platform seam reports it: GetComputerNameA on Windows; on
// other systems the host name in upper case, cut to 15 characters, as Windows reports a name.
// False (buffer empty) when the system gives none or it does not fit.
bool this_computer_name(char* buffer, size_t size);

// The directory this library was loaded from (the DLL's own directory on Windows, the running
// executable's elsewhere, where the library is linked in), without a trailing separator.
// Empty when the system does not tell.
std::string library_directory();

// The mount table file: the variable's value when it is set and not empty, else
// MOUNT_TABLE_NAME in library_directory(). Empty when neither is known.
std::string mount_table_path();

}  // namespace kvrmount
