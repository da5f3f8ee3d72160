// The system layer on Windows: the C run-time's unbuffered descriptors, always in binary mode so
// that no byte of a node or record is translated. Only the backslash separates components for
// the 14-character rule; the open also cuts after a forward slash.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>

#include "kfile/kfile.h"
#include "kfile/sys.h"
#include "kfile/sys_probe.h"
#include "retry.h"

const char KF_SYS_SEPARATOR = '\\';
const int KF_SYS_CREATE_NEW = _O_CREAT | _O_EXCL | _O_RDWR;
const int KF_SYS_CREATE_RDWR = _O_CREAT | _O_RDWR;
const int KF_SYS_RDONLY = _O_RDONLY;
const int KF_SYS_RDWR = _O_RDWR;

namespace {

HANDLE os_handle(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// The system's error as the C run-time's errno, for the account of a failure.
int errno_of(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT: return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE: return EINVAL;
    default: return EIO;
    }
}

int failed_with(DWORD error) {
    errno = errno_of(error);
    return -1;
}

// Opened through the system rather than the run-time's _open, for one thing the run-time does not
// give: every other descriptor of the file, ours and other programs', may share it for deleting
// too, so that a growth can put its rebuilt file in place of one that readers hold open. The
// descriptor is the run-time's all the same, in binary mode.
int open_native(const char* name, int flags, int permissions) {
    const DWORD access = (flags & _O_RDWR) ? GENERIC_READ | GENERIC_WRITE : (flags & _O_WRONLY) ? GENERIC_WRITE : GENERIC_READ;
    DWORD disposition = OPEN_EXISTING;
    if (flags & _O_CREAT) disposition = (flags & _O_EXCL) ? CREATE_NEW : (flags & _O_TRUNC) ? CREATE_ALWAYS : OPEN_ALWAYS;
    else if (flags & _O_TRUNC) disposition = TRUNCATE_EXISTING;
    const DWORD attributes = (permissions & _S_IWRITE) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    HANDLE file = INVALID_HANDLE_VALUE;
    kf_win32::with_retries(name, [&] {
        file = ::CreateFileA(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                             attributes, nullptr);
        return file != INVALID_HANDLE_VALUE;
    });
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        // The system says only "access denied" for a directory; the library tells it apart.
        const DWORD found = ::GetFileAttributesA(name);
        if (error == ERROR_ACCESS_DENIED && found != INVALID_FILE_ATTRIBUTES && (found & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            errno = EISDIR;
            return -1;
        }
        return failed_with(error);
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), (flags & _O_RDWR) ? 0 : _O_RDONLY);
    if (fd == -1) {
        ::CloseHandle(file);
        errno = EMFILE;
    }
    return fd;
}

}  // namespace

int kf_sys_open(const char* path, int flags, int permissions) {
    char work[KF_PATH_CAPACITY];
    if (!prepare_open_path(path, work, sizeof work, "\\/")) {
        errno = ENAMETOOLONG;
        kf_sys_note_call(true);
        return -1;
    }
    return kf_sys_probed_call(KF_CALL_OPEN, -1, -1, [&] { return open_native(work, flags, permissions); });
}

int kf_sys_open_exact(const char* path, int flags, int permissions) {
    return kf_sys_probed_call(KF_CALL_OPEN, -1, -1, [&] { return open_native(path, flags, permissions); });
}

// The new file takes the access rules of its directory, as every file made there does.
int kf_sys_create_beside(const char* path, int) {
    return kf_sys_probed_call(KF_CALL_OPEN, -1, -1, [&] { return open_native(path, KF_SYS_CREATE_NEW, _S_IREAD | _S_IWRITE); });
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

// Reads and writes at an offset: the system's own positional I/O on the descriptor's handle (a
// handle opened without overlapped I/O reads and writes synchronously at the offset given).
int kf_sys_pread(int fd, void* buffer, int count, int32_t offset) {
    return kf_sys_probed_io(KF_CALL_READ, fd, count, [&](int n) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        DWORD moved = 0;
        if (::ReadFile(os_handle(fd), buffer, static_cast<DWORD>(n), &moved, &at)) return static_cast<int>(moved);
        const DWORD error = ::GetLastError();
        return error == ERROR_HANDLE_EOF ? 0 : failed_with(error);
    }, offset);
}

