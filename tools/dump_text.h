// The text form of a keyed record file that dump writes and load reads: a heading line, the
// file's parameters one a line, then one line per record in key order.
//
//   kfadmin-dump 1
//   file_kind 18
//   key_type string
//   key_offset 0
//   key_length 20
//   capacity 50
//   growth_increment 5
//   record_count 1
//   record 104 "PLANT1              \x00Main plant"
//
// A record line gives the record's length and its bytes, escaped (tools/escape.h) and without the
// zero bytes at its end, which the length restores. Plain ASCII throughout, so a dump survives
// mail, editors and the line ends of either system (load cuts a CR before each LF).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tools/text.h"

struct DumpParameters {
    int32_t file_kind;
    int32_t key_type;
    int32_t key_offset;
    int32_t key_length;
    int32_t capacity;
    int32_t growth_increment;
    int32_t record_count;
};

struct DumpRecord {
    int32_t length;
    std::string bytes;    // the record's first bytes; zero bytes follow up to length
};

// The longest line a dump of records of at most record_limit bytes holds: every byte escaped.
constexpr size_t dump_line_limit(int64_t record_limit) { return static_cast<size_t>(4 * record_limit + 64); }

// "int32", "string", "int16", or null for another key type.
const char* key_type_name(int32_t key_type);

// The heading and parameter lines, each ended by a line feed.
std::string dump_heading(const DumpParameters& parameters);
// One record line, ended by a line feed.
std::string dump_record_line(std::span<const unsigned char> record);

// Reads the heading and parameter lines. False with "line N: what is wrong" in *error.
bool read_dump_heading(LineReader& reader, DumpParameters* parameters, std::string* error);
// Reads one record line (line `number`). False with "line N: what is wrong" in *error.
bool parse_record_line(std::string_view line, size_t number, DumpRecord* record, std::string* error);
