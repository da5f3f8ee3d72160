// Writing and starting the validation job.
#pragma once

struct Job;

// OK's part of the launch, given the job that it built from the dialog's values (make_job):
// checks every value the job carries, once. Returns 0 after showing the refusal that names the
// value when OK must refuse it; otherwise keeps the job for launch_job and returns 1. OK calls it
// before it tests the output file or saves, so that a refused job changes no file.
int request_job(const Job& job);

// Tests the driver batch, then writes the job that the last successful request_job kept, exactly
// as it was built, and starts it in a new console; then pauses. Reports its failures itself.
// Before any request it does nothing.
void launch_job();
