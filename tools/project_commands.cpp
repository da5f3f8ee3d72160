// The project database commands: thin callers of the project record operations, with the
// names taken as the project list shows them.
#include <cerrno>
#include <cstring>

#include "kfile/kfile.h"
#include "projdb/projdb.h"
#include "tools/commands.h"
#include "tools/escape.h"

namespace {

constexpr size_t DATA_SIZE = sizeof(ProjectRecord::other_data);

// A name as given, made what the list would show: trailing blanks cut. False with the reason when
// the list could never show it as given.
bool project_name(std::string_view given, std::string* name, std::string* reason) {
    while (!given.empty() && (given.back() == ' ' || given.back() == '\t')) given.remove_suffix(1);
    name->assign(given);
    if (given.empty()) {
        *reason = "the name is empty";
        return false;
    }
    if (given.size() > static_cast<size_t>(PROJECT_NAME_LEN)) {
        *reason = "the name is longer than " + std::to_string(PROJECT_NAME_LEN) + " characters";
        return false;
    }
    for (const char c : given) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f) {
            *reason = "the name holds a control character";
            return false;
        }
    }
    return true;
}

// The record for a name and its data (escaped as the tool prints it).
bool project_record(const std::string& name, std::string_view data, ProjectRecord* record, std::string* reason) {
    std::string bytes;
    if (!unescape_text(data, &bytes, reason)) {
        *reason = "DATA holds " + *reason;
        return false;
    }
    if (bytes.size() > DATA_SIZE) {
        *reason = "DATA is " + std::to_string(bytes.size()) + " bytes, more than the " + std::to_string(DATA_SIZE) +
                  " a project record holds";
        return false;
    }
    *record = ProjectRecord{};
    std::memcpy(record->name, name.data(), name.size());
    std::memcpy(record->other_data, bytes.data(), bytes.size());
    return true;
}

// Whether the project is in the database: 1 found (its record in *record), 0 not found (the
// library's code for that in *code), or -1 when the database could not be searched (*code).
int look_up(const std::string& file, const std::string& name, ProjectRecord* record, int* code) {
    kf_errno = 0;
    // Zeroed first: a record shorter than 104 bytes fills only its own part.
    *record = ProjectRecord{};
    if (find_project(file.c_str(), name.c_str(), record) == 1) return 1;
    *code = library_code();
    return *code == KF_E_NOTFOUND || *code == KF_E_EMPTY ? 0 : -1;
}

std::string shown_data(const ProjectRecord& record) {
    size_t n = DATA_SIZE;
    while (n > 0 && record.other_data[n - 1] == '\0') --n;
    return escape_bytes(std::string_view(record.other_data, n));
}

// The name argument, checked; on failure the report has been made.
bool name_argument(const Invocation& inv, const char* doing, std::string* name, int* result) {
    std::string reason;
    if (project_name(inv.args[1], name, &reason)) return true;
    *result = tool_failure(inv.args[0], std::string(doing) + " " + quoted(inv.args[1]) + ": " + reason);
    return false;
}

bool record_argument(const Invocation& inv, const char* doing, const std::string& name, ProjectRecord* record,
                     int* result) {
    std::string reason;
    if (project_record(name, inv.args.size() > 2 ? inv.args[2] : std::string(), record, &reason)) return true;
    *result = tool_failure(inv.args[0], std::string(doing) + " " + quoted(name) + ": " + reason);
    return false;
}

// What adding one name comes to: added, refused for a reason of its own, or a failure of the
// database that stops any further add.
enum class AddOutcome { added, refused, failed };

AddOutcome add_one(const std::string& file, const std::string& name, const ProjectRecord& given, std::string* why,
                   int* code) {
    ProjectRecord found;
    // Looked up first: a refused add would leave its record's frame behind in the file.
    const int present = look_up(file, name, &found, code);
    if (present < 0) return AddOutcome::failed;
    if (present == 1) {
        *why = "the project is already in the database";
        return AddOutcome::refused;
    }
    ProjectRecord record = given;
    kf_errno = 0;
    if (add_project(file.c_str(), &record) == 1) return AddOutcome::added;
    *code = library_code();
    return AddOutcome::failed;
}

}  // namespace

int run_project_create(const Invocation& inv) {
    const std::string& file = inv.args[0];
    kf_errno = 0;
    if (create_project_db(file.c_str()) != 1) return library_failure(file, "cannot create the project database", library_code());
    return TOOL_OK;
}

