// The project database commands: thin callers of the project record operations, with the
// names taken as the project list shows them, in the site's code page.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kfile/kfile.h"
#include "projdb/projdb.h"
#include "tools/bulk.h"
#include "tools/codepage.h"
#include "tools/commands.h"
#include "tools/escape.h"
#include "tools/key_scan.h"
#include "tools/text.h"

namespace {

constexpr size_t DATA_SIZE = sizeof(ProjectRecord::other_data);
// A list line holds a name of at most 20 bytes and its blanks: anything near this long is no
// name, and an endless line (a device, a binary file) must not fill the memory.
constexpr size_t IMPORT_LINE_LIMIT = 4096;
constexpr size_t IMPORT_LINES_LIMIT = 1000000;

// The site's code page from --codepage.
bool site_codepage(const Invocation& inv, int* codepage, int* result) {
    *codepage = DEFAULT_SITE_CODEPAGE;
    if (const std::string* given = option_value(inv, "--codepage")) {
        int32_t n = 0;
        if (!parse_int32(*given, &n) || n <= 0) {
            *result = usage_error(inv.command, "--codepage needs a code page number");
            return false;
        }
        *codepage = n;
    }
    if (!site_codepage_usable(*codepage)) {
        *result = usage_error(inv.command, "code page " + std::to_string(*codepage) +
                                               " cannot be used: this system cannot convert names to it, or it does "
                                               "not keep ASCII as it is");
        return false;
    }
    return true;
}

// A name as given, made what the list would show: trailing blanks cut, in the site's code page.
// False with the reason when the list could never show it as given.
bool project_name(std::string_view given, UserText from, int codepage, std::string* name, std::string* reason) {
    while (!given.empty() && (given.back() == ' ' || given.back() == '\t')) given.remove_suffix(1);
    name->clear();
    if (given.empty()) {
        *reason = "the name is empty";
        return false;
    }
    for (const char c : given) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f) {
            *reason = "the name holds a control character";
            return false;
        }
    }
    if (!to_site_text(given, from, codepage, name, reason)) return false;
    if (name->size() > static_cast<size_t>(PROJECT_NAME_LEN)) {
        *reason = "the name is longer than " + std::to_string(PROJECT_NAME_LEN) + " bytes in code page " + std::to_string(codepage);
        return false;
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
// library's word for that in *code), or -1 when the database could not be searched (*code).
int look_up(const std::string& file, const std::string& name, ProjectRecord* record, LibraryFailure* code) {
    // Zeroed first: a record shorter than 104 bytes fills only its own part.
    *record = ProjectRecord{};
    if (call_library(code, [&] { return find_project(file.c_str(), name.c_str(), record); }) == 1) return 1;
    return code->code == KF_E_NOTFOUND || code->code == KF_E_EMPTY ? 0 : -1;
}

std::string shown_data(const ProjectRecord& record) {
    size_t n = DATA_SIZE;
    while (n > 0 && record.other_data[n - 1] == '\0') --n;
    return escape_bytes(std::string_view(record.other_data, n));
}

// A stored name as the user's character set shows it; in quotes with escapes when it cannot.
std::string shown_name(const std::string& name, int codepage, bool* escaped) {
    std::string text;
    if (from_site_text(name, codepage, &text)) return text;
    *escaped = true;
    return quoted(name);
}

struct ProjectArguments {
    int codepage;
    std::string name;   // in the site's code page
    std::string shown;  // as given, for messages
};

// A name as given, for messages: without the blanks the tool cuts.
std::string shown_given(std::string_view given) {
    while (!given.empty() && (given.back() == ' ' || given.back() == '\t')) given.remove_suffix(1);
    return quoted(given);
}

// The code page and the name argument, checked; on failure the report has been made.
bool name_argument(const Invocation& inv, const char* doing, ProjectArguments* a, int* result) {
    if (!site_codepage(inv, &a->codepage, result)) return false;
    a->shown = shown_given(inv.args[1]);
    std::string reason;
    if (project_name(inv.args[1], UserText::argument, a->codepage, &a->name, &reason)) return true;
    *result = tool_failure(inv.args[0], std::string(doing) + " " + a->shown + ": " + reason);
    return false;
}

bool record_argument(const Invocation& inv, const char* doing, const ProjectArguments& a, ProjectRecord* record,
                     int* result) {
    std::string reason;
    if (project_record(a.name, inv.args.size() > 2 ? inv.args[2] : std::string(), record, &reason)) return true;
    *result = tool_failure(inv.args[0], std::string(doing) + " " + a.shown + ": " + reason);
    return false;
}

// What adding one name comes to: added, refused for a reason of its own, or a failure of the
// database that stops any further add.
enum class AddOutcome { added, refused, failed };

AddOutcome add_one(const std::string& file, const std::string& name, const ProjectRecord& given, std::string* why,
                   LibraryFailure* code) {
    ProjectRecord found;
    // Looked up first: a refused add would leave its record's frame behind in the file.
    const int present = look_up(file, name, &found, code);
    if (present < 0) return AddOutcome::failed;
    if (present == 1) {
        *why = "the project is already in the database";
        return AddOutcome::refused;
    }
    // Through the library itself rather than add_project: the close that ends add_project would
    // start the library's account of a failure afresh, and a growth that failed must say where
    // and why.
    KeyedFile* h = call_library(code, [&] { return KFILE_open(file.c_str(), PROJECT_DB_KIND, KF_MODE_UPDATE); });
    if (!h) return AddOutcome::failed;
    ProjectRecord record = given;
    prepare_project_record(&record);
    const int added = call_library(code, [&] { return KFILE_add(h, &record, PROJECT_RECORD_LEN); });
    LibraryFailure closed;
    const int close = call_library(&closed, [&] { return KFILE_close(h); });
    if (added != 1) return AddOutcome::failed;
    if (close != 1) {
        *code = closed;
        return AddOutcome::failed;
    }
    return AddOutcome::added;
}

// What the list prints, record by record.
struct Listing {
    int codepage;
    int32_t unlisted = 0;  // names at or below 20 spaces, which the dialog's scan never returns
    int32_t escaped = 0;
};

void list_one(std::span<const unsigned char> bytes, void* context) {
    auto& listing = *static_cast<Listing*>(context);
    ProjectRecord record{};
    std::memcpy(&record, bytes.data(), std::min(bytes.size(), sizeof record));
    const char blanks[PROJECT_NAME_LEN + 1] = "                    ";
    char key[PROJECT_NAME_LEN + 1] = {};
    std::memcpy(key, record.name, PROJECT_NAME_LEN);
    if (std::strcmp(key, blanks) <= 0) {
        ++listing.unlisted;
        return;
    }
    bool escaped = false;
    const std::string name = shown_name(project_list_name(record, static_cast<int32_t>(bytes.size())), listing.codepage, &escaped);
    if (escaped) ++listing.escaped;
    std::printf("%s\n", name.c_str());
}

}  // namespace

