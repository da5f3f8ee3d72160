// Choosing the output file through the system's open-file dialog.
#pragma once

#include <cstddef>

#include "platform/platform.h"

// The buffer that receives a chosen path.
constexpr size_t CHOSEN_PATH_SIZE = 512;
// The filter list handed to the open-file dialog.
constexpr size_t FILTER_LIST_SIZE = 256;

// Adds the pair (description, pattern) to the filter list in `list` (capacity bytes) and ends the
// list with a second NUL. With start_new set the pair starts a new list; otherwise it goes after
// the last pair, found by the list's double NUL. Returns 1, or 0 when the pair does not fit (the
// list is then left as it was).
int append_filter(char* list, size_t capacity, const char* description, const char* pattern, bool start_new);

// Shows the open-file dialog owned by `owner`, starting in `initial_dir` and offering
// `default_name` (may be null) as the first file type and the initial name. Returns nonzero when
// the user confirmed a file; its path is then in `chosen`. On 0 `chosen` is untouched.
int choose_output_file(platform::Window owner, char (&chosen)[CHOSEN_PATH_SIZE], const char* initial_dir,
                       const char* default_name);
