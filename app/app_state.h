// State shared between the entry, the dialog and the job launch.
#pragma once

// Set by the dialog's OK handler: "PID", "PFD" or "IN". Never saved.
extern char task_code[8];
// Cleared by the entry before the message loop; set only by a successful OK.
extern int launch_requested;
