// Replacing records: a new version that fits the old frame is written over it; a longer one is
// deleted and added again, and put back as it was when the add fails.
#include <climits>
#include <memory>
#include <new>

#include "kfile/sys.h"
#include "kfile/tree.h"

namespace {

// The delete of the old version, or the add of the longer one after it, failed: unless a key is
// in the tree, the old record comes back, its frame live again and its key in the tree with that
// frame, so that a failed replace loses nothing. kf_errno keeps the code of the failed step.
template <class Form>
void restore(KeyedFile* h, int32_t frame, const typename Form::Key& key) {
    // A growth that failed after closing the old file has left nothing to write through.
    if (h->fd < 0) return;
    // The failed add may have entered the new version after all, and counted it: it stays.
    int32_t indexed = KF_NO_OFFSET;
    if (tree_holds<Form>(h, key, &indexed) == 1) return;
    if (!seek_to(h->fd, frame + KF_FRAME_FLAG_AT) || !write_word(h->fd, KF_FRAME_LIVE)) return;
    const KeyEntry<typename Form::Key> entry{frame, key, KF_NO_OFFSET};
    if (!tree_entered<Form>(h, tree_insert<Form>(entry, h), key, frame)) return;
    ++h->record_count;
    store_record_count(h);
}

template <class Form>
int replace_record(KeyedFile* h, const void* record, int32_t length) {
    if (!record_holds_key(*h, record, length)) {
        kf_errno = KF_E_BADRECORD;
        return KF_E_FAIL;
    }
    const auto* bytes = static_cast<const unsigned char*>(record);
    const typename Form::Key key = Form::from_bytes(*h, bytes + h->key_offset);
    KeyPosition<typename Form::Key> found{};
    if (find_exact<Form>(h, key, &found) != 1) return KF_E_FAIL;

    const int32_t frame = found.record_offset;
    // Written in place, a frame inside the header or the node area would overwrite nodes.
    if (frame >= 0 && frame < h->data_start) return fail_step(h, KF_E_DAMAGED);
    // The frame's head, flag and length, in one read.
    FrameHeadImage old_head;
    if (!seek_to(h->fd, frame)) return fail_step(h, KF_E_SEEK);
    if (!read_exact(h->fd, old_head, sizeof old_head)) return fail_step(h, KF_E_READ);
    const int32_t deleted_flag = get_le32(old_head + KF_FRAME_FLAG_AT);
    const int32_t old_length = get_le32(old_head + KF_FRAME_LENGTH_AT);
    if (deleted_flag != KF_FRAME_LIVE) return KF_E_FAIL;
    if (!seek_to(h->fd, frame)) return fail_step(h, KF_E_SEEK);

    if (old_length >= length) {
        // Head and bytes in one write: one that fails leaves the old record whole, where a failing
        // second write would leave a shorter length over the old bytes, a record cut short.
        if (length > INT32_MAX - KF_FRAME_HEAD_SIZE) return fail_step(h, KF_E_FAIL);
        const size_t size = KF_FRAME_HEAD_SIZE + static_cast<size_t>(length);
        const std::unique_ptr<unsigned char[]> image(new (std::nothrow) unsigned char[size]);
        if (!image) return fail_step(h, KF_E_FAIL);
        FrameHeadImage head;
        frame_head_encode(KF_FRAME_LIVE, length, head);
        std::memcpy(image.get(), head, sizeof head);
        if (length > 0) std::memcpy(image.get() + KF_FRAME_HEAD_SIZE, bytes, static_cast<size_t>(length));
        if (!write_exact(h->fd, image.get(), static_cast<int32_t>(size))) return fail_step(h, KF_E_WRITE);
        return 1;
    }

    const int32_t data_start = h->data_start;
    if (KFILE_delete(h, bytes + h->key_offset) != 1) {
        // A deletion can fail after its key has left the tree (marking the frame, writing the
        // count): the old record comes back then too.
        restore<Form>(h, frame, key);
        return KF_E_FAIL;
    }
    if (KFILE_add(h, record, length) == 1) return 1;
    // A growth inside the add may have succeeded before its frame failed: the old frame then
    // moved up with the whole record area.
    restore<Form>(h, frame + (h->data_start - data_start), key);
    return KF_E_FAIL;
}

}  // namespace

int KFILE_replace(KeyedFile* handle, const void* record, int32_t length) {
    kf_detail_clear();
    KeyedFile* h = handle;
    if (!h || h->fd < 0) {
        kf_errno = KF_E_BADHANDLE;
        return KF_E_FAIL;
    }
    if (!h->writable) {
        kf_errno = KF_E_READONLY;
        return KF_E_FAIL;
    }
    if (!is_key_type(h->key_type)) return kf_fail(KF_E_FAIL);
    return with_key_form(*h, KF_E_FAIL, [&](auto form) { return replace_record<decltype(form)>(h, record, length); });
}
