// Deleting records: the frame is marked deleted where it stands, and the key leaves the tree. A
// key in an inner node first changes places with its in-order predecessor; an underflowed node
// borrows from a sibling or merges with it, and a root left without keys gives way to its child.
// One template per step over the key form.
#include "kfile/journal.h"
#include "kfile/operation.h"
#include "kfile/sys.h"
#include "kfile/tree.h"

namespace {

// Takes the entry at position `from` of `source` (record offset and key) into position `to` of
// `target`; children move separately.
template <class Form>
void take_key(const KeyedFile& h, IndexNode& target, int to, const IndexNode& source, int from) {
    target.record_offset[to] = source.record_offset[from];
    Form::copy_slot(h, target, to, source, from);
}

// The key at position i of the inner node changes places with its in-order predecessor, the last
// key of the rightmost leaf below child i: the node takes the predecessor, and that leaf's last
// position takes the key being deleted, so the deletion goes on in a leaf.
template <class Form>
Step exchange_with_predecessor(KeyedFile* h, const typename Form::Key& key, int32_t offset, IndexNode& node,
                               int i, int depth) {
    int32_t leaf_at = node.child_offset[i];
    IndexNode leaf;
    for (int d = depth + 1;; ++d) {
        if (d >= KF_MAX_TREE_DEPTH || leaf_at == offset) return step_fail(h, KF_E_DAMAGED);
        const Step read = tree_node_read(leaf_at, &leaf, h);
        if (!read.ok()) return read;
        if (is_leaf(leaf)) break;
        leaf_at = leaf.child_offset[leaf.key_count];
    }
    const int last = leaf.key_count - 1;
    take_key<Form>(*h, node, i, leaf, last);
    Form::set_slot(*h, leaf, last, key);  // its record offset stays: that position is about to go
    const Step written = node_write(offset, &node, h);
    return written.ok() ? node_write(leaf_at, &leaf, h) : written;
}

// What a removal below a node answers the node: the key is gone and the subtree's top kept its
// minimum, or it underflowed (to one key, or a root to none) and needs rebalancing, or the key was
// not there, or a step failed (its code in last_error).
enum class Removal { removed, underflowed, absent, failed };

Removal removal_of(const Step& step) { return step.ok() ? Removal::removed : Removal::failed; }

// Rebalances child i of the node at `offset`, which has underflowed to one key, with a sibling:
// the right one, or the left one for the last child. Returns what the node's own deletion returns.
// Every node it writes or frees goes into the operation's change, which a failure drops whole.
template <class Form>
Removal rebalance(KeyedFile* h, int32_t offset, IndexNode& node, int i, int minimum) {
    const int n = node.key_count;
    const bool left_underflowed = i < n;
    const int sep = left_underflowed ? i : i - 1;
    const int32_t left_at = node.child_offset[sep];
    const int32_t right_at = node.child_offset[sep + 1];
    if (left_at == right_at || left_at == offset || right_at == offset) return removal_of(step_fail(h, KF_E_DAMAGED));
    IndexNode left;
    IndexNode right;
    if (!tree_node_read(left_at, &left, h).ok() || !tree_node_read(right_at, &right, h).ok()) return Removal::failed;
    const int nl = left.key_count;
    const int nr = right.key_count;
    // A child reports an underflow only after falling to one key; anything else on the disk
    // means the tree below is not what the walk down saw.
    if ((left_underflowed ? nl : nr) != 1) return removal_of(step_fail(h, KF_E_DAMAGED));

    if ((left_underflowed ? nr : nl) > 2) {
        if (left_underflowed) {
            // Borrowing from the right: the separator comes down, right's first key goes up.
            take_key<Form>(*h, left, nl, node, sep);
            left.child_offset[nl + 1] = right.child_offset[0];
            left.key_count = nl + 1;
            take_key<Form>(*h, node, sep, right, 0);
            for (int k = 0; k < nr - 1; ++k) take_key<Form>(*h, right, k, right, k + 1);
            for (int k = 0; k < nr; ++k) right.child_offset[k] = right.child_offset[k + 1];
            right.key_count = nr - 1;
        } else {
            // Borrowing from the left: the separator comes down, left's last key goes up.
            for (int k = nr; k > 0; --k) take_key<Form>(*h, right, k, right, k - 1);
            for (int k = nr + 1; k > 0; --k) right.child_offset[k] = right.child_offset[k - 1];
            take_key<Form>(*h, right, 0, node, sep);
            right.child_offset[0] = left.child_offset[nl];
            right.key_count = nr + 1;
            take_key<Form>(*h, node, sep, left, nl - 1);
            left.key_count = nl - 1;
        }
        const bool written = node_write(offset, &node, h).ok() && node_write(left_at, &left, h).ok() &&
                             node_write(right_at, &right, h).ok();
        return written ? Removal::removed : Removal::failed;
    }

    // Merging: left takes the separator and all of right, and right goes to the free list.
    if (nl + 1 + nr > KF_NODE_KEYS) return removal_of(step_fail(h, KF_E_DAMAGED));
    take_key<Form>(*h, left, nl, node, sep);
    for (int k = 0; k < nr; ++k) take_key<Form>(*h, left, nl + 1 + k, right, k);
    for (int k = 0; k <= nr; ++k) left.child_offset[nl + 1 + k] = right.child_offset[k];
    left.key_count = nl + 1 + nr;
    for (int k = sep; k < n - 1; ++k) take_key<Form>(*h, node, k, node, k + 1);
    for (int k = sep + 1; k < n; ++k) node.child_offset[k] = node.child_offset[k + 1];
    node.key_count = n - 1;
    if (!node_write(left_at, &left, h).ok() || !node_write(offset, &node, h).ok() || !node_free(right_at, h).ok()) {
        return Removal::failed;
    }
    return node.key_count >= minimum ? Removal::removed : Removal::underflowed;
}

template <class Form>
Removal delete_key(KeyedFile* h, const typename Form::Key& key, int32_t offset, int depth) {
    if (offset == KF_NO_OFFSET) return Removal::absent;
    if (depth >= KF_MAX_TREE_DEPTH) return removal_of(step_fail(h, KF_E_DAMAGED));
    IndexNode node;
    if (!tree_node_read(offset, &node, h).ok()) return Removal::failed;
    const NodeKeys<Form> keys = node_keys<Form>(*h, node);
    const int n = keys.count;
    const int i = find_slot(key, keys.span());
    const bool here = i < n && compare_keys(keys.key[i], key) == 0;
    const int minimum = offset == h->root_offset ? 1 : 2;

    if (is_leaf(node)) {
        if (!here) return Removal::absent;
        for (int k = i; k < n - 1; ++k) take_key<Form>(*h, node, k, node, k + 1);
        node.key_count = n - 1;
        if (!node_write(offset, &node, h).ok()) return Removal::failed;
        return n - 1 >= minimum ? Removal::removed : Removal::underflowed;
    }

    const int32_t child = node.child_offset[i];
    if (here && !exchange_with_predecessor<Form>(h, key, offset, node, i, depth).ok()) return Removal::failed;
    const Removal r = delete_key<Form>(h, key, child, depth + 1);
    if (r != Removal::underflowed) return r;
    return rebalance<Form>(h, offset, node, i, minimum);
}

}  // namespace

