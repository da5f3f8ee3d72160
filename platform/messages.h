// Message boxes whose caption, and often text, come from the string table by number: the one
// place where the front end turns string numbers into a box.
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace platform {

// Every text loaded from the string table goes into a buffer of this size.
constexpr int STRING_BUFFER_SIZE = 256;

// String-table text `number` (empty when it has none), at most STRING_BUFFER_SIZE - 1 characters.
inline std::string string_text(int number) {
    char text[STRING_BUFFER_SIZE];
    int length = load_text(number, text, STRING_BUFFER_SIZE);
    return std::string(text, length > 0 ? static_cast<size_t>(length) : 0);
}

// Shows `text` captioned with string `caption_number`, with no owner window. Returns the button
// pressed.
inline int show_text(std::string_view text, int caption_number, unsigned style) {
    return message_box(std::string(text).c_str(), string_text(caption_number).c_str(), style);
}

// Shows string `text_number` captioned with string `caption_number`, with no owner window.
// Returns the button pressed.
inline int show_message(int text_number, int caption_number, unsigned style) {
    return show_text(string_text(text_number), caption_number, style);
}

}  // namespace platform
