#include "app/project_list_fill.h"

#include <string>
#include <vector>

#include "config/site_params.h"
#include "netpath/project_path.h"
#include "projdb/projdb.h"
#include "resources/resource_ids.h"

namespace {

constexpr char PROJECT_FILE_NAME[] = "proj_file";

// The project database file inside the resolved directory.
std::string project_file_path(const char* directory) {
    std::string path = directory;
    char last = path.empty() ? '\0' : path.back();
    if (last != '\\' && last != platform::path_separator) path += platform::path_separator;
    return path + PROJECT_FILE_NAME;
}

}  // namespace

int fill_project_list(platform::Window dialog) {
    const char* location = site_parameters.project_db_location;
    // No location, or one that begins with a blank: no list, and nothing to ask about.
    if (location[0] == '\0' || location[0] == ' ') return 1;

    char local_path[LOCAL_PATH_SIZE];
    if (!resolve_project_path(location, local_path, 0)) return 0;

    int count = 0;
    std::vector<std::string> names;
    list_projects(project_file_path(local_path).c_str(), &count, &names);
    if (count <= 0) return 0;
    for (const std::string& name : names) platform::combo_add_string(dialog, IDC_PROJECT, name.c_str());
    return 1;
}
