#include "app/job_launch.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/job_check.h"
#include "app/job_text.h"
#include "common/bounded_text.h"
#include "config/site_params.h"
#include "platform/messages.h"
#include "resources/resource_ids.h"

namespace {

constexpr unsigned ERROR_STYLE = platform::BOX_TASK_MODAL | platform::BOX_ICON_ERROR;
constexpr uint32_t PAUSE_AFTER_START_MS = 10000;

}  // namespace

int check_job_values() {
    // The job carries the lines as the launch will change them, not as they are saved.
    SiteParameters lines = site_parameters;
    apply_job_defaults(lines);
    if (auto unsafe = find_unsafe_job_value(lines, text_of(product_bin_dir), text_of(task_code), JobCheck::at_ok)) {
        show_unsafe_job_value(*unsafe);
        return 0;
    }
    return 1;
}

void launch_job() {
    std::string driver = driver_batch_path(text_of(product_bin_dir));
    if (!platform::can_open_for_read(driver.c_str())) {
        platform::show_message(IDS_DRIVER_MISSING, IDS_BATCH_CAPTION, ERROR_STYLE);
        return;
    }

    apply_job_defaults(site_parameters);

    // OK has refused the other values already; the product directory is checked here, after
    // the save. A job that could run a value as a command is never written.
    if (auto unsafe = find_unsafe_job_value(site_parameters, text_of(product_bin_dir), text_of(task_code),
                                            JobCheck::at_launch)) {
        show_unsafe_job_value(*unsafe);
        return;
    }

    // The interpreter reads the job in the console's code page. Every value fits it (checked
    // above); the TMP value is written into the job only when it fits too (tmp_for_job).
    std::string tmp = platform::env_get("TMP").value_or("");
    std::optional<std::string> job_text = platform::to_console_code_page(
        compose_job_text(site_parameters, text_of(product_bin_dir), text_of(task_code), tmp_for_job(tmp)));
    bool written = job_text && write_job_file(job_batch_path(text_of(product_bin_dir)), *job_text);
    std::string command_line = job_command_line(text_of(product_bin_dir));

    if (written && platform::create_console_process(command_line.c_str(), std::string(JOB_WINDOW_TITLE).c_str())) {
        platform::sleep_ms(PAUSE_AFTER_START_MS);
        return;
    }
    std::string reason = platform::system_error_text(platform::last_error());
    platform::show_text(reason, IDS_CREATE_PROCESS_CAPTION, ERROR_STYLE);
}
