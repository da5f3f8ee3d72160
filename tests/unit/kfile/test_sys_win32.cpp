#include <io.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "test_sys.h"

void test_set_env(const char* name, const char* value) { _putenv_s(name, value); }
// The C run-time removes a variable that is set to an empty value.
void test_unset_env(const char* name) { _putenv_s(name, ""); }

bool test_limit_file_size(long) { return false; }

// A read-only file cannot be overwritten by a copy or replaced by a move.
std::string test_block_replacement(const std::string& path) {
    return _chmod(path.c_str(), _S_IREAD) == 0 ? path : std::string();
}

void test_unblock_replacement(const std::string& path, const std::string&) { _chmod(path.c_str(), _S_IREAD | _S_IWRITE); }

const int test_step_divisor = 10;
