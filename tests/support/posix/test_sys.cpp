#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <climits>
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

std::string test_program_beside(const std::string& name) {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return name;
    std::string path(self, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/') + 1) + name;
}

TestProcess test_start(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    return TestProcess{pid};
}

void test_kill(TestProcess& process) {
    if (process.id > 0) ::kill(static_cast<pid_t>(process.id), SIGKILL);
}

int test_wait(TestProcess& process, int milliseconds) {
    if (process.id <= 0) return -1;
    for (int waited = 0;; waited += 5) {
        int status = 0;
        const pid_t r = ::waitpid(static_cast<pid_t>(process.id), &status, WNOHANG);
        if (r == static_cast<pid_t>(process.id)) {
            process.id = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (r < 0) return -1;
        if (waited >= milliseconds) {
            ::kill(static_cast<pid_t>(process.id), SIGKILL);
            ::waitpid(static_cast<pid_t>(process.id), &status, 0);
            process.id = -1;
            return -1;
        }
        test_pause_ms(5);
    }
}

void test_pause_ms(int milliseconds) {
    timespec pause{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
    ::nanosleep(&pause, nullptr);
}

const bool test_any_descriptor_works = true;

const int test_step_divisor = 1;

const bool test_system_copies = true;
