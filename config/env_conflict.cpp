#include "config/env_conflict.h"

#include <optional>
#include <string>

#include "common/bounded_text.h"
#include "common/text_compare.h"
#include "platform/messages.h"
#include "resources/resource_ids.h"

int check_env_conflict(const char* name, const char* setting) {
    // A variable that is not defined, or cannot be read whole, is no conflict.
    std::optional<std::string> value = platform::env_get(name);
    if (!value) return 1;
    if (equals_ignore_case(setting, *value)) return 1;

    char before[platform::kStringBufferSize];
    char after[platform::kStringBufferSize];
    char caption[platform::kStringBufferSize];
    platform::load_text(IDS_ENV_CONFLICT_TEXT1, before, sizeof before);
    platform::load_text(IDS_ENV_CONFLICT_TEXT2, after, sizeof after);
    platform::load_text(IDS_ENV_CONFLICT_CAPTION, caption, sizeof caption);
    char prompt[platform::kStringBufferSize];
    copy_text(prompt, std::string(before) + name + after);

    int answer = platform::message_box(prompt, caption, platform::kMbTaskModal | platform::kMbYesNo);
    return answer == platform::kIdNo ? 0 : 1;
}
