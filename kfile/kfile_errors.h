// Names and meanings of the keyed record file library's error codes, for programs that report a
// failure to people (the administration tool): the code, its name and what it means.
#pragma once

// The constant's name ("KF_E_NOFILE"), or null for a number that is no code of the library.
const char* KFILE_error_name(int code);
// A short lower-case text of what the code means, or "not an error code of the library".
const char* KFILE_error_text(int code);