int run_project_create(const Invocation& inv) {
    const std::string& file = inv.args[0];
    LibraryFailure code;
    if (call_library(&code, [&] { return create_project_db(file.c_str()); }) != 1) {
        return library_failure(file, "cannot create the project database", code);
    }
    return TOOL_OK;
}

namespace {

// project list --recover: the names the index still reaches, then those of the frames it cannot
// vouch for, each marked.
void list_lost(const KfAreaFrame& frame, void* context) {
    auto& listing = *static_cast<Listing*>(context);
    ProjectRecord record{};
    std::memcpy(&record, frame.record, std::min<size_t>(static_cast<size_t>(frame.record_length), sizeof record));
    bool escaped = false;
    const std::string name = shown_name(project_list_name(record, std::min(frame.record_length, PROJECT_RECORD_LEN)), listing.codepage, &escaped);
    const char* mark = frame.verdict == KF_AREA_LOST ? "frame-unindexed" : frame.verdict == KF_AREA_UNREACHED ? "frame-unreached" : "frame-doubtful";
    std::printf("%s\tlost: the frame at %d, which the index cannot vouch for (%s)\n", name.c_str(), frame.offset, mark);
}

int list_recovered(const Invocation& inv, Listing& listing) {
    const std::string& file = inv.args[0];
    Recovery recovery;
    LibraryFailure code;
    if (recover_records(file, true, PROJECT_DB_KIND, PROJECT_RECORD_LEN, list_one, list_lost, &listing, &recovery, &code) != 1) {
        return library_failure(file, "cannot list the projects", code);
    }
    if (recovery.problems == 0 && recovery.lost == 0) return TOOL_OK;
    return incomplete_answer(file, "the database has " + std::to_string(recovery.problems) + " problems: " +
                                       std::to_string(recovery.records) + " names read from the index, " +
                                       std::to_string(recovery.lost) + " from frames it cannot vouch for, marked \"lost\"");
}

}  // namespace

