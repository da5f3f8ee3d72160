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

    // The prompt is held to what one string-table text may hold.
    char prompt[platform::STRING_BUFFER_SIZE];
    copy_text(prompt, platform::string_text(IDS_ENV_CONFLICT_TEXT1) + name + platform::string_text(IDS_ENV_CONFLICT_TEXT2));
    int answer = platform::show_text(prompt, IDS_ENV_CONFLICT_CAPTION, platform::BOX_TASK_MODAL | platform::BOX_YES_NO);
    return answer == platform::ANSWER_NO ? 0 : 1;
}
