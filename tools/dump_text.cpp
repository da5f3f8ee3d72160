// Writing and reading the dump text.
#include "tools/dump_text.h"

#include <array>

#include "kfile/kfile.h"
#include "tools/escape.h"

namespace {

constexpr std::string_view HEADING = "kfadmin-dump 1";

struct KeyTypeName {
    int32_t key_type;
    const char* name;
};
constexpr KeyTypeName KEY_TYPE_NAMES[] = {{KEY_INT32, "int32"}, {KEY_STRING, "string"}, {KEY_INT16, "int16"}};

// The parameter lines in file order, each naming one field.
struct ParameterLine {
    const char* name;
    int32_t DumpParameters::*field;
};
constexpr std::array<ParameterLine, 7> PARAMETER_LINES = {{
    {"file_kind", &DumpParameters::file_kind},
    {"key_type", &DumpParameters::key_type},
    {"key_offset", &DumpParameters::key_offset},
    {"key_length", &DumpParameters::key_length},
    {"capacity", &DumpParameters::capacity},
    {"growth_increment", &DumpParameters::growth_increment},
    {"record_count", &DumpParameters::record_count},
}};

bool fail(std::string* error, size_t line, const std::string& what) {
    *error = "line " + std::to_string(line) + ": " + what;
    return false;
}

bool parse_key_type(std::string_view text, int32_t* key_type) {
    for (const KeyTypeName& k : KEY_TYPE_NAMES) {
        if (text == k.name) {
            *key_type = k.key_type;
            return true;
        }
    }
    return false;
}

}  // namespace

// record LENGTH "TEXT"
bool parse_record_line(std::string_view line, size_t number, DumpRecord* record, std::string* error) {
    constexpr std::string_view WORD = "record ";
    if (line.substr(0, WORD.size()) != WORD) return fail(error, number, "expected a record line: record LENGTH \"BYTES\"");
    line.remove_prefix(WORD.size());
    const size_t space = line.find(' ');
    if (space == std::string_view::npos || !parse_int32(line.substr(0, space), &record->length) || record->length < 0) {
        return fail(error, number, "expected a record length (0 or more) after \"record\"");
    }
    std::string_view text = line.substr(space + 1);
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
        return fail(error, number, "expected the record's bytes in double quotes after its length");
    }
    text = text.substr(1, text.size() - 2);
    std::string why;
    if (!unescape_text(text, &record->bytes, &why)) return fail(error, number, why);
    // A quote inside the bytes is written \" and so never ends them: an unescaped one means the
    // line was cut or joined.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\') ++i;
        else if (text[i] == '"') return fail(error, number, "an unescaped double quote inside the record's bytes");
    }
    if (record->bytes.size() > static_cast<size_t>(record->length)) {
        return fail(error, number, "the bytes are longer than the record length " + std::to_string(record->length));
    }
    return true;
}

const char* key_type_name(int32_t key_type) {
    for (const KeyTypeName& k : KEY_TYPE_NAMES) {
        if (k.key_type == key_type) return k.name;
    }
    return nullptr;
}

std::string dump_heading(const DumpParameters& parameters) {
    std::string text = std::string(HEADING) + "\n";
    for (const ParameterLine& p : PARAMETER_LINES) {
        const int32_t value = parameters.*p.field;
        const char* name = p.field == &DumpParameters::key_type ? key_type_name(value) : nullptr;
        text += std::string(p.name) + " " + (name ? std::string(name) : std::to_string(value)) + "\n";
    }
    return text;
}

std::string dump_record_line(std::span<const unsigned char> record) {
    size_t used = record.size();
    while (used > 0 && record[used - 1] == 0) --used;
    return "record " + std::to_string(record.size()) + " \"" + escape_bytes(record.first(used)) + "\"\n";
}

bool read_dump_heading(LineReader& reader, DumpParameters* parameters, std::string* error) {
    *parameters = DumpParameters{};
    auto next = [&](const std::string& expected) {
        const LineReader::Result r = reader.next();
        if (r == LineReader::LINE) return true;
        const size_t number = r == LineReader::END ? reader.number + 1 : reader.number;
        if (r == LineReader::TOO_LONG) return fail(error, number, "the line is longer than " + std::to_string(reader.limit) + " bytes");
        return fail(error, number, r == LineReader::FAILED ? "cannot read the dump" : expected);
    };
    if (!next("not a dump: expected " + quoted(HEADING))) return false;
    if (reader.line != HEADING) return fail(error, reader.number, "not a dump: expected " + quoted(HEADING));
    for (const ParameterLine& p : PARAMETER_LINES) {
        if (!next(std::string("expected ") + p.name + " (the dump ends early)")) return false;
        const std::string_view line = reader.line;
        const std::string prefix = std::string(p.name) + " ";
        const std::string_view value = line.substr(0, prefix.size()) == prefix ? line.substr(prefix.size()) : std::string_view{};
        int32_t& field = parameters->*p.field;
        if (p.field == &DumpParameters::key_type) {
            if (!parse_key_type(value, &field)) return fail(error, reader.number, "expected key_type int32, string or int16");
        } else if (!parse_int32(value, &field)) {
            return fail(error, reader.number, std::string("expected ") + p.name + " and a number");
        }
    }
    if (parameters->record_count < 0) return fail(error, reader.number, "record_count is negative");
    return true;
}
