// Whether every value the job carries reaches the command interpreter as its literal text, and
// the refusal (message 538) when one does not.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/job_text.h"
#include "config/site_params.h"

struct UnsafeJobValue {
    JobField field;
    std::string character;  // the whole character: two bytes on a code page such as 932
};

// The first value, in JobField order, that holds a character the job cannot carry literally:
// one that unsafe_job_byte names, or one that the console's code page cannot hold or holds as
// the byte 0xFF (the interpreter reads the job in that code page; see
// platform::to_console_code_page). The product directory is judged after every other value: it
// comes from the registry, not from the dialog, and a character of it that the job cannot carry
// must not keep OK from saving (see refused_at_ok), so it is named only when nothing else is.
std::optional<UnsafeJobValue> find_unsafe_job_value(const Job& job);

// Whether OK refuses the value, so that the dialog stays open with nothing saved; otherwise
// (the product directory) OK saves and the launch refuses to write the job.
bool refused_at_ok(const UnsafeJobValue& unsafe);

// Message 538 for the value, or 540 for one that users cannot change (which says that the site's
// administrator changes it): its field's name and the character, captioned 508 like the other
// data-entry messages, with no icon.
void show_unsafe_job_value(const UnsafeJobValue& unsafe);

// The TMP value as the job may write it out (see compose_job_text), or nothing when the job
// must name it by its reference only.
std::optional<std::string_view> tmp_for_job(std::string_view tmp);
