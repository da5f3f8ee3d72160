// Key search and sequential scan, one template per search over the key form. No search writes to
// the file.
#include <algorithm>

#include "kfile/file_image.h"
#include "kfile/journal.h"
#include "kfile/operation.h"
#include "kfile/sys.h"
#include "kfile/tree.h"

namespace {

// The number of the node's keys that are less than or equal to key, from the slot search i:
// the first slot whose key is strictly greater, or n when there is none.
template <class Key>
int first_greater(const Key& key, std::span<const Key> s, int i) {
    return i < static_cast<int>(s.size()) && compare_keys(s[i], key) == 0 ? i + 1 : i;
}

// --- exact search --------------------------------------------------------------------------

// Integer files move their cursor's key to an exact hit; string files leave theirs alone: the
// design's (docs/quirks.md).
void note_exact_hit(KeyedFile* h, int32_t key) {
    h->int_cursor.key = key;
    path_forget(h);
}
void note_exact_hit(KeyedFile*, const StringKey&) {}

}  // namespace

template <class Form>
Step find_exact(KeyedFile* h, const typename Form::Key& key, KeyPosition<typename Form::Key>* result) {
    int32_t offset = h->root_offset;
    for (int depth = 0; offset != KF_NO_OFFSET; ++depth) {
        if (depth == KF_MAX_TREE_DEPTH) return step_fail(h, KF_E_DAMAGED);
        IndexNode node;
        const Step read = tree_node_read(offset, &node, h);
        if (!read.ok()) return read;
        const NodeKeys<Form> keys = node_keys<Form>(*h, node);
        const int i = find_slot(key, keys.span());
        if (i < keys.count && compare_keys(keys.key[i], key) == 0) {
            result->record_offset = node.record_offset[i];
            result->key = keys.key[i];
            result->node_offset = offset;
            result->slot = i;
            note_exact_hit(h, keys.key[i]);
            return Step::done();
        }
        if (is_leaf(node)) break;
        offset = node.child_offset[i];
    }
    return step_fail(h, KF_E_NOTFOUND);
}

// --- greater search ------------------------------------------------------------------------

// One descent from the root: at every level the child that holds the keys just above the search
// key, and the last key above it met on the way, which is the answer unless a deeper one is. The
// path to the answer is kept for the scan.
template <class Form>
Step find_greater(KeyedFile* h, const typename Form::Key& key, KeyPosition<typename Form::Key>* result) {
    KfScanPath path;
    int answer_depth = -1;
    int32_t offset = h->root_offset;
    IndexNode node;
    for (int depth = 0; offset != KF_NO_OFFSET; ++depth) {
        if (depth >= KF_MAX_TREE_DEPTH || !tree_node_read(offset, &node, h).ok()) return step_fail(h, KF_E_FAIL);
        const NodeKeys<Form> keys = node_keys<Form>(*h, node);
        const int above = first_greater(key, keys.span(), find_slot(key, keys.span()));
        path.offset[depth] = offset;
        path.index[depth] = above;
        if (above < keys.count) answer_depth = depth;
        if (is_leaf(node)) break;
        offset = node.child_offset[above];
    }
    if (answer_depth < 0 || !tree_node_read(path.offset[answer_depth], &node, h).ok()) return step_fail(h, KF_E_FAIL);
    const int slot = path.index[answer_depth];
    const typename Form::Key found = Form::of_slot(*h, node, slot);
    // In a sound tree the answer is always above the search key. Insisting on it keeps a scan over
    // a damaged tree moving forward, so it ends after at most every key once.
    if (compare_keys(found, key) <= 0) return step_fail(h, KF_E_FAIL);
    result->record_offset = node.record_offset[slot];
    result->key = found;
    result->node_offset = path.offset[answer_depth];
    result->slot = slot;
    Form::cursor(*h) = *result;
    path.depth = answer_depth + 1;
    if (h->own->nodes) h->own->nodes->path = path;
    return Step::done();
}

