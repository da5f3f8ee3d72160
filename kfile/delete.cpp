// Deleting records: the frame is marked deleted where it stands, and the key leaves the tree. A
// key in an inner node first changes places with its in-order predecessor; an underflowed node
// borrows from a sibling or merges with it, and a root left without keys gives way to its child.
// One template per step over the key form.
#include "kfile/journal.h"
#include "kfile/lock.h"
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
int exchange_with_predecessor(KeyedFile* h, const typename Form::Key& key, int32_t offset, IndexNode& node,
                              int i, int depth) {
    int32_t leaf_at = node.child_offset[i];
    IndexNode leaf;
    for (int d = depth + 1;; ++d) {
        if (d >= KF_MAX_TREE_DEPTH || leaf_at == offset) return fail_step(h, KF_E_DAMAGED);
        if (tree_node_read(leaf_at, &leaf, h) != 1) return KF_E_FAIL;
        if (is_leaf(leaf)) break;
        leaf_at = leaf.child_offset[leaf.key_count];
    }
    const int last = leaf.key_count - 1;
    take_key<Form>(*h, node, i, leaf, last);
    Form::set_slot(*h, leaf, last, key);  // its record offset stays: that position is about to go
    if (node_write(offset, &node, h) != 1) return KF_E_FAIL;
    return node_write(leaf_at, &leaf, h) == 1 ? 1 : KF_E_FAIL;
}

// What one deletion carries besides the key: the node that a merge made the only child of a root
// without keys, which the root replacement takes from here instead of reading it back; and the
// code of a slot that could not be freed. Such a slot is out of the tree already, so the deletion
// goes on, leaves the slot outside the free list, and reports the failure at its end.
struct Removal {
    int32_t merged_offset = KF_NO_OFFSET;
    IndexNode merged;
    int unfreed = 0;
};

void free_unlinked(KeyedFile* h, int32_t offset, Removal* removal) {
    if (node_free(offset, h) != 1 && removal->unfreed == 0) removal->unfreed = h->last_error;
}

// Rebalances child i of the node at `offset`, which has underflowed to one key, with a sibling:
// the right one, or the left one for the last child. Returns what the node's own deletion returns.
//
// Of the three nodes the one that gains a key is written first, the node above next, the one that
// loses a key last: a write that fails then leaves every key in at least one node of the tree.
template <class Form>
int rebalance(KeyedFile* h, int32_t offset, IndexNode& node, int i, int minimum, Removal* removal) {
    const int n = node.key_count;
    const bool left_underflowed = i < n;
    const int sep = left_underflowed ? i : i - 1;
    const int32_t left_at = node.child_offset[sep];
    const int32_t right_at = node.child_offset[sep + 1];
    if (left_at == right_at || left_at == offset || right_at == offset) return fail_step(h, KF_E_DAMAGED);
    IndexNode left;
    IndexNode right;
    if (tree_node_read(left_at, &left, h) != 1 || tree_node_read(right_at, &right, h) != 1) return KF_E_FAIL;
    const int nl = left.key_count;
    const int nr = right.key_count;
    // A child reports an underflow only after falling to one key; anything else on the disk
    // means the tree below is not what the walk down saw.
    if ((left_underflowed ? nl : nr) != 1) return fail_step(h, KF_E_DAMAGED);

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
        const int32_t gains = left_underflowed ? left_at : right_at;
        const int32_t loses = left_underflowed ? right_at : left_at;
        if (node_write(gains, left_underflowed ? &left : &right, h) != 1 || node_write(offset, &node, h) != 1 ||
            node_write(loses, left_underflowed ? &right : &left, h) != 1) {
            return KF_E_FAIL;
        }
        return 1;
    }

    // Merging: left takes the separator and all of right, and right goes to the free list.
    if (nl + 1 + nr > KF_NODE_KEYS) return fail_step(h, KF_E_DAMAGED);
    take_key<Form>(*h, left, nl, node, sep);
    for (int k = 0; k < nr; ++k) take_key<Form>(*h, left, nl + 1 + k, right, k);
    for (int k = 0; k <= nr; ++k) left.child_offset[nl + 1 + k] = right.child_offset[k];
    left.key_count = nl + 1 + nr;
    for (int k = sep; k < n - 1; ++k) take_key<Form>(*h, node, k, node, k + 1);
    for (int k = sep + 1; k < n; ++k) node.child_offset[k] = node.child_offset[k + 1];
    node.key_count = n - 1;
    if (node_write(left_at, &left, h) != 1 || node_write(offset, &node, h) != 1) return KF_E_FAIL;
    if (node.key_count == 0 && offset == h->root_offset) {
        removal->merged_offset = left_at;
        removal->merged = left;
    }
    // Right is freed once no node leads to it any more: freed while the node still named it, a
    // failed write would leave a slot of the tree on the free list, for the next split to take.
    free_unlinked(h, right_at, removal);
    return node.key_count >= minimum ? 1 : 0;
}

template <class Form>
int delete_key(KeyedFile* h, const typename Form::Key& key, int32_t offset, int depth, Removal* removal) {
    if (offset == KF_NO_OFFSET) return 2;
    if (depth >= KF_MAX_TREE_DEPTH) return fail_step(h, KF_E_DAMAGED);
    IndexNode node;
    if (tree_node_read(offset, &node, h) != 1) return KF_E_FAIL;
    const NodeKeys<Form> keys = node_keys<Form>(*h, node);
    const int n = keys.count;
    const int i = find_slot(key, keys.span());
    const bool here = i < n && compare_keys(keys.key[i], key) == 0;
    const int minimum = offset == h->root_offset ? 1 : 2;

    if (is_leaf(node)) {
        if (!here) return 2;
        for (int k = i; k < n - 1; ++k) take_key<Form>(*h, node, k, node, k + 1);
        node.key_count = n - 1;
        if (node_write(offset, &node, h) != 1) return KF_E_FAIL;
        return n - 1 >= minimum ? 1 : 0;
    }

    const int32_t child = node.child_offset[i];
    if (here && exchange_with_predecessor<Form>(h, key, offset, node, i, depth) != 1) return KF_E_FAIL;
    const int r = delete_key<Form>(h, key, child, depth + 1, removal);
    if (r != 0) return r;
    return rebalance<Form>(h, offset, node, i, minimum, removal);
}

