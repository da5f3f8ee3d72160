#include "app/job_launch.h"

#include <cstdio>
#include <string>

#include "app/app_state.h"
#include "app/job_text.h"
#include "common/bounded_text.h"
#include "config/site_params.h"
#include "platform/messages.h"
#include "resources/resource_ids.h"

namespace {

constexpr unsigned ERROR_STYLE = platform::BOX_TASK_MODAL | platform::BOX_ICON_ERROR;
constexpr uint32_t PAUSE_AFTER_START_MS = 10000;

void show_unsafe_value(const UnsafeJobValue& unsafe) {
    const std::string format = platform::string_text(IDS_UNSAFE_JOB_VALUE);
    char character[32];
    unsigned char code = static_cast<unsigned char>(unsafe.character);
    if (code < 0x20) {
        std::snprintf(character, sizeof character, "with code %u", static_cast<unsigned>(code));
    } else {
        std::snprintf(character, sizeof character, "'%c'", unsafe.character);
    }
    const char* field = job_field_name(unsafe.field);
    int length = std::snprintf(nullptr, 0, format.c_str(), field, character);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    std::snprintf(text.data(), text.size() + 1, format.c_str(), field, character);
    platform::show_text(text, IDS_DATA_ENTRY_CAPTION, platform::BOX_TASK_MODAL | platform::BOX_ICON_WARNING);
}

}  // namespace

int check_job_values() {
    // The job carries the lines as the launch will change them, not as they are saved.
    SiteParameters lines = site_parameters;
    apply_job_defaults(lines);
    if (auto unsafe = find_unsafe_job_value(lines, text_of(product_bin_dir), text_of(task_code))) {
        show_unsafe_value(*unsafe);
        return 0;
    }
    return 1;
}

void launch_job() {
    std::string driver = std::string(text_of(product_bin_dir)) + "\\piddrv.bat";
    if (!platform::can_open_for_read(driver.c_str())) {
        platform::show_message(IDS_DRIVER_MISSING, IDS_BATCH_CAPTION, ERROR_STYLE);
        return;
    }

    apply_job_defaults(site_parameters);

    // The OK handler has refused such values already; a job that could run a value as a
    // command is never written.
    if (auto unsafe = find_unsafe_job_value(site_parameters, text_of(product_bin_dir), text_of(task_code))) {
        show_unsafe_value(*unsafe);
        return;
    }

    std::string tmp = platform::env_get("TMP").value_or("");
    std::string job_text = compose_job_text(site_parameters, text_of(product_bin_dir), text_of(task_code), tmp);
    bool written = write_job_file(job_batch_path(text_of(product_bin_dir)), job_text);
    std::string command_line = job_command_line(text_of(product_bin_dir));

    if (written && platform::create_console_process(command_line.c_str(), std::string(JOB_WINDOW_TITLE).c_str())) {
        platform::sleep_ms(PAUSE_AFTER_START_MS);
        return;
    }
    std::string reason = platform::system_error_text(platform::last_error());
    platform::show_text(reason, IDS_CREATE_PROCESS_CAPTION, ERROR_STYLE);
}
