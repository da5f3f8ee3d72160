// Whole-or-nothing reads on a descriptor: a short count is a failure.
#include "kfile/descriptor_io.h"

#include "kfile/sys.h"

bool seek_to(int fd, int32_t offset) {
    return offset >= 0 && kf_sys_seek(fd, offset, 0) == offset;
}

bool read_exact(int fd, void* buffer, int32_t count) {
    if (count < 0) return false;
    if (count == 0) return true;
    return kf_sys_read(fd, buffer, count) == count;
}