int run_project_list(const Invocation& inv) {
    const std::string& file = inv.args[0];
    int count = -1;
    std::vector<std::string> names;
    kf_errno = 0;
    // 0 with the count untouched: the file could not be read; with the count 0: no project.
    if (list_projects(file.c_str(), &count, &names) != 1 && count < 0) {
        return library_failure(file, "cannot list the projects", library_code());
    }
    for (const std::string& name : names) std::printf("%s\n", name.c_str());
    return TOOL_OK;
}

int run_project_add(const Invocation& inv) {
    const std::string& file = inv.args[0];
    std::string name;
    ProjectRecord record;
    int result = TOOL_FAILED;
    if (!name_argument(inv, "cannot add", &name, &result)) return result;
    if (!record_argument(inv, "cannot add", name, &record, &result)) return result;
    std::string why;
    int code = 0;
    switch (add_one(file, name, record, &why, &code)) {
    case AddOutcome::added: return TOOL_OK;
    case AddOutcome::refused: return tool_failure(file, "cannot add " + quoted(name) + ": " + why);
    case AddOutcome::failed: break;
    }
    return library_failure(file, "cannot add " + quoted(name), code);
}

int run_project_find(const Invocation& inv) {
    const std::string& file = inv.args[0];
    std::string name;
    int result = TOOL_FAILED;
    if (!name_argument(inv, "cannot find", &name, &result)) return result;
    ProjectRecord record;
    int code = 0;
    if (look_up(file, name, &record, &code) != 1) return library_failure(file, "cannot find " + quoted(name), code);
    const std::string data = shown_data(record);
    std::printf("%s%s%s\n", project_list_name(record, PROJECT_RECORD_LEN).c_str(), data.empty() ? "" : "\t", data.c_str());
    return TOOL_OK;
}

int run_project_delete(const Invocation& inv) {
    const std::string& file = inv.args[0];
    std::string name;
    int result = TOOL_FAILED;
    if (!name_argument(inv, "cannot delete", &name, &result)) return result;
    kf_errno = 0;
    if (delete_project(file.c_str(), name.c_str()) != 1) return library_failure(file, "cannot delete " + quoted(name), library_code());
    return TOOL_OK;
}

int run_project_replace(const Invocation& inv) {
    const std::string& file = inv.args[0];
    std::string name;
    ProjectRecord record;
    int result = TOOL_FAILED;
    if (!name_argument(inv, "cannot replace", &name, &result)) return result;
    if (!record_argument(inv, "cannot replace", name, &record, &result)) return result;
    // The replace itself leaves no code for a name that is not there; the search does.
    ProjectRecord found;
    int code = 0;
    if (look_up(file, name, &found, &code) != 1) return library_failure(file, "cannot replace " + quoted(name), code);
    kf_errno = 0;
    if (replace_project(file.c_str(), &record) != 1) return library_failure(file, "cannot replace " + quoted(name), library_code());
    return TOOL_OK;
}

int run_project_import(const Invocation& inv) {
    const std::string& file = inv.args[0];
    const std::string& list = inv.args[1];
    std::string text;
    const bool from_stdin = list == "-";
    if (!(from_stdin ? read_stream(stdin, &text) : read_file(list, &text))) {
        return tool_failure(list, std::string("cannot read the list: ") + std::strerror(errno));
    }
    const std::string list_name = from_stdin ? "(standard input)" : list;
    int added = 0;
    int refused = 0;
    int result = TOOL_OK;
    int line_number = 0;
    for (const std::string_view line : text_lines(text)) {
        ++line_number;
        std::string name;
        std::string why;
        const std::string where = list_name + ":" + std::to_string(line_number);
        if (!project_name(line, &name, &why)) {
            if (name.empty()) continue;  // a blank line names no project
            ++refused;
            tool_failure(where, quoted(name) + " refused: " + why);
            continue;
        }
        ProjectRecord record;
        project_record(name, {}, &record, &why);
        int code = 0;
        const AddOutcome outcome = add_one(file, name, record, &why, &code);
        if (outcome == AddOutcome::added) {
            ++added;
        } else if (outcome == AddOutcome::refused) {
            ++refused;
            tool_failure(where, quoted(name) + " refused: " + why);
        } else {
            result = library_failure(file, "cannot add " + quoted(name) + " (" + where + "), import stopped", code);
            break;
        }
    }
    std::printf("%d added, %d refused\n", added, refused);
    return refused > 0 ? TOOL_FAILED : result;
}
