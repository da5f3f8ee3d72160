// The commands on one record of any keyed record file (get, put, delete) and the compaction of a
// whole file. A key is given in the file's key type, a record in the dump's text form, so that
// dump, load and these commands speak one language.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kfile/kfile.h"
#include "kfile/kfile_inspect.h"
#include "tools/commands.h"
#include "tools/dump_text.h"
#include "tools/escape.h"
#include "tools/file_open.h"
#include "tools/key_scan.h"
#include "tools/text.h"

namespace {

// A key argument as the search takes it: an integer's bytes as a record holds them, or a string
// key's bytes and a NUL. The text as messages show it in *shown.
bool key_argument(const KeyedFile& h, std::string_view text, std::vector<unsigned char>* key, std::string* shown,
                  std::string* error) {
    key->assign(KF_KEY_SLOT_SIZE + 1, 0);
    if (h.key_type == KEY_STRING) {
        std::string bytes;
        if (!unescape_text(text, &bytes, error)) {
            *error = "the key holds " + *error;
            return false;
        }
        // The empty key is a key: that of a record whose key field begins with a zero byte.
        if (bytes.size() > static_cast<size_t>(h.key_length) || bytes.find('\0') != std::string::npos) {
            *error = "a key of this file is at most " + std::to_string(h.key_length) + " bytes, none of them zero";
            return false;
        }
        std::memcpy(key->data(), bytes.data(), bytes.size());
        *shown = shown_key(h, KFILE_field_key(h, key->data()));
        return true;
    }
    int32_t value = 0;
    // A 16-bit key is stored in 2 bytes and compared as their unsigned value; its negative form
    // names the same 2 bytes.
    const bool int16 = h.key_type == KEY_INT16;
    if (!parse_int32(text, &value) || (int16 && (value < -32768 || value > 65535))) {
        *error = int16 ? "a key of this file is a whole number from -32768 to 65535" : "a key of this file is a whole number";
        return false;
    }
    KFILE_int_key_field(h, value, key->data());
    *shown = shown_key(h, KFILE_field_key(h, key->data()));
    return true;
}

// Opens FILE with its own kind (or --kind) and reads the key argument; null with *result set.
KeyedFile* open_with_key(const Invocation& inv, int32_t mode, std::vector<unsigned char>* key, std::string* shown, int* result) {
    KeyedFile* h = open_keyed_file(inv, inv.args[0], mode, false, result);
    if (!h) return nullptr;
    std::string error;
    if (key_argument(*h, inv.args[1], key, shown, &error)) return h;
    KFILE_close(h);
    *result = usage_error(inv.command, "KEY " + quoted(inv.args[1]) + ": " + error);
    return nullptr;
}

// Whether a key is absent: the library's words for a key it does not hold.
bool absent(int code) { return code == KF_E_NOTFOUND || code == KF_E_EMPTY; }

// put's record lines: one or more, from the command line or standard input.
struct PutCount {
    int64_t added = 0;
    int64_t replaced = 0;
};

// One record line; `where` names its line of standard input, or is empty for the argument.
int put_one(KeyedFile* h, const std::string& file, const std::string& where, const std::string& line, PutCount* count) {
    const std::string at = where.empty() ? file : where;
    const std::string of = where.empty() ? "" : " of " + where;
    DumpRecord record;
    std::string error;
    if (!parse_record_line(line, 0, &record, &error)) {
        // parse_record_line names a line number; the place is ours to name.
        return tool_failure(at, "RECORD: " + error.substr(error.find(": ") + 2));
    }
    if (record.length > TOOL_RECORD_LIMIT) {
        return tool_failure(at, "the record is " + std::to_string(record.length) + " bytes long, more than the " +
                                       std::to_string(TOOL_RECORD_LIMIT) + " the tool writes");
    }
    std::vector<unsigned char> bytes(static_cast<size_t>(record.length) + 1, 0);
    std::memcpy(bytes.data(), record.bytes.data(), record.bytes.size());
    const int64_t key_end = static_cast<int64_t>(h->key_offset) + KFILE_key_field_width(*h);
    if (h->key_offset < 0 || key_end > record.length) {
        return tool_failure(at, "the record of " + std::to_string(record.length) + " bytes cannot hold the key field, bytes " +
                                       std::to_string(h->key_offset) + " to " + std::to_string(key_end - 1));
    }
    // The key inside the record is what the search takes; looked up first, so that a refused add
    // never leaves its frame behind.
    const unsigned char* key = bytes.data() + h->key_offset;
    std::vector<unsigned char> found(64 * 1024);
    int32_t found_length = 0;
    LibraryFailure code;
    const int present = call_library(&code, [&] { return KFILE_read(h, key, found.data(), found.size(), &found_length, "eq"); });
    if (present != 1 && present != KF_E_TOOLONG && !absent(present)) return library_failure(file, "cannot look up the key of the record" + of, code);
    const bool replace = !absent(present);
    const int r = call_library(&code, [&] {
        return replace ? KFILE_replace(h, bytes.data(), record.length) : KFILE_add(h, bytes.data(), record.length);
    });
    if (r != 1) return library_failure(file, std::string(replace ? "cannot replace" : "cannot add") + " the record" + of, code);
    ++(replace ? count->replaced : count->added);
    return TOOL_OK;
}

}  // namespace

