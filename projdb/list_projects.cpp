// The project list: every project name of the database, sorted, for the dialog's combo box.
#include <algorithm>
#include <cstring>

#include "kfile/kfile.h"
#include "projdb/projdb.h"

std::string project_list_name(const ProjectRecord& record, int32_t length) {
    const size_t field = static_cast<size_t>(std::clamp<int32_t>(length, 0, PROJECT_NAME_LEN));
    size_t n = strnlen(record.name, field);
    while (n > 0 && record.name[n - 1] == ' ') --n;
    return std::string(record.name, n);
}

int list_projects(const char* path, int* count, std::vector<std::string>* names) {
    KeyedFile* file = KFILE_open(path, PROJECT_DB_KIND, KF_MODE_READ);
    if (!file) return 0;
    names->clear();
    for (;;) {
        ProjectRecord record{};
        int32_t length = 0;
        const int r = KFILE_read(file, nullptr, &record, sizeof record, &length, "sq");
        // A record longer than a project record was not written by this module, and a frame that
        // does not hold the key that leads to it is damaged; the scan has already moved past
        // either, so the projects after it are still listed.
        if (r == KF_E_TOOLONG || r == KF_E_DAMAGED) continue;
        if (r != 1) break;
        names->push_back(project_list_name(record, length));
    }
    KFILE_close(file);
    *count = static_cast<int>(names->size());
    if (names->empty()) return 0;
    std::sort(names->begin(), names->end());
    return 1;
}
