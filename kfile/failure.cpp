// The account of the last failure that had a system cause: what the library was doing, on which
// file, and what the system said. Public operations start it afresh; the steps that meet a system
// failure fill it.
#include <cerrno>
#include <cstring>
#include <string>

#include "kfile/failure.h"
#include "kfile/kfile.h"
#include "kfile/sys.h"

namespace {
int g_last_errno = 0;
std::string g_detail;
}  // namespace

void kf_sys_note_call(bool failed) {
    g_last_errno = failed ? (errno != 0 ? errno : EIO) : 0;
}

int kf_sys_last_errno() { return g_last_errno; }

std::string kf_sys_errno_text(int number) { return std::strerror(number); }

void kf_detail_clear() { g_detail.clear(); }

void kf_detail_set(const std::string& text) { g_detail = text; }

void kf_detail_system(const char* action, const char* path, const char* short_text) {
    const int number = kf_sys_last_errno();
    std::string text = std::string(action) + " " + path + ": ";
    text += number != 0 ? kf_sys_errno_text(number) : std::string(short_text);
    g_detail = text;
}

void kf_detail_io(int code, const char* path) {
    if (!g_detail.empty()) return;
    switch (code) {
    case KF_E_OPEN: kf_detail_system("cannot open", path, "the system refused it"); break;
    case KF_E_READ: kf_detail_system("cannot read", path, "the file ends before the bytes asked for"); break;
    case KF_E_WRITE: kf_detail_system("cannot write", path, "fewer bytes were written than asked (the volume may be full)"); break;
    case KF_E_SEEK: kf_detail_system("cannot seek in", path, "the position is beyond a 32-bit file offset"); break;
    default: break;
    }
}

const char* KFILE_last_detail() { return g_detail.c_str(); }

void kf_detail_full(const char* path, const std::string& why) {
    g_detail = std::string(path) + " is full: " + why + "; its 32-bit offsets address no byte past 2,147,483,647";
}
