#include <io.h>
#include <stdio.h>
#include <stdlib.h>

#include "test_sys.h"

void test_set_env(const char* name, const char* value) { _putenv_s(name, value); }
// The C run-time removes a variable that is set to an empty value.
void test_unset_env(const char* name) { _putenv_s(name, ""); }

// Nothing available here stops a copy over a file once its own descriptor is closed: under Wine
// neither a read-only attribute, a byte-range lock nor a reading handle does, and a handle that
// denies writing cannot be taken while the file is open for update.
std::string test_block_replacement(const std::string&) { return std::string(); }

void test_unblock_replacement(const std::string&, const std::string&) {}

long long test_position(int fd) { return static_cast<long long>(::_lseeki64(fd, 0, SEEK_CUR)); }

const int test_step_divisor = 4;
