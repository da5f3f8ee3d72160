// Replacing records: a new version that fits the old frame is written over it; a longer one is
// deleted and added again, and put back as it was when the add fails.
#include "kfile/kfile_internal.h"

namespace {

int replace_fail(KeyedFile* h, int code) {
    h->last_error = code;
    return KF_E_FAIL;
}

// The add of a longer version failed after its delete succeeded: the old record comes back, its
// frame live again and its key in the tree with that frame, so that a failed replace loses
// nothing. kf_errno keeps the code of the add.
template <class Form>
void restore(KeyedFile* h, int32_t frame, const typename Form::Key& key) {
    // A growth that failed after closing the old file has left nothing to write through.
    if (h->fd < 0) return;
    if (!seek_to(h->fd, frame) || !write_word(h->fd, 0)) return;
    const KeyEntry<typename Form::Key> entry{frame, key, KF_NO_OFFSET};
    // A duplicate means the failed add had entered its key after all; the key is then in the tree
    // and counts like the restored one.
    if (Form::tree_insert(entry, h) != 1 && h->last_error != KF_E_DUPLICATE) return;
    ++h->record_count;
    if (seek_to(h->fd, h->count_field_pos)) write_word(h->fd, h->record_count);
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
    if (Form::find_exact(h, key, &found) != 1) return KF_E_FAIL;

    const int32_t frame = found.record_offset;
    // Written in place, a frame inside the header or the node area would overwrite nodes.
    if (frame >= 0 && frame < h->data_start) return replace_fail(h, KF_E_DAMAGED);
    // The frame's head, flag and length, in one read.
    unsigned char old_head[KF_FRAME_HEAD_SIZE];
    if (!seek_to(h->fd, frame)) return replace_fail(h, KF_E_SEEK);
    if (!read_exact(h->fd, old_head, sizeof old_head)) return replace_fail(h, KF_E_READ);
    const int32_t deleted_flag = get_le32(old_head);
    const int32_t old_length = get_le32(old_head + 4);
    if (deleted_flag != 0) return KF_E_FAIL;
    if (!seek_to(h->fd, frame)) return replace_fail(h, KF_E_SEEK);

    if (old_length >= length) {
        unsigned char head[KF_FRAME_HEAD_SIZE];
        put_le32(head, 0);
        put_le32(head + 4, length);
        if (!write_exact(h->fd, head, sizeof head) || !write_exact(h->fd, bytes, length)) {
            return replace_fail(h, KF_E_WRITE);
        }
        return 1;
    }

    const int32_t data_start = h->data_start;
    if (KFILE_delete(h, bytes + h->key_offset) != 1) return KF_E_FAIL;
    if (KFILE_add(h, record, length) == 1) return 1;
    // A growth inside the add may have succeeded before its frame failed: the old frame then
    // moved up with the whole record area.
    restore<Form>(h, frame + (h->data_start - data_start), key);
    return KF_E_FAIL;
}

}  // namespace

int KFILE_replace(KeyedFile* handle, const void* record, int32_t length) {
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
