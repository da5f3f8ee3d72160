#include "app/job_launch.h"

#include <optional>
#include <string>

#include "app/job_check.h"
#include "app/job_text.h"
#include "platform/messages.h"
#include "resources/resource_ids.h"

namespace {

constexpr unsigned ERROR_STYLE = platform::BOX_TASK_MODAL | platform::BOX_ICON_ERROR;
constexpr uint32_t PAUSE_AFTER_START_MS = 10000;

// The job that OK handed over, and the one value of it that OK left to the launch to refuse.
struct RequestedJob {
    Job job;
    std::optional<UnsafeJobValue> unsafe;
};
std::optional<RequestedJob> requested;

}  // namespace

int request_job(const Job& job) {
    std::optional<UnsafeJobValue> unsafe = find_unsafe_job_value(job);
    if (unsafe && refused_at_ok(*unsafe)) {
        // Nothing is left for the launch: only a job that OK accepted is ever written.
        requested.reset();
        show_unsafe_job_value(*unsafe);
        return 0;
    }
    requested = RequestedJob{job, unsafe};
    return 1;
}

void launch_job() {
    if (!requested) return;
    const Job& job = requested->job;
    std::string driver = driver_batch_path(job.product_bin_dir);
    if (!platform::can_open_for_read(driver.c_str())) {
        platform::show_message(IDS_DRIVER_MISSING, IDS_BATCH_CAPTION, ERROR_STYLE);
        return;
    }

    // OK has refused the other values already and saved despite this one. A job that could run
    // a value as a command is never written.
    if (requested->unsafe) {
        show_unsafe_job_value(*requested->unsafe);
        return;
    }

    // The interpreter reads the job in the console's code page. Every value fits it (checked
    // at OK); the TMP value is written into the job only when it fits too (tmp_for_job).
    std::string tmp = platform::env_get("TMP").value_or("");
    std::optional<std::string> job_text = platform::to_console_code_page(compose_job_text(job, tmp_for_job(tmp)));
    bool written = job_text && write_job_file(job_batch_path(job.product_bin_dir), *job_text);
    std::string command_line = job_command_line(job.product_bin_dir);

    if (written && platform::create_console_process(command_line.c_str(), std::string(JOB_WINDOW_TITLE).c_str())) {
        platform::sleep_ms(PAUSE_AFTER_START_MS);
        return;
    }
    std::string reason = platform::system_error_text(platform::last_error());
    platform::show_text(reason, IDS_CREATE_PROCESS_CAPTION, ERROR_STYLE);
}
