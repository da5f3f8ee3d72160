// The integrity check of an open keyed record file: one walk over the header, the tree, the free
// list and the record area that reports every problem it finds with the file offset concerned,
// fills statistics of the file as it goes, and hands each span of the record area to a caller
// that wants them (a salvage, a dump). It only reads, never outside the file, and changes neither
// the file nor the handle.
//
// Problem names are short and stable, for programs; texts are for people:
//   header-key-type header-key-length header-key-offset header-record-count header-capacity
//   header-growth header-data-start header-next-node header-root header-free-head
//                     a header word of the handle that no sound file can hold
//   header-word       a header word in the file that differs from the handle
//   file-short        the file ends before its record area begins
//   end-offset        the append position is not the end of the file
//   root-cache        the handle's root node differs from the node at root_offset
//   node-offset       a child or the root names no node slot below next_node_offset
//   node-twice        a node slot is reached a second time
//   node-read         a node cannot be read in full
//   node-key-count    a node holds too few or too many keys (1 to 4 at the root, else 2 to 4)
//   node-leaf-child   a leaf with a child offset other than -1
//   tree-depth        the tree is deeper than any sound tree
//   leaf-depth        a leaf at another depth than the first one
//   key-unterminated  a string key slot without its NUL
//   key-order         a key not above the key before it in key order
//   free-link         a free-list link that names no node slot below next_node_offset
//   free-cycle        the free list comes back to a slot it passed
//   free-in-tree      a slot both on the free list and in the tree
//   node-leaked       a slot below next_node_offset neither in the tree nor on the free list
//   record-count      record_count differs from the number of keys in the tree
//   frame-outside     a key points outside the record area
//   frame-deleted     a key points to a frame marked deleted (or with another flag)
//   frame-length      a frame whose record_length runs past the end of the file
//   frame-key         the record does not hold, at key_offset, the key that points to it
//   frame-overlap     two keys' frames overlap
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kfile/kfile.h"

struct KfProblem {
    int32_t offset;      // the file offset concerned: a header word, a node, a word in it, a frame
    const char* name;    // one of the names above
    std::string text;
};

// One stretch of the record area, in file order from data_start to the end of the file.
enum KfSpanKind { KF_SPAN_LIVE, KF_SPAN_DELETED, KF_SPAN_UNFRAMED };

struct KfSpan {
    int32_t offset;
    int32_t size;           // bytes, a frame's 8-byte head included
    KfSpanKind kind;        // a frame (live or deleted), or bytes that hold no frame
    int32_t record_length;  // of a frame; 0 for unframed bytes
    bool indexed;           // a key of the tree points to this frame
};

struct KfCheckStats {
    int32_t height;             // levels of the tree; 0 when it is empty
    int32_t keys;               // keys in the tree
    int32_t tree_nodes;         // node slots in the tree
    int32_t free_nodes;         // on the free list
    int32_t never_used_nodes;   // from next_node_offset to data_start
    int32_t leaked_nodes;       // below next_node_offset, neither in the tree nor free
    int32_t live_frames;        // frames of the record area with deleted_flag 0
    int32_t deleted_frames;     // frames marked deleted
    int32_t unframed_spans;     // stretches that hold no frame (tails of shortened records, damage)
    int64_t record_area_bytes;  // from data_start to the end of the file
    int64_t unused_bytes;       // of those, the bytes outside the frames that keys point to
};

struct KfCheckOptions {
    size_t max_problems = 100;  // problems kept in the report; the rest are only counted
    // Called for every span of the record area, in file order, when not null.
    void (*on_span)(const KfSpan& span, void* context) = nullptr;
    // Called for every node of the tree as the walk reaches it, a node before its children, with
    // its depth (0 for the root), when not null. The node is as read: its key_count may lie
    // outside 0 to 4 in a damaged file.
    void (*on_node)(int32_t offset, int depth, const IndexNode& node, void* context) = nullptr;
    // Called for every slot of the free list, in list order, when not null.
    void (*on_free)(int32_t offset, void* context) = nullptr;
    void* context = nullptr;
};

struct KfCheckReport {
    std::vector<KfProblem> problems;  // the first max_problems found
    int32_t problem_count = 0;        // every problem found
    KfCheckStats stats = {};
};

// Checks the file of an open handle (for reading or update). The handle's header fields are the
// authority for the file's layout, as between open and close; words 28 and 32 may still hold the
// placeholder 0 in the file. Returns the number of problems found (0: sound), or KF_E_BADHANDLE
// when the handle has no file to check. The report is filled in either case.
int KFILE_check(const KeyedFile* handle, const KfCheckOptions& options, KfCheckReport* report);
