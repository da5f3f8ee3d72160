// The integrity check of a keyed record file: one walk over the header, the tree and the free
// list that reports every problem it finds with the file offset concerned, fills statistics of
// the file as it goes, and hands the nodes, the keys and each piece of the record area to a
// caller that wants them (a dump, a salvage). The record area is judged by the forensics of
// kfile/record_area.cpp, whose plan states each rule. It only reads, never outside the file, and
// changes neither the file nor the handle.
//
// What an answer promises:
//   - A file made only by the library's operations (adds, refused duplicates, deletes, replaces,
//     growth), whatever its records hold, checks sound: no problem at all.
//   - frame-unindexed names a live frame that is certainly a frame and certainly a record the
//     index has lost: the first frame of its key, at a place where a frame certainly begins (the
//     start of the record area, or the end of a live frame no key points to that began at such
//     a place; after a frame a key points to, or a deleted one, the bytes may be the tail it
//     left when it was shortened in place). A key the index lost after an earlier frame of the
//     same key, or whose frame follows a record that may have been shortened in place, cannot be
//     told from the leftovers of ordinary operations by the bytes alone: where the index is
//     damaged it is reported as frame-doubtful, where it is sound it is only counted.
//
// Memory: a 64 KiB window over the file, one record (only when a caller asks for record bytes),
// one byte per node slot, 4 bytes per key of the tree (at most KF_CHECK_MAX_KEYS of them) and, for
// a batch of at most KF_CHECK_MAX_CANDIDATES live frames that no key points to, their keys. Time:
// one pass over the tree and three over the record area a batch, which test each offset of the
// stretches where a frame does not certainly begin a bounded number of times: linear in the file
// while it holds fewer such frames than a batch.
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
//   node-offset       a child or the root names no node slot of the node area, or a slot at or
//                     after next_node_offset (the walk follows such a slot, as a search does)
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
//   frame-unindexed   a live frame that is certainly a record the index has lost (above)
//   frame-unreached   such a frame whose key the damaged index cannot say whether it holds
//   area-unframed     bytes where a frame certainly begins (above) that hold no frame that
//                     holds its key: damage, since every record holds its key
//   frame-doubtful    (only where the index is damaged) a live frame no key points to that may
//                     be a record the index lost, or the bytes of a tail or a refused duplicate
//   check-limit       the tree holds more keys than the check keeps; the record area is not
//                     walked, so the answer is incomplete
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kfile/kfile.h"

constexpr size_t KF_CHECK_MAX_KEYS = 4 * 1024 * 1024;
// Records handed to a caller (on_key, on_frame, KFILE_walk_frames) are at most this long when the
// caller sets no record_limit of its own: 16 MiB.
constexpr int64_t KF_RECORD_HANDED_LIMIT = int64_t{16} << 20;
constexpr size_t KF_CHECK_MAX_CANDIDATES = 1024 * 1024;

struct KfProblem {
    int32_t offset;      // the file offset concerned: a header word, a node, a word in it, a frame
    const char* name;    // one of the names above
    std::string text;
};

// What the forensics make of one piece of the record area (kfile/record_area.cpp states the
// rules).
enum KfFrameVerdict {
    KF_AREA_INDEXED,    // a frame a key of the tree points to
    KF_AREA_DELETED,    // a frame marked deleted
    KF_AREA_SHORT,      // a live frame too short to hold its key field: no record
    KF_AREA_LEFTOVER,   // a live frame no key points to that an earlier frame of its key
                         // explains: a refused duplicate, what ordinary operations leave
    KF_AREA_UNSURE,     // the index is sound; a live frame no key points to and the first of
                         // its key, where a frame does not certainly begin: the bytes of a tail
                         // of a record shortened in place, as a rule; no record
    KF_AREA_LOST,       // certainly a record the index has lost (frame-unindexed)
    KF_AREA_UNREACHED,  // certainly a frame, the first of its key, and the damaged index cannot
                         // say whether it holds the key (frame-unreached)
    KF_AREA_DOUBTFUL,   // the index is damaged; a live frame no key points to that may be a
                         // record it lost (frame-doubtful)
    KF_AREA_UNFRAMED,   // bytes in which no frame begins (a tail, or damage)
};

// One piece of the record area, in file order from data_start to the end of the file.
struct KfAreaFrame {
    int32_t offset;
    int32_t size;            // bytes, a frame's 8-byte head included
    KfFrameVerdict verdict;
    int32_t record_length;   // of a frame; 0 for unframed bytes
    // KF_AREA_LEFTOVER, KF_AREA_DOUBTFUL: the earlier frame of the key, or -1 when there is
    // none; KF_AREA_LOST: the later frame at which the index gives the key, or -1.
    int32_t related;
    // The record bytes of a frame within the record limit when the caller set want_records;
    // else null. Valid during the call.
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
    bool unterminated;            // a string key slot without its NUL after key_length bytes: the
                                  // key is longer than key_length says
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
    int32_t index_problems;     // problems of the header, the tree and the free list (all but
                                // header-kind and frame-too-long): 0 when the index is sound
    int32_t live_frames;        // frames of the record area with deleted_flag 0
    int32_t deleted_frames;     // frames marked deleted
    int32_t leftover_frames;    // KF_AREA_LEFTOVER
    int32_t lost_frames;        // KF_AREA_LOST
    int32_t unanswered_frames;  // KF_AREA_UNREACHED
    int32_t doubtful_frames;    // KF_AREA_DOUBTFUL and KF_AREA_UNSURE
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
    // True (the default): the frames the forensics judge records the index has lost are
    // problems (frame-unindexed, frame-unreached, frame-doubtful); false: only counted.
    bool report_lost = true;
    // False: no tree at all, as if the index were lost; the record area is walked on the frames'
    // own evidence. For a walk that must not trust any node.
    bool use_index = true;
    // When a word is 0 or more, the file is read with it in place of the header's (the header
    // words are still judged as they stand): for a salvage of a file whose key words or capacity
    // are damaged. A capacity given puts the record area where that capacity puts it.
    int32_t key_type = -1;
    int32_t key_offset = -1;
    int32_t key_length = -1;
    int32_t capacity = -1;
    // Called for every node of the tree as the walk reaches it, a node before its children, with
    // its depth (0 for the root), when not null. The node is as read: its key_count may lie
    // outside 0 to 4 in a damaged file.
    void (*on_node)(int32_t offset, int depth, const IndexNode& node, void* context) = nullptr;
    // Called for every key of the tree in the walk's order (key order in a sound tree).
    void (*on_key)(const KfKey& key, void* context) = nullptr;
    // Called for every slot of the free list, in list order, when not null.
    void (*on_free)(int32_t offset, void* context) = nullptr;
    // Called for every piece of the record area, in file order, when not null.
    void (*on_frame)(const KfAreaFrame& frame, void* context) = nullptr;
    // Record bytes for on_key and on_frame.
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
