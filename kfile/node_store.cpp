// The node store: every node read and write of the library goes through here. The root node is
// cached in the handle and written through, so a search starts without a read. Nodes reach the
// file through io_read and io_write, so that a writing operation's nodes go into its change.
#include "kfile/node_store.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "kfile/journal.h"

namespace {

size_t entry_of(const KfNodeCache& c, int32_t offset) {
    return static_cast<size_t>((offset - KF_FIRST_NODE_OFFSET) / KF_NODE_SIZE) % c.offsets.size();
}

// The cache's entry for the node at offset, or null when it holds none.
const IndexNode* cached(const KfNodeCache* c, int32_t offset) {
    if (!c || c->offsets.empty()) return nullptr;
    const size_t e = entry_of(*c, offset);
    if (c->offsets[e] == offset && c->epochs[e] == c->epoch) return &c->nodes[e];
    return c->spare_offset == offset && c->spare_epoch == c->epoch ? &c->spare : nullptr;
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
    if (!written && is_leaf(node) && c->offsets[e] != offset && c->epochs[e] == c->epoch && !is_leaf(c->nodes[e])) {
        c->spare_offset = offset;
        c->spare_epoch = c->epoch;
        c->spare = node;
        return;
    }
    // The entry holds the slot from now on; the spare never keeps an older version of it.
    if (c->spare_offset == offset) c->spare_offset = KF_NO_OFFSET;
    c->offsets[e] = offset;
    c->epochs[e] = c->epoch;
    c->nodes[e] = node;
}

// --- what the change has read ---------------------------------------------------------------

// Whether the change wrote any of the bytes [lo, hi).
bool change_wrote(const KfChange& c, int64_t lo, int64_t hi) {
    const auto r = std::lower_bound(c.regions.begin(), c.regions.end(), lo,
                                    [](const KfRegion& region, int64_t at) { return region.end() <= at; });
    return r != c.regions.end() && r->offset < hi;
}

// The first piece the change has read that ends after lo.
std::vector<KfRegion>::const_iterator known_from(const KfChange& c, int64_t lo) {
    return std::lower_bound(c.known.begin(), c.known.end(), lo, [](const KfRegion& k, int64_t at) { return k.end() <= at; });
}

// Whether the bytes [lo, hi) are still the file's and not yet in hand: they may be kept.
bool may_keep(const KfChange& c, int64_t lo, int64_t hi) {
    if (lo < 0 || hi <= lo || hi > c.base_length || change_wrote(c, lo, hi)) return false;
    const auto k = known_from(c, lo);
    return k == c.known.end() || k->offset >= hi;
}

// Keeps count bytes at offset as the file holds them: read from it, or known to equal it.
void keep_read(KfChange& c, int64_t offset, const unsigned char* bytes, int32_t count) {
    if (!may_keep(c, offset, offset + count)) return;
    c.known.insert(known_from(c, offset), KfRegion{static_cast<int32_t>(offset), std::vector<unsigned char>(bytes, bytes + count)});
}

// The bytes of a node that the cache holds, or the root cache, as the file holds them: nothing of
// either is ever other than the file but for a slot that the change wrote.
bool keep_node(KeyedFile* h, int32_t offset, const IndexNode& node) {
    if (!h->own->change || !may_keep(*h->own->change, offset, static_cast<int64_t>(offset) + KF_NODE_SIZE)) return false;
    NodeImage image;
    node_encode(node, image);
    keep_read(*h->own->change, offset, image, KF_NODE_SIZE);
    return true;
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
    const int r = io_read_kept(h, offset, image, KF_NODE_SIZE);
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
        // The root cache holds the slot's old bytes until the change writes it (a new root is
        // written to a slot just taken): they are kept here, as a writing operation reads the root
        // on its way down before it writes it.
        keep_node(handle, offset, handle->root_node);
        *node = handle->root_node;
        return Step::done();
    }
    return node_read_file(offset, node, handle);
}

Step node_write(int32_t offset, const IndexNode* node, KeyedFile* handle) {
    if (!is_node_slot(*handle, offset)) return step_fail(handle, KF_E_DAMAGED);
    // The cache's node is the slot's old bytes until this first write of it: kept for the commit.
    if (const IndexNode* before = cached(handle->own->nodes, offset)) keep_node(handle, offset, *before);
    NodeImage image;
    node_encode(*node, image);
    const int r = io_write(handle, offset, image, KF_NODE_SIZE);
    if (r != 1) return step_fail(handle, r);
    if (offset == handle->root_offset) handle->root_node = *node;
    remember(handle, offset, *node, true);
    return Step::done();
}

