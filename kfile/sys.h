// The system layer of the keyed record file library: the only way the library reaches the
// operating system. One implementation per system, in kfile/posix and kfile/win32; the file-name
// rule that both share is in file_name.cpp.
//
// The descriptor calls forward to the system's unbuffered descriptor functions unchanged; only
// kf_sys_open adds behaviour (binary mode, the 14-character cut). In the probed build (sys_probe.h)
// every call is counted and can be made to fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// --- descriptors ----------------------------------------------------------------------------

// Opens path (at most 511 characters, else -1) in binary mode. Unless NO_TRUNCATE was set when
// the process first called it, a last component longer than 14 characters is cut to 14.
int kf_sys_open(const char* path, int flags, int permissions);
int kf_sys_close(int fd);
int kf_sys_read(int fd, void* buffer, int count);
int kf_sys_write(int fd, const void* buffer, int count);
int kf_sys_access(const char* path, int mode);
int32_t kf_sys_seek(int fd, int32_t offset, int origin);
char* kf_sys_mktemp(char* name_template);
// Removes the file at path: 0 on success, -1 otherwise.
int kf_sys_remove(const char* path);

// The permission bits of the library's files: a new file (and a side file when the file's own
// cannot be learnt) may be read and written by its owner and group and read by others; an open of
// an existing file passes 0660, which without the create flag changes nothing.
constexpr int KF_CREATE_PERMISSIONS = 0664;
constexpr int KF_OPEN_PERMISSIONS = 0660;

// The block the library copies a file's bytes through (a rebuild, a journal): large enough that
// the system calls cost little beside the bytes, small enough to sit in any memory.
constexpr int32_t KF_COPY_BLOCK = 64 * 1024;

// Open flags for create, read-only and read-write opens, as the system layer expects them.
// KF_SYS_CREATE_NEW also refuses a file that exists already: a create never takes over a file
// that another process made in the meantime.
extern const int KF_SYS_CREATE_NEW;
extern const int KF_SYS_CREATE_RDWR;
extern const int KF_SYS_RDONLY;
extern const int KF_SYS_RDWR;

// True when the descriptor is one the library can work on: on Windows the C run-time's 1 to 128,
// elsewhere any valid descriptor.
bool kf_sys_descriptor_valid(int fd);
// True when the open descriptor is a regular file: not a directory, a device or a pipe, whose
// reads could block or never end.
bool kf_sys_is_regular(int fd);

// The system's error number (errno) of the last descriptor call: 0 when it succeeded, or only moved
// fewer bytes than asked. Each layer notes its calls' outcome with kf_sys_note_call.
int kf_sys_last_errno();
void kf_sys_note_call(bool failed);
// The system's text for an error number of the descriptor calls.
std::string kf_sys_errno_text(int number);

// --- positions, durability, locks and replacement -------------------------------------------

// Reads and writes count bytes at offset without moving the descriptor's position: one call per
// node or frame. The bytes moved, 0 at the end of the file, -1 on error.
int kf_sys_pread(int fd, void* buffer, int count, int32_t offset);
int kf_sys_pwrite(int fd, const void* buffer, int count, int32_t offset);
// The file's length, or -1.
int64_t kf_sys_size(int fd);
// Makes what was written through fd durable: 0, or -1.
int kf_sys_sync(int fd);
// The same for the file's bytes and its length only, not its times: the cheaper sync of a file
// written over in place, whose name and blocks are durable already (fdatasync where there is one).
int kf_sys_sync_data(int fd);
// Makes the entries of the directory that holds path durable (a name made, changed or removed):
// 0, or -1. Where the call that changed a name is durable when it returns, it does nothing.
int kf_sys_sync_directory(const char* path);
// Cuts the file (or extends it with zeros) to length: 0, or -1.
int kf_sys_truncate(int fd, int32_t length);
// Makes the volume hold room for the file to grow to length, its length left as it is: 0 done,
// -1 failed (the volume is full), -2 where the system or the file system cannot reserve room.
// Counted as a write: it is where a full volume fails.
int kf_sys_reserve(int fd, int32_t length);
// Copies count bytes at from_offset of from_fd to to_offset of to_fd inside the system, without
// passing them through the process: the bytes copied (0 at the source's end), -1 on error, or -2
// where the system has no such copy between these files (the caller then copies through a
// buffer). Counted as a write of the destination: that is what a full volume or a fault meets.
int kf_sys_copy_range(int from_fd, int32_t from_offset, int to_fd, int32_t to_offset, int count);
// Opens a name that the library built itself as it stands, without the 14-character cut: the
// journal's name must never become another file's.
int kf_sys_open_exact(const char* path, int flags, int permissions);
// Creates a side file of the file open at like_fd, as kf_sys_open_exact with KF_SYS_CREATE_NEW
// does, but with the file's own permissions (without execute), past the umask, and its owner and
// group where the process may give them: another user who may write the file may then roll back
// what it holds. -1 when the name exists or the system refuses it.
int kf_sys_create_beside(const char* path, int like_fd);

