// The project list of the validation dialog.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

// Where the list comes from: the site parameters' project_db_location resolved into the path of
// its "proj_file" (which may mount a remote file system).
struct ProjectDatabase {
    enum Kind {
        none_set,     // no location, or one that begins with a blank: no list, nothing to ask
        unreachable,  // the location cannot be resolved
        found,        // `file` names the project database
    } kind;
    std::string file;
};
ProjectDatabase find_project_database();

enum class ProjectListRead {
    listed,    // the names are in the combo box
    unusable,  // the file cannot be opened or holds no project
    busy,      // another program held the file for the whole of `lock_wait_ms`
};

// Reads the project database's names into the project combo box, waiting at most `lock_wait_ms`
// for another program that holds the file.
ProjectListRead read_project_list(platform::Window dialog, const std::string& file, int32_t lock_wait_ms);
