// The project database: the keyed record file "proj_file", one ProjectRecord per project, keyed
// by the project's name padded with spaces to 20 characters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The project database's file name in its directory.
inline constexpr char PROJECT_DB_FILE_NAME[] = "proj_file";
constexpr int32_t PROJECT_DB_KIND = 18;
constexpr int32_t PROJECT_NAME_LEN = 20;
constexpr int32_t PROJECT_RECORD_LEN = 104;
// Parameters the project database is created with.
constexpr int32_t PROJECT_DB_CAPACITY = 50;
constexpr int32_t PROJECT_DB_GROWTH = 5;

struct ProjectRecord {
    char name[PROJECT_NAME_LEN];  // padded on the right with spaces; the key
    char terminator;              // NUL, so that the padded name reads as a text
    char other_data[83];          // carried as the caller gives it
};
static_assert(sizeof(ProjectRecord) == PROJECT_RECORD_LEN);

// Lists the names of all projects in the database at path (the directory and "proj_file"),
// without their trailing spaces, in ascending byte order. names is replaced by the list and grows
// to hold every project; count is set to its size. Returns 1 when at least one project was
// listed. Returns 0 when the file cannot be opened (count and names are left as they were, the
// library's code is in kf_errno) or holds no project (count 0).
int list_projects(const char* path, int* count, std::vector<std::string>* names);

// A project's name as the list shows it: the first 20 bytes of a record of `length` bytes, up to
// a NUL, without trailing spaces.
std::string project_list_name(const ProjectRecord& record, int32_t length);

// The operations on single project records. Each takes the full path of the database, returns 1
// for success and 0 for failure, and leaves the keyed-file library's code in kf_errno.

// Prepares a record as add_project and replace_project store it: the name at its start padded
// with spaces to 20 characters, byte 20 set to NUL.
void prepare_project_record(ProjectRecord* record);

// Creates an empty project database (KF_E_EXISTS when the file is already there).
int create_project_db(const char* path);
// Adds the record. The name is first padded with spaces to 20 characters and byte 20 set to NUL,
// in the caller's record. A name already present fails with KF_E_DUPLICATE.
int add_project(const char* path, ProjectRecord* record);
// Finds the project by the first 20 characters of name (padded with spaces) and copies its record
// with byte 20 set to NUL. The caller's record is left unchanged when none is found.
int find_project(const char* path, const char* name, ProjectRecord* record);
// Deletes the project found as find_project finds it.
int delete_project(const char* path, const char* name);
// Replaces the record with the same name, prepared as add_project prepares it.
int replace_project(const char* path, ProjectRecord* record);