int io_read_kept(KeyedFile* h, int64_t offset, void* buffer, int32_t count) {
    KfChange* c = h->own->change;
    if (c && count > 0 && !change_wrote(*c, offset, offset + count)) {
        const auto k = known_from(*c, offset);
        if (k != c->known.end() && k->offset <= offset && k->end() >= offset + count) {
            std::memcpy(buffer, k->bytes.data() + (offset - k->offset), static_cast<size_t>(count));
            return 1;
        }
    }
    const int r = io_read(h, offset, buffer, count);
    if (r == 1 && c) keep_read(*c, offset, static_cast<const unsigned char*>(buffer), count);
    return r;
}

void change_known_bytes(const KeyedFile* h, int64_t offset, unsigned char* out, int64_t count, int64_t* lo, int64_t* hi) {
    const int64_t end = offset + count;
    *lo = offset;
    *hi = end;
    const KfChange* c = h->own->change;
    if (!c || count <= 0) return;
    std::vector<std::pair<int64_t, int64_t>> in_hand;
    const auto take = [&](int64_t at, const unsigned char* bytes, int64_t n) {
        const int64_t from = std::max(at, offset);
        const int64_t to = std::min(at + n, end);
        if (from >= to) return;
        std::memcpy(out + (from - offset), bytes + (from - at), static_cast<size_t>(to - from));
        in_hand.emplace_back(from, to);
    };
    // The view's header is the file's: made current under this lock, or written with the growth
    // that this change began after.
    if (h->own->view.length == c->base_length) take(0, h->own->view.header, KF_HEADER_SIZE);
    for (auto k = known_from(*c, offset); k != c->known.end() && k->offset < end; ++k) {
        take(k->offset, k->bytes.data(), static_cast<int64_t>(k->bytes.size()));
    }
    // Nodes between the written ones, which the cache or the root cache holds and the change left
    // as they are.
    const int64_t first = std::max<int64_t>(KF_FIRST_NODE_OFFSET, offset - KF_NODE_SIZE + 1);
    int64_t slot = KF_FIRST_NODE_OFFSET + (first - KF_FIRST_NODE_OFFSET + KF_NODE_SIZE - 1) / KF_NODE_SIZE * KF_NODE_SIZE;
    for (; slot < end && slot + KF_NODE_SIZE <= h->data_start; slot += KF_NODE_SIZE) {
        if (change_wrote(*c, slot, slot + KF_NODE_SIZE)) continue;
        const int32_t at = static_cast<int32_t>(slot);
        const IndexNode* node = at == h->root_offset ? &h->root_node : cached(h->own->nodes, at);
        if (!node) continue;
        NodeImage image;
        node_encode(*node, image);
        take(slot, image, KF_NODE_SIZE);
    }
    // The one range that holds every byte not in hand: from the end of what is in hand from the
    // start on, to the start of what is in hand up to the end.
    std::sort(in_hand.begin(), in_hand.end());
    std::vector<std::pair<int64_t, int64_t>> runs;
    for (const auto& piece : in_hand) {
        if (!runs.empty() && piece.first <= runs.back().second) runs.back().second = std::max(runs.back().second, piece.second);
        else runs.push_back(piece);
    }
    if (runs.empty()) return;
    if (runs.front().first <= offset) *lo = runs.front().second;
    if (runs.back().second >= end) *hi = runs.back().first;
    if (*lo >= *hi) *lo = *hi = end;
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

// The rule of what a handle may serve without reading the file. A node kept from an earlier
// operation is served only after the view check at the start of this one found the header and the
// length as the handle left them: no operation of this library changes a node without changing one
// of them, and between two operations of a handle opened for update another program may have
// changed anything. Hence the nodes go here whenever the view is reloaded, the file is rebuilt, or
// a change that wrote them is dropped. What an operation read under its lock beyond the nodes (a
// frame's bytes, a node the cache had no room for) serves that operation alone: it is kept in its
// change and goes with it, read again by the next.
void cache_forget(KeyedFile* h) {
    KfNodeCache* c = h->own->nodes;
    if (!c) return;
    // A new epoch leaves every entry stale at once; only when the count wraps are they cleared.
    if (++c->epoch == 0) {
        std::fill(c->epochs.begin(), c->epochs.end(), 0u);
        c->epoch = 1;
    }
    c->sized = false;
    c->spare_offset = KF_NO_OFFSET;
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
