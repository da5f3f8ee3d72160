// The node store: every node read and write of the library goes through here. The root node is
// cached in the handle and written through, so a search starts without a read. Nodes reach the
// file through io_read and io_write, so that a writing operation's nodes go into its change.
#include "kfile/node_store.h"

#include <algorithm>
#include <new>

#include "kfile/journal.h"

namespace {

size_t entry_of(const KfNodeCache& c, int32_t offset) {
    return static_cast<size_t>((offset - KF_FIRST_NODE_OFFSET) / KF_NODE_SIZE) % c.offsets.size();
}

// The cache's entry for the node at offset, or null when it holds none.
const IndexNode* cached(const KfNodeCache* c, int32_t offset) {
    if (!c || c->offsets.empty()) return nullptr;
    const size_t e = entry_of(*c, offset);
    return c->offsets[e] == offset && c->epochs[e] == c->epoch ? &c->nodes[e] : nullptr;
}

// Keeps the node at offset, as read (written false) or as written. What is written always takes
// its entry, so that no entry holds a slot's old bytes; a leaf read leaves an inner node its entry.
void remember(KeyedFile* h, int32_t offset, const IndexNode& node, bool written) {
    KfNodeCache* c = h->own->nodes;
    if (!c) return;
    if (!c->sized) {
        // Sized to the node area, up to its bound, when the first node after a forget comes; the
        // table is made anew only when that size changed (a growth), since making it costs as
        // much as writing it whole.
        const int64_t slots = std::max<int64_t>((static_cast<int64_t>(h->data_start) - KF_FIRST_NODE_OFFSET) / KF_NODE_SIZE, 1);
        const size_t size = static_cast<size_t>(std::min<int64_t>(slots, KfNodeCache::MOST_NODES));
        if (c->offsets.size() != size) {
            c->offsets.assign(size, KF_NO_OFFSET);
            c->epochs.assign(size, 0);
            c->nodes.resize(size);
        }
        c->sized = true;
    }
    const size_t e = entry_of(*c, offset);
    if (!written && is_leaf(node) && c->offsets[e] != offset && c->epochs[e] == c->epoch && !is_leaf(c->nodes[e])) return;
    c->offsets[e] = offset;
    c->epochs[e] = c->epoch;
    c->nodes[e] = node;
}

// Reads a node from its slot, from the cache when it holds it, never from the root cache.
Step node_read_file(int32_t offset, IndexNode* node, KeyedFile* h) {
    if (!is_node_slot(*h, offset)) return step_fail(h, KF_E_DAMAGED);
    if (const IndexNode* known = cached(h->own->nodes, offset)) {
        *node = *known;
        return Step::done();
    }
    NodeImage image;
    // A scanning reader's nodes come from the file's image; the table is then not needed (nor
    // made: for a large file it costs as much as the image).
    if (image_pread(h, image, KF_NODE_SIZE, offset) == KF_NODE_SIZE) {
        node_decode(image, *node);
        return Step::done();
    }
    const int r = io_read(h, offset, image, KF_NODE_SIZE);
    if (r != 1) return step_fail(h, r);
    node_decode(image, *node);
    remember(h, offset, *node, false);
    return Step::done();
}

bool is_slot_or_none(const KeyedFile& h, int32_t offset) {
    return offset == KF_NO_OFFSET || is_node_slot(h, offset);
}

// A word (or two side by side) of the header.
Step header_words_store(KeyedFile* h, int32_t at, const int32_t* words, int count) {
    unsigned char bytes[2 * KF_WORD_SIZE];
    for (int i = 0; i < count; ++i) put_le32(bytes + KF_WORD_SIZE * i, words[i]);
    const int r = io_write(h, at, bytes, KF_WORD_SIZE * count);
    return r == 1 ? Step::done() : step_fail(h, r);
}

// The header's root and free-list words. Allocation and release change only the list's head; the
// root node they leave as it is, and the cache that write-through keeps equal to it needs no write.
Step list_head_store(KeyedFile* h) {
    const int32_t words[] = {h->root_offset, h->free_head};
    static_assert(KF_HDR_FREE_HEAD == KF_HDR_ROOT_OFFSET + KF_WORD_SIZE, "the two words stand side by side: one write");
    return header_words_store(h, h->root_field_pos, words, 2);
}

}  // namespace

Step node_read(int32_t offset, IndexNode* node, KeyedFile* handle) {
    if (offset == handle->root_offset && offset != KF_NO_OFFSET) {
        *node = handle->root_node;
        return Step::done();
    }
    return node_read_file(offset, node, handle);
}

