#include <cstdlib>

#include "tests/support/test_env.h"

// The C run-time's own copy of the environment is what getenv reads.
void test_setenv(const char* name, const char* value) { _putenv_s(name, value); }
void test_unsetenv(const char* name) { _putenv_s(name, ""); }
