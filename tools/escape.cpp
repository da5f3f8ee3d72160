// Escaping record bytes into plain ASCII and back.
#include "tools/escape.h"

#include "common/escaped_bytes.h"

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string escape_bytes(std::span<const unsigned char> bytes) {
    return escape_bytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string escape_bytes(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    append_escaped(text, bytes, DUMP_ESCAPES);
    return text;
}

bool unescape_text(std::string_view text, std::string* bytes, std::string* error) {
    bytes->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!is_printable_ascii(c)) {
            *error = "a character outside printable ASCII (write \\x and its two hexadecimal digits)";
            return false;
        }
        if (c != '\\') {
            *bytes += static_cast<char>(c);
            continue;
        }
        if (i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '"')) {
            *bytes += text[++i];
            continue;
        }
        if (i + 3 < text.size() && text[i + 1] == 'x' && hex_value(text[i + 2]) >= 0 && hex_value(text[i + 3]) >= 0) {
            *bytes += static_cast<char>(hex_value(text[i + 2]) << 4 | hex_value(text[i + 3]));
            i += 3;
            continue;
        }
        *error = "an escape other than \\\\, \\\" and \\x with two hexadecimal digits";
        return false;
    }
    return true;
}