namespace {

int32_t scan_start(const KeyedFile&, int32_t cursor_key) { return cursor_key; }

StringKey scan_start(const KeyedFile& h, const StringKey& cursor_key) {
    return bounded_string_key(cursor_key.text, string_key_length(h));
}

// The key after the cursor's, from the path to it: the next slot of its leaf, the key of the first
// ancestor that has one to the right of the way down, or, for a key of an inner node, the first
// key of the leftmost leaf to its right. When the path cannot say (none kept, or the tree is not
// what it says), the scan searches from the root.
enum class PathStep { found, none_greater, unknown };

template <class Form>
PathStep step_from_path(KeyedFile* h, const typename Form::Key& key, KeyPosition<typename Form::Key>* result) {
    if (!h->own->nodes || h->own->nodes->path.depth == 0) return PathStep::unknown;
    KfScanPath path = h->own->nodes->path;
    IndexNode node;
    int d = path.depth - 1;
    if (!tree_node_read(path.offset[d], &node, h).ok()) return PathStep::unknown;
    int slot = path.index[d];
    if (slot >= node.key_count || compare_keys(Form::of_slot(*h, node, slot), key) != 0) return PathStep::unknown;
    if (is_leaf(node)) {
        ++slot;
        while (slot >= node.key_count) {
            if (d == 0) return PathStep::none_greater;
            --d;
            if (!tree_node_read(path.offset[d], &node, h).ok() || is_leaf(node)) return PathStep::unknown;
            slot = path.index[d];
        }
        path.index[d] = slot;
        path.depth = d + 1;
    } else {
        path.index[d] = slot + 1;
        int32_t offset = node.child_offset[slot + 1];
        for (;;) {
            if (++d >= KF_MAX_TREE_DEPTH || !tree_node_read(offset, &node, h).ok()) return PathStep::unknown;
            path.offset[d] = offset;
            path.index[d] = 0;
            if (is_leaf(node)) break;
            offset = node.child_offset[0];
        }
        slot = 0;
        path.depth = d + 1;
    }
    const typename Form::Key found = Form::of_slot(*h, node, slot);
    if (compare_keys(found, key) <= 0) return PathStep::unknown;
    result->record_offset = node.record_offset[slot];
    result->key = found;
    result->node_offset = path.offset[d];
    result->slot = slot;
    Form::cursor(*h) = *result;
    h->own->nodes->path = path;
    return PathStep::found;
}

}  // namespace

template <class Form>
Step scan_next(KeyedFile* h, KeyPosition<typename Form::Key>* result) {
    const typename Form::Key key = scan_start(*h, Form::cursor(*h).key);
    switch (step_from_path<Form>(h, key, result)) {
    case PathStep::found: return Step::done();
    case PathStep::none_greater: return step_fail(h, KF_E_FAIL);
    case PathStep::unknown: break;
    }
    return find_greater<Form>(h, key, result);
}

template Step find_exact<IntKeyForm>(KeyedFile*, const int32_t&, KeyPosition<int32_t>*);
template Step find_exact<StringKeyForm>(KeyedFile*, const StringKey&, KeyPosition<StringKey>*);
template Step find_greater<IntKeyForm>(KeyedFile*, const int32_t&, KeyPosition<int32_t>*);
template Step find_greater<StringKeyForm>(KeyedFile*, const StringKey&, KeyPosition<StringKey>*);
template Step scan_next<IntKeyForm>(KeyedFile*, KeyPosition<int32_t>*);
template Step scan_next<StringKeyForm>(KeyedFile*, KeyPosition<StringKey>*);

// --- KFILE_read ----------------------------------------------------------------------------

