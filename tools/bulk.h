// The adds of a load or an import, committed in batches. A batch writes the file once however
// often it grows on the way, and leaves the bytes that the same adds one by one leave. It holds
// the file alone, and the whole file in memory while it grows, so a batch ends after a bounded
// number of adds and bytes, and none is begun on a file that is already large: there the adds
// are committed one by one.
#pragma once

#include <cstdint>
#include <string>

#include "kfile/kfile.h"
#include "tools/cli.h"

class BulkAdds {
public:
    static constexpr int32_t BATCH_RECORDS = 1000;
    static constexpr int64_t BATCH_BYTES = 8 << 20;
    static constexpr int64_t FILE_LIMIT = KFILE_BATCH_FILE_LIMIT;  // no batch on a larger file

    BulkAdds(KeyedFile* handle, std::string path) : h_(handle), path_(std::move(path)) {}

    // Adds the record (inside a batch where one may be open). 1, or the library's code in
    // *failure; a failure drops the adds still pending, and no add follows it.
    int add(const void* record, int32_t length, LibraryFailure* failure);
    // Commits the adds still pending. 1, or the code in *failure (they are then dropped).
    int finish(LibraryFailure* failure);
    // Ends a batch without committing it, before the handle is given up after a failure.
    void drop();
    // The adds that reached the file, and those that a failure now would drop.
    int64_t committed() const { return committed_; }
    int32_t pending() const { return pending_; }

private:
    KeyedFile* h_;
    std::string path_;
    bool in_batch_ = false;
    int32_t pending_ = 0;
    int64_t pending_bytes_ = 0;
    int64_t committed_ = 0;
};
