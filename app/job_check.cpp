#include "app/job_check.h"

#include <cstdio>
#include <string>

#include "platform/messages.h"
#include "resources/resource_ids.h"

namespace {

// The character of `value` that keeps it from the console's code page: the first one that has no
// counterpart there on its own, else (a pair of bytes that is one character) the first byte
// outside ASCII.
std::optional<char> character_outside_console(std::string_view value) {
    if (platform::to_console_code_page(value)) return std::nullopt;
    std::optional<char> first_outside_ascii;
    for (char c : value) {
        if (static_cast<unsigned char>(c) < 0x80) continue;
        if (!first_outside_ascii) first_outside_ascii = c;
        if (!platform::to_console_code_page(std::string_view(&c, 1))) return c;
    }
    return first_outside_ascii;
}

}  // namespace

std::optional<UnsafeJobValue> find_unsafe_job_value(const SiteParameters& lines, std::string_view product_bin_dir,
                                                    std::string_view task_code, JobCheck check) {
    for (const JobValue& value : job_values(lines, product_bin_dir, task_code)) {
        if (check == JobCheck::at_ok && value.field == JobField::product_bin_dir) continue;
        if (auto c = unsafe_job_character(value.field, value.text)) return UnsafeJobValue{value.field, *c};
        if (auto c = character_outside_console(value.text)) return UnsafeJobValue{value.field, *c};
    }
    return std::nullopt;
}

void show_unsafe_job_value(const UnsafeJobValue& unsafe) {
    char character[32];
    unsigned char code = static_cast<unsigned char>(unsafe.character);
    if (code < 0x20) {
        std::snprintf(character, sizeof character, "with code %u", static_cast<unsigned>(code));
    } else {
        std::snprintf(character, sizeof character, "'%c'", unsafe.character);
    }
    const std::string format = platform::string_text(IDS_UNSAFE_JOB_VALUE);
    const char* field = job_field_name(unsafe.field);
    int length = std::snprintf(nullptr, 0, format.c_str(), field, character);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    std::snprintf(text.data(), text.size() + 1, format.c_str(), field, character);
    platform::show_text(text, IDS_DATA_ENTRY_CAPTION, platform::BOX_TASK_MODAL);
}
