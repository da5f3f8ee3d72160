// Inside the keyed record file library: reading a file through one window, never past the file's
// end, for the walks that read many small pieces of a file (the integrity check, the frame walk);
// the one test of what a record frame's head may hold; and the one way those walks open a file.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "kfile/descriptor_io.h"
#include "kfile/format.h"

constexpr int32_t KF_WINDOW_SIZE = 64 * 1024;

struct FileReader {
    int fd;
    int64_t size;
    int32_t window_size;
    std::vector<unsigned char> window;
    int64_t start = -1;
    int64_t filled = 0;

    FileReader(int descriptor, int64_t file_size, int32_t window_bytes = KF_WINDOW_SIZE)
        : fd(descriptor), size(file_size), window_size(window_bytes) {}

    // The n bytes at offset, n at most the window's size, inside the window (read into it when
    // they are not there); null when they are not all in the file. Valid until the next read.
    const unsigned char* peek(int64_t offset, int32_t n) {
        if (offset < 0 || n < 0 || n > window_size || offset + n > size) return nullptr;
        if (start < 0 || offset < start || offset + n > start + filled) {
            const int64_t want = std::min<int64_t>(window_size, size - offset);
            if (window.size() < static_cast<size_t>(want)) window.resize(static_cast<size_t>(want));
            start = -1;
            if (!seek_to(fd, static_cast<int32_t>(offset))) return nullptr;
            if (!read_exact(fd, window.data(), static_cast<int32_t>(want))) return nullptr;
            start = offset;
            filled = want;
        }
        return window.data() + (offset - start);
    }

    // At least n bytes at offset as peek gives them, and in *available how many from offset on
    // the window holds: for a scan that goes on through the window without reading it again.
    const unsigned char* peek_run(int64_t offset, int32_t n, int64_t* available) {
        const unsigned char* bytes = peek(offset, n);
        *available = bytes ? start + filled - offset : 0;
        return bytes;
    }

    // n bytes at offset, n at most the window's size; false when they are not all in the file.
    bool read(int64_t offset, void* out, int32_t n) {
        const unsigned char* bytes = peek(offset, n);
        if (!bytes) return false;
        std::memcpy(out, bytes, static_cast<size_t>(n));
        return true;
    }

    // Any number of bytes: through the window when they fit it, else straight from the file.
    bool read_long(int64_t offset, void* out, int64_t n) {
        if (n <= window_size) return read(offset, out, static_cast<int32_t>(n));
        if (offset < 0 || offset + n > size) return false;
        return seek_to(fd, static_cast<int32_t>(offset)) && read_exact(fd, out, static_cast<int32_t>(n));
    }

    bool read_node(int32_t offset, IndexNode& node) {
        unsigned char image[KF_NODE_SIZE];
        if (!read(offset, image, KF_NODE_SIZE)) return false;
        node_decode(image, node);
        return true;
    }
};

// Whether the head at pos can begin a frame that ends at or before bound: a deleted_flag of 0 or
// 1 and a record_length of 0 or more. The two words of the 8-byte head are given back.
inline bool frame_head_fits(const unsigned char* head, int64_t pos, int64_t bound, int32_t* deleted_flag,
                            int32_t* record_length) {
    *deleted_flag = get_le32(head + KF_FRAME_FLAG_AT);
    *record_length = get_le32(head + KF_FRAME_LENGTH_AT);
    return (*deleted_flag == 0 || *deleted_flag == 1) && *record_length >= 0 &&
           pos + KF_FRAME_HEAD_SIZE + *record_length <= bound;
}
