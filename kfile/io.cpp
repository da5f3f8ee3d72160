// Whole-or-nothing reads and writes on a descriptor (a short count is a failure), and the header
// words that the handle writes back.
#include "kfile/journal.h"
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

int write_handle_header(KeyedFile* h) {
    HeaderImage image;
    header_encode(header_of(*h, 0), image);
    return io_write(h, KF_HDR_HANDLE_WORDS_AT, image + KF_HDR_HANDLE_WORDS_AT, KF_HDR_HANDLE_WORDS_END - KF_HDR_HANDLE_WORDS_AT);
}

int store_record_count(KeyedFile* h) {
    unsigned char word[KF_WORD_SIZE];
    put_le32(word, h->record_count);
    return io_write(h, h->count_field_pos, word, KF_WORD_SIZE);
}

int extend_to_data_start(KeyedFile* h, int32_t data_start) {
    const unsigned char last = static_cast<unsigned char>(data_start - 1);
    return io_write(h, static_cast<int64_t>(data_start) - 1, &last, 1);
}
