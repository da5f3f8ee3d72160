// What the tests need from the operating system beyond the library: changing the process
// environment, and (where the system has it) a limit on the size of files the process writes.
#pragma once

void test_set_env(const char* name, const char* value);
void test_unset_env(const char* name);
// Makes writes beyond `bytes` fail until called again with -1; false where not supported.
bool test_limit_file_size(long bytes);