// The locks that keep readers and writers of a file apart: bytes at offset 2^31 and after, beyond
// every offset the format can hold. The file's lock is shared by readers and taken alone by a
// writer; the waiting lock is shared by every program that waits for its turn, so that one that
// comes later goes behind them; the writer's lock is held alone by the writer whose turn it is,
// from the moment it waits for the readers inside to leave until it is done, so that new readers
// wait behind it (kfile/lock.cpp has the protocol). A lock belongs to the descriptor (not the
// process) and goes with its close, or the end of the process.
enum KfLockKind { KF_LOCK_SHARED, KF_LOCK_EXCLUSIVE };
enum KfLockByte { KF_LOCK_FILE = 0, KF_LOCK_WAITING = 1, KF_LOCK_WRITER = 2 };
// Takes the lock without waiting: 0 taken, 1 another descriptor holds it, -1 failed.
int kf_sys_try_lock(int fd, KfLockKind kind, KfLockByte which = KF_LOCK_FILE);
int kf_sys_unlock(int fd, KfLockByte which = KF_LOCK_FILE);
// A writer's end: gives up the file's lock and the writer's lock together, 0 or -1. The waiting
// lock between them is never held with a turn (a writer lets it go when it takes its turn), so
// where the system can give up a range in one call, that is one call.
int kf_sys_unlock_turn(int fd);
// The calls kf_sys_unlock_turn makes: 1 where the system gives up a range in one, else 2.
extern const int KF_SYS_TURN_UNLOCK_CALLS;
// Whether the lock could be taken now, without taking it: 0 yes, 1 another descriptor holds one
// that stands in its way, -1 failed.
int kf_sys_test_lock(int fd, KfLockKind kind, KfLockByte which);

// Which file a descriptor or a path stands for (volume and file number): a path that names another
// file than the descriptor has was replaced.
struct KfFileId {
    uint64_t volume;
    uint64_t file;
    bool operator==(const KfFileId&) const = default;
};
bool kf_sys_file_id(int fd, KfFileId* id);
// How this system numbers files (1 POSIX device and inode, 2 Windows volume and file index): a
// file number taken by another system (the same file over a network share) is not comparable.
extern const int32_t KF_SYS_ID_SCHEME;
// With `size`, the file's length too, from the same look; and where a file is there but its
// identity cannot be had (Windows: a file being deleted, whose name refuses every open until the
// program that holds it lets go), its length still, with an identity of zeros, which names no
// file: only "no file at all" is false then.
bool kf_sys_path_id(const char* path, KfFileId* id, int64_t* size = nullptr);
// The length of the file at path, whoever holds it open; -1 when there is none (or it cannot be
// looked at).
int64_t kf_sys_path_size(const char* path);

// Gives the file `source` the name `target` in one step, replacing what target named: 0, or -1.
// Durable at once on Windows; elsewhere after kf_sys_sync_directory.
int kf_sys_replace(const char* source, const char* target);
// Gives the file `source` the name `target` unless target exists: 0 done (source has no name any
// more), 1 target exists, -1 failed.
int kf_sys_place_new(const char* source, const char* target);

// Milliseconds of a clock that only goes forward (it may wrap: compare differences), and a pause.
uint32_t kf_sys_milliseconds();
void kf_sys_pause(int milliseconds);

// --- names ----------------------------------------------------------------------------------

// The separator that check_file_name honours: "\" on Windows, "/" on Linux.
extern const char KF_SYS_SEPARATOR;
// The separator of the other system ("/" on Windows, "\" on Linux).
extern const char KF_FOREIGN_SEPARATOR;
// The last-resort temporary directory, and a variable this system's programs use to name their
// temporary directory besides TEMP and TMP (null where there is none).
extern const char* const KF_FALLBACK_TEMP_DIR;
extern const char* const KF_SYS_TEMP_VARIABLE;

// 1 when the last path component (after the last separator) is at most 14 characters long.
int check_file_name(const char* path);
// The last component of path under the given separators; skip_first leaves a separator in the
// first position out of account.
const char* path_tail(const char* path, const char* separators, bool skip_first);
// Copies path into work (capacity bytes) and applies the 14-character cut unless NO_TRUNCATE is
// set. False when the path does not fit.
bool prepare_open_path(const char* path, char* work, size_t capacity, const char* separators);

// --- whole files ----------------------------------------------------------------------------

// Move (copying across volumes, replacing an existing target) and copy (overwriting the target).
// Both return 0 on success, else the system's error code.
unsigned kf_sys_move_file(const char* source, const char* target);
unsigned kf_sys_copy_file(const char* source, const char* target);

// The system's text for an error code; it normally ends with a line break.
std::string kf_sys_error_text(unsigned code);

// Shows a message to the user: a message box with no owner and the default caption on Windows,
// a line on standard error elsewhere.
void kf_sys_show_message(const char* text);