Step node_write(int32_t offset, const IndexNode* node, KeyedFile* handle) {
    if (!is_node_slot(*handle, offset)) return step_fail(handle, KF_E_DAMAGED);
    NodeImage image;
    node_encode(*node, image);
    const int r = io_write(handle, offset, image, KF_NODE_SIZE);
    if (r != 1) return step_fail(handle, r);
    if (offset == handle->root_offset) handle->root_node = *node;
    remember(handle, offset, *node, true);
    return Step::done();
}

bool cache_holds(const KeyedFile& h, int32_t offset) {
    return offset == h.root_offset || cached(h.own->nodes, offset) != nullptr;
}

void cache_open(KeyedFile* h) {
    // Without the memory for it, the handle works all the same, reading every node.
    if (!h->own->nodes) h->own->nodes = new (std::nothrow) KfNodeCache();
}

void cache_close(KeyedFile* h) {
    delete h->own->nodes;
    h->own->nodes = nullptr;
}

void cache_forget(KeyedFile* h) {
    KfNodeCache* c = h->own->nodes;
    if (!c) return;
    // A new epoch leaves every entry stale at once; only when the count wraps are they cleared.
    if (++c->epoch == 0) {
        std::fill(c->epochs.begin(), c->epochs.end(), 0u);
        c->epoch = 1;
    }
    c->sized = false;
    c->path.depth = 0;
    image_drop(h);
}

Step root_word_store(KeyedFile* handle) { return header_words_store(handle, handle->root_field_pos, &handle->root_offset, 1); }

Step node_alloc(KeyedFile* handle, int32_t* slot) {
    if (handle->free_head != KF_NO_OFFSET) {
        const int32_t head = handle->free_head;
        IndexNode node;
        const Step read = node_read(head, &node, handle);
        if (!read.ok()) return read;
        const int32_t next = node.child_offset[0];
        if (!is_slot_or_none(*handle, next)) return step_fail(handle, KF_E_DAMAGED);
        handle->free_head = next;
        *slot = head;
        return list_head_store(handle);
    }
    const int32_t fresh = handle->next_node_offset;
    // Add grows the file before the node area can fill up; a file whose growth cannot raise its
    // capacity must still never get a node placed over its first record.
    if (!is_node_slot(*handle, fresh)) return step_fail(handle, KF_E_FAIL);
    const IndexNode blank{};
    const Step claimed = node_write(fresh, &blank, handle);
    if (!claimed.ok()) return claimed;
    handle->next_node_offset += KF_NODE_SIZE;
    *slot = fresh;
    return header_words_store(handle, handle->next_node_field_pos, &handle->next_node_offset, 1);
}

Step node_free(int32_t offset, KeyedFile* handle) {
    IndexNode node;
    const Step read = node_read(offset, &node, handle);
    if (!read.ok()) return read;
    node.child_offset[0] = handle->free_head;
    const Step linked = node_write(offset, &node, handle);
    if (!linked.ok()) return linked;
    handle->free_head = offset;
    return list_head_store(handle);
}

Step tree_node_check(const IndexNode& node, KeyedFile* handle) {
    if (node.key_count < 1 || node.key_count > KF_NODE_KEYS) return step_fail(handle, KF_E_DAMAGED);
    if (!is_leaf(node)) {
        for (int i = 0; i <= node.key_count; ++i) {
            if (!is_node_slot(*handle, node.child_offset[i])) return step_fail(handle, KF_E_DAMAGED);
        }
    }
    return Step::done();
}

Step tree_node_read(int32_t offset, IndexNode* node, KeyedFile* handle) {
    const Step read = node_read(offset, node, handle);
    return read.ok() ? tree_node_check(*node, handle) : read;
}

Step write_handle_header(KeyedFile* h) {
    HeaderImage image;
    header_encode(header_of(*h, 0), image);
    return Step::of(io_write(h, KF_HDR_HANDLE_WORDS_AT, image + KF_HDR_HANDLE_WORDS_AT, KF_HDR_HANDLE_WORDS_END - KF_HDR_HANDLE_WORDS_AT));
}

Step store_record_count(KeyedFile* h) {
    unsigned char word[KF_WORD_SIZE];
    put_le32(word, h->record_count);
    return Step::of(io_write(h, h->count_field_pos, word, KF_WORD_SIZE));
}

Step extend_to_data_start(KeyedFile* h, int32_t data_start) {
    const unsigned char last = static_cast<unsigned char>(data_start - 1);
    return Step::of(io_write(h, static_cast<int64_t>(data_start) - 1, &last, 1));
}
