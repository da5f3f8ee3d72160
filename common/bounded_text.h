// Filling fixed-size text buffers: the one helper that never writes past a buffer.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

// Copies as much of `text` as fits into `buffer` (capacity bytes, NUL included) and terminates
// it. Returns true when the whole text fitted.
inline bool copy_text(char* buffer, size_t capacity, std::string_view text) {
    if (capacity == 0) return text.empty();
    size_t n = text.size() < capacity ? text.size() : capacity - 1;
    if (n > 0) std::memmove(buffer, text.data(), n);
    buffer[n] = '\0';
    return n == text.size();
}

template <size_t N>
inline bool copy_text(char (&buffer)[N], std::string_view text) {
    return copy_text(buffer, N, text);
}

// The text of a fixed-size buffer, up to its NUL or its end.
template <size_t N>
inline std::string_view text_of(const char (&buffer)[N]) {
    return std::string_view(buffer, strnlen(buffer, N));
}
