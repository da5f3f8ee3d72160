#include <sys/resource.h>

#include <csignal>
#include <cstdlib>

#include "test_sys.h"

void test_set_env(const char* name, const char* value) { setenv(name, value, 1); }
void test_unset_env(const char* name) { unsetenv(name); }

bool test_limit_file_size(long bytes) {
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG instead
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
    limit.rlim_cur = bytes < 0 ? limit.rlim_max : static_cast<rlim_t>(bytes);
    return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}
