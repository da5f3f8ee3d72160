// Replacing records: a new version that fits the old frame is written over it; a longer one gets a
// frame of its own at the end of the file, its key leaves the tree and comes back with the new
// frame, and only then is the old frame marked deleted. All of it is one change, whole or absent.
#include <algorithm>
#include <climits>
#include <vector>

#include "kfile/journal.h"
#include "kfile/lock.h"
#include "kfile/sys.h"
#include "kfile/tree.h"

namespace {

// The result of a replace's body and whether kf_errno takes its code: most failures are reported
// by the result alone, as the design has it; those of the longer version's removal and addition,
// and of the change itself, set kf_errno too.
struct Outcome {
    int result;
    bool reported;
};

template <class Form>
Outcome replace_record(KeyedFile* h, const unsigned char* bytes, int32_t length, HandleState& saved) {
    const typename Form::Key key = Form::from_bytes(*h, bytes + h->key_offset);
    KeyPosition<typename Form::Key> found{};
    if (find_exact<Form>(h, key, &found) != 1) return {KF_E_FAIL, false};

    int32_t frame = found.record_offset;
    // Written in place, a frame inside the header or the node area would overwrite nodes.
    if (frame >= 0 && frame < h->data_start) return {fail_step(h, KF_E_DAMAGED), false};
    // The frame's head, flag and length, in one read with the bytes that a version that fits
    // writes over (as far as the file goes): the commit has them in hand for its journal.
    const int64_t ahead = std::max<int64_t>(KF_FRAME_HEAD_SIZE, std::min<int64_t>(KF_FRAME_HEAD_SIZE + static_cast<int64_t>(length),
                                                                                  io_length(h) - frame));
    std::vector<unsigned char> old_frame(static_cast<size_t>(ahead));
    const int read = io_read_kept(h, frame, old_frame.data(), static_cast<int32_t>(ahead));
    if (read != 1) return {fail_step(h, read), false};
    const int32_t deleted_flag = get_le32(old_frame.data() + KF_FRAME_FLAG_AT);
    const int32_t old_length = get_le32(old_frame.data() + KF_FRAME_LENGTH_AT);
    if (deleted_flag != KF_FRAME_LIVE) return {KF_E_FAIL, false};

    if (old_length >= length) {
        if (length > INT32_MAX - KF_FRAME_HEAD_SIZE) return {fail_step(h, KF_E_FAIL), false};
        FrameHeadImage head;
        frame_head_encode(KF_FRAME_LIVE, length, head);
        int r = io_write(h, frame, head, KF_FRAME_HEAD_SIZE);
        if (r == 1) r = io_write(h, static_cast<int64_t>(frame) + KF_FRAME_HEAD_SIZE, bytes, length);
        return {r == 1 ? 1 : fail_step(h, r), false};
    }

    // The add after the delete would find the file full: it grows first, and the old frame moves
    // up with the record area.
    if (h->record_count - 1 >= h->capacity) {
        if (grow_in_operation(h) != 1) return {KF_E_FAIL, true};
        saved = state_of(*h);
        if (find_exact<Form>(h, key, &found) != 1) return {h->last_error, true};
        frame = found.record_offset;
    }
    const int32_t new_frame = h->end_offset;
    if (new_frame < h->data_start) return {KF_E_DAMAGED, true};
    if (static_cast<int64_t>(new_frame) + KF_FRAME_HEAD_SIZE + length > INT32_MAX) return {KF_E_FAIL, true};
    FrameHeadImage head;
    frame_head_encode(KF_FRAME_LIVE, length, head);
    int r = io_write(h, new_frame, head, KF_FRAME_HEAD_SIZE);
    if (r == 1) r = io_write(h, static_cast<int64_t>(new_frame) + KF_FRAME_HEAD_SIZE, bytes, length);
    if (r != 1) return {r, true};
    h->end_offset = static_cast<int32_t>(io_length(h));
    if (tree_delete<Form>(h, key) != 1) return {h->last_error, true};
    const KeyEntry<typename Form::Key> entry{new_frame, key, KF_NO_OFFSET};
    if (tree_insert<Form>(entry, h) != 1) return {h->last_error, true};
    r = mark_frame_deleted(h, frame);
    return {r, r != 1};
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
    if (!record_holds_key(*h, record, length)) {
        kf_errno = KF_E_BADRECORD;
        return KF_E_FAIL;
    }
    const auto* bytes = static_cast<const unsigned char*>(record);
    Outcome outcome{1, true};
    const int r = run_writing_operation(h, 1, [&](HandleState& saved) {
        outcome = with_key_form(*h, Outcome{KF_E_FAIL, true}, [&](auto form) {
            return replace_record<decltype(form)>(h, bytes, length, saved);
        });
        return outcome.result;
    });
    if (r == 1) return 1;
    // A failed start or commit (the body then succeeded, or never ran) is reported like the
    // longer version's steps.
    if (r != outcome.result || outcome.result == 1 || outcome.reported) kf_errno = r;
    return KF_E_FAIL;
}
