// The integrity check of a keyed record file: one walk over the header, the tree, the free list
// and the record area that reports every problem it finds with the file offset concerned, fills
// statistics of the file as it goes, and hands the nodes, the keys and each span of the record
// area to a caller that wants them (a dump, a salvage). It only reads, never outside the file,
// and changes neither the file nor the handle.
//
// Memory: a 64 KiB window over the file, one record (only when a caller asks for record bytes),
// one byte per node slot, 4 bytes per key of the tree (at most KF_CHECK_MAX_KEYS of them) and a
// batch of at most KF_CHECK_BATCH frames whose keys the index lacks. Nothing grows with the
// record area. Time: one pass over the tree and one over the record area, plus one more pass
// over the record area before them for every batch of such frames (refused duplicates whose
// keys were deleted make one); that pass tests every offset of the stretches where the walk
// cannot be sure of the frames.
//
// Problem names are short and stable, for programs; texts are for people:
//   header-short      the file is shorter than its 44-byte header (nothing else is checked)
//   header-kind       file_kind is not the kind the caller asked for
//   header-key-type header-key-length header-key-offset header-record-count header-capacity
//   header-growth header-data-start header-next-node header-root header-free-head
//                     a header word that no sound file can hold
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
//   frame-overlap     the record of a frame a key points to runs into the frame of another key
//   frame-too-long    a record a key points to is longer than the caller's record limit
//   frame-unindexed   a live frame that no key points to and that no earlier frame with its
//                     key explains (a refused duplicate always follows one): a record the index
//                     has lost, whether the index lacks its key or gives it at a later frame
//   frame-unreached   a live frame whose key the damaged index cannot say whether it holds
//                     (frame-unindexed and frame-unreached only when the caller asks for them)
//   check-limit       the tree holds more keys than the check keeps; the record area is not
//                     walked, so the answer is incomplete
//
// A live frame that no key points to but whose key the index holds elsewhere, or that an
// earlier frame with its key explains (a refused duplicate, whose key was deleted later, leaves
// one behind), is no problem: a file made by ordinary operations holds such leftovers, and the
// statistics count them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kfile/kfile.h"

constexpr size_t KF_CHECK_MAX_KEYS = 4 * 1024 * 1024;
constexpr size_t KF_CHECK_BATCH = 64 * 1024;

struct KfProblem {
    int32_t offset;      // the file offset concerned: a header word, a node, a word in it, a frame
    const char* name;    // one of the names above
    std::string text;
};

// One stretch of the record area, in file order from data_start to the end of the file.
enum KfSpanKind { KF_SPAN_LIVE, KF_SPAN_DELETED, KF_SPAN_UNFRAMED };

// What the index says of the key of a live frame that holds one.
enum KfFrameKey {
    KF_KEY_NONE,        // a deleted frame, unframed bytes, or a record too short for its key field
    KF_KEY_INDEXED,     // a key of the tree points to this frame
    KF_KEY_ELSEWHERE,   // the index gives the key's record at another, sound frame (a leftover)
    KF_KEY_ABSENT,      // the index does not hold the key: see on_absent for what explains it
    KF_KEY_DOUBTFUL,    // (on_absent only) the index does not hold the key, no earlier frame
                        // has it, and no frame follows this one: its head may lie in the tail
                        // of a record shortened in place, so it is taken for no record
    KF_KEY_UNANSWERED,  // the damaged index cannot say whether it holds the key
};

struct KfSpan {
    int32_t offset;
    int32_t size;           // bytes, a frame's 8-byte head included
    KfSpanKind kind;        // a frame (live or deleted), or bytes that hold no frame
    int32_t record_length;  // of a frame; 0 for unframed bytes
    bool indexed;           // a key of the tree points to this frame
    bool holds_key;         // a frame whose record is long enough to hold its key field
    KfFrameKey key;         // for a live frame that holds its key
    int32_t elsewhere;      // KF_KEY_ELSEWHERE: the frame the index gives for the key
    // The record bytes of a frame (live or deleted) within the record limit, when the caller set
    // want_records; else null. Valid during the call.
    const unsigned char* record;
};

// One key of the tree, with what the check found of the frame it points to.
struct KfKey {
    int32_t word_at;        // the file offset of the key's record offset in its node
    int32_t frame;          // the frame the key points to
    int32_t record_length;  // of that frame, when its head could be read
    const char* problem;    // null when the frame is sound: live, inside the file, holding the key
                            // (and within the record limit); else the problem's name
    const unsigned char* record;  // the record bytes when sound and the caller wants records
};