namespace {

// Record bytes read together with a frame's head: a record no longer than this (every record of the
// project database) costs one read.
constexpr size_t READ_AHEAD = 1024;

enum class Mode { equal, greater, greater_or_equal, sequential, unknown };


Mode mode_of(const char* mode) {
    if (!mode || std::strcmp(mode, "sq") == 0) return Mode::sequential;
    if (std::strcmp(mode, "eq") == 0) return Mode::equal;
    if (std::strcmp(mode, "gt") == 0) return Mode::greater;
    if (std::strcmp(mode, "ge") == 0) return Mode::greater_or_equal;
    return Mode::unknown;
}

// Runs the search of the mode, fetches the record it found into buffer and makes sure that the
// record holds the key that led to it. A search's failure is the read's, its code in last_error too;
// a failure to fetch the record leaves last_error alone.
template <class Form>
Step read_record(KeyedFile* h, const void* key_bytes, Mode mode, void* buffer, size_t buffer_capacity,
                 int32_t* out_length) {
    KeyPosition<typename Form::Key> found{};
    if (mode == Mode::unknown) return Step::failed(KF_E_FAIL);
    Step searched = Step::done();
    if (mode == Mode::sequential) {
        image_load_for_scan(h);
        searched = scan_next<Form>(h, &found);
    } else {
        if (!key_bytes) return Step::failed(KF_E_FAIL);
        const typename Form::Key key = Form::search_key(*h, key_bytes);
        if (mode == Mode::greater) {
            searched = find_greater<Form>(h, key, &found);
        } else {
            searched = find_exact<Form>(h, key, &found);
            if (!searched.ok() && mode == Mode::greater_or_equal) searched = find_greater<Form>(h, key, &found);
        }
    }
    if (!searched.ok()) return searched;

    // The frame's head and, for a record that fits what is read ahead, its bytes in one read.
    const int64_t at = found.record_offset;
    if (at < 0) return Step::failed(KF_E_SEEK);
    unsigned char ahead[KF_FRAME_HEAD_SIZE + READ_AHEAD];
    const int want = KF_FRAME_HEAD_SIZE + static_cast<int>(std::min<size_t>(buffer_capacity, READ_AHEAD));
    // Inside a batch the frame may be the batch's own, in memory: it is read through the change (or
    // through a reader's committed state).
    int got = 0;
    if (h->own->change || h->own->overlay) {
        const int64_t in_file = std::min<int64_t>(io_length(h) - at, want);
        got = in_file > 0 && io_read(h, at, ahead, static_cast<int32_t>(in_file)) == 1 ? static_cast<int>(in_file) : 0;
    } else {
        // From the scan's image the head alone: the record is then copied straight to the caller,
        // where reading ahead would copy a kilobyte per record for nothing.
        got = image_pread(h, ahead, KF_FRAME_HEAD_SIZE, at);
        if (got < 0) got = kf_sys_pread(h->fd, ahead, want, static_cast<int32_t>(at));
    }
    if (got < KF_WORD_SIZE) return io_failed(h, KF_E_READ);
    if (get_le32(ahead + KF_FRAME_FLAG_AT) != KF_FRAME_LIVE) return Step::failed(KF_E_FAIL);
    if (got < KF_FRAME_HEAD_SIZE) return io_failed(h, KF_E_READ);
    const int32_t length = get_le32(ahead + KF_FRAME_LENGTH_AT);
    if (length < 0) return Step::failed(KF_E_DAMAGED);
    if (static_cast<size_t>(length) > buffer_capacity || (length > 0 && !buffer)) {
        if (out_length) *out_length = length;
        return Step::failed(KF_E_TOOLONG);
    }
    const int32_t in_hand = std::min(length, got - KF_FRAME_HEAD_SIZE);
    if (in_hand > 0) std::memcpy(buffer, ahead + KF_FRAME_HEAD_SIZE, static_cast<size_t>(in_hand));
    if (in_hand < length) {
        const int32_t rest = length - in_hand;
        if (at + KF_FRAME_HEAD_SIZE + length > INT32_MAX) return io_failed(h, KF_E_READ);
        unsigned char* into = static_cast<unsigned char*>(buffer) + in_hand;
        const int64_t from = at + KF_FRAME_HEAD_SIZE + in_hand;
        if (image_pread(h, into, rest, from) != rest && io_read(h, from, into, rest) != 1) return io_failed(h, KF_E_READ);
    }
    // The index led here with found.key: a frame that holds another key (or none) belongs to a
    // damaged file, and its record is not the one asked for.
    if (!record_holds_key(*h, buffer, length) ||
        compare_keys(Form::from_bytes(*h, static_cast<const unsigned char*>(buffer) + h->key_offset), found.key) != 0) {
        return Step::failed(KF_E_DAMAGED);
    }
    if (out_length) *out_length = length;
    return Step::done();
}

}  // namespace

int KFILE_read(KeyedFile* handle, const void* key, void* buffer, size_t buffer_capacity,
               int32_t* out_length, const char* mode) {
    kf_detail_clear();
    KeyedFile* h = handle;
    if (!h || !kf_sys_descriptor_valid(h->fd)) return kf_fail(KF_E_BADHANDLE);
    const Step begun = op_begin(h, false);
    if (!begun.ok()) return kf_result(begun);
    Step r = Step::failed(KF_E_EMPTY);
    if (h->record_count != 0) {
        const Mode m = mode_of(mode);
        r = with_key_form(*h, Step::failed(KF_E_FAIL), [&](auto form) {
            return read_record<decltype(form)>(h, key, m, buffer, buffer_capacity, out_length);
        });
    }
    static_cast<void>(op_end(h, false, false));  // a read's end cannot fail
    return kf_result(r);
}
