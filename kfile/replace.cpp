// Replacing records: a new version that fits the old frame is written over it; a longer one gets a
// frame of its own at the end of the file, its key leaves the tree and comes back with the new
// frame, and only then is the old frame marked deleted. All of it is one change, whole or absent.
#include <algorithm>
#include <climits>
#include <vector>

#include "kfile/journal.h"
#include "kfile/operation.h"
#include "kfile/sys.h"
#include "kfile/tree.h"

namespace {

// What a replace's body ends with, and whether kf_errno takes the code of its failure. The design's
// own (docs/quirks.md): a replace returns -99 for every failure, and sets kf_errno only for those
// of the longer version's removal and addition, and of the change itself; the others leave it as
// it was.
struct Outcome {
    Step step;
    bool reported;
};

// A failure that the result alone reports, with its cause in last_error.
Outcome unreported(KeyedFile* h, int cause) {
    static_cast<void>(step_fail(h, cause));
    return {Step::failed(KF_E_FAIL), false};
}

template <class Form>
Outcome replace_record(KeyedFile* h, const unsigned char* bytes, int32_t length, HandleState& saved) {
    const typename Form::Key key = Form::from_bytes(*h, bytes + h->key_offset);
    KeyPosition<typename Form::Key> found{};
    if (!find_exact<Form>(h, key, &found).ok()) return {Step::failed(KF_E_FAIL), false};

    int32_t frame = found.record_offset;
    // Written in place, a frame inside the header or the node area would overwrite nodes.
    if (frame >= 0 && frame < h->data_start) return unreported(h, KF_E_DAMAGED);
    // The frame's head, flag and length, in one read with the bytes that a version that fits
    // writes over (as far as the file goes): the commit has them in hand for its journal.
    const int64_t ahead = std::max<int64_t>(KF_FRAME_HEAD_SIZE, std::min<int64_t>(KF_FRAME_HEAD_SIZE + static_cast<int64_t>(length),
                                                                                  io_length(h) - frame));
    std::vector<unsigned char> old_frame(static_cast<size_t>(ahead));
    const int read = io_read_kept(h, frame, old_frame.data(), static_cast<int32_t>(ahead));
    if (read != 1) return unreported(h, read);
    const int32_t deleted_flag = get_le32(old_frame.data() + KF_FRAME_FLAG_AT);
    const int32_t old_length = get_le32(old_frame.data() + KF_FRAME_LENGTH_AT);
    if (deleted_flag != KF_FRAME_LIVE) return {Step::failed(KF_E_FAIL), false};

    if (old_length >= length) {
        if (length > INT32_MAX - KF_FRAME_HEAD_SIZE) return unreported(h, KF_E_FAIL);
        FrameHeadImage head;
        frame_head_encode(KF_FRAME_LIVE, length, head);
        int r = io_write(h, frame, head, KF_FRAME_HEAD_SIZE);
        if (r == 1) r = io_write(h, static_cast<int64_t>(frame) + KF_FRAME_HEAD_SIZE, bytes, length);
        return r == 1 ? Outcome{Step::done(), false} : unreported(h, r);
    }

    // The add after the delete would find the file full: it grows first, and the old frame moves
    // up with the record area.
    if (h->record_count - 1 >= h->capacity) {
        // As for an add, a failed growth is -99 whatever stopped it.
        if (!grow_in_operation(h).ok()) return {Step::failed(KF_E_FAIL), true};
        saved = state_of(*h);
        const Step found_again = find_exact<Form>(h, key, &found);
        if (!found_again.ok()) return {found_again, true};
        frame = found.record_offset;
    }
    const int32_t new_frame = h->end_offset;
    if (new_frame < h->data_start) return {Step::failed(KF_E_DAMAGED), true};
    if (static_cast<int64_t>(new_frame) + KF_FRAME_HEAD_SIZE + length > INT32_MAX) return {Step::failed(KF_E_FAIL), true};
    FrameHeadImage head;
    frame_head_encode(KF_FRAME_LIVE, length, head);
    int r = io_write(h, new_frame, head, KF_FRAME_HEAD_SIZE);
    if (r == 1) r = io_write(h, static_cast<int64_t>(new_frame) + KF_FRAME_HEAD_SIZE, bytes, length);
    if (r != 1) return {Step::failed(r), true};
    h->end_offset = static_cast<int32_t>(io_length(h));
    const Step removed = tree_delete<Form>(h, key);
    if (!removed.ok()) return {removed, true};
    const KeyEntry<typename Form::Key> entry{new_frame, key, KF_NO_OFFSET};
    const Step inserted = tree_insert<Form>(entry, h);
    if (!inserted.ok()) return {inserted, true};
    const Step marked = mark_frame_deleted(h, frame);
    return {marked, !marked.ok()};
}

}  // namespace

int KFILE_replace(KeyedFile* handle, const void* record, int32_t length) {
    kf_detail_clear();
    KeyedFile* h = handle;
    // The design's own: every failure returns -99, with kf_errno for the refusals below.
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
    Outcome outcome{Step::done(), true};
    const Step r = run_writing_operation(h, 1, [&](HandleState& saved) {
        outcome = with_key_form(*h, Outcome{Step::failed(KF_E_FAIL), true}, [&](auto form) {
            return replace_record<decltype(form)>(h, bytes, length, saved);
        });
        return outcome.step;
    });
    if (r.ok()) return 1;
    // A failed start or commit (the body then succeeded, or never ran) is reported like the
    // longer version's steps.
    if (r.code() != outcome.step.code() || outcome.step.ok() || outcome.reported) kf_errno = r.code();
    return KF_E_FAIL;
}
