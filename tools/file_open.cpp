// The kind of a file to open: named on the command line, or read from the file's header.
#include "tools/file_open.h"

#include "kfile/kfile_inspect.h"
#include "tools/text.h"

bool kind_option(const Invocation& inv, int32_t* kind, bool* given, int* result) {
    const std::string* value = option_value(inv, "--kind");
    *given = value != nullptr;
    if (value && !parse_int32(*value, kind)) {
        *result = usage_error(inv.command, "--kind needs a whole number");
        return false;
    }
    return true;
}

KeyedFile* open_for_reading(const Invocation& inv, const std::string& file, bool quiet, int* result, int32_t* kind) {
    return open_keyed_file(inv, file, KF_MODE_READ, quiet, result, kind);
}

KeyedFile* open_keyed_file(const Invocation& inv, const std::string& file, int32_t mode, bool quiet, int* result, int32_t* kind) {
    int32_t file_kind = 0;
    bool given = false;
    if (!kind_option(inv, &file_kind, &given, result)) return nullptr;
    LibraryFailure code;
    if (!given) {
        KeyedFileHeader header{};
        if (call_library(&code, [&] { return KFILE_read_header(file.c_str(), &header); }) != 1) {
            *result = quiet ? TOOL_FAILED : library_failure(file, "cannot read the header", code);
            return nullptr;
        }
        file_kind = header.file_kind;
    }
    KeyedFile* h = call_library(&code, [&] { return KFILE_open(file.c_str(), file_kind, mode); });
    if (!h) {
        *result = quiet ? TOOL_FAILED
                        : library_failure(file, code.code == KF_E_DAMAGED ? "cannot open the file (see check)" : "cannot open the file", code);
        return nullptr;
    }
    if (kind) *kind = file_kind;
    return h;
}
