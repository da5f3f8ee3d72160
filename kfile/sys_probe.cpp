#include "kfile/sys_probe.h"

#include <cerrno>

#include <set>

KfSysProbe kf_sys_probe;

namespace {
std::set<int> g_broken;
}

void kf_sys_probe_reset() {
    kf_sys_probe = KfSysProbe{};
    g_broken.clear();
}

bool kf_sys_probe_fails(KfSysCallKind kind, int fd, int count, int64_t offset) {
    ++kf_sys_probe.calls[kind];
    ++kf_sys_probe.total;
    if (kf_sys_probe.trace) kf_sys_probe.trace(kind, fd, count, offset);
    if (fd >= 0 && g_broken.count(fd) != 0) {
        errno = EIO;
        return true;
    }
    if (kf_sys_probe.fail_at == 0) return false;
    if (kf_sys_probe.fault_mode == KF_FAULT_CRASH && kf_sys_probe.total > kf_sys_probe.fail_at) {
        errno = EIO;
        return true;
    }
    if (kf_sys_probe.total != kf_sys_probe.fail_at) return false;
    kf_sys_probe.fault_fired = true;
    kf_sys_probe.fault_kind = kind;
    if (kf_sys_probe.fault_mode == KF_FAULT_BREAK && fd >= 0) g_broken.insert(fd);
    errno = EIO;
    return true;
}

int kf_sys_probe_short_count(int count) {
    return kf_sys_probe.fault_mode == KF_FAULT_SHORT && count > 0 ? count / 2 : -1;
}

void kf_sys_probe_moved(KfSysCallKind kind, int bytes) {
    if (bytes <= 0) return;
    if (kind == KF_CALL_READ) kf_sys_probe.bytes_read += bytes;
    if (kind == KF_CALL_WRITE) kf_sys_probe.bytes_written += bytes;
    if (kind == KF_CALL_COPY) kf_sys_probe.bytes_copied += bytes;
}

void kf_sys_probe_closed(int fd) { g_broken.erase(fd); }
