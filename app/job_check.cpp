#include "app/job_check.h"

#include <cstdio>
#include <string>

#include "platform/messages.h"
#include "resources/resource_ids.h"

namespace {

constexpr char CONSOLE_BLANK = '\xFF';

// Whether the character (one or two bytes of the ANSI code page) reaches the interpreter as
// itself: the console's code page holds it, and not as the byte cmd takes for a blank.
bool console_carries(std::string_view character) {
    std::optional<std::string> console = platform::to_console_code_page(character);
    return console && console->find(CONSOLE_BLANK) == std::string::npos;
}

std::optional<std::string> unsafe_character(JobField field, std::string_view value, bool delayed_expansion) {
    std::optional<std::string> first_outside_ascii;
    for (size_t at = 0; at < value.size();) {
        const size_t length = platform::ansi_character_length(value, at);
        const std::string_view character = value.substr(at, length);
        const bool ascii = length == 1 && static_cast<unsigned char>(character[0]) < 0x80;
        if (length == 1 && unsafe_job_byte(field, value, at, delayed_expansion)) return std::string(character);
        if (!ascii) {
            if (!console_carries(character)) return std::string(character);
            if (!first_outside_ascii) first_outside_ascii = std::string(character);
        }
        at += length;
    }
    // Each character fits on its own; the value must fit as a whole too (the conversion also
    // tests that the interpreter reads back what was typed).
    if (first_outside_ascii && !console_carries(value)) return first_outside_ascii;
    return std::nullopt;
}

}  // namespace

std::optional<UnsafeJobValue> find_unsafe_job_value(const Job& job) {
    const bool delayed_expansion = platform::delayed_expansion_on();
    std::optional<UnsafeJobValue> product_bin_dir;
    for (const JobValue& value : job_values(job)) {
        std::optional<std::string> c = unsafe_character(value.field, value.text, delayed_expansion);
        if (!c) continue;
        UnsafeJobValue unsafe{value.field, *c};
        if (refused_at_ok(unsafe)) return unsafe;
        product_bin_dir = unsafe;
    }
    return product_bin_dir;
}

bool refused_at_ok(const UnsafeJobValue& unsafe) { return unsafe.field != JobField::product_bin_dir; }

std::optional<std::string_view> tmp_for_job(std::string_view tmp) {
    // A TMP value with a byte that cmd takes for a blank is named by its reference, which the job
    // quotes. (Under delayed expansion a "!" in it is read after the reference is expanded, which
    // no writing of the job prevents.)
    if (!console_carries(tmp)) return std::nullopt;
    return tmp;
}

void show_unsafe_job_value(const UnsafeJobValue& unsafe) {
    std::string character;
    const unsigned char code = static_cast<unsigned char>(unsafe.character[0]);
    // A character that shows as nothing or as a blank is named by its code.
    const bool unseen = code < 0x20 || code == 0x7F ||
                        platform::to_console_code_page(unsafe.character) == std::string(1, CONSOLE_BLANK);
    if (unsafe.character.size() == 1 && unseen) {
        character = "with code " + std::to_string(code);
    } else {
        character = "'" + unsafe.character + "'";
    }
    const int number = site_administrator_sets(unsafe.field) ? IDS_UNSAFE_SITE_VALUE : IDS_UNSAFE_JOB_VALUE;
    const std::string format = platform::string_text(number);
    const char* field = job_field_name(unsafe.field);
    int length = std::snprintf(nullptr, 0, format.c_str(), field, character.c_str());
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    std::snprintf(text.data(), text.size() + 1, format.c_str(), field, character.c_str());
    platform::show_text(text, IDS_DATA_ENTRY_CAPTION, platform::BOX_TASK_MODAL);
}
