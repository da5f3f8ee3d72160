// Bytes as plain ASCII text: printable ASCII stands for itself, every other byte is \x and two
// hexadecimal digits. The one encoder of the library's and the tool's texts of keys and records;
// the two forms differ only in what a person or a program reads them for.
#pragma once

#include <string>
#include <string_view>

struct ByteEscapes {
    const char* hex_digits;     // 16 digits, lower or upper case
    bool quote_and_backslash_as_hex;  // \x22 and \x5C; else \" and \\, which a reader takes back
};

// The dump's form, which load reads back: \\, \" and lower-case digits.
constexpr ByteEscapes DUMP_ESCAPES{"0123456789abcdef", false};
// The form of the keys an integrity check names: every quote and backslash as \x, upper case.
constexpr ByteEscapes PROBLEM_ESCAPES{"0123456789ABCDEF", true};

inline bool is_printable_ascii(unsigned char c) { return c >= 0x20 && c <= 0x7e; }

inline void append_escaped(std::string& text, std::string_view bytes, const ByteEscapes& form) {
    for (const char byte : bytes) {
        const auto c = static_cast<unsigned char>(byte);
        const bool quote_or_backslash = c == '\\' || c == '"';
        if (quote_or_backslash && !form.quote_and_backslash_as_hex) {
            text += '\\';
            text += static_cast<char>(c);
        } else if (is_printable_ascii(c) && !quote_or_backslash) {
            text += static_cast<char>(c);
        } else {
            text += "\\x";
            text += form.hex_digits[c >> 4];
            text += form.hex_digits[c & 0xf];
        }
    }
}
