#include "app/job_launch.h"

// Placeholder until the job launch is built: nothing is refused and nothing is started.
int check_job_values() { return 1; }
void launch_job() {}
