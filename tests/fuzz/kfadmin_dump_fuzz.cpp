// The administration tool's dump text from arbitrary bytes, read line by line as load reads it.
// Properties besides the sanitizers: escaping gives plain ASCII that reads back to the same
// bytes; a text that parses as a dump is written again by the dump's own writer into a text that
// parses to the same dump.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tools/dump_text.h"
#include "tools/escape.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using fuzz::require;

// Records longer than this are not written out again: the text would have to hold them whole.
constexpr int32_t LONGEST_REWRITTEN = 1 << 16;
constexpr size_t LINE_LIMIT = dump_line_limit(LONGEST_REWRITTEN);

struct Dump {
    DumpParameters parameters;
    std::vector<DumpRecord> records;
};

// The heading and every record line of the text, through the reader load uses.
bool parse_dump(std::string_view text, Dump* dump, std::string* error) {
    FILE* stream = std::tmpfile();
    require(stream != nullptr && std::fwrite(text.data(), 1, text.size(), stream) == text.size(), "the text can be a stream");
    std::rewind(stream);
    LineReader reader(stream, LINE_LIMIT);
    bool ok = read_dump_heading(reader, &dump->parameters, error);
    for (LineReader::Result r; ok && (r = reader.next()) != LineReader::END;) {
        DumpRecord record;
        ok = r == LineReader::LINE && parse_record_line(reader.line, reader.number, &record, error);
        if (r != LineReader::LINE) *error = "a line that cannot be read";
        if (ok) dump->records.push_back(std::move(record));
    }
    std::fclose(stream);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const std::string escaped = escape_bytes(input);
    for (const char c : escaped) require(c >= 0x20 && c <= 0x7e, "escaped text is printable ASCII");
    std::string back;
    std::string error;
    require(unescape_text(escaped, &back, &error) && back == input, "escaped bytes read back the same");

    Dump dump;
    if (!parse_dump(input, &dump, &error)) {
        require(!error.empty(), "a refused dump says why");
        return 0;
    }
    std::string text = dump_heading(dump.parameters);
    for (const DumpRecord& r : dump.records) {
        if (r.length > LONGEST_REWRITTEN) return 0;
        std::string record = r.bytes;
        record.resize(static_cast<size_t>(r.length), '\0');
        text += dump_record_line(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(record.data()), record.size()));
    }
    Dump again;
    require(parse_dump(text, &again, &error), "a written dump parses");
    require(again.records.size() == dump.records.size(), "the same number of records");
    const DumpParameters& p = dump.parameters;
    const DumpParameters& q = again.parameters;
    require(p.file_kind == q.file_kind && p.key_type == q.key_type && p.key_offset == q.key_offset &&
                p.key_length == q.key_length && p.capacity == q.capacity && p.growth_increment == q.growth_increment &&
                p.record_count == q.record_count,
            "the same parameters");
    for (size_t i = 0; i < dump.records.size(); ++i) {
        std::string a = dump.records[i].bytes;
        std::string b = again.records[i].bytes;
        a.resize(static_cast<size_t>(dump.records[i].length), '\0');
        b.resize(static_cast<size_t>(again.records[i].length), '\0');
        require(a == b, "the same record bytes");
    }
    return 0;
}
