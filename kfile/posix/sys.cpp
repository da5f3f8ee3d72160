// The system layer on Linux: POSIX descriptors. Paths use the forward slash, so it plays the part
// that the backslash plays on Windows; a backslash is an ordinary character of a Linux name.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kfile/kfile.h"
#include "kfile/sys.h"
#include "kfile/sys_probe.h"

const char KF_SYS_SEPARATOR = '/';
const int KF_SYS_CREATE_NEW = O_CREAT | O_EXCL | O_RDWR;
const int KF_SYS_CREATE_RDWR = O_CREAT | O_RDWR;
const int KF_SYS_RDONLY = O_RDONLY;
const int KF_SYS_RDWR = O_RDWR;

// O_NONBLOCK: a pipe or a device in the file's place must not make the open wait for a writer; it
// changes nothing for the regular files that the library then insists on. O_CLOEXEC: a program
// the caller starts must not inherit the descriptor, and with it its lock.
int kf_sys_open(const char* path, int flags, int permissions) {
    char work[KF_PATH_CAPACITY];
    if (!prepare_open_path(path, work, sizeof work, "/")) {
        errno = ENAMETOOLONG;
        kf_sys_note_call(true);
        return -1;
    }
    return kf_sys_probed_call(KF_CALL_OPEN, -1, -1, [&] {
        return ::open(work, flags | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(permissions));
    });
}

int kf_sys_open_exact(const char* path, int flags, int permissions) {
    return kf_sys_probed_call(KF_CALL_OPEN, -1, -1, [&] {
        return ::open(path, flags | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(permissions));
    });
}

int kf_sys_create_beside(const char* path, int like_fd) {
    return kf_sys_probed_call(KF_CALL_OPEN, -1, -1, [&] {
        struct stat st;
        const bool known = ::fstat(like_fd, &st) == 0;
        const mode_t mode = known ? (st.st_mode & 0666) : KF_CREATE_PERMISSIONS;
        const int fd = ::open(path, O_CREAT | O_EXCL | O_RDWR | O_NONBLOCK | O_CLOEXEC, mode);
        if (fd < 0 || !known) return fd;
        // The owner only where the process may give it (as root), else the group where it is a
        // member; the mode after the owner, which a change of owner may clear bits of.
        if (::fchown(fd, st.st_uid, st.st_gid) != 0 && ::fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) {
        }
        if (::fchmod(fd, mode) != 0) {
        }
        errno = 0;
        return fd;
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

int kf_sys_pread(int fd, void* buffer, int count, int32_t offset) {
    return kf_sys_probed_io(KF_CALL_READ, fd, count, [&](int n) {
        return static_cast<int>(::pread(fd, buffer, static_cast<size_t>(n), offset));
    }, offset);
}

int kf_sys_pwrite(int fd, const void* buffer, int count, int32_t offset) {
    return kf_sys_probed_io(KF_CALL_WRITE, fd, count, [&](int n) {
        return static_cast<int>(::pwrite(fd, buffer, static_cast<size_t>(n), offset));
    }, offset);
}

int64_t kf_sys_size(int fd) {
    return kf_sys_probed_call(KF_CALL_STAT, fd, int64_t{-1}, [&]() -> int64_t {
        struct stat st;
        return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
    });
}

int kf_sys_sync(int fd) {
    return kf_sys_probed_call(KF_CALL_SYNC, fd, -1, [&] { return ::fsync(fd) == 0 ? 0 : -1; });
}

int kf_sys_sync_data(int fd) {
    return kf_sys_probed_call(KF_CALL_SYNC, fd, -1, [&] { return ::fdatasync(fd) == 0 ? 0 : -1; });
}

int kf_sys_sync_directory(const char* path) {
    return kf_sys_probed_call(KF_CALL_SYNC, -1, -1, [&] {
        const char* tail = path_tail(path, "/", false);
        const std::string directory = tail == path ? std::string(".") : std::string(path, static_cast<size_t>(tail - path));
        const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) return -1;
        const int synced = ::fsync(dir);
        const int saved = errno;
        ::close(dir);
        errno = saved;
        return synced == 0 ? 0 : -1;
    });
}

int kf_sys_truncate(int fd, int32_t length) {
    return kf_sys_probed_call(KF_CALL_TRUNCATE, fd, -1, [&] { return ::ftruncate(fd, length) == 0 ? 0 : -1; });
}

int kf_sys_reserve(int fd, int32_t length) {
    return kf_sys_probed_io(KF_CALL_WRITE, fd, 0, [&](int) {
        if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length) == 0) return 0;
        return errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL ? -2 : -1;
    }, length);
}