int kf_sys_pwrite(int fd, const void* buffer, int count, int32_t offset) {
    return kf_sys_probed_io(KF_CALL_WRITE, fd, count, [&](int n) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        DWORD moved = 0;
        if (::WriteFile(os_handle(fd), buffer, static_cast<DWORD>(n), &moved, &at)) return static_cast<int>(moved);
        return failed_with(::GetLastError());
    }, offset);
}

int64_t kf_sys_size(int fd) {
    return kf_sys_probed_call(KF_CALL_STAT, fd, int64_t{-1}, [&]() -> int64_t {
        LARGE_INTEGER size;
        if (::GetFileSizeEx(os_handle(fd), &size)) return static_cast<int64_t>(size.QuadPart);
        return failed_with(::GetLastError());
    });
}

int kf_sys_sync(int fd) {
    return kf_sys_probed_call(KF_CALL_SYNC, fd, -1, [&] { return ::FlushFileBuffers(os_handle(fd)) ? 0 : failed_with(::GetLastError()); });
}

// Names change durably here with the call that changes them (MoveFileEx with write-through); a
// directory has nothing to flush.
// Windows has no sync of the bytes alone.
int kf_sys_sync_data(int fd) { return kf_sys_sync(fd); }

int kf_sys_sync_directory(const char*) {
    return kf_sys_probed_call(KF_CALL_SYNC, -1, -1, [] { return 0; });
}

int kf_sys_truncate(int fd, int32_t length) {
    return kf_sys_probed_call(KF_CALL_TRUNCATE, fd, -1, [&] { return ::_chsize(fd, length) == 0 ? 0 : -1; });
}

// Windows XP has no call that gives a file room without changing its length (SetEndOfFile does):
// the caller writes the part beyond the end first instead.
int kf_sys_reserve(int, int32_t) { return -2; }

// The system has no copy between two descriptors that saves the trip through a buffer (CopyFile
// copies whole files by name): the caller copies.
int kf_sys_copy_range(int, int32_t, int, int32_t, int) { return -2; }

namespace {
OVERLAPPED lock_range(KfLockByte which) {
    OVERLAPPED at{};
    at.Offset = 0x80000000u + static_cast<DWORD>(which);
    return at;
}
}  // namespace

int kf_sys_try_lock(int fd, KfLockKind kind, KfLockByte which) {
    return kf_sys_probed_call(KF_CALL_LOCK, fd, -1, [&] {
        OVERLAPPED at = lock_range(which);
        const DWORD how = LOCKFILE_FAIL_IMMEDIATELY | (kind == KF_LOCK_EXCLUSIVE ? LOCKFILE_EXCLUSIVE_LOCK : 0);
        if (::LockFileEx(os_handle(fd), how, 0, 1, 0, &at)) return 0;
        const DWORD error = ::GetLastError();
        return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? 1 : failed_with(error);
    });
}

int kf_sys_unlock(int fd, KfLockByte which) {
    return kf_sys_probed_call(KF_CALL_LOCK, fd, -1, [&] {
        OVERLAPPED at = lock_range(which);
        return ::UnlockFileEx(os_handle(fd), 0, 1, 0, &at) ? 0 : failed_with(::GetLastError());
    });
}

// A range is unlocked only as it was locked: one call per lock. Once the file's lock is given up
// the handle holds nothing it could use: the turn's failure is not the caller's to act on.
const int KF_SYS_TURN_UNLOCK_CALLS = 2;
int kf_sys_unlock_turn(int fd) {
    if (kf_sys_unlock(fd, KF_LOCK_FILE) != 0) return -1;
    kf_sys_unlock(fd, KF_LOCK_WRITER);
    return 0;
}

// The system has no test of a lock: it is taken without waiting and given back at once.
int kf_sys_test_lock(int fd, KfLockKind kind, KfLockByte which) {
    return kf_sys_probed_call(KF_CALL_LOCK, fd, -1, [&] {
        OVERLAPPED at = lock_range(which);
        const DWORD how = LOCKFILE_FAIL_IMMEDIATELY | (kind == KF_LOCK_EXCLUSIVE ? LOCKFILE_EXCLUSIVE_LOCK : 0);
        if (::LockFileEx(os_handle(fd), how, 0, 1, 0, &at)) {
            at = lock_range(which);
            return ::UnlockFileEx(os_handle(fd), 0, 1, 0, &at) ? 0 : failed_with(::GetLastError());
        }
        const DWORD error = ::GetLastError();
        return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? 1 : failed_with(error);
    });
}

