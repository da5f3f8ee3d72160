// The system calls the library's operations are designed to cost, in the units the probed build
// counts. Every access to the file is one call at its offset: a node visit one 244-byte read, a
// record its frame's head and bytes in one read. A handle keeps the nodes it has read (the root
// always), so a node is read once per handle while its view of the file holds; the functions below
// count the nodes of a cold handle. A handle opened for reading holds its shared lock from open to
// close and pays nothing more per search, and its scan reads the whole file at once (image_load);
// an operation of a handle opened for update takes the lock, makes its view current, and gives it
// up.
// A change is committed through its journal: of the old bytes of each span, what the operation
// has not in hand read in one read, the journal written and synced (with its directory, where the
// handle made it anew), the spans written and synced, the journal's head spent in place and synced,
// and the journal kept for the handle's next commit (last_commit).
// The call-count test pins operations to sums of these; the benchmarks compare every operation of
// their runs with them.
#pragma once

#include <cstdint>
#include <ostream>

#include "kfile/journal.h"
#include "kfile/kfile.h"
#include "kfile/sys_probe.h"

// Calls by kind and the bytes they moved. `other` counts every call that is not a read, a write, a
// sync or a lock call (opens, closes, tests of a name, lengths, identities, cuts, removals).
struct Calls {
    int64_t reads = 0;
    int64_t writes = 0;
    int64_t bytes_read = 0;
    int64_t bytes_written = 0;
    int64_t syncs = 0;
    int64_t locks = 0;
    int64_t other = 0;

    int64_t total() const { return reads + writes + syncs + locks + other; }

    friend constexpr Calls operator+(Calls a, const Calls& b) {
        a.reads += b.reads;
        a.writes += b.writes;
        a.bytes_read += b.bytes_read;
        a.bytes_written += b.bytes_written;
        a.syncs += b.syncs;
        a.locks += b.locks;
        a.other += b.other;
        return a;
    }
    friend constexpr Calls operator*(int64_t n, const Calls& c) {
        return {n * c.reads, n * c.writes, n * c.bytes_read, n * c.bytes_written, n * c.syncs, n * c.locks, n * c.other};
    }
    friend bool operator==(const Calls&, const Calls&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Calls& c) {
        return out << c.reads << " reads (" << c.bytes_read << " bytes), " << c.writes << " writes (" << c.bytes_written
                   << " bytes), " << c.syncs << " syncs, " << c.locks << " lock calls, " << c.other << " other calls";
    }
};

// What the probe has counted since it was last reset.
inline Calls calls_counted() {
    const KfSysProbe& p = kf_sys_probe;
    Calls c{p.calls[KF_CALL_READ], p.calls[KF_CALL_WRITE], p.bytes_read, p.bytes_written, p.calls[KF_CALL_SYNC],
            p.calls[KF_CALL_LOCK], 0};
    c.other = p.total - c.reads - c.writes - c.syncs - c.locks;
    return c;
}

