// The kind of a file to open: named on the command line, or read from the file's header.
#include "tools/file_open.h"

#include "kfile/kfile_inspect.h"

KeyedFile* open_for_reading(const Invocation& inv, const std::string& file, bool quiet, int* result, int32_t* kind) {
    int32_t file_kind = 0;
    if (const std::string* given = option_value(inv, "--kind")) {
        if (!parse_int32(*given, &file_kind)) {
            *result = usage_error(inv.command, "--kind needs a whole number");
            return nullptr;
        }
    } else {
        KeyedFileHeader header{};
        kf_errno = 0;
        if (KFILE_read_header(file.c_str(), &header) != 1) {
            *result = quiet ? TOOL_FAILED : library_failure(file, "cannot read the header", library_code());
            return nullptr;
        }
        file_kind = header.file_kind;
    }
    kf_errno = 0;
    KeyedFile* h = KFILE_open(file.c_str(), file_kind, KF_MODE_READ);
    if (!h) {
        *result = quiet ? TOOL_FAILED : library_failure(file, "cannot open the file", library_code());
        return nullptr;
    }
    if (kind) *kind = file_kind;
    return h;
}