namespace {
bool id_of(HANDLE file, KfFileId* id, int64_t* size = nullptr) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(file, &info)) return false;
    *id = KfFileId{info.dwVolumeSerialNumber, (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    if (size) *size = (static_cast<int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return true;
}
}  // namespace

const int32_t KF_SYS_ID_SCHEME = 2;

bool kf_sys_file_id(int fd, KfFileId* id) {
    return kf_sys_probed_call(KF_CALL_STAT, fd, false, [&] { return id_of(os_handle(fd), id); });
}

bool kf_sys_path_id(const char* path, KfFileId* id, int64_t* size) {
    return kf_sys_probed_call(KF_CALL_STAT, -1, false, [&] {
        const HANDLE file = ::CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            const DWORD error = ::GetLastError();
            // A file being deleted (a scanner still holds it) refuses the open, not the look at
            // its length: a side file there must not pass for none.
            WIN32_FILE_ATTRIBUTE_DATA data;
            if (size && ::GetFileAttributesExA(path, GetFileExInfoStandard, &data)) {
                *id = KfFileId{0, 0};
                *size = (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
                return true;
            }
            return failed_with(error) == 0;
        }
        const bool known = id_of(file, id, size);
        ::CloseHandle(file);
        return known;
    });
}

int kf_sys_replace(const char* source, const char* target) {
    return kf_sys_probed_call(KF_CALL_RENAME, -1, -1, [&] {
        if (kf_win32::with_retries(source, [&] { return ::MoveFileExA(source, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0; })) return 0;
        return failed_with(::GetLastError());
    });
}

int kf_sys_place_new(const char* source, const char* target) {
    return kf_sys_probed_call(KF_CALL_RENAME, -1, -1, [&] {
        if (kf_win32::with_retries(source, [&] { return ::MoveFileExA(source, target, MOVEFILE_WRITE_THROUGH) != 0; })) return 0;
        const DWORD error = ::GetLastError();
        return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? 1 : failed_with(error);
    });
}

// GetTickCount, which every Windows since NT has; its 32 bits wrap, and callers compare differences.
uint32_t kf_sys_milliseconds() { return ::GetTickCount(); }

void kf_sys_pause(int milliseconds) { ::Sleep(static_cast<DWORD>(milliseconds)); }

// The C run-time's descriptors of the design: 1 to 128.
bool kf_sys_descriptor_valid(int fd) { return fd >= 1 && fd <= 128; }

// A directory cannot be opened as a descriptor here; a device (NUL, CON, COM1) or a pipe can.
bool kf_sys_is_regular(int fd) {
    const HANDLE handle = os_handle(fd);
    return handle != INVALID_HANDLE_VALUE && ::GetFileType(handle) == FILE_TYPE_DISK;
}

int64_t kf_sys_path_size(const char* path) {
    return kf_sys_probed_call(KF_CALL_STAT, -1, int64_t{-1}, [&]() -> int64_t {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!::GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return failed_with(::GetLastError());
        return (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    });
}

int kf_sys_access(const char* path, int mode) {
    return kf_sys_probed_call(KF_CALL_ACCESS, -1, -1, [&] { return ::_access(path, mode) == 0 ? 0 : -1; });
}

int kf_sys_remove(const char* path) {
    return kf_sys_probed_call(KF_CALL_REMOVE, -1, -1, [&] {
        return kf_win32::with_retries(path, [&] { return ::DeleteFileA(path) != 0; }) ? 0 : failed_with(::GetLastError());
    });
}

int32_t kf_sys_seek(int fd, int32_t offset, int origin) {
    return kf_sys_probed_call(KF_CALL_SEEK, fd, int32_t{-1},
                              [&] { return static_cast<int32_t>(::_lseek(fd, offset, origin)); });
}

char* kf_sys_mktemp(char* name_template) {
    return kf_sys_probed_call(KF_CALL_MKTEMP, -1, static_cast<char*>(nullptr), [&] { return ::_mktemp(name_template); });
}
