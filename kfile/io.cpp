// Whole-or-nothing reads and writes on a descriptor: a short count is a failure wherever the
// library moves a header word, a node or a record frame.
#include "kfile/node_store.h"
#include "kfile/sys.h"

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
    unsigned char bytes[KF_WORD_SIZE];
    if (!read_exact(fd, bytes, KF_WORD_SIZE)) return false;
    value = get_le32(bytes);
    return true;
}

bool write_word(int fd, int32_t value) {
    unsigned char bytes[KF_WORD_SIZE];
    put_le32(bytes, value);
    return write_exact(fd, bytes, KF_WORD_SIZE);
}

int write_handle_header(int fd, const KeyedFile& h) {
    HeaderImage image;
    header_encode(header_of(h, 0), image);
    if (!seek_to(fd, KF_HDR_HANDLE_WORDS_AT)) return KF_E_SEEK;
    return write_exact(fd, image + KF_HDR_HANDLE_WORDS_AT, KF_HDR_HANDLE_WORDS_END - KF_HDR_HANDLE_WORDS_AT) ? 1 : KF_E_WRITE;
}

int store_record_count(KeyedFile* h) {
    if (!seek_to(h->fd, h->count_field_pos)) return KF_E_SEEK;
    return write_word(h->fd, h->record_count) ? 1 : KF_E_WRITE;
}

int extend_to_data_start(int fd, int32_t data_start) {
    const unsigned char last = static_cast<unsigned char>(data_start - 1);
    if (!seek_to(fd, data_start - 1)) return KF_E_SEEK;
    return write_exact(fd, &last, 1) ? 1 : KF_E_WRITE;
}
