#include "tools/bulk.h"

#include <cstdio>

namespace {

// The file's length, or -1 when it cannot be read. (The format keeps a file below 2 GiB.)
long file_length(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return -1;
    const long length = std::fseek(f, 0, SEEK_END) == 0 ? std::ftell(f) : -1;
    std::fclose(f);
    return length;
}

}  // namespace

int BulkAdds::add(const void* record, int32_t length, LibraryFailure* failure) {
    if (!in_batch_) {
        const long size = file_length(path_);
        // A file whose length cannot be read is simply not batched; its adds say what is wrong.
        if (size >= 0 && size <= FILE_LIMIT) {
            if (call_library(failure, [&] { return KFILE_begin_batch(h_); }) != 1) return -1;
            in_batch_ = true;
        }
    }
    const int added = call_library(failure, [&] { return KFILE_add(h_, record, length); });
    if (added != 1) {
        drop();
        return added;
    }
    if (!in_batch_) {
        ++committed_;
        return 1;
    }
    ++pending_;
    pending_bytes_ += length;
    if (pending_ < BATCH_RECORDS && pending_bytes_ < BATCH_BYTES) return 1;
    return finish(failure);
}

int BulkAdds::finish(LibraryFailure* failure) {
    if (!in_batch_) return 1;
    in_batch_ = false;
    const int ended = call_library(failure, [&] { return KFILE_end_batch(h_, 1); });
    if (ended == 1) committed_ += pending_;
    pending_ = 0;
    pending_bytes_ = 0;
    return ended;
}

void BulkAdds::drop() {
    if (in_batch_) KFILE_end_batch(h_, 0);
    in_batch_ = false;
    pending_ = 0;
    pending_bytes_ = 0;
}
