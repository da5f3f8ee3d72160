// The node store: every node read and write of the library, with the root node cached in the
// handle and written through, and the header words the handle writes back. Its steps fail as
// failure.h says: a Step with the cause, which the node store also leaves in last_error.
#pragma once

#include <cstdint>
#include <vector>

#include "kfile/failure.h"
#include "kfile/file_image.h"
#include "kfile/format.h"
#include "kfile/handle.h"

// --- header words ---------------------------------------------------------------------------

// Writes the handle's header words 4 to 35 (as close and growth do).
Step write_handle_header(KeyedFile* h);
// Writes the handle's record_count into its header word.
Step store_record_count(KeyedFile* h);
// Makes the file data_start bytes long by writing one byte at data_start - 1: the low-order byte
// of the number data_start - 1, as a new file gets it.
Step extend_to_data_start(KeyedFile* h, int32_t data_start);

// The header positions the handle records: 16, 28 and 36.
inline void set_field_positions(KeyedFile& h) {
    h.count_field_pos = KF_HDR_RECORD_COUNT;
    h.next_node_field_pos = KF_HDR_NEXT_NODE_OFFSET;
    h.root_field_pos = KF_HDR_ROOT_OFFSET;
}

// --- nodes ----------------------------------------------------------------------------------

// True when offset is the start of a node slot of the handle's node area.
inline bool is_node_slot(const KeyedFile& h, int32_t offset) { return is_node_slot(h.data_start, offset); }

inline bool is_leaf(const IndexNode& node) { return node.child_offset[0] == KF_NO_OFFSET; }

// Reads the node at offset; the root comes from the handle's root cache without touching the
// file. An offset that is not a node slot fails with KF_E_DAMAGED.
Step node_read(int32_t offset, IndexNode* node, KeyedFile* handle);
// Writes the node at offset; writing the root also refreshes the root cache.
Step node_write(int32_t offset, const IndexNode* node, KeyedFile* handle);
// Writes the handle's root_offset into the header's root word.
Step root_word_store(KeyedFile* handle);
// Hands out a node slot, its offset in *slot: the head of the free list, else the next never-used
// slot (claimed with 244 zero bytes). Fails with KF_E_FAIL when the node area is exhausted and
// with KF_E_DAMAGED when the free list leads outside the node area.
Step node_alloc(KeyedFile* handle, int32_t* slot);
// Pushes the slot at offset on the free list.
Step node_free(int32_t offset, KeyedFile* handle);

// --- the node cache and the scan's path -----------------------------------------------------
//
// A handle keeps the nodes it has read (a bounded table, one entry per slot number modulo its
// size, written through), so that a search reads only its frame once the upper levels are in hand;
// and the path from the root to its scan cursor, so that "sq" steps to the next key without a
// search from the root. Both belong to the handle's view of the file: they are forgotten whenever
// that view is reloaded, the file grows, or a change is dropped.

// The path to the cursor's key: per level the node and, on the way down, the child taken; at the
// last level, the key's slot.
struct KfScanPath {
    int32_t depth = 0;  // 0: no path known
    int32_t offset[KF_MAX_TREE_DEPTH];
    int32_t index[KF_MAX_TREE_DEPTH];
};

struct KfNodeCache {
    // Entries for a node area of up to 262,144 slots (a file of up to 524,284 records): every node
    // of such a file has an entry of its own, so no node of a search's path pushes out another.
    // The table is sized to the node area when its first node comes: at most some 64 MiB, for the
    // largest files. In those, slots share entries, and a leaf that is read never pushes out an
    // inner node: the upper levels, which every search passes, stay in hand.
    static constexpr int32_t MOST_NODES = 262144;
    std::vector<int32_t> offsets;  // per entry the slot it holds, -1 for none
    // Per entry the epoch it was filled in; an entry holds its node only in the current epoch,
    // so that forgetting every node takes no time however large the table.
    std::vector<uint32_t> epochs;
    std::vector<IndexNode> nodes;
    // The last leaf read whose entry an inner node kept: a search that passes it again in the same
    // operation (a "ge" after its exact search failed, the answer taken from the path) has it in
    // hand. Held, like every entry, only in the epoch it was read in.
    int32_t spare_offset = -1;
    uint32_t spare_epoch = 0;
    IndexNode spare;
    uint32_t epoch = 1;
    bool sized = false;  // the table was fitted to the node area since the last forget
    KfScanPath path;
    KfFileImage image;  // a reading handle's file in memory, for its scans (file_image.h)
};

// --- what a writing operation has read ------------------------------------------------------
//
// A writing operation holds the lock alone from the view check to its commit, so nothing but its
// own change alters the file in between: a byte of the file that the operation has read, and that
// its change has not written since, is still the file's. Its change keeps what it read (`known`),
// and both the operation's steps and its commit, which journals the old bytes of every span it
// writes, take those bytes from there instead of reading them again. The commit also takes the
// header from the view and nodes from the node cache, which the view check proved to be the file's.

// io_read, inside a change through what it has read: bytes read from the file (none of the change's
// own over them) are kept, and a read of bytes kept already is served from them.
int io_read_kept(KeyedFile* h, int64_t offset, void* buffer, int32_t count);
// What the change knows of the file's bytes, as the commit asks for them (KfKnownBytes in
// journal.h): what it read, the view's header, and the nodes the cache holds that it did not write.
void change_known_bytes(const KeyedFile* h, int64_t offset, unsigned char* out, int64_t count, int64_t* lo, int64_t* hi);

// Gives the handle its cache (open and create do).
void cache_open(KeyedFile* h);
void cache_close(KeyedFile* h);
// Forgets every node, the path and the file's image: the view changed, the file grew, a change
// was dropped.
void cache_forget(KeyedFile* h);
// Whether a read of the node at offset would be served without the file: the root, or a node the
// cache holds. For the measurements of what an operation reads.
bool cache_holds(const KeyedFile& h, int32_t offset);
// Forgets the path only: the cursor moved elsewhere, or the tree is about to change.
inline void path_forget(KeyedFile* h) {
    if (h->own->nodes) h->own->nodes->path.depth = 0;
}

// node_read for a node that is part of the tree: also fails (KF_E_DAMAGED) when its key_count is
// outside 1 to 4 or, for an inner node, one of its key_count + 1 children is not a node slot.
// Every walk of the tree reads its nodes through this.
Step tree_node_read(int32_t offset, IndexNode* node, KeyedFile* handle);
// That test of a node already read.
Step tree_node_check(const IndexNode& node, KeyedFile* handle);