int run_project_list(const Invocation& inv) {
    const std::string& file = inv.args[0];
    Listing listing{DEFAULT_SITE_CODEPAGE};
    int result = TOOL_OK;
    if (!site_codepage(inv, &listing.codepage, &result)) return result;
    if (option_given(inv, "--recover")) return list_recovered(inv, listing);
    LibraryFailure code;
    KeyedFile* h = call_library(&code, [&] { return KFILE_open(file.c_str(), PROJECT_DB_KIND, KF_MODE_READ); });
    if (!h) return library_failure(file, "cannot list the projects", code);
    const KeyScan scan = scan_in_key_order(file, h, PROJECT_RECORD_LEN, list_one, &listing);
    KFILE_close(h);
    if (listing.unlisted > 0) {
        const bool one = listing.unlisted == 1;
        tool_failure(file, counted(listing.unlisted, "record") + (one ? " whose name sorts at or below 20 spaces is not listed: the "
                                                                        "dialog never shows it (dump shows it)"
                                                                      : " whose names sort at or below 20 spaces are not listed: "
                                                                        "the dialog never shows them (dump shows them)"));
    }
    if (listing.escaped > 0) {
        const bool one = listing.escaped == 1;
        tool_failure(file, counted(listing.escaped, "name") + (one ? " is" : " are") + " shown in quotes with escapes: code page " +
                               std::to_string(listing.codepage) + (one ? " does not define some of its bytes, or the locale cannot show it"
                                                                       : " does not define some of their bytes, or the locale "
                                                                         "cannot show them"));
    }
    if (!scan.incomplete.empty()) return incomplete_answer(file, scan.incomplete);
    return TOOL_OK;
}

int run_project_add(const Invocation& inv) {
    const std::string& file = inv.args[0];
    ProjectArguments a;
    ProjectRecord record;
    int result = TOOL_FAILED;
    if (!name_argument(inv, "cannot add", &a, &result)) return result;
    if (!record_argument(inv, "cannot add", a, &record, &result)) return result;
    std::string why;
    LibraryFailure code;
    switch (add_one(file, a.name, record, &why, &code)) {
    case AddOutcome::added: return TOOL_OK;
    case AddOutcome::refused: return tool_failure(file, "cannot add " + a.shown + ": " + why);
    case AddOutcome::failed: break;
    }
    return library_failure(file, "cannot add " + a.shown, code);
}

int run_project_find(const Invocation& inv) {
    const std::string& file = inv.args[0];
    ProjectArguments a;
    int result = TOOL_FAILED;
    if (!name_argument(inv, "cannot find", &a, &result)) return result;
    ProjectRecord record;
    LibraryFailure code;
    const int found = look_up(file, a.name, &record, &code);
    if (found != 1) {
        // No such project is an answer (1); an index too damaged to say, or a file that cannot be
        // opened as a project database, leaves the question open (2), so that a script can tell
        // the two apart.
        if (found == 0) return library_failure(file, "cannot find " + a.shown, code, TOOL_PROBLEMS);
        return library_failure(file, "cannot find " + a.shown + (code.code == KF_E_DAMAGED ? " (see check)" : ""), code);
    }
    bool escaped = false;
    const std::string name = shown_name(project_list_name(record, PROJECT_RECORD_LEN), a.codepage, &escaped);
    const std::string data = shown_data(record);
    std::printf("%s%s%s\n", name.c_str(), data.empty() ? "" : "\t", data.c_str());
    return TOOL_OK;
}

int run_project_delete(const Invocation& inv) {
    const std::string& file = inv.args[0];
    ProjectArguments a;
    int result = TOOL_FAILED;
    if (!name_argument(inv, "cannot delete", &a, &result)) return result;
    LibraryFailure code;
    if (call_library(&code, [&] { return delete_project(file.c_str(), a.name.c_str()); }) != 1) {
        return library_failure(file, "cannot delete " + a.shown, code);
    }
    return TOOL_OK;
}

int run_project_replace(const Invocation& inv) {
    const std::string& file = inv.args[0];
    ProjectArguments a;
    ProjectRecord record;
    int result = TOOL_FAILED;
    if (!name_argument(inv, "cannot replace", &a, &result)) return result;
    if (!record_argument(inv, "cannot replace", a, &record, &result)) return result;
    // The replace itself leaves no code for a name that is not there; the search does.
    ProjectRecord found;
    LibraryFailure code;
    if (look_up(file, a.name, &found, &code) != 1) return library_failure(file, "cannot replace " + a.shown, code);
    if (call_library(&code, [&] { return replace_project(file.c_str(), &record); }) != 1) {
        return library_failure(file, "cannot replace " + a.shown, code);
    }
    return TOOL_OK;
}

