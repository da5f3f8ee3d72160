// The system layer on Linux: POSIX descriptors. Paths use the forward slash, so it plays the part
// that the backslash plays on Windows; a backslash is an ordinary character of a Linux name.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "kfile/kfile_internal.h"

const char kf_sys_separator = '/';
const int KF_SYS_CREATE_RDWR = O_CREAT | O_RDWR;
const int KF_SYS_RDONLY = O_RDONLY;
const int KF_SYS_RDWR = O_RDWR;

int kf_sys_open(const char* path, int flags, int permissions) {
    char work[KF_PATH_CAPACITY];
    if (!prepare_open_path(path, work, sizeof work, "/")) return -1;
    return ::open(work, flags, static_cast<mode_t>(permissions));
}

int kf_sys_close(int fd) { return ::close(fd); }

int kf_sys_read(int fd, void* buffer, int count) {
    return static_cast<int>(::read(fd, buffer, static_cast<size_t>(count)));
}

int kf_sys_write(int fd, const void* buffer, int count) {
    return static_cast<int>(::write(fd, buffer, static_cast<size_t>(count)));
}

int kf_sys_access(const char* path, int mode) { return ::access(path, mode) == 0 ? 0 : -1; }

int kf_sys_remove(const char* path) { return ::unlink(path) == 0 ? 0 : -1; }

int32_t kf_sys_seek(int fd, int32_t offset, int origin) {
    const int whence = origin == 0 ? SEEK_SET : (origin == 1 ? SEEK_CUR : SEEK_END);
    const off_t position = ::lseek(fd, offset, whence);
    // Every offset of a keyed record file is a 32-bit word; a position past that is no position.
    if (position < 0 || position > INT32_MAX) return -1;
    return static_cast<int32_t>(position);
}

// mkstemp instead of mktemp: the name is reserved by creating the file, so no other process can
// take it between the choice and the open. The caller opens it again by name.
char* kf_sys_mktemp(char* name_template) {
    const int fd = ::mkstemp(name_template);
    if (fd < 0) return nullptr;
    ::close(fd);
    return name_template;
}
