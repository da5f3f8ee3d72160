// What the tests need from the operating system beyond the library: changing the process
// environment, reading a descriptor's position, moving descriptors, devices and pipes.
#pragma once

#include <string>
#include <vector>

void test_set_env(const char* name, const char* value);
void test_unset_env(const char* name);

// The current position of descriptor fd, read straight from the system (-1 on failure).
long long test_position(int fd);

// Makes descriptor number `target` a duplicate of fd. Returns a copy of what `target` was before
// (a descriptor), -2 when it was not open, -1 on failure; test_restore_descriptor puts it back.
int test_move_descriptor(int fd, int target);
void test_restore_descriptor(int target, int saved);
// A path that names a device ("/dev/null", "NUL"), and a named pipe made at path (false where the
// system has none that a path can name).
std::string test_device_path();
bool test_make_fifo(const std::string& path);

// Other processes, for the tests of what one process sees of another's work: the path of a program
// built beside the running one; starting it with arguments; ending it at once, as a crash would
// (SIGKILL, TerminateProcess); waiting for its end (at most `milliseconds`, then it is ended) and
// its exit code (-1 when it was ended or could not be waited for).
std::string test_program_beside(const std::string& name);
struct TestProcess {
    long long id = -1;  // the process id, or the process handle on Windows
};
TestProcess test_start(const std::string& program, const std::vector<std::string>& arguments);
void test_kill(TestProcess& process);
int test_wait(TestProcess& process, int milliseconds);
void test_pause_ms(int milliseconds);

// Whether the library takes any valid descriptor (true), or only the C run-time's 1 to 128.
extern const bool test_any_descriptor_works;

// How many times fewer steps a long randomized test takes on this platform: its system calls are
// slow under emulation.
extern const int test_step_divisor;

// Whether the system copies between two files inside itself (kf_sys_copy_range), one call per
// range, and reserves room for a file's new length (kf_sys_reserve); or the library copies through
// a buffer in 64 KiB blocks and reserves room by writing past the end first.
extern const bool test_system_copies;