int run_project_import(const Invocation& inv) {
    const std::string& file = inv.args[0];
    const std::string& list = inv.args[1];
    int codepage = DEFAULT_SITE_CODEPAGE;
    int result = TOOL_OK;
    if (!site_codepage(inv, &codepage, &result)) return result;
    const bool from_stdin = list == "-";
    const std::string list_name = from_stdin ? "(standard input)" : list;
    FILE* stream = from_stdin ? stdin : std::fopen(list.c_str(), "rb");
    if (!stream) return tool_failure(list, std::string("cannot read the list: ") + std::strerror(errno));

    // The whole list is read and judged before anything is added, so that a list that cannot be
    // read adds nothing.
    struct Entry {
        size_t line;
        std::string name;     // in the site's code page, when it is to be added
        std::string refused;  // else the name as given and why it is refused
    };
    std::vector<Entry> entries;
    LineReader reader(stream, IMPORT_LINE_LIMIT);
    std::string stop;
    for (LineReader::Result r; (r = reader.next()) != LineReader::END;) {
        const std::string where = list_name + ":" + std::to_string(reader.number);
        if (r == LineReader::TOO_LONG) {
            stop = where + ": the line is longer than " + std::to_string(IMPORT_LINE_LIMIT) + " bytes";
        } else if (r == LineReader::FAILED) {
            stop = where + ": cannot read the list: " + std::strerror(errno);
        } else if (reader.number > IMPORT_LINES_LIMIT) {
            stop = where + ": the list has more than " + std::to_string(IMPORT_LINES_LIMIT) + " lines";
        }
        if (!stop.empty()) break;
        // A blank line names no project.
        if (reader.line.find_first_not_of(" \t") == std::string::npos) continue;
        Entry e{reader.number, {}, {}};
        std::string why;
        if (!project_name(reader.line, UserText::input, codepage, &e.name, &why)) {
            e.refused = shown_given(reader.line) + " refused: " + why;
        }
        entries.push_back(std::move(e));
    }
    if (!from_stdin) std::fclose(stream);
    if (!stop.empty()) {
        std::fprintf(stderr, "%s: %s; nothing is added\n", TOOL_NAME, shown_path(stop).c_str());
        return TOOL_FAILED;
    }

    // One handle for the whole list, its adds committed in batches: a name is looked up on the
    // handle that adds, so that it sees the batch's own adds.
    LibraryFailure code;
    KeyedFile* h = call_library(&code, [&] { return KFILE_open(file.c_str(), PROJECT_DB_KIND, KF_MODE_UPDATE); });
    if (!h) return library_failure(file, "cannot open the project database", code);
    BulkAdds adds(h, file);
    int refused = 0;
    for (const Entry& e : entries) {
        const std::string where = list_name + ":" + std::to_string(e.line);
        if (!e.refused.empty()) {
            ++refused;
            tool_failure(where, e.refused);
            continue;
        }
        ProjectRecord record;
        std::string why;
        project_record(e.name, {}, &record, &why);
        prepare_project_record(&record);
        // Looked up first: a refused add would leave its record's frame behind in the file.
        ProjectRecord found;
        const int present =
            call_library(&code, [&] { return KFILE_read(h, record.name, &found, sizeof found, nullptr, "eq"); });
        int added = present;
        if (present == KF_E_NOTFOUND || present == KF_E_EMPTY) {
            added = adds.add(&record, PROJECT_RECORD_LEN, &code);
        } else if (present == 1) {
            ++refused;
            bool escaped = false;
            tool_failure(where, quoted(shown_name(e.name, codepage, &escaped)) + " refused: the project is already in the "
                                                                                  "database");
            continue;
        }
        if (added != 1) {
            const int32_t dropped = adds.pending();
            adds.drop();
            result = library_failure(file,
                                     "cannot add the name of " + where + ", import stopped" +
                                         (dropped > 0 ? "; the " + (dropped == 1 ? std::string("name") : counted(dropped, "name")) +
                                                            " before it since the last commit " + (dropped == 1 ? "is" : "are") +
                                                            " not added either"
                                                      : ""),
                                     code);
            break;
        }
    }
    if (result == TOOL_OK && adds.finish(&code) != 1) {
        result = library_failure(file, "cannot write the last names added, import stopped", code);
    }
    LibraryFailure closed;
    if (call_library(&closed, [&] { return KFILE_close(h); }) != 1 && result == TOOL_OK) {
        result = library_failure(file, "cannot close the project database", closed);
    }
    std::printf("%lld added, %d refused\n", static_cast<long long>(adds.committed()), refused);
    if (result != TOOL_OK) return result;
    return refused > 0 ? TOOL_PROBLEMS : TOOL_OK;
}