// The root holds no key: its only child (or nothing) becomes the root, the header's root word
// follows, and the old slot goes to the free list.
Step replace_root(KeyedFile* h) {
    const int32_t old_root = h->root_offset;
    const int32_t new_root = h->root_node.child_offset[0];
    IndexNode loaded;
    if (new_root != KF_NO_OFFSET) {
        if (new_root == old_root) return step_fail(h, KF_E_DAMAGED);
        const Step read = tree_node_read(new_root, &loaded, h);
        if (!read.ok()) return read;
    }
    h->root_offset = new_root;
    // An emptied tree keeps the old root in the cache: the next first root is built on it.
    if (new_root != KF_NO_OFFSET) h->root_node = loaded;
    const Step stored = root_word_store(h);
    return stored.ok() ? node_free(old_root, h) : stored;
}

template <class Form>
Step tree_delete(KeyedFile* h, const typename Form::Key& key) {
    switch (delete_key<Form>(h, key, h->root_offset, 0)) {
    case Removal::removed: return Step::done();
    case Removal::underflowed: return replace_root(h);
    case Removal::absent: return step_fail(h, KF_E_NOTFOUND);
    case Removal::failed: break;
    }
    return Step::failed(h->last_error);
}

template Step tree_delete<IntKeyForm>(KeyedFile*, const int32_t&);
template Step tree_delete<StringKeyForm>(KeyedFile*, const StringKey&);

