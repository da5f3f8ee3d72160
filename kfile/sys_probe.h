// Probes of the system layer, for the test and measurement builds of the library (the target
// kfile_probed, compiled with KFILE_SYS_PROBES). There every system call of the library is
// counted by kind and bytes, and the k-th call can be made to fail: with an error, with a short
// count, or by breaking its descriptor so that every later call on it fails too. The shipped
// library (target kfile) is compiled without them, and the probes cost it nothing.
#pragma once

#include <cstdint>

#include "kfile/sys.h"

// Each build of the library says which it is (KFILE_SYS_PROBES 0 or 1), and so does every target
// that links it.
inline constexpr bool KF_SYS_PROBES_BUILT = KFILE_SYS_PROBES != 0;

enum KfSysCallKind {
    KF_CALL_OPEN,
    KF_CALL_CLOSE,
    KF_CALL_READ,
    KF_CALL_WRITE,
    KF_CALL_SEEK,
    KF_CALL_ACCESS,
    KF_CALL_MKTEMP,
    KF_CALL_REMOVE,
    KF_CALL_MOVE,
    KF_CALL_COPY,
    KF_CALL_SYNC,      // a file's or a directory's
    KF_CALL_LOCK,      // taking or giving up the lock
    KF_CALL_TRUNCATE,
    KF_CALL_STAT,      // a length or an identity
    KF_CALL_RENAME,    // putting a file in place, replacing or not
    KF_CALL_KINDS
};

enum KfFaultMode {
    KF_FAULT_ERROR,   // the call fails and does nothing
    KF_FAULT_SHORT,   // a read or write moves half its bytes (rounded down); other calls fail
    KF_FAULT_BREAK,   // the call fails and its descriptor fails every later call until closed
    KF_FAULT_CRASH,   // the process is gone: this call and every later one fails and does nothing
};

struct KfSysProbe {
    int64_t calls[KF_CALL_KINDS];  // calls made, by kind
    int64_t total;                 // calls made, all kinds
    int64_t bytes_read;
    int64_t bytes_written;
    int64_t bytes_copied;          // by file copies (a move across volumes, or a copy)
    int64_t fail_at;     // the call (1-based, counted in total) that fails; 0: none
    KfFaultMode fault_mode;
    bool fault_fired;    // the planned failure has happened
    KfSysCallKind fault_kind;  // the kind of the call that failed, once it has
    // When not null, sees every call as it is counted, before it may fail: its kind, its
    // descriptor (-1 for none), for a read or a write the bytes asked for (else 0), and for one
    // at an offset the offset (else -1).
    void (*trace)(KfSysCallKind kind, int fd, int count, int64_t offset);
};

// The process's probe record; tests and benchmarks reset, arm and read it.
extern KfSysProbe kf_sys_probe;
void kf_sys_probe_reset();

// For the system layer: counts a call of `kind` on descriptor fd (-1 for none) that moves `count`
// bytes (a read or write) and answers whether it must fail. A call on a broken descriptor always
// fails.
bool kf_sys_probe_fails(KfSysCallKind kind, int fd, int count = 0, int64_t offset = -1);
// For the system layer: the byte count a read or write of `count` bytes may move when it
// fails short, and notes the bytes moved.
int kf_sys_probe_short_count(int count);
void kf_sys_probe_moved(KfSysCallKind kind, int bytes);
// For the system layer: whether a call without a descriptor (a move, a copy) must fail.
inline bool kf_sys_probe_refuses(KfSysCallKind kind) {
    if constexpr (KF_SYS_PROBES_BUILT) return kf_sys_probe_fails(kind, -1);
    return false;
}
// For the system layer: a descriptor that closes is no longer broken.
void kf_sys_probe_closed(int fd);

// The system layer's calls go through these, so that both systems' layers probe alike; without
// the probes they are the raw call itself. Each notes its outcome for the account of a failure
// (kf_sys_note_call); an injected failure is noted as the system's EIO.

// A read or write of count bytes (at offset, for a positional one; -1 otherwise); raw(n) moves up
// to n bytes and returns its count or -1.
template <class Raw>
int kf_sys_probed_io(KfSysCallKind kind, int fd, int count, Raw raw, int64_t offset = -1) {
    if constexpr (KF_SYS_PROBES_BUILT) {
        int allowed = count;
        if (kf_sys_probe_fails(kind, fd, count, offset)) {
            allowed = kf_sys_probe_short_count(count);
            if (allowed < 0) {
                kf_sys_note_call(true);
                return -1;
            }
        }
        int moved = raw(allowed);
        kf_sys_probe_moved(kind, moved);
        kf_sys_note_call(moved < 0);
        return moved;
    } else {
        const int moved = raw(count);
        kf_sys_note_call(moved < 0);
        return moved;
    }
}

// Any other call; `failure` is what the call returns when it fails.
template <class Result, class Raw>
Result kf_sys_probed_call(KfSysCallKind kind, int fd, Result failure, Raw raw) {
    if constexpr (KF_SYS_PROBES_BUILT) {
        if (kf_sys_probe_fails(kind, fd)) {
            kf_sys_note_call(true);
            return failure;
        }
    }
    const Result result = raw();
    kf_sys_note_call(result == failure);
    return result;
}

// A close releases the descriptor whether or not it is made to fail, as a failing system close
// does; raw() is the real close.
template <class Raw>
int kf_sys_probed_close(int fd, Raw raw) {
    if constexpr (KF_SYS_PROBES_BUILT) {
        const bool fails = kf_sys_probe_fails(KF_CALL_CLOSE, fd);
        const int result = fails ? (raw(), -1) : raw();
        kf_sys_probe_closed(fd);
        kf_sys_note_call(result != 0);
        return result;
    } else {
        const int result = raw();
        kf_sys_note_call(result != 0);
        return result;
    }
}