// replace_root, with the node that a merge has just written as the new root when there is one.
int lower_root(KeyedFile* h, Removal* removal) {
    const int32_t old_root = h->root_offset;
    const int32_t new_root = h->root_node.child_offset[0];
    // The new root is read before the old one is freed, so that a failed read leaves the tree as
    // it stands, its cache still the node at root_offset. A merge has the node in hand: read back,
    // a read that failed would leave the tree a root without keys.
    IndexNode loaded;
    if (new_root != KF_NO_OFFSET) {
        if (new_root == old_root) return fail_step(h, KF_E_DAMAGED);
        if (removal->merged_offset == new_root) {
            loaded = removal->merged;
        } else if (tree_node_read(new_root, &loaded, h) != 1) {
            return KF_E_FAIL;
        }
    }
    // The old root holds no key. The header leaves it first, and only then does it go to the free
    // list: a header that named a freed root would make every key unreachable and hand the root
    // out again. A root word that cannot be written is written again by close.
    h->root_offset = new_root;
    if (new_root != KF_NO_OFFSET) h->root_node = loaded;
    const int stored = root_word_store(h);
    // An emptied tree keeps the old root in the cache: the next first root is built on it.
    free_unlinked(h, old_root, removal);
    return stored;
}

}  // namespace

template <class Form>
int tree_delete(KeyedFile* h, const typename Form::Key& key) {
    Removal removal;
    int r = delete_key<Form>(h, key, h->root_offset, 0, &removal);
    if (r == 2) return fail_step(h, KF_E_NOTFOUND);
    if (r == 0) r = lower_root(h, &removal);
    if (r != 1) return KF_E_FAIL;
    if (removal.unfreed != 0) return fail_step(h, removal.unfreed);
    return 1;
}

template int tree_delete<IntKeyForm>(KeyedFile*, const int32_t&);
template int tree_delete<StringKeyForm>(KeyedFile*, const StringKey&);

int mark_frame_deleted(KeyedFile* h, int32_t frame) {
    unsigned char flag[KF_WORD_SIZE];
    const int r = io_read_kept(h, static_cast<int64_t>(frame) + KF_FRAME_FLAG_AT, flag, KF_WORD_SIZE);
    if (r != 1) return r;
    if (get_le32(flag) != KF_FRAME_LIVE) return 1;
    put_le32(flag, KF_FRAME_DELETED);
    return io_write(h, static_cast<int64_t>(frame) + KF_FRAME_FLAG_AT, flag, KF_WORD_SIZE);
}

namespace {

template <class Form>
int delete_record(KeyedFile* h, const void* key_bytes) {
    const typename Form::Key key = Form::from_bytes(*h, key_bytes);
    KeyPosition<typename Form::Key> found{};
    const int searched = find_exact<Form>(h, key, &found);
    // A node that could not be read is a failure of the delete, not an absent key: the removal
    // that followed would take the key out of the tree and leave its frame live.
    if (searched < 0) return h->last_error < 0 ? h->last_error : KF_E_FAIL;
    const bool indexed = searched == 1;
    const int32_t frame = found.record_offset;
    // A frame offset inside the header or the node area belongs to a damaged index; writing a flag
    // there would damage a node as well.
    if (indexed && frame >= 0 && frame < h->data_start) return KF_E_DAMAGED;
    return remove_record<Form>(h, key, indexed ? frame : KF_NO_OFFSET);
}

}  // namespace

template <class Form>
int remove_record(KeyedFile* h, const typename Form::Key& key, int32_t frame) {
    if (tree_delete<Form>(h, key) != 1) return h->last_error;
    --h->record_count;
    const int marked = frame == KF_NO_OFFSET ? 1 : mark_frame_deleted(h, frame);
    if (marked != 1) return kf_fail(h, marked);
    return store_record_count(h);
}

template int remove_record<IntKeyForm>(KeyedFile*, const int32_t&, int32_t);
template int remove_record<StringKeyForm>(KeyedFile*, const StringKey&, int32_t);

int replace_root(KeyedFile* h) {
    Removal removal;
    const int r = lower_root(h, &removal);
    return r == 1 && removal.unfreed != 0 ? KF_E_FAIL : r;
}

int KFILE_delete(KeyedFile* handle, const void* key) {
    kf_detail_clear();
    KeyedFile* h = handle;
    if (!h || h->fd < 0) return kf_fail(KF_E_BADHANDLE);
    if (!h->writable) return kf_fail(KF_E_READONLY);
    if (!is_key_type(h->key_type) || !key) return kf_fail(KF_E_FAIL);
    // A damaged header may hold a count that one record fewer would carry below a 32-bit word.
    if (h->record_count == INT32_MIN) return kf_fail(KF_E_FAIL);
    const int r = run_writing_operation(h, 1, [&](HandleState&) {
        return with_key_form(*h, KF_E_FAIL, [&](auto form) { return delete_record<decltype(form)>(h, key); });
    });
    return r == 1 ? 1 : kf_fail(r);
}
