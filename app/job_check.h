// Whether every value the job carries reaches the command interpreter as its literal text, and
// the refusal (message 538) when one does not.
#pragma once

#include <optional>
#include <string_view>

#include "app/job_text.h"
#include "config/site_params.h"

struct UnsafeJobValue {
    JobField field;
    char character;
};

// Which values a check covers. The product directory comes from the registry, not from the
// dialog: a character of it that the job cannot carry must not keep OK from saving, so OK leaves
// it to the launch, which checks every value.
enum class JobCheck { at_ok, at_launch };

// The first value, in JobField order, that holds a character the job cannot carry literally:
// one that unsafe_job_character names, or one that the console's code page cannot hold (the
// interpreter reads the job in that code page; see platform::to_console_code_page).
std::optional<UnsafeJobValue> find_unsafe_job_value(const SiteParameters& lines, std::string_view product_bin_dir,
                                                    std::string_view task_code, JobCheck check);

// Message 538 for the value: its field's name and the character, captioned 508 like the other
// data-entry messages, with no icon.
void show_unsafe_job_value(const UnsafeJobValue& unsafe);
