#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "test_sys.h"

void test_set_env(const char* name, const char* value) { setenv(name, value, 1); }
void test_unset_env(const char* name) { unsetenv(name); }

long long test_position(int fd) { return static_cast<long long>(::lseek(fd, 0, SEEK_CUR)); }

int test_move_descriptor(int fd, int target) {
    const int saved = ::fcntl(target, F_GETFD) != -1 ? ::fcntl(target, F_DUPFD_CLOEXEC, 200) : -2;
    if (saved == -1) return -1;
    return ::dup2(fd, target) == target ? saved : -1;
}

void test_restore_descriptor(int target, int saved) {
    if (saved >= 0) {
        ::dup2(saved, target);
        ::close(saved);
    } else {
        ::close(target);
    }
}

std::string test_device_path() { return "/dev/null"; }
bool test_make_fifo(const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

const bool test_any_descriptor_works = true;

const int test_step_divisor = 1;
