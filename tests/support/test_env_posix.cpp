#include <cstdlib>

#include "tests/support/test_env.h"

void test_setenv(const char* name, const char* value) { ::setenv(name, value, 1); }
void test_unsetenv(const char* name) { ::unsetenv(name); }
