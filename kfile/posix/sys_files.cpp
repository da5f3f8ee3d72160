#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kfile/sys.h"
#include "kfile/sys_probe.h"

// On Linux the slash is the separator and the backslash an ordinary character: the two swap the
// roles they have on Windows.
const char KF_FOREIGN_SEPARATOR = '\\';
const char* const KF_SYS_TEMP_VARIABLE = "TMPDIR";
const char* const KF_FALLBACK_TEMP_DIR = "/tmp/";

namespace {
unsigned last_errno() { return static_cast<unsigned>(errno != 0 ? errno : EIO); }

// Copies the bytes of source over target; an existing target keeps its inode and permissions.
unsigned copy_bytes(const char* source, const char* target) {
    int in = ::open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0) return last_errno();
    struct stat st;
    mode_t mode = (::fstat(in, &st) == 0) ? (st.st_mode & 0777) : KF_CREATE_PERMISSIONS;
    int out = ::open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (out < 0) {
        unsigned code = last_errno();
        ::close(in);
        return code;
    }
    unsigned code = 0;
    char block[8192];
    for (;;) {
        ssize_t got = ::read(in, block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            code = last_errno();
            break;
        }
        if (got == 0) break;
        for (ssize_t done = 0; done < got;) {
            ssize_t put = ::write(out, block + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                code = last_errno();
                break;
            }
            done += put;
            if constexpr (KF_SYS_PROBES_BUILT) kf_sys_probe_moved(KF_CALL_COPY, static_cast<int>(put));
        }
        if (code != 0) break;
    }
    if (code == 0 && ::fsync(out) != 0) code = last_errno();
    if (::close(out) != 0 && code == 0) code = last_errno();
    ::close(in);
    return code;
}
}  // namespace

unsigned kf_sys_move_file(const char* source, const char* target) {
    if (kf_sys_probe_refuses(KF_CALL_MOVE)) return EIO;
    if (::rename(source, target) == 0) return 0;
    if (errno != EXDEV) return last_errno();
    // Across file systems a move is a copy and the removal of the source.
    unsigned code = copy_bytes(source, target);
    if (code != 0) return code;
    return ::unlink(source) == 0 ? 0 : last_errno();
}

unsigned kf_sys_copy_file(const char* source, const char* target) {
    if (kf_sys_probe_refuses(KF_CALL_COPY)) return EIO;
    return copy_bytes(source, target);
}

std::string kf_sys_error_text(unsigned code) { return std::string(std::strerror(static_cast<int>(code))) + "\n"; }

void kf_sys_show_message(const char* text) { std::fprintf(stderr, "%s\n", text); }
