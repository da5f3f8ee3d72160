#include <stdlib.h>

#include "test_sys.h"

void test_set_env(const char* name, const char* value) { _putenv_s(name, value); }
// The C run-time removes a variable that is set to an empty value.
void test_unset_env(const char* name) { _putenv_s(name, ""); }

bool test_limit_file_size(long) { return false; }
