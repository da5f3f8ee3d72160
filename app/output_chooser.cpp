#include "app/output_chooser.h"

#include <cstring>
#include <string>

#include "common/bounded_text.h"

namespace {
constexpr char ALL_FILES_DESCRIPTION[] = "All Files (*.*)";
constexpr char ALL_FILES_PATTERN[] = "*.*";
constexpr size_t DESCRIPTION_SIZE = 256;
constexpr size_t FILE_TITLE_SIZE = 256;
constexpr uint32_t CUSTOM_FILTER_SIZE = 256;
constexpr uint32_t OPEN_FILE_REQUEST_SIZE = 76;  // OPENFILENAMEA without its Windows 2000 fields
}  // namespace

int append_filter(char* list, size_t capacity, const char* description, const char* pattern, bool start_new) {
    size_t at = 0;
    if (!start_new) {
        // The list ends where a NUL is directly followed by another; the next pair goes at the
        // second of the two.
        while (at + 1 < capacity && !(list[at] == '\0' && list[at + 1] == '\0')) ++at;
        if (at + 1 >= capacity) return 0;
        ++at;
    }
    size_t description_size = std::strlen(description) + 1;
    size_t pattern_size = std::strlen(pattern) + 1;
    if (capacity < at || capacity - at < description_size + pattern_size + 1) return 0;
    std::memcpy(list + at, description, description_size);
    std::memcpy(list + at + description_size, pattern, pattern_size);
    list[at + description_size + pattern_size] = '\0';
    return 1;
}

int choose_output_file(platform::Window owner, char (&chosen)[CHOSEN_PATH_SIZE], const char* initial_dir,
                       const char* default_name) {
    char file[CHOSEN_PATH_SIZE];
    char file_title[FILE_TITLE_SIZE] = "";
    char filters[FILTER_LIST_SIZE];

    copy_text(file, "*");
    append_filter(filters, sizeof filters, ALL_FILES_DESCRIPTION, ALL_FILES_PATTERN, true);
    if (default_name != nullptr && default_name[0] != '\0') {
        copy_text(file, default_name);
        char description[DESCRIPTION_SIZE];
        copy_text(description, std::string("Selected Files (") + default_name + ")");
        // A name too long for the list leaves the list offering all files only.
        if (append_filter(filters, sizeof filters, description, default_name, true)) {
            append_filter(filters, sizeof filters, ALL_FILES_DESCRIPTION, ALL_FILES_PATTERN, false);
        }
    }

    platform::OpenFileRequest request;
    request.struct_size = OPEN_FILE_REQUEST_SIZE;
    request.owner = owner;
    request.filter = filters;
    request.max_cust_filter = CUSTOM_FILTER_SIZE;
    request.filter_index = 1;
    request.file = file;
    request.max_file = sizeof file;
    request.file_title = file_title;
    request.max_file_title = sizeof file_title;
    request.initial_dir = initial_dir;
    request.flags = platform::OPEN_PATH_MUST_EXIST | platform::OPEN_NO_CHANGE_DIR;

    int result = platform::get_open_file_name(request);
    if (result == 1 && file[0] != '\0') {
        copy_text(chosen, text_of(file));
    } else {
        // Cancel and failure look alike to the user: nothing is shown and nothing changes.
        platform::comm_dlg_extended_error();
    }
    return result;
}
