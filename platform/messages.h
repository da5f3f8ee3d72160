// Message boxes whose text and caption are taken from the string table by number.
#pragma once

#include "platform/platform.h"

namespace platform {

// Every text loaded from the string table goes into a buffer of this size.
constexpr int kStringBufferSize = 256;

// Shows string `text_number` captioned with string `caption_number`, with no owner window.
// Returns the button pressed.
inline int show_message(int text_number, int caption_number, unsigned style) {
    char text[kStringBufferSize];
    char caption[kStringBufferSize];
    load_text(text_number, text, kStringBufferSize);
    load_text(caption_number, caption, kStringBufferSize);
    return message_box(text, caption, style);
}

}  // namespace platform
