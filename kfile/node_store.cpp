// The node store: every node read and write of the library goes through here. The root node is
// cached in the handle and written through, so a search starts without a read.
#include "kfile/node_store.h"

namespace {

// Reads a node from its slot in the file, never from the cache.
int node_read_file(int32_t offset, IndexNode* node, KeyedFile* h) {
    if (!is_node_slot(*h, offset)) return fail_step(h, KF_E_DAMAGED);
    if (!seek_to(h->fd, offset)) return fail_step(h, KF_E_SEEK);
    NodeImage image;
    if (!read_exact(h->fd, image, KF_NODE_SIZE)) return fail_step(h, KF_E_READ);
    node_decode(image, *node);
    return 1;
}

bool is_slot_or_none(const KeyedFile& h, int32_t offset) {
    return offset == KF_NO_OFFSET || is_node_slot(h, offset);
}

}  // namespace

int node_read(int32_t offset, IndexNode* node, KeyedFile* handle) {
    if (offset == handle->root_offset && offset != KF_NO_OFFSET) {
        *node = handle->root_node;
        return 1;
    }
    return node_read_file(offset, node, handle);
}

int node_write(int32_t offset, const IndexNode* node, KeyedFile* handle) {
    if (!is_node_slot(*handle, offset)) return fail_step(handle, KF_E_DAMAGED);
    if (!seek_to(handle->fd, offset)) return fail_step(handle, KF_E_SEEK);
    NodeImage image;
    node_encode(*node, image);
    if (!write_exact(handle->fd, image, KF_NODE_SIZE)) return fail_step(handle, KF_E_WRITE);
    // The cache takes the node once the file has it. A failed write leaves the root as it was,
    // and close writes that over whatever part of the new image reached the file: a root that a
    // failed operation changed only halfway must never reach the file through close.
    if (offset == handle->root_offset) handle->root_node = *node;
    return 1;
}

int root_load(KeyedFile* handle) {
    if (!seek_to(handle->fd, handle->root_field_pos)) return fail_step(handle, KF_E_SEEK);
    int32_t root = 0;
    int32_t free_head = 0;
    if (!read_word(handle->fd, root) || !read_word(handle->fd, free_head)) {
        return fail_step(handle, KF_E_READ);
    }
    // Both words lead straight to node slots; one that points elsewhere would make the first
    // search or allocation read or write outside the node area.
    if (!is_slot_or_none(*handle, root) || !is_slot_or_none(*handle, free_head)) {
        return fail_step(handle, KF_E_DAMAGED);
    }
    if (root != KF_NO_OFFSET && node_read_file(root, &handle->root_node, handle) != 1) return KF_E_FAIL;
    handle->root_offset = root;
    handle->free_head = free_head;
    return 1;
}

namespace {

// The header's root and free-list words. Allocation and release change only the list's head; the
// root node they leave as it is, and the cache that write-through keeps equal to it needs no write.
int list_head_store(KeyedFile* handle) {
    if (!seek_to(handle->fd, handle->root_field_pos)) return fail_step(handle, KF_E_SEEK);
    // The two words stand side by side: one write.
    unsigned char words[KF_HDR_FREE_HEAD + KF_WORD_SIZE - KF_HDR_ROOT_OFFSET];
    put_le32(words, handle->root_offset);
    put_le32(words + (KF_HDR_FREE_HEAD - KF_HDR_ROOT_OFFSET), handle->free_head);
    if (!write_exact(handle->fd, words, sizeof words)) return fail_step(handle, KF_E_WRITE);
    return 1;
}

}  // namespace

int root_store(KeyedFile* handle) {
    if (list_head_store(handle) != 1) return KF_E_FAIL;
    if (handle->root_offset == KF_NO_OFFSET) return 1;
    return node_write(handle->root_offset, &handle->root_node, handle);
}

int root_word_store(KeyedFile* handle) {
    if (!seek_to(handle->fd, handle->root_field_pos)) return fail_step(handle, KF_E_SEEK);
    if (!write_word(handle->fd, handle->root_offset)) return fail_step(handle, KF_E_WRITE);
    return 1;
}

int32_t node_alloc(KeyedFile* handle) {
    if (handle->free_head != KF_NO_OFFSET) {
        const int32_t slot = handle->free_head;
        IndexNode node;
        if (node_read(slot, &node, handle) != 1) return KF_E_FAIL;
        const int32_t next = node.child_offset[0];
        if (!is_slot_or_none(*handle, next)) return fail_step(handle, KF_E_DAMAGED);
        handle->free_head = next;
        list_head_store(handle);  // close writes the words again if this fails
        return slot;
    }
    const int32_t slot = handle->next_node_offset;
    // Add grows the file before the node area can fill up; a file whose growth cannot raise its
    // capacity must still never get a node placed over its first record.
    if (!is_node_slot(*handle, slot)) return fail_step(handle, KF_E_FAIL);
    const IndexNode blank{};
    if (node_write(slot, &blank, handle) != 1) return KF_E_FAIL;
    handle->next_node_offset += KF_NODE_SIZE;
    if (seek_to(handle->fd, handle->next_node_field_pos)) {
        write_word(handle->fd, handle->next_node_offset);  // close writes the word again if this fails
    }
    return slot;
}

int node_free(int32_t offset, KeyedFile* handle) {
    IndexNode node;
    if (node_read(offset, &node, handle) != 1) return KF_E_FAIL;
    node.child_offset[0] = handle->free_head;
    // The link first, then the head: a head that reached the header before its slot's link would
    // lead the free list through the slot's old children, which may still be in the tree.
    if (node_write(offset, &node, handle) != 1) return KF_E_FAIL;
    handle->free_head = offset;
    list_head_store(handle);  // close writes the words again if this fails
    return 1;
}

int tree_node_read(int32_t offset, IndexNode* node, KeyedFile* handle) {
    if (node_read(offset, node, handle) != 1) return KF_E_FAIL;
    if (node->key_count < 1 || node->key_count > KF_NODE_KEYS) return fail_step(handle, KF_E_DAMAGED);
    if (!is_leaf(*node)) {
        for (int i = 0; i <= node->key_count; ++i) {
            if (!is_node_slot(*handle, node->child_offset[i])) return fail_step(handle, KF_E_DAMAGED);
        }
    }
    return 1;
}
