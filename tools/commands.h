// The administration tool's commands; the table that names them is in tools/commands.cpp.
#pragma once

#include "tools/cli.h"

// Project database (tools/project_commands.cpp).
int run_project_create(const Invocation& inv);
int run_project_list(const Invocation& inv);
int run_project_add(const Invocation& inv);
int run_project_find(const Invocation& inv);
int run_project_delete(const Invocation& inv);
int run_project_replace(const Invocation& inv);
int run_project_import(const Invocation& inv);

// Any keyed record file (tools/file_commands.cpp, tools/salvage_command.cpp).
int run_check(const Invocation& inv);
int run_stat(const Invocation& inv);
int run_dump(const Invocation& inv);
int run_load(const Invocation& inv);
int run_salvage(const Invocation& inv);

// One record of any keyed record file, and compaction (tools/record_commands.cpp).
int run_get(const Invocation& inv);
int run_put(const Invocation& inv);
int run_delete(const Invocation& inv);
int run_compact(const Invocation& inv);