int run_get(const Invocation& inv) {
    const std::string& file = inv.args[0];
    std::vector<unsigned char> key;
    std::string shown;
    int result = TOOL_FAILED;
    KeyedFile* h = open_with_key(inv, KF_MODE_READ, &key, &shown, &result);
    if (!h) return result;
    std::vector<unsigned char> record(static_cast<size_t>(TOOL_RECORD_LIMIT));
    int32_t length = 0;
    LibraryFailure code;
    const int r = call_library(&code, [&] { return KFILE_read(h, key.data(), record.data(), record.size(), &length, "eq"); });
    KFILE_close(h);
    if (absent(r)) return tool_failure(file, "no record has the key " + shown, TOOL_PROBLEMS);
    if (r != 1) {
        return library_failure(file, "cannot read the record of key " + shown + (code.code == KF_E_DAMAGED ? " (see check)" : ""), code);
    }
    std::fputs(dump_record_line(std::span<const unsigned char>(record.data(), static_cast<size_t>(length))).c_str(), stdout);
    return TOOL_OK;
}

int run_put(const Invocation& inv) {
    const std::string& file = inv.args[0];
    int result = TOOL_FAILED;
    KeyedFile* h = open_keyed_file(inv, file, KF_MODE_UPDATE, false, &result);
    if (!h) return result;
    PutCount count;
    result = TOOL_OK;
    if (inv.args.size() > 1) {
        result = put_one(h, file, "", inv.args[1], &count);
    } else {
        LineReader reader(stdin, dump_line_limit(TOOL_RECORD_LIMIT));
        for (LineReader::Result r; result == TOOL_OK && (r = reader.next()) != LineReader::END;) {
            const std::string where = "(standard input):" + std::to_string(reader.number);
            if (r == LineReader::TOO_LONG) {
                result = tool_failure(where, "the line is longer than " + std::to_string(reader.limit) + " bytes");
            } else if (r == LineReader::FAILED) {
                result = tool_failure(where, std::string("cannot read the record: ") + std::strerror(errno));
            } else {
                result = put_one(h, file, where, reader.line, &count);
            }
        }
    }
    LibraryFailure code;
    if (call_library(&code, [&] { return KFILE_close(h); }) != 1 && result == TOOL_OK) {
        result = library_failure(file, "cannot close the file", code);
    }
    // Of several records, what was done before one failed; of one, its failure says it all.
    if (result == TOOL_OK || inv.args.size() < 2) {
        std::printf("%lld added, %lld replaced\n", static_cast<long long>(count.added), static_cast<long long>(count.replaced));
    }
    return result;
}

int run_delete(const Invocation& inv) {
    const std::string& file = inv.args[0];
    std::vector<unsigned char> key;
    std::string shown;
    int result = TOOL_FAILED;
    KeyedFile* h = open_with_key(inv, KF_MODE_UPDATE, &key, &shown, &result);
    if (!h) return result;
    LibraryFailure code;
    const int r = call_library(&code, [&] { return KFILE_delete(h, key.data()); });
    LibraryFailure closed;
    const int c = call_library(&closed, [&] { return KFILE_close(h); });
    if (absent(r)) return tool_failure(file, "cannot delete the record of key " + shown + ": no record has the key");
    if (r != 1) return library_failure(file, "cannot delete the record of key " + shown, code);
    if (c != 1) return library_failure(file, "cannot close the file", closed);
    return TOOL_OK;
}

int run_compact(const Invocation& inv) {
    const std::string& file = inv.args[0];
    int result = TOOL_FAILED;
    KeyedFile* h = open_keyed_file(inv, file, KF_MODE_UPDATE, false, &result);
    if (!h) return result;
    const int64_t before = h->end_offset;
    int64_t given_back = 0;
    LibraryFailure code;
    const int r = call_library(&code, [&] { return KFILE_compact(h, &given_back); });
    const int64_t after = h->end_offset;
    LibraryFailure closed;
    const int c = call_library(&closed, [&] { return KFILE_close(h); });
    if (r != 1) return library_failure(file, "cannot compact the file", code);
    if (c != 1) return library_failure(file, "cannot close the file", closed);
    std::printf("%s given back: %s before, %s after\n", counted(given_back, "byte").c_str(), counted(before, "byte").c_str(),
                counted(after, "byte").c_str());
    return TOOL_OK;
}
