// The system calls the library's operations are designed to cost, in the units the probed build
// counts: the root comes from the handle's cache, every other node visit is one seek and one
// 244-byte read, every node change one seek and one 244-byte write, and a header word one seek and
// one write. The call-count test pins operations to sums of these; the benchmarks compare every
// operation of their runs with them.
#pragma once

#include <cstdint>
#include <ostream>

#include "kfile/kfile.h"
#include "kfile/sys_probe.h"

// Calls by kind and the bytes they moved. `other` counts every call that is not a seek, read or
// write (opens, closes, ...).
struct Calls {
    int64_t seeks = 0;
    int64_t reads = 0;
    int64_t writes = 0;
    int64_t bytes_read = 0;
    int64_t bytes_written = 0;
    int64_t other = 0;

    int64_t total() const { return seeks + reads + writes + other; }

    friend constexpr Calls operator+(Calls a, const Calls& b) {
        a.seeks += b.seeks;
        a.reads += b.reads;
        a.writes += b.writes;
        a.bytes_read += b.bytes_read;
        a.bytes_written += b.bytes_written;
        a.other += b.other;
        return a;
    }
    friend constexpr Calls operator*(int64_t n, const Calls& c) {
        return {n * c.seeks, n * c.reads, n * c.writes, n * c.bytes_read, n * c.bytes_written, n * c.other};
    }
    friend bool operator==(const Calls&, const Calls&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Calls& c) {
        return out << c.seeks << " seeks, " << c.reads << " reads (" << c.bytes_read << " bytes), " << c.writes
                   << " writes (" << c.bytes_written << " bytes), " << c.other << " other calls";
    }
};

// What the probe has counted since it was last reset.
inline Calls calls_counted() {
    const KfSysProbe& p = kf_sys_probe;
    Calls c{p.calls[KF_CALL_SEEK], p.calls[KF_CALL_READ], p.calls[KF_CALL_WRITE], p.bytes_read, p.bytes_written, 0};
    c.other = p.total - c.seeks - c.reads - c.writes;
    return c;
}

namespace cost {

constexpr Calls NODE_READ{1, 1, 0, KF_NODE_SIZE, 0};
constexpr Calls NODE_WRITE{1, 0, 1, 0, KF_NODE_SIZE};
constexpr Calls WORD_WRITE{1, 0, 1, 0, 4};       // one header word: the count, the root, the next slot
constexpr Calls LIST_HEAD_WRITE{1, 0, 1, 0, 8};  // the root and free-list words, side by side
constexpr Calls FLAG_READ{1, 1, 0, 4, 0};
constexpr Calls FLAG_WRITE{1, 0, 1, 0, 4};
// A never-used slot is claimed with a node image and the next-slot word; a free one is read for
// its link and the list's head moves on. Freeing writes the link into the slot and the new head.
constexpr Calls ALLOC_NEW = NODE_WRITE + WORD_WRITE;
constexpr Calls ALLOC_FREE = NODE_READ + LIST_HEAD_WRITE;
constexpr Calls FREE = NODE_READ + LIST_HEAD_WRITE + NODE_WRITE;

// A found record: seek, flag, length, record bytes.
constexpr Calls frame_fetch(int64_t length) { return {1, 3, 0, 8 + length, 0}; }
// A new record: seek, head, record bytes, and the seek to the end that gives the next position.
constexpr Calls frame_append(int64_t length) { return {2, 0, 2, 0, 8 + length}; }
// Replacing in place: the old head in one read, then seek back and write the head and the record
// bytes together. One write, not two as a frame is appended: a second write that failed would leave
// a shorter record's head over the old bytes, its record cut short.
constexpr Calls FRAME_HEAD_READ{1, 1, 0, 8, 0};
constexpr Calls frame_rewrite(int64_t length) { return {1, 0, 1, 0, 8 + length}; }

// An exact search that finds its key in a node `depth` levels below the root.
constexpr Calls exact_search(int depth, int64_t length) { return depth * NODE_READ + frame_fetch(length); }
// A greater search ("gt", "sq", and "ge" after an exact search that failed) in a tree of `height`
// levels: the walk to the largest key and the descent each read a node per level below the root,
// and the answer's node is read once more unless it is the root.
constexpr Calls greater_search(int height, bool answer_in_root, int64_t length) {
    return (2 * (height - 1) + (answer_in_root ? 0 : 1)) * NODE_READ + frame_fetch(length);
}
// An add to a tree of `height` levels whose insertion split `splits` nodes and, with new_root,
// made a new root (the first add to an empty tree makes one too): the descent, the frame, the
// node that took the key or the new root, two nodes and a slot per split, a slot and the root word
// for a new root, the count word. The first `free_slots` slots come from the free list.
constexpr Calls add(int height, int splits, bool new_root, int64_t length, int free_slots = 0) {
    const int descent = height > 0 ? height - 1 : 0;
    const int slots = splits + (new_root ? 1 : 0);
    return descent * NODE_READ + frame_append(length) + (2 * splits + 1) * NODE_WRITE +
           (slots - free_slots) * ALLOC_NEW + free_slots * ALLOC_FREE + (new_root ? 1 : 0) * WORD_WRITE +
           WORD_WRITE;
}
// A delete from a leaf that keeps 2 keys or more, in a tree of `height` levels: the exact search,
// the frame's flag read and written, the removal's own descent, the leaf, the count word.
constexpr Calls plain_delete(int height) {
    return (height - 1) * NODE_READ + FLAG_READ + FLAG_WRITE + (height - 1) * NODE_READ + NODE_WRITE + WORD_WRITE;
}
// A replace in place of a record found `depth` levels below the root.
constexpr Calls replace_in_place(int depth, int64_t length) {
    return depth * NODE_READ + FRAME_HEAD_READ + frame_rewrite(length);
}

}  // namespace cost
