// The operations on single project records: each opens the project database, does one keyed-file
// operation and closes it again, whatever that operation's outcome.
#include <cstring>

#include "kfile/kfile.h"
#include "projdb/projdb.h"

void prepare_project_record(ProjectRecord* record) {
    const size_t n = strnlen(record->name, PROJECT_NAME_LEN);
    std::memset(record->name + n, ' ', PROJECT_NAME_LEN - n);
    record->terminator = '\0';
}

namespace {

// The key of a name: its first 20 characters, padded with spaces.
void name_key(const char* name, char (&key)[PROJECT_NAME_LEN + 1]) {
    const size_t n = strnlen(name, PROJECT_NAME_LEN);
    std::memcpy(key, name, n);
    std::memset(key + n, ' ', PROJECT_NAME_LEN - n);
    key[PROJECT_NAME_LEN] = '\0';
}

}  // namespace

int create_project_db(const char* path) {
    KeyedFile* file = KFILE_create(path, PROJECT_DB_KIND, KEY_STRING, 0, PROJECT_NAME_LEN, PROJECT_DB_CAPACITY,
                                   PROJECT_DB_GROWTH);
    if (!file) return 0;
    KFILE_close(file);
    return 1;
}

int add_project(const char* path, ProjectRecord* record) {
    if (!path || !record) return 0;
    KeyedFile* file = KFILE_open(path, PROJECT_DB_KIND, KF_MODE_UPDATE);
    if (!file) return 0;
    prepare_project_record(record);
    const int r = KFILE_add(file, record, PROJECT_RECORD_LEN);
    KFILE_close(file);
    return r == 1 ? 1 : 0;
}

int replace_project(const char* path, ProjectRecord* record) {
    if (!path || !record) return 0;
    KeyedFile* file = KFILE_open(path, PROJECT_DB_KIND, KF_MODE_UPDATE);
    if (!file) return 0;
    prepare_project_record(record);
    const int r = KFILE_replace(file, record, PROJECT_RECORD_LEN);
    KFILE_close(file);
    return r == 1 ? 1 : 0;
}

int find_project(const char* path, const char* name, ProjectRecord* record) {
    if (!path || !name || !record) return 0;
    char key[PROJECT_NAME_LEN + 1];
    name_key(name, key);
    KeyedFile* file = KFILE_open(path, PROJECT_DB_KIND, KF_MODE_READ);
    if (!file) return 0;
    // Straight into the caller's record: a record shorter than 104 bytes leaves the rest of it
    // as it was, and one that is not found leaves all of it.
    int32_t length = 0;
    const int r = KFILE_read(file, key, record, sizeof *record, &length, "eq");
    KFILE_close(file);
    if (r != 1) return 0;
    record->terminator = '\0';
    return 1;
}

int delete_project(const char* path, const char* name) {
    if (!path || !name) return 0;
    char key[PROJECT_NAME_LEN + 1];
    name_key(name, key);
    KeyedFile* file = KFILE_open(path, PROJECT_DB_KIND, KF_MODE_UPDATE);
    if (!file) return 0;
    const int r = KFILE_delete(file, key);
    KFILE_close(file);
    return r == 1 ? 1 : 0;
}
