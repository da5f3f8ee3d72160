// Text helpers of the administration tool: strict numbers, values and names as messages show
// them, and a reader of lines that never holds more than one line of a bounded length.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// Strict decimal numbers: an optional minus sign and digits, nothing else, within range.
bool parse_int32(std::string_view text, int32_t* value);
bool parse_count(std::string_view text, size_t* value);

// A count and its noun, singular for 1: "1 record", "3 records" (plural: the noun and "s" unless
// given).
std::string counted(int64_t n, std::string_view singular, std::string_view plural = {});

// The longest name or value a message shows whole; a longer one is cut there.
constexpr size_t SHOWN_TEXT = 60;
// The longest file name a message shows whole.
constexpr size_t SHOWN_PATH = 260;

// The text in double quotes, escaped as a dump escapes record bytes, for names and values in
// messages; a text longer than SHOWN_TEXT bytes is cut, and its length follows.
std::string quoted(std::string_view text);
// A file name as messages show it: as given, cut after SHOWN_PATH bytes.
std::string shown_path(std::string_view path);

// Reads a stream line by line: a line ends at a line feed, a carriage return before it is cut,
// and the last line counts when it has no line end. A line longer than the limit is not read
// on: the reader says so and stops, so that an endless line costs no more than the limit.
struct LineReader {
    enum Result { LINE, END, TOO_LONG, FAILED };

    FILE* stream;
    size_t limit;
    size_t number = 0;  // of the line last read, from 1
    std::string line;

    LineReader(FILE* input, size_t line_limit) : stream(input), limit(line_limit) {}
    Result next();

private:
    std::vector<char> buffer_ = std::vector<char>(64 * 1024);
    size_t at_ = 0;
    size_t filled_ = 0;
};
