// The system layer on Windows: the C run-time's unbuffered descriptors, always in binary mode so
// that no byte of a node or record is translated. Only the backslash separates components for
// the 14-character rule; the open also cuts after a forward slash.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>

#include "kfile/kfile.h"
#include "kfile/sys.h"
#include "kfile/sys_probe.h"

const char KF_SYS_SEPARATOR = '\\';
const int KF_SYS_CREATE_NEW = _O_CREAT | _O_EXCL | _O_RDWR;
const int KF_SYS_CREATE_RDWR = _O_CREAT | _O_RDWR;
const int KF_SYS_RDONLY = _O_RDONLY;
const int KF_SYS_RDWR = _O_RDWR;

int kf_sys_open(const char* path, int flags, int permissions) {
    char work[KF_PATH_CAPACITY];
    if (!prepare_open_path(path, work, sizeof work, "\\/")) {
        errno = ENAMETOOLONG;
        kf_sys_note_call(true);
        return -1;
    }
    return kf_sys_probed_call(KF_CALL_OPEN, -1, -1, [&] {
        const int fd = ::_open(work, flags | _O_BINARY, permissions);
        // The run-time says only "access denied" for a directory; the library tells it apart.
        if (fd == -1 && errno == EACCES) {
            const DWORD attributes = ::GetFileAttributesA(work);
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) errno = EISDIR;
        }
        return fd;
    });
}

int kf_sys_close(int fd) {
    return kf_sys_probed_close(fd, [&] { return ::_close(fd); });
}

int kf_sys_read(int fd, void* buffer, int count) {
    return kf_sys_probed_io(KF_CALL_READ, fd, count,
                            [&](int n) { return ::_read(fd, buffer, static_cast<unsigned>(n)); });
}

int kf_sys_write(int fd, const void* buffer, int count) {
    return kf_sys_probed_io(KF_CALL_WRITE, fd, count,
                            [&](int n) { return ::_write(fd, buffer, static_cast<unsigned>(n)); });
}

// The C run-time's descriptors of the design: 1 to 128.
bool kf_sys_descriptor_valid(int fd) { return fd >= 1 && fd <= 128; }

// A directory cannot be opened as a descriptor here; a device (NUL, CON, COM1) or a pipe can.
bool kf_sys_is_regular(int fd) {
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    return handle != INVALID_HANDLE_VALUE && ::GetFileType(handle) == FILE_TYPE_DISK;
}

int kf_sys_access(const char* path, int mode) {
    return kf_sys_probed_call(KF_CALL_ACCESS, -1, -1, [&] { return ::_access(path, mode) == 0 ? 0 : -1; });
}

int kf_sys_remove(const char* path) {
    return kf_sys_probed_call(KF_CALL_REMOVE, -1, -1, [&] { return ::_unlink(path) == 0 ? 0 : -1; });
}

int32_t kf_sys_seek(int fd, int32_t offset, int origin) {
    return kf_sys_probed_call(KF_CALL_SEEK, fd, int32_t{-1},
                              [&] { return static_cast<int32_t>(::_lseek(fd, offset, origin)); });
}

char* kf_sys_mktemp(char* name_template) {
    return kf_sys_probed_call(KF_CALL_MKTEMP, -1, static_cast<char*>(nullptr), [&] { return ::_mktemp(name_template); });
}
