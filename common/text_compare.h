// Reading the tool's codes ("YES", "NO", type codes) and settings the way the tool always does:
// compared without regard to ASCII case, and a text that names nothing told from one that does.
#pragma once

#include <string_view>

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// An empty text, or one that begins with a blank, stands for no value: a setting or a field left
// so means "none" wherever the tool reads it. Only the first character is looked at.
inline bool stands_for_no_value(std::string_view text) { return text.empty() || text[0] == ' '; }
