// Environment variables that may disagree with a saved setting.
#pragma once

// Compares the environment variable `name`, when it is defined, with `setting` without regard to
// case; on a difference asks whether to go on. Returns 0 when the user answered NO, else 1.
int check_env_conflict(const char* name, const char* setting);
