// Writing and starting the validation job.
#pragma once

// Returns 1 when every value that the job batch file will carry can reach the command
// interpreter as its literal text; otherwise shows the refusal message that names the value and
// returns 0. The OK handler calls it after copying the dialog's values, before saving.
int check_job_values();

// Tests the driver batch, writes the job batch file from product_bin_dir, site_parameters and
// task_code, and starts it in a new console; then pauses. Reports its failures itself.
void launch_job();