Step mark_frame_deleted(KeyedFile* h, int32_t frame) {
    unsigned char flag[KF_WORD_SIZE];
    const int r = io_read_kept(h, static_cast<int64_t>(frame) + KF_FRAME_FLAG_AT, flag, KF_WORD_SIZE);
    if (r != 1) return Step::failed(r);
    if (get_le32(flag) != KF_FRAME_LIVE) return Step::done();
    put_le32(flag, KF_FRAME_DELETED);
    return Step::of(io_write(h, static_cast<int64_t>(frame) + KF_FRAME_FLAG_AT, flag, KF_WORD_SIZE));
}

namespace {

template <class Form>
Step delete_record(KeyedFile* h, const void* key_bytes) {
    const typename Form::Key key = Form::from_bytes(*h, key_bytes);
    KeyPosition<typename Form::Key> found{};
    const Step searched = find_exact<Form>(h, key, &found);
    // A node that could not be read is a failure of the delete, not an absent key: the removal
    // that followed would take the key out of the tree and leave its frame live.
    if (!searched.ok() && searched.code() != KF_E_NOTFOUND) return searched;
    const bool indexed = searched.ok();
    const int32_t frame = found.record_offset;
    // A frame offset inside the header or the node area belongs to a damaged index; writing a flag
    // there would damage a node as well.
    if (indexed && frame >= 0 && frame < h->data_start) return Step::failed(KF_E_DAMAGED);
    return remove_record<Form>(h, key, indexed ? frame : KF_NO_OFFSET);
}

}  // namespace

template <class Form>
Step remove_record(KeyedFile* h, const typename Form::Key& key, int32_t frame) {
    const Step removed = tree_delete<Form>(h, key);
    if (!removed.ok()) return removed;
    --h->record_count;
    const Step marked = frame == KF_NO_OFFSET ? Step::done() : mark_frame_deleted(h, frame);
    if (!marked.ok()) return io_failed(h, marked.code());
    return store_record_count(h);
}

template Step remove_record<IntKeyForm>(KeyedFile*, const int32_t&, int32_t);
template Step remove_record<StringKeyForm>(KeyedFile*, const StringKey&, int32_t);

int KFILE_delete(KeyedFile* handle, const void* key) {
    kf_detail_clear();
    KeyedFile* h = handle;
    if (!h || h->fd < 0) return kf_fail(KF_E_BADHANDLE);
    // The design's own: the cause itself (an add returns -99 with it in kf_errno).
    if (!h->writable) return kf_fail(KF_E_READONLY);
    if (!is_key_type(h->key_type) || !key) return kf_fail(KF_E_FAIL);
    // A damaged header may hold a count that one record fewer would carry below a 32-bit word.
    if (h->record_count == INT32_MIN) return kf_fail(KF_E_FAIL);
    return kf_result(run_writing_operation(h, 1, [&](HandleState&) {
        return with_key_form(*h, Step::failed(KF_E_FAIL), [&](auto form) { return delete_record<decltype(form)>(h, key); });
    }));
}
