// Deleting records: the frame is marked deleted where it stands, and the key leaves the tree. A
// key in an inner node first changes places with its in-order predecessor; an underflowed node
// borrows from a sibling or merges with it, and a root left without keys gives way to its child.
// The string and integer forms share one template per step.
#include "kfile/kfile_internal.h"

namespace {

int damaged(KeyedFile* h) {
    h->last_error = KF_E_DAMAGED;
    return KF_E_FAIL;
}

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
        if (d >= KF_MAX_TREE_DEPTH || leaf_at == offset) return damaged(h);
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

// Rebalances child i of the node at `offset`, which has underflowed to one key, with a sibling:
// the right one, or the left one for the last child. Returns what the node's own deletion returns.
template <class Form>
int rebalance(KeyedFile* h, int32_t offset, IndexNode& node, int i, int minimum) {
    const int n = node.key_count;
    const bool left_underflowed = i < n;
    const int sep = left_underflowed ? i : i - 1;
    const int32_t left_at = node.child_offset[sep];
    const int32_t right_at = node.child_offset[sep + 1];
    if (left_at == right_at || left_at == offset || right_at == offset) return damaged(h);
    IndexNode left;
    IndexNode right;
    if (tree_node_read(left_at, &left, h) != 1 || tree_node_read(right_at, &right, h) != 1) return KF_E_FAIL;
    const int nl = left.key_count;
    const int nr = right.key_count;
    // A child reports an underflow only after falling to one key; anything else on the disk
    // means the tree below is not what the walk down saw.
    if ((left_underflowed ? nl : nr) != 1) return damaged(h);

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
        if (node_write(offset, &node, h) != 1 || node_write(left_at, &left, h) != 1 ||
            node_write(right_at, &right, h) != 1) {
            return KF_E_FAIL;
        }
        return 1;
    }

    // Merging: left takes the separator and all of right, and right goes to the free list.
    if (nl + 1 + nr > KF_NODE_KEYS) return damaged(h);
    take_key<Form>(*h, left, nl, node, sep);
    for (int k = 0; k < nr; ++k) take_key<Form>(*h, left, nl + 1 + k, right, k);
    for (int k = 0; k <= nr; ++k) left.child_offset[nl + 1 + k] = right.child_offset[k];
    left.key_count = nl + 1 + nr;
    if (node_free(right_at, h) != 1) return KF_E_FAIL;
    for (int k = sep; k < n - 1; ++k) take_key<Form>(*h, node, k, node, k + 1);
    for (int k = sep + 1; k < n; ++k) node.child_offset[k] = node.child_offset[k + 1];
    node.key_count = n - 1;
    if (node_write(offset, &node, h) != 1 || node_write(left_at, &left, h) != 1) return KF_E_FAIL;
    return node.key_count >= minimum ? 1 : 0;
}

template <class Form>
int delete_key(KeyedFile* h, const typename Form::Key& key, int32_t offset, int depth) {
    if (offset == KF_NO_OFFSET) return 2;
    if (depth >= KF_MAX_TREE_DEPTH) return damaged(h);
    IndexNode node;
    if (tree_node_read(offset, &node, h) != 1) return KF_E_FAIL;
    const NodeKeys<Form> keys = node_keys<Form>(*h, node);
    const int n = keys.count;
    const int i = Form::find_slot(key, keys.span());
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
    const int r = delete_key<Form>(h, key, child, depth + 1);
    if (r != 0) return r;
    return rebalance<Form>(h, offset, node, i, minimum);
}

template <class Form>
int tree_delete_key(KeyedFile* h, const typename Form::Key& key) {
    const int r = delete_key<Form>(h, key, h->root_offset, 0);
    if (r == 1) return 1;
    if (r == 2) {
        h->last_error = KF_E_NOTFOUND;
        return KF_E_FAIL;
    }
    if (r != 0) return KF_E_FAIL;
    return replace_root(h);
}

// Marks the frame at `frame` deleted unless it already is. 1, or the code to fail with.
int mark_deleted(KeyedFile* h, int32_t frame) {
    // A frame offset inside the header or the node area belongs to a damaged index; writing a flag
    // there would damage a node as well.
    if (frame >= 0 && frame < h->data_start) return KF_E_DAMAGED;
    int32_t deleted_flag = 0;
    if (!seek_to(h->fd, frame)) return KF_E_SEEK;
    if (!read_word(h->fd, deleted_flag)) return KF_E_READ;
    if (deleted_flag != 0) return 1;
    if (!seek_to(h->fd, frame)) return KF_E_SEEK;
    return write_word(h->fd, 1) ? 1 : KF_E_WRITE;
}

template <class Form>
int delete_record(KeyedFile* h, const void* key_bytes) {
    const typename Form::Key key = Form::from_bytes(*h, key_bytes);
    KeyPosition<typename Form::Key> found{};
    if (Form::find_exact(h, key, &found) == 1) {
        const int marked = mark_deleted(h, found.record_offset);
        if (marked != 1) return kf_fail(marked);
    }
    if (tree_delete(h, key) != 1) return kf_fail(h->last_error);
    --h->record_count;
    if (!seek_to(h->fd, h->count_field_pos)) return kf_fail(KF_E_SEEK);
    if (!write_word(h->fd, h->record_count)) return kf_fail(KF_E_WRITE);
    return 1;
}

}  // namespace

int replace_root(KeyedFile* h) {
    const int32_t old_root = h->root_offset;
    const int32_t new_root = h->root_node.child_offset[0];
    // The new root is read before the old one is freed, so that a failed read leaves the tree as
    // it stands, its cache still the node at root_offset.
    IndexNode loaded;
    if (new_root != KF_NO_OFFSET) {
        if (new_root == old_root) return damaged(h);
        if (tree_node_read(new_root, &loaded, h) != 1) return KF_E_FAIL;
    }
    if (node_free(old_root, h) != 1) return KF_E_FAIL;
    h->root_offset = new_root;
    // An emptied tree keeps the freed root in the cache: the next first root is built on it.
    if (new_root != KF_NO_OFFSET) h->root_node = loaded;
    return root_word_store(h);
}

int delete_key_int(int32_t key, int32_t node, KeyedFile* h) { return delete_key<IntKeyForm>(h, key, node, 0); }
int delete_key_string(const StringKey& key, int32_t node, KeyedFile* h) {
    return delete_key<StringKeyForm>(h, key, node, 0);
}

int tree_delete(KeyedFile* h, int32_t key) { return tree_delete_key<IntKeyForm>(h, key); }
int tree_delete(KeyedFile* h, const StringKey& key) { return tree_delete_key<StringKeyForm>(h, key); }

int KFILE_delete(KeyedFile* handle, const void* key) {
    KeyedFile* h = handle;
    if (!h || h->fd < 0) return kf_fail(KF_E_BADHANDLE);
    if (!h->writable) return kf_fail(KF_E_READONLY);
    if (!is_key_type(h->key_type) || !key) return kf_fail(KF_E_FAIL);
    return with_key_form(*h, KF_E_FAIL, [&](auto form) { return delete_record<decltype(form)>(h, key); });
}
