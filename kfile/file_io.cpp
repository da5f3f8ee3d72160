// Whole-or-nothing reads and writes on a descriptor: a short count is a failure wherever the
// library moves a header word, a node or a record frame.
#include "kfile/kfile_internal.h"

bool seek_to(int fd, int32_t offset) {
    return offset >= 0 && kf_sys_seek(fd, offset, 0) == offset;
}

bool read_exact(int fd, void* buffer, int32_t count) {
    if (count < 0) return false;
    if (count == 0) return true;
    return kf_sys_read(fd, buffer, count) == count;
}

bool write_exact(int fd, const void* buffer, int32_t count) {
    if (count < 0) return false;
    if (count == 0) return true;
    return kf_sys_write(fd, buffer, count) == count;
}

bool read_word(int fd, int32_t& value) {
    unsigned char bytes[4];
    if (!read_exact(fd, bytes, 4)) return false;
    value = get_le32(bytes);
    return true;
}

bool write_word(int fd, int32_t value) {
    unsigned char bytes[4];
    put_le32(bytes, value);
    return write_exact(fd, bytes, 4);
}
