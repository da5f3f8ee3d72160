// The lines of a text with CR LF line ends, as the tool writes its files: the text after the
// last line end is the last entry (empty when the text ends with a line end).
#pragma once

#include <string>
#include <vector>

inline std::vector<std::string> crlf_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(text.substr(start, end - start));
    }
    lines.push_back(text.substr(start));
    return lines;
}
