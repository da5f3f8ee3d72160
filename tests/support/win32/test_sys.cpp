#include <io.h>
#include <stdio.h>
#include <stdlib.h>

#include "test_sys.h"

void test_set_env(const char* name, const char* value) { _putenv_s(name, value); }
// The C run-time removes a variable that is set to an empty value.
void test_unset_env(const char* name) { _putenv_s(name, ""); }

long long test_position(int fd) { return static_cast<long long>(::_lseeki64(fd, 0, SEEK_CUR)); }

int test_move_descriptor(int fd, int target) {
    const int saved = ::_get_osfhandle(target) != -1 ? ::_dup(target) : -2;
    if (saved == -1) return -1;
    return ::_dup2(fd, target) == 0 ? saved : -1;
}

void test_restore_descriptor(int target, int saved) {
    if (saved >= 0) {
        ::_dup2(saved, target);
        ::_close(saved);
    } else {
        ::_close(target);
    }
}

std::string test_device_path() { return "NUL"; }
bool test_make_fifo(const std::string&) { return false; }

const bool test_any_descriptor_works = false;

const int test_step_divisor = 4;
