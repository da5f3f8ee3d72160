// Adding records: a full file grows first, the record's frame is appended, and its key descends
// to a leaf, splitting full nodes on the way back up. One template per step over the key form.
#include <climits>
#include <string>

#include "kfile/journal.h"
#include "kfile/operation.h"
#include "kfile/sys.h"
#include "kfile/tree.h"

namespace {

template <class Form>
using Entry = KeyEntry<typename Form::Key>;

// Moves the entry of position k - 1 (record offset, key and the child to its right) to k.
template <class Form>
void move_entry_right(const KeyedFile& h, IndexNode& node, int k) {
    node.record_offset[k] = node.record_offset[k - 1];
    Form::copy_slot(h, node, k, node, k - 1);
    node.child_offset[k + 1] = node.child_offset[k];
}

template <class Form>
void put_entry(const KeyedFile& h, IndexNode& node, int j, const Entry<Form>& entry) {
    node.record_offset[j] = entry.record_offset;
    Form::set_slot(h, node, j, entry.key);
    node.child_offset[j + 1] = entry.right_child;
}

// What an insertion below a node answers the node: the key was placed in that subtree, a key
// (the entry handed up) must go into the node itself, the key is there already, or a step failed
// (its code in last_error).
enum class Insertion { placed, goes_up, duplicate, failed };

// Places s, which belongs at position i of the full node at `offset`, by splitting the node: the
// middle of the five entries goes up in `up`, the two above it into a new node.
template <class Form>
Insertion split(KeyedFile* h, int32_t offset, IndexNode& node, int i, const Entry<Form>& s, Entry<Form>* up) {
    // The five entries in key order are e0 to e4 with the children c0 to c5. The node is
    // rearranged in place to hold e0 to e3 with c0 to c4; e4 and c5 are either s and its right
    // child, or what the node's last position held before.
    const IndexNode before = node;
    if (i < KF_NODE_KEYS) {
        for (int k = KF_NODE_KEYS - 1; k > i; --k) move_entry_right<Form>(*h, node, k);
        put_entry<Form>(*h, node, i, s);
    }
    int32_t right = KF_NO_OFFSET;
    if (!node_alloc(h, &right).ok()) return Insertion::failed;

    up->record_offset = node.record_offset[2];
    up->key = Form::of_slot(*h, node, 2);
    up->right_child = right;

    // The left half is the rearranged node as it stands: its positions 2 and 3 keep e2 and e3.
    node.key_count = 2;

    // The right half starts from a zeroed image.
    IndexNode half{};
    half.key_count = 2;
    half.record_offset[0] = node.record_offset[3];
    Form::copy_slot(*h, half, 0, node, 3);
    half.child_offset[0] = node.child_offset[3];
    half.child_offset[1] = node.child_offset[KF_NODE_KEYS];
    if (i == KF_NODE_KEYS) {
        half.record_offset[1] = s.record_offset;
        Form::set_slot(*h, half, 1, s.key);
        half.child_offset[2] = s.right_child;
    } else {
        half.record_offset[1] = before.record_offset[3];
        Form::copy_slot(*h, half, 1, before, 3);
        half.child_offset[2] = before.child_offset[KF_NODE_KEYS];
    }
    if (!node_write(offset, &node, h).ok() || !node_write(right, &half, h).ok()) return Insertion::failed;
    return Insertion::goes_up;
}

template <class Form>
Insertion node_insert(KeyedFile* h, const Entry<Form>& entry, int32_t offset, Entry<Form>* up, int depth) {
    if (offset == KF_NO_OFFSET) {
        up->record_offset = entry.record_offset;
        up->key = entry.key;
        up->right_child = KF_NO_OFFSET;
        return Insertion::goes_up;
    }
    if (depth >= KF_MAX_TREE_DEPTH) {
        static_cast<void>(step_fail(h, KF_E_DAMAGED));
        return Insertion::failed;
    }
    IndexNode node;
    if (!tree_node_read(offset, &node, h).ok()) return Insertion::failed;
    const NodeKeys<Form> keys = node_keys<Form>(*h, node);
    const int n = keys.count;
    const int i = find_slot(entry.key, keys.span());
    if (i < n && compare_keys(keys.key[i], entry.key) == 0) return Insertion::duplicate;

    // Below a leaf there is nothing, whatever a damaged leaf's other child words say.
    const int32_t below = is_leaf(node) ? KF_NO_OFFSET : node.child_offset[i];
    Entry<Form> s;
    const Insertion r = node_insert<Form>(h, entry, below, &s, depth + 1);
    if (r != Insertion::goes_up) return r;

    if (n < KF_NODE_KEYS) {
        const int j = find_slot(s.key, keys.span());
        for (int k = n; k > j; --k) move_entry_right<Form>(*h, node, k);
        put_entry<Form>(*h, node, j, s);
        node.key_count = n + 1;
        return node_write(offset, &node, h).ok() ? Insertion::placed : Insertion::failed;
    }
    return split<Form>(h, offset, node, i, s, up);
}

}  // namespace