// copy_file_range copies inside the kernel (and shares the blocks where the file system can). A
// system or file system without it, or two files it cannot copy between, leave the copy to the
// caller's buffer.
int kf_sys_copy_range(int from_fd, int32_t from_offset, int to_fd, int32_t to_offset, int count) {
    return kf_sys_probed_io(KF_CALL_WRITE, to_fd, count, [&](int n) {
        loff_t from = from_offset;
        loff_t to = to_offset;
        const ssize_t copied = ::copy_file_range(from_fd, &from, to_fd, &to, static_cast<size_t>(n), 0);
        if (copied < 0 && (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF)) {
            return -2;
        }
        return static_cast<int>(copied);
    }, to_offset);
}

// Locks of the open file description (not of the process): a second descriptor of the same file,
// in this process or another, is kept out alike, and closing another descriptor of the file never
// drops this one's lock.
namespace {
constexpr off_t LOCK_OFFSET = off_t{1} << 31;

int set_lock(int fd, short type, KfLockByte which, off_t length = 1) {
    struct flock lock;
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = LOCK_OFFSET + which;
    lock.l_len = length;
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
    return errno == EAGAIN || errno == EACCES ? 1 : -1;
}
}  // namespace

int kf_sys_try_lock(int fd, KfLockKind kind, KfLockByte which) {
    return kf_sys_probed_call(KF_CALL_LOCK, fd, -1, [&] { return set_lock(fd, kind == KF_LOCK_SHARED ? F_RDLCK : F_WRLCK, which); });
}

int kf_sys_unlock(int fd, KfLockByte which) {
    return kf_sys_probed_call(KF_CALL_LOCK, fd, -1, [&] { return set_lock(fd, F_UNLCK, which) == 0 ? 0 : -1; });
}

// The file's lock, the waiting lock and the writer's lock are three bytes in a row: one call.
const int KF_SYS_TURN_UNLOCK_CALLS = 1;
int kf_sys_unlock_turn(int fd) {
    return kf_sys_probed_call(KF_CALL_LOCK, fd, -1, [&] { return set_lock(fd, F_UNLCK, KF_LOCK_FILE, KF_LOCK_WRITER + 1) == 0 ? 0 : -1; });
}

// One call: the system says which lock would stand in the way, and takes nothing.
int kf_sys_test_lock(int fd, KfLockKind kind, KfLockByte which) {
    return kf_sys_probed_call(KF_CALL_LOCK, fd, -1, [&] {
        struct flock lock;
        std::memset(&lock, 0, sizeof lock);
        lock.l_type = kind == KF_LOCK_SHARED ? F_RDLCK : F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = LOCK_OFFSET + which;
        lock.l_len = 1;
        if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return -1;
        return lock.l_type == F_UNLCK ? 0 : 1;
    });
}

const int32_t KF_SYS_ID_SCHEME = 1;

bool kf_sys_file_id(int fd, KfFileId* id) {
    return kf_sys_probed_call(KF_CALL_STAT, fd, false, [&] {
        struct stat st;
        if (::fstat(fd, &st) != 0) return false;
        *id = KfFileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
        return true;
    });
}

bool kf_sys_path_id(const char* path, KfFileId* id, int64_t* size) {
    return kf_sys_probed_call(KF_CALL_STAT, -1, false, [&] {
        struct stat st;
        if (::stat(path, &st) != 0) return false;
        *id = KfFileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
        if (size) *size = static_cast<int64_t>(st.st_size);
        return true;
    });
}

int64_t kf_sys_path_size(const char* path) {
    return kf_sys_probed_call(KF_CALL_STAT, -1, int64_t{-1}, [&]() -> int64_t {
        struct stat st;
        return ::stat(path, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
    });
}

int kf_sys_replace(const char* source, const char* target) {
    return kf_sys_probed_call(KF_CALL_RENAME, -1, -1, [&] { return ::rename(source, target) == 0 ? 0 : -1; });
}

// A second link fails when the target exists, so no file that another process made in the
// meantime is ever replaced. File systems without links (some network shares) get a rename after
// a test, which only such a race between two creators can defeat.
int kf_sys_place_new(const char* source, const char* target) {
    return kf_sys_probed_call(KF_CALL_RENAME, -1, -1, [&] {
        if (::link(source, target) == 0) {
            // A second name that stayed behind would only be removed as a leftover later.
            ::unlink(source);
            return 0;
        }
        if (errno == EEXIST) return 1;
        if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != ENOSYS) return -1;
        if (::access(target, F_OK) == 0) return 1;
        return ::rename(source, target) == 0 ? 0 : -1;
    });
}

uint32_t kf_sys_milliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

void kf_sys_pause(int milliseconds) {
    timespec pause{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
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
