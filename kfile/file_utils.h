// General path tools of the keyed record file library: the temporary directory, putting a file
// in place, copying a file, and the preparation of the names they are given.
//
// file_move and file_copy are the only places in the library that talk to the user: when the
// system refuses the move or copy they show its error text (a message box on Windows, standard
// error elsewhere).
#pragma once

#include <cstddef>

// Room for one prepared name, its NUL included. A name that would not fit is refused.
constexpr size_t KF_PATH_BUFFER_SIZE = 252;

// The directory for temporary files: TEMP if it names something that exists, else TMP, else (on
// Linux) TMPDIR, else the system's fixed choice; always ending in the directory separator. The text lives in one static
// buffer that every call overwrites.
const char* temp_directory();

// Puts `source` at `target` after preparing both names (environment references expanded, slashes
// made backslashes, a target ending in a separator completed with the source's file name). An
// existing target is overwritten by a copy and the source stays; otherwise the source is moved.
// Returns 0 on success, nonzero on failure.
int file_move(const char* source, const char* target);
// Copies `source` over `target` after the same preparation. Returns 0 on success.
int file_copy(const char* source, const char* target);

// The same operations on names taken literally, as they are: no reference is expanded and no
// character changed. The keyed file's growth uses these, because a file's own path may hold a
// literal "$" (an administrative share) that must not be read as a reference.
int file_move_literal(const char* source, const char* target);
int file_copy_literal(const char* source, const char* target);

// Copies `source` into `destination` (capacity bytes) with every "$NAME" or "${NAME}" reference
// replaced by the variable's value (nothing when it is not set). Returns destination when the
// result is not empty; null when it is empty, when source is null, or when it would not fit.
char* expand_env_refs(const char* source, char* destination, size_t capacity);

// Turns every separator of the other convention in `path` into this system's own: "/" into "\"
// on Windows, "\" into "/" on Linux.
void to_native_separators(char* path);

// When `target` ends in a separator, appends the last component of `source` to it (target holds
// capacity bytes). Returns 0 when done or nothing was to be done, nonzero when the completed name
// would not fit (target is then unchanged).
int complete_target(const char* source, char* target, size_t capacity);

// Where the error texts of file_move and file_copy go. Null (the default) shows them to the user;
// a test can catch them instead.
extern void (*kf_message_sink)(const char* text);
