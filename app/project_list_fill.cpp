#include "app/project_list_fill.h"

#include <string>
#include <vector>

#include "common/text_compare.h"
#include "config/site_params.h"
#include "kfile/kfile.h"
#include "netpath/project_path.h"
#include "projdb/projdb.h"
#include "resources/resource_ids.h"

namespace {

// The project database file inside the resolved directory.
std::string project_file_path(const char* directory) {
    std::string path = directory;
    char last = path.empty() ? '\0' : path.back();
    if (last != '\\' && last != platform::path_separator) path += platform::path_separator;
    return path + PROJECT_DB_FILE_NAME;
}

}  // namespace

ProjectDatabase find_project_database() {
    const char* location = site_parameters.project_db_location;
    if (stands_for_no_value(location)) return {ProjectDatabase::none_set, {}};
    char local_path[LOCAL_PATH_SIZE];
    if (!resolve_project_path(location, local_path, 0)) return {ProjectDatabase::unreachable, {}};
    return {ProjectDatabase::found, project_file_path(local_path)};
}

ProjectListRead read_project_list(platform::Window dialog, const std::string& file, int32_t lock_wait_ms) {
    const int32_t before = KFILE_set_lock_wait(lock_wait_ms);
    // The library's code outlives the call that set it: a busy open of an earlier try must not
    // make an empty file read as busy.
    kf_errno = 0;
    int count = 0;
    std::vector<std::string> names;
    list_projects(file.c_str(), &count, &names);
    const bool busy = kf_errno == KF_E_BUSY;
    KFILE_set_lock_wait(before);
    if (count <= 0) return busy ? ProjectListRead::busy : ProjectListRead::unusable;
    for (const std::string& name : names) platform::combo_add_string(dialog, IDC_PROJECT, name.c_str());
    return ProjectListRead::listed;
}
