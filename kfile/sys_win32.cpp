// The system layer on Windows: the C run-time's unbuffered descriptors, always in binary mode so
// that no byte of a node or record is translated. Only the backslash separates components for
// the 14-character rule; the open also cuts after a forward slash.
#include <fcntl.h>
#include <io.h>

#include "kfile/kfile_internal.h"

const char kf_sys_separator = '\\';
const int KF_SYS_CREATE_RDWR = _O_CREAT | _O_RDWR;
const int KF_SYS_RDONLY = _O_RDONLY;
const int KF_SYS_RDWR = _O_RDWR;

int kf_sys_open(const char* path, int flags, int permissions) {
    char work[KF_PATH_CAPACITY];
    if (!prepare_open_path(path, work, sizeof work, "\\/")) return -1;
    return ::_open(work, flags | _O_BINARY, permissions);
}

int kf_sys_close(int fd) { return ::_close(fd); }

int kf_sys_read(int fd, void* buffer, int count) {
    return ::_read(fd, buffer, static_cast<unsigned>(count));
}

int kf_sys_write(int fd, const void* buffer, int count) {
    return ::_write(fd, buffer, static_cast<unsigned>(count));
}

int kf_sys_access(const char* path, int mode) { return ::_access(path, mode) == 0 ? 0 : -1; }

int kf_sys_remove(const char* path) { return ::_unlink(path) == 0 ? 0 : -1; }

int32_t kf_sys_seek(int fd, int32_t offset, int origin) {
    return static_cast<int32_t>(::_lseek(fd, offset, origin));
}

char* kf_sys_mktemp(char* name_template) { return ::_mktemp(name_template); }