template <class Form>
Step tree_insert(const KeyEntry<typename Form::Key>& entry, KeyedFile* h) {
    Entry<Form> up;
    switch (node_insert<Form>(h, entry, h->root_offset, &up, 0)) {
    case Insertion::placed: return Step::done();
    case Insertion::duplicate: return step_fail(h, KF_E_DUPLICATE);
    case Insertion::failed: return Step::failed(h->last_error);
    case Insertion::goes_up: break;
    }

    // The root split, or the tree was empty: a new root above it.
    int32_t slot = KF_NO_OFFSET;
    const Step allocated = node_alloc(h, &slot);
    if (!allocated.ok()) return allocated;
    // Built on the root cache as it stands: beyond its one key and two children the new root
    // carries whatever the cache held (the old root's left half, or the last root freed).
    IndexNode root = h->root_node;
    root.key_count = 1;
    root.record_offset[0] = up.record_offset;
    Form::set_slot(*h, root, 0, up.key);
    root.child_offset[0] = h->root_offset;
    root.child_offset[1] = up.right_child;
    // The handle names the new root before it is written, so that node_write keeps the root cache
    // equal to it; a failure drops the operation's change, and the handle's state with it.
    h->root_offset = slot;
    h->root_node = root;
    const Step written = node_write(slot, &root, h);
    return written.ok() ? root_word_store(h) : written;
}

template Step tree_insert<IntKeyForm>(const KeyEntry<int32_t>&, KeyedFile*);
template Step tree_insert<StringKeyForm>(const KeyEntry<StringKey>&, KeyedFile*);

namespace {

template <class Form>
Step add_record(KeyedFile* h, const void* record, int32_t length, HandleState& saved) {
    const auto* bytes = static_cast<const unsigned char*>(record);
    // A damaged header may hold a count that one more record would carry past a 32-bit word.
    if (h->record_count == INT32_MAX) return Step::failed(KF_E_FAIL);
    if (h->record_count >= h->capacity) {
        // The design's own: a failed growth fails the add with -99, whatever stopped it.
        if (!grow_in_operation(h).ok()) return Step::failed(KF_E_FAIL);
        saved = state_of(*h);
    }
    return append_record<Form>(h, bytes, length, Form::from_bytes(*h, bytes + h->key_offset));
}

}  // namespace

template <class Form>
Step append_record(KeyedFile* h, const unsigned char* bytes, int32_t length, const typename Form::Key& key) {
    // The frame goes behind the node area and every offset must stay a 32-bit word.
    const int32_t frame = h->end_offset;
    if (frame < h->data_start) return Step::failed(KF_E_DAMAGED);
    if (static_cast<int64_t>(frame) + KF_FRAME_HEAD_SIZE + length > INT32_MAX) {
        kf_detail_full(h->path, "a record of " + std::to_string(length) + " bytes at its end would end at byte " +
                                    std::to_string(static_cast<int64_t>(frame) + KF_FRAME_HEAD_SIZE + length));
        return Step::failed(KF_E_FAIL);
    }
    FrameHeadImage head;
    frame_head_encode(KF_FRAME_LIVE, length, head);
    int r = io_write(h, frame, head, KF_FRAME_HEAD_SIZE);
    if (r == 1) r = io_write(h, frame + KF_FRAME_HEAD_SIZE, bytes, length);
    if (r != 1) return io_failed(h, r);
    h->end_offset = static_cast<int32_t>(io_length(h));

    // The frame is in the change before the key goes in: a refused duplicate leaves it behind
    // (docs/quirks.md).
    const KeyEntry<typename Form::Key> entry{frame, key, KF_NO_OFFSET};
    const Step inserted = tree_insert<Form>(entry, h);
    if (!inserted.ok()) return inserted;
    ++h->record_count;
    return store_record_count(h);
}

template Step append_record<IntKeyForm>(KeyedFile*, const unsigned char*, int32_t, const int32_t&);
template Step append_record<StringKeyForm>(KeyedFile*, const unsigned char*, int32_t, const StringKey&);

int KFILE_add(KeyedFile* handle, const void* record, int32_t length) {
    kf_detail_clear();
    KeyedFile* h = handle;
    if (!h || h->fd < 0) return kf_fail(KF_E_BADHANDLE);
    if (!h->writable) {
        // The design's own: -99, with the cause in kf_errno (a delete returns the cause itself).
        kf_errno = KF_E_READONLY;
        return KF_E_FAIL;
    }
    if (!is_key_type(h->key_type)) return kf_fail(KF_E_FAIL);
    if (!record_holds_key(*h, record, length)) return kf_fail(KF_E_BADRECORD);
    return kf_result(run_writing_operation(h, KF_E_DUPLICATE, [&](HandleState& saved) {
        return with_key_form(*h, Step::failed(KF_E_FAIL), [&](auto form) { return add_record<decltype(form)>(h, record, length, saved); });
    }));
}
