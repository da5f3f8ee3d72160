// Setting and clearing real environment variables in tests, the same way on both systems.
#pragma once

void test_setenv(const char* name, const char* value);
void test_unsetenv(const char* name);
