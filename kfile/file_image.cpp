// The file in memory for a reading handle's scan (file_image.h).
#include "kfile/file_image.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "kfile/lock.h"
#include "kfile/node_store.h"
#include "kfile/sys.h"

int64_t kf_image_most = 32 * 1024 * 1024;

namespace {

KfFileImage* image_of(const KeyedFile* h) { return h->own->nodes ? &h->own->nodes->image : nullptr; }

// The file's first length bytes in as few reads as the piece size allows; false when a read fails
// or the file ends early.
bool read_whole(int fd, unsigned char* bytes, int64_t length) {
    int64_t done = 0;
    while (done < length) {
        const int32_t want = static_cast<int32_t>(std::min<int64_t>(length - done, KF_IMAGE_READ));
        const int got = kf_sys_pread(fd, bytes + done, want, static_cast<int32_t>(done));
        if (got <= 0) return false;
        done += got;
    }
    return true;
}

}  // namespace

void image_load_for_scan(KeyedFile* h) {
    KfFileImage* image = image_of(h);
    // A reader that reads a committed state in memory over an unfinished change (it may not roll
    // the journal back) must not read the file's own bytes.
    if (!image || image->tried || h->writable || h->own->lock != KF_HOLDS_SHARED || h->own->change || h->own->overlay) return;
    image->tried = true;
    // The view's length is the file's: the lock has been held since the view was made current.
    const int64_t length = h->own->view.length;
    if (length <= 0 || length > kf_image_most || length > INT32_MAX) return;
    std::unique_ptr<unsigned char[]> bytes(new (std::nothrow) unsigned char[static_cast<size_t>(length)]);
    if (!bytes || !read_whole(h->fd, bytes.get(), length)) return;
    image->bytes = std::move(bytes);
    image->length = length;
}

void image_drop(KeyedFile* h) {
    KfFileImage* image = image_of(h);
    if (!image) return;
    image->bytes.reset();
    image->length = 0;
    image->tried = false;
}

int image_pread(const KeyedFile* h, void* buffer, int32_t count, int64_t offset) {
    const KfFileImage* image = image_of(h);
    if (!image || !image->bytes || count < 0 || offset < 0) return -1;
    if (offset >= image->length) return 0;
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(count, image->length - offset));
    std::memcpy(buffer, image->bytes.get() + offset, static_cast<size_t>(n));
    return n;
}