namespace cost {

constexpr Calls NODE_READ{1, 0, KF_NODE_SIZE, 0};
// A frame's head and its record in one read (the caller's buffer holds the record).
constexpr Calls frame_fetch(int64_t length) { return {1, 0, 8 + length, 0}; }
// A frame's flag, read by a delete before it marks the frame.
constexpr Calls FLAG_READ{1, 0, 4, 0};
// A read of a handle that keeps no lock: no writer's turn taken (one test of the writer's lock),
// the shared lock taken, the path's file and its length (one look), the side file, the header made
// sure of, the lock given up.
constexpr Calls LOCKED{1, 0, KF_HEADER_SIZE, 0, 0, 3, 2};
// A handle that keeps its journal reads its spent head once more where it makes its view current:
// another writer may have taken it up and died in its commit.
constexpr int64_t SPENT_HEAD = 24;
constexpr Calls SPENT_LOOK{1, 0, SPENT_HEAD, 0};
// The same for a writing operation, which makes sure that nobody waits (one test of the waiting
// lock), takes the writer's turn and then the lock alone, and gives both up (in one call where
// the system gives up a range of locks at once).
inline const Calls WRITE_LOCKED = LOCKED + Calls{0, 0, 0, 0, 0, KF_SYS_TURN_UNLOCK_CALLS, 0};

// The commit the last change made, by what it wrote: of each span over old bytes, what the
// operation had not read already (the view's header, the nodes the cache holds and the nodes and
// frame bytes it read under its lock are in hand) read in one call; the journal written and synced;
// each span written; the file synced; the journal's head spent (one write into its first sector)
// and synced, and the journal kept for the handle's next commit. The handle's first commit creates
// the journal, takes its identity and syncs its directory too; a later one writes over the journal
// that the operation's view found spent (SPENT_LOOK, counted here), with no look at its name of its
// own.
inline Calls last_commit() {
    const KfCommitStats& c = kf_last_commit();
    const Calls journal = c.journal_kept ? SPENT_LOOK + Calls{0, 0, 0, 0, 3, 0, 0} : Calls{0, 0, 0, 0, 4, 0, 2};
    return Calls{c.old_reads, 2 + c.spans, c.old_bytes_read, c.journal_bytes + c.span_bytes + SPENT_HEAD, 0, 0, 0} + journal;
}
// The same for a change whose old bytes were all in hand, which reads none: a replace in place, a
// delete from a leaf that keeps 2 keys or more.
inline Calls commit_in_hand() {
    const KfCommitStats& c = kf_last_commit();
    return last_commit() + Calls{-c.old_reads, 0, -c.old_bytes_read, 0};
}

// A copy of `bytes` from one file to another: one call that the system makes inside itself where
// it can (counted as the destination's write), else a read and a write per 64 KiB block.
constexpr Calls file_copy(int64_t bytes, bool in_system) {
    if (bytes == 0) return {};
    if (in_system) return {0, 1, 0, bytes, 0};
    const int64_t blocks = (bytes + 65535) / 65536;
    return {blocks, blocks, bytes, bytes, 0};
}

// A growth (outside a batch) to a file `length` bytes long, from one `file_length` bytes long,
// whose head (header and slots handed out) is `head` bytes and record area `records` bytes: the
// side file made; the head read whole and written whole with its record offsets shifted; the
// record area copied; the header's words; the side file synced with its directory, its trailer
// written and synced; the file's new length reserved and the rebuilt file copied over it (where
// the system reserves no room, the part past its end copied first, then the rest); the file cut
// to its length and synced; the side file cut, synced, closed and removed. The journal's binding
// of the trailer to the old file reads the rebuilt head and the old file's last sectors.
constexpr int64_t TRAILER_BYTES = 72;
// The trailer's binding: the rebuilt header read back, and the old file's last eight 512-byte
// sectors (as many of them as it has).
constexpr Calls trailer_binding(int64_t file_length) {
    const int64_t tail_from = ((file_length + 511) / 512 - 8) * 512;
    return Calls{2, 0, KF_HEADER_SIZE + file_length - (tail_from > 0 ? tail_from : 0), 0};
}
constexpr Calls growth(int64_t head, int64_t records, int64_t file_length, int64_t length, bool system_calls) {
    const Calls over = system_calls ? Calls{0, 1, 0, 0, 0} + file_copy(length, true)
                                    : file_copy(length - file_length, false) + file_copy(file_length, false);
    return Calls{0, 0, 0, 0, 0, 0, 1} + Calls{1, 1, head, head, 0} + file_copy(records, system_calls) +
           Calls{0, 1, 0, KF_HDR_HANDLE_WORDS_END - KF_HDR_HANDLE_WORDS_AT, 0} + trailer_binding(file_length) +
           Calls{0, 1, 0, TRAILER_BYTES, 3} + over +
           Calls{0, 0, 0, 0, 1, 0, 1} + Calls{0, 0, 0, 0, 1, 0, 3};
}

// An exact search that finds its key in a node `depth` levels below the root.
constexpr Calls exact_search(int depth, int64_t length) { return depth * NODE_READ + frame_fetch(length); }
// A greater search ("gt", the first "sq" of a handle, and "ge" after an exact search that failed)
// in a tree of `height` levels: one descent to a leaf, a node per level below the root. A later
// "sq" steps from the path it keeps, reading only the nodes it enters for the first time.
constexpr Calls greater_search(int height, int64_t length) { return (height - 1) * NODE_READ + frame_fetch(length); }
// A scan of a handle opened for reading, of a file of at most kf_image_most bytes: its first step
// reads the whole file in pieces of KF_IMAGE_READ bytes, and every step after it, the nodes and the
// frames, costs nothing. A larger file is scanned node by node and frame by frame (greater_search).
constexpr Calls image_load(int64_t file_bytes) {
    return {(file_bytes + KF_IMAGE_READ - 1) / KF_IMAGE_READ, 0, file_bytes, 0};
}
// The reads of an add to a tree of `height` levels: the descent, and a freed slot's link for each
// of the first `free_slots` slots that splits take from the free list.
constexpr Calls add_reads(int height, int free_slots = 0) {
    return (height > 0 ? height - 1 : 0) * NODE_READ + free_slots * NODE_READ;
}
// The reads of a delete from a leaf that keeps 2 keys or more: the exact search (the removal's own
// descent finds the same nodes in hand), the frame's flag.
constexpr Calls plain_delete_reads(int height) { return (height - 1) * NODE_READ + FLAG_READ; }
// The reads of a replace in place of a record of `length` bytes found `depth` levels below the
// root: the search, and the frame's head with the bytes the new version writes over.
constexpr Calls replace_in_place_reads(int depth, int64_t length) { return depth * NODE_READ + Calls{1, 0, 8 + length, 0}; }

}  // namespace cost
