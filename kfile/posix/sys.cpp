// The system layer on Linux: POSIX descriptors. Paths use the forward slash, so it plays the part
// that the backslash plays on Windows; a backslash is an ordinary character of a Linux name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "kfile/kfile.h"
#include "kfile/sys.h"
#include "kfile/sys_probe.h"

const char KF_SYS_SEPARATOR = '/';
const int KF_SYS_CREATE_NEW = O_CREAT | O_EXCL | O_RDWR;
const int KF_SYS_CREATE_RDWR = O_CREAT | O_RDWR;
const int KF_SYS_RDONLY = O_RDONLY;
const int KF_SYS_RDWR = O_RDWR;

// O_NONBLOCK: a pipe or a device in the file's place must not make the open wait for a writer.
// It changes nothing for the regular files that the library then insists on.
int kf_sys_open(const char* path, int flags, int permissions) {
    char work[KF_PATH_CAPACITY];
    if (!prepare_open_path(path, work, sizeof work, "/")) {
        errno = ENAMETOOLONG;
        kf_sys_note_call(true);
        return -1;
    }
    return kf_sys_probed_call(KF_CALL_OPEN, -1, -1, [&] {
        return ::open(work, flags | O_NONBLOCK, static_cast<mode_t>(permissions));
    });
}

int kf_sys_close(int fd) {
    return kf_sys_probed_close(fd, [&] { return ::close(fd); });
}

int kf_sys_read(int fd, void* buffer, int count) {
    return kf_sys_probed_io(KF_CALL_READ, fd, count, [&](int n) {
        return static_cast<int>(::read(fd, buffer, static_cast<size_t>(n)));
    });
}

int kf_sys_write(int fd, const void* buffer, int count) {
    return kf_sys_probed_io(KF_CALL_WRITE, fd, count, [&](int n) {
        return static_cast<int>(::write(fd, buffer, static_cast<size_t>(n)));
    });
}

bool kf_sys_descriptor_valid(int fd) { return fd >= 0; }

bool kf_sys_is_regular(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

int kf_sys_access(const char* path, int mode) {
    return kf_sys_probed_call(KF_CALL_ACCESS, -1, -1, [&] { return ::access(path, mode) == 0 ? 0 : -1; });
}

int kf_sys_remove(const char* path) {
    return kf_sys_probed_call(KF_CALL_REMOVE, -1, -1, [&] { return ::unlink(path) == 0 ? 0 : -1; });
}

int32_t kf_sys_seek(int fd, int32_t offset, int origin) {
    const int whence = origin == 0 ? SEEK_SET : (origin == 1 ? SEEK_CUR : SEEK_END);
    return kf_sys_probed_call(KF_CALL_SEEK, fd, int32_t{-1}, [&]() -> int32_t {
        const off_t position = ::lseek(fd, offset, whence);
        // Every offset of a keyed record file is a 32-bit word; a position past that is no position.
        if (position > INT32_MAX) errno = EOVERFLOW;
        if (position < 0 || position > INT32_MAX) return -1;
        return static_cast<int32_t>(position);
    });
}

// mkstemp instead of mktemp: the name is reserved by creating the file, so no other process can
// take it between the choice and the open. The caller opens it again by name.
char* kf_sys_mktemp(char* name_template) {
    return kf_sys_probed_call(KF_CALL_MKTEMP, -1, static_cast<char*>(nullptr), [&]() -> char* {
        const int fd = ::mkstemp(name_template);
        if (fd < 0) return nullptr;
        ::close(fd);
        return name_template;
    });
}