struct KfCheckStats {
    int32_t height;             // levels of the tree; 0 when it is empty
    int32_t keys;               // keys in the tree
    int32_t cut_branches;       // pointers of the tree the walk could not follow (no node slot,
                                // a node met twice, unreadable, or with no usable key count, or
                                // deeper than any sound tree): keys may lie beyond them
    int32_t tree_nodes;         // node slots in the tree
    int32_t free_nodes;         // on the free list
    int32_t never_used_nodes;   // from next_node_offset to data_start
    int32_t leaked_nodes;       // below next_node_offset, neither in the tree nor free
    int32_t live_frames;        // frames of the record area with deleted_flag 0
    int32_t deleted_frames;     // frames marked deleted
    int32_t leftover_frames;    // live frames no key points to, explained (see above)
    int32_t lost_frames;        // live frames no key points to, unexplained (frame-unindexed)
    int32_t unanswered_frames;  // live frames whose key the damaged index cannot answer for
    int32_t doubtful_frames;    // live frames the index lacks that no earlier frame explains but
                                // that may be bytes of a tail: no frame follows them, or a tail
                                // may lie before them (see KfCheckOptions::report_lost)
    int32_t unframed_spans;     // stretches that hold no frame (tails of shortened records, damage)
    int64_t file_bytes;         // the file's size
    int64_t record_area_bytes;  // from data_start to the end of the file
    int64_t unused_bytes;       // of those, the bytes outside the frames that keys point to
};

struct KfCheckOptions {
    size_t max_problems = 100;  // problems kept in the report; the rest are only counted
    // When set, the check by path reports a file_kind other than this one (header-kind).
    bool check_kind = false;
    int32_t file_kind = 0;
    // When above 0, a record a key points to that is longer than this is reported
    // (frame-too-long) and never read.
    int64_t record_limit = 0;
    // False: only the header, the tree and the free list are checked; the record area is not
    // walked (its statistics stay 0).
    bool record_area = true;
    // True: every live frame that no key points to and that no earlier frame with its key explains
    // is reported (frame-unindexed), and every live frame whose key the damaged index cannot
    // answer for (frame-unreached). No operation, whole or failed, leaves such a frame. But the
    // tail of a record shortened in place is told from frames only by what lies around it: a
    // frame is reported only when it is certain, that is when a frame that holds its key follows
    // it, and only such frames lie between it and the frame before it that a key points to (or
    // data_start), and no frame begins inside its head. The others are doubtful (counted, never
    // reported), so that a file made by ordinary operations checks sound whatever its records
    // hold. Off by default; the statistics count those frames either way, and the
    // administration tool turns this on.
    bool report_lost = false;
    // False: no tree at all, as if the index were lost; the record area is walked on the frames'
    // own evidence. For a walk that must not trust any node.
    bool use_index = true;
    // Called for every node of the tree as the walk reaches it, a node before its children, with
    // its depth (0 for the root), when not null. The node is as read: its key_count may lie
    // outside 0 to 4 in a damaged file.
    void (*on_node)(int32_t offset, int depth, const IndexNode& node, void* context) = nullptr;
    // Called for every key of the tree in the walk's order (key order in a sound tree).
    void (*on_key)(const KfKey& key, void* context) = nullptr;
    // Called for every slot of the free list, in list order, when not null.
    void (*on_free)(int32_t offset, void* context) = nullptr;
    // Called for every span of the record area, in file order, when not null.
    void (*on_span)(const KfSpan& span, void* context) = nullptr;
    // Called for every span with KF_KEY_ABSENT once it is known whether an earlier frame of the
    // file holds its key: explained_by is that frame's offset, or -1 for a lost record (span.key
    // KF_KEY_ABSENT) or a doubtful one (KF_KEY_DOUBTFUL). The calls come in file order, after the
    // on_span calls of their batch.
    void (*on_absent)(const KfSpan& span, int32_t explained_by, void* context) = nullptr;
    // Record bytes for on_key, on_span and on_absent.
    bool want_records = false;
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

// Checks the file at path without opening it as a keyed record file: the header is read and
// checked word by word, so that a header open would refuse is reported problem by problem, and
// the rest of the file is checked on the layout its header words give as far as they can give
// one. Returns the number of problems found, or with kf_errno set KF_E_NAME, KF_E_NOFILE,
// KF_E_OPEN, KF_E_SEEK or the library's code for a file that is not a regular file; a file
// shorter than a header is a problem (header-short), not a failure.
int KFILE_check_file(const char* path, const KfCheckOptions& options, KfCheckReport* report);
