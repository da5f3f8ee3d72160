// The record-area forensics. The plan, each rule stated once; the code below cites the rules by
// number.
//
// What ordinary operations leave (add, delete, replace, a refused duplicate, growth):
//   F1. Frames are appended one after the other from data_start; growth moves the whole area and
//       keeps its order. Every frame a record was ever written into (a slot) begins where the one
//       before it ended when it was written.
//   F2. Every record holds its key field: a frame whose record is too short for it is no record.
//   F3. A frame shortened in place (a replace by a shorter record) keeps its slot: the bytes from
//       its new end to the old one are a tail of older bytes, which may read as anything,
//       frame heads included. Only a frame the index pointed to is ever replaced, so a tail
//       follows only a frame a key points to or a deleted frame, never a live frame no key
//       points to.
//   F4. A frame leaves the index only by being marked deleted (a delete, or a replace by a longer
//       record, which appends the new version). So a live frame no key points to was never
//       pointed to: a refused duplicate, written while an earlier frame of its key was in the
//       index. That earlier frame is still pointed to, or deleted.
//
// Rules:
//   R1. The anchors (the frames the keys point to) are frames, and begin slots.
//   R2. Certain points: data_start, every anchor, and the end of a live frame that no key
//       points to when the frame itself began at a certain point. By F1, F3 and F4 each certain
//       point of a file made by ordinary operations is the start of a slot. The end of an anchor
//       or of a deleted frame is not certain (F3): the bytes there may be a tail.
//   R3. The cut: at a certain point the head there is taken for a frame when it fits before the
//       next anchor (or the end of the file) and holds its key field or is an anchor. Elsewhere
//       a head that holds its key field is taken only when no chained head (one that the next
//       anchor, the end of the file or another head that fits follows) begins inside it: inside
//       its 8 bytes when it is chained itself (the last bytes of a tail and the head after them
//       read as one head), inside its whole frame when it is not. Where no head is taken, the
//       bytes up to the next offset where one would be are unframed. A piece never crosses an
//       anchor. Every offset is tested a bounded number of times: the cut is linear in the area.
//   R4. A key's earlier frames: every frame of the cut that begins at a certain point, and, in
//       every other piece (unframed bytes included), every offset where a head that holds its
//       key field fits (a tail may have led the cut past a frame). A frame found so may be a
//       tail's bytes, so it only ever explains a later frame, and is never reported.
//   R5. A live frame no key points to (a candidate) is explained when an earlier frame holds
//       its key (R4); unexplained, it is the first frame of its key.
//   R6. Verdicts of a candidate:
//         explained, and an anchor holds its key or the index is sound      LEFTOVER
//         explained, the index damaged and no anchor holds its key          DOUBTFUL (a refused
//             duplicate of a key deleted since, or a record added again whose key was lost)
//         unexplained, not at a certain point                               UNSURE when the
//             index is sound (it may be a tail's bytes: F3), else DOUBTFUL
//         unexplained, at a certain point, an anchor holds its key (later)  LOST
//         unexplained, at a certain point, the index complete               LOST
//         unexplained, at a certain point, the index incomplete             UNREACHED
//   R7. Consequences, the promises the check makes. At a certain point of a file made by
//       ordinary operations a frame that holds its key begins (R2, F2), so unframed bytes there
//       are damage. And in such a file no candidate is LOST, UNREACHED or DOUBTFUL: its index is
//       sound and complete; a candidate at a certain point begins a slot (R2), so it is a
//       refused duplicate (F4) whose earlier frame of the key is an anchor or a deleted frame,
//       found by R4 whatever the cut did before it.
//   R8. Memory: the anchors, and for a batch of at most KF_CHECK_MAX_CANDIDATES candidates their
//       keys and verdicts. Time: three passes over the area a batch (gather the candidates, find
//       their keys' first frames, hand out the verdicts), in which the offsets of the uncertain
//       stretches are each tested a bounded number of times; one batch in all but the largest
//       files.
#include "kfile/record_area.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "kfile/file_window.h"
#include "kfile/keys.h"

namespace {

constexpr int32_t NOT_FOUND = -1;

struct Piece {
    int64_t offset;
    int64_t size;
    bool framed;
    int32_t flag;
    int32_t record_length;
    bool indexed;
    int64_t bound;  // the next anchor after the piece's start, or the end of the file
};

// The cut of R3, and the certainty of R2, the same in every pass.
struct Cut {
    const AreaLayout& layout;
    std::span<const int32_t> anchors;
    FileReader& reader;
    FileReader& ahead;  // heads after the current frame
    KeyedFile keys{};   // the key words, as the library's key helpers take them
    int32_t width = 0;
    size_t next_anchor = 0;

    Cut(const AreaLayout& l, std::span<const int32_t> a, FileReader& r, FileReader& far) : layout(l), anchors(a), reader(r), ahead(far) {
        keys.key_type = l.key_type;
        keys.key_offset = l.key_offset;
        keys.key_length = l.key_length;
        width = is_key_type(l.key_type) ? key_field_width(keys) : 0;
    }

    bool holds_key(int64_t length) const {
        return width > 0 && layout.key_offset >= 0 && static_cast<int64_t>(layout.key_offset) + width <= length;
    }
    bool is_anchor(int64_t pos) const { return std::binary_search(anchors.begin(), anchors.end(), static_cast<int32_t>(pos)); }
    int64_t bound_after(int64_t pos) {
        while (next_anchor < anchors.size() && anchors[next_anchor] <= pos) ++next_anchor;
        return next_anchor < anchors.size() ? anchors[next_anchor] : layout.file_size;
    }
    bool head_at(FileReader& r, int64_t pos, int64_t bound, int32_t* flag, int32_t* length) const {
        if (pos + KF_FRAME_HEAD_SIZE > bound) return false;
        const unsigned char* head = r.peek(pos, KF_FRAME_HEAD_SIZE);
        return head && frame_head_fits(head, pos, bound, flag, length);
    }
    // A head that holds its key field fits at pos before bound.
    bool keyed_at(FileReader& r, int64_t pos, int64_t bound, int32_t* flag, int32_t* length) const {
        return head_at(r, pos, bound, flag, length) && holds_key(*length);
    }
    // The first offset from `from` on where a head that holds its key field fits before bound, or
    // bound: the scan that most offsets of a damaged or sparse area meet, on the window's bytes.
    // Only offsets before `until` are tested (bound when not given).
    int64_t next_keyed(FileReader& r, int64_t from, int64_t bound, int64_t until = INT64_MAX) const {
        const int64_t need = width > 0 && layout.key_offset >= 0 ? static_cast<int64_t>(layout.key_offset) + width : INT64_MAX;
        int64_t q = from;
        while (q + KF_FRAME_HEAD_SIZE <= bound && q < until) {
            int64_t held = 0;
            const unsigned char* p = r.peek_run(q, KF_FRAME_HEAD_SIZE, &held);
            if (!p) return bound;
            const int64_t span = std::min<int64_t>({bound - q, held, until - q + KF_FRAME_HEAD_SIZE - 1});
            const int64_t last = span - KF_FRAME_HEAD_SIZE;
            for (int64_t i = 0; i <= last; ++i) {
                if ((p[i + 1] | p[i + 2] | p[i + 3]) != 0 || p[i] > 1) continue;
                const int32_t length = get_le32(p + i + 4);
                if (length >= need && q + i + KF_FRAME_HEAD_SIZE + length <= bound) return q + i;
            }
            q += last + 1;
        }
        return bound;
    }

    // ... and the bound or another head that fits follows it.
    bool chained_at(int64_t pos, int64_t bound, int32_t* flag, int32_t* length) {
        if (!keyed_at(reader, pos, bound, flag, length)) return false;
        const int64_t end = pos + KF_FRAME_HEAD_SIZE + *length;
        int32_t f = 0;
        int32_t l = 0;
        return end == bound || head_at(ahead, end, bound, &f, &l);
    }

    // The first chained head after pos, or bound. The walk asks for ever later positions before
    // one bound, so what one answer learnt serves the next: every offset is tested once.
    int64_t known_bound = -1;
    int64_t known_from = 0;  // no chained head lies after known_from and before known_next
    int64_t known_next = 0;
    int64_t chained_after(int64_t pos, int64_t bound) {
        if (known_bound == bound && known_from <= pos && pos < known_next) return known_next;
        int32_t f = 0;
        int32_t l = 0;
        int64_t q = next_keyed(reader, pos + 1, bound);
        while (q + KF_FRAME_HEAD_SIZE <= bound && !chained_at(q, bound, &f, &l)) q = next_keyed(reader, q + 1, bound);
        known_bound = bound;
        known_from = pos;
        known_next = q + KF_FRAME_HEAD_SIZE <= bound ? q : bound;
        return known_next;
    }

    // A head taken where a frame does not certainly begin (R3).
    bool taken_at(int64_t pos, int64_t bound, int32_t* flag, int32_t* length) {
        if (chained_at(pos, bound, flag, length)) return chained_after(pos, bound) >= pos + KF_FRAME_HEAD_SIZE;
        if (!keyed_at(reader, pos, bound, flag, length)) return false;
        return chained_after(pos, bound) >= pos + KF_FRAME_HEAD_SIZE + *length;
    }

    Piece at(int64_t pos, bool certain) {
        const bool indexed = is_anchor(pos);
        const int64_t bound = bound_after(pos);
        int32_t flag = 0;
        int32_t length = 0;
        const bool taken = (indexed || certain) ? head_at(reader, pos, bound, &flag, &length) && (indexed || holds_key(length))
                                                : taken_at(pos, bound, &flag, &length);
        if (taken) return Piece{pos, KF_FRAME_HEAD_SIZE + static_cast<int64_t>(length), true, flag, length, indexed, bound};
        int64_t q = next_keyed(reader, pos + 1, bound);
        while (q + KF_FRAME_HEAD_SIZE <= bound && !taken_at(q, bound, &flag, &length)) q = next_keyed(reader, q + 1, bound);
        if (q + KF_FRAME_HEAD_SIZE > bound) q = bound;
        return Piece{pos, q - pos, false, 0, 0, false, bound};
    }

    // Whether the point after the piece is certain (R2).
    static bool certain_after(const Piece& p, bool certain_here, bool candidate) { return certain_here && candidate && !p.indexed; }

    bool candidate(const Piece& p) const { return p.framed && !p.indexed && p.flag == KF_FRAME_LIVE && holds_key(p.record_length); }

    // The key of the frame at pos, made comparable as bytes: equal keys, equal bytes.
    bool key_at(FileReader& r, int64_t pos, unsigned char* out) const {
        unsigned char field[KF_MAX_KEY_LENGTH];
        if (!r.read(pos + KF_FRAME_HEAD_SIZE + layout.key_offset, field, width)) return false;
        std::memset(out, 0, static_cast<size_t>(stride()));
        if (layout.key_type == KEY_STRING) {
            const StringKey k = string_key_from_bytes(keys, field);
            std::memcpy(out, k.text, std::strlen(k.text));
        } else {
            const int32_t v = int_key_from_bytes(keys, field);
            std::memcpy(out, &v, sizeof v);
        }
        return true;
    }
    int32_t stride() const { return layout.key_type == KEY_STRING ? KF_KEY_SLOT_SIZE : 4; }
};

struct Candidate {
    int32_t offset;
    int32_t record_length;
    bool certain;
    KfFrameVerdict verdict = KF_AREA_SHORT;
    int32_t related = NOT_FOUND;
};

// Walks the cut from data_start, calling each(cut, piece, certain_here) for every piece until it
// returns false.
template <class Each>
void walk(const AreaLayout& layout, std::span<const int32_t> anchors, Each&& each) {
    FileReader reader(layout.fd, layout.file_size);
    FileReader ahead(layout.fd, layout.file_size, 4096);
    Cut cut(layout, anchors, reader, ahead);
    bool certain = true;
    for (int64_t pos = layout.data_start; pos < layout.file_size;) {
        const bool indexed = cut.is_anchor(pos);
        const bool here = certain || indexed;
        const Piece p = cut.at(pos, here);
        if (!each(cut, p, here)) return;
        certain = Cut::certain_after(p, here, cut.candidate(p));
        pos += p.size;
    }
}

// One batch of at most KF_CHECK_MAX_CANDIDATES candidates, from the piece at `from` on: their
// verdicts, and every piece from `from` to the next batch handed out. Returns where the next
// batch begins, or -1 after the last.
int64_t judge_batch(const AreaLayout& layout, const AreaIndex& index, const AreaSink& sink, int64_t from) {
    std::vector<Candidate> candidates;
    std::vector<unsigned char> keys;  // the candidates' keys, one stride each
    int64_t batch_end = -1;
    int32_t stride = 0;

    // Pass 1: the candidates, in file order.
    walk(layout, index.anchors, [&](Cut& cut, const Piece& p, bool here) {
        stride = cut.stride();
        if (p.offset < from || !cut.candidate(p)) return true;
        if (candidates.size() >= KF_CHECK_MAX_CANDIDATES) {
            batch_end = p.offset;
            return false;
        }
        unsigned char key[KF_KEY_SLOT_SIZE];
        if (!cut.key_at(cut.reader, p.offset, key)) return true;
        candidates.push_back(Candidate{static_cast<int32_t>(p.offset), p.record_length, here});
        keys.insert(keys.end(), key, key + cut.stride());
        return true;
    });
    // Pass 2: for each distinct key of a candidate, its first frame (R4) and its anchor.
    const auto s = static_cast<size_t>(stride);
    std::vector<uint32_t> order(candidates.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    auto key_of = [&](uint32_t i) { return keys.data() + s * i; };
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return std::memcmp(key_of(a), key_of(b), s) < 0; });
    std::vector<uint32_t> distinct;  // one candidate index per key, sorted by key
    for (uint32_t i : order) {
        if (distinct.empty() || std::memcmp(key_of(distinct.back()), key_of(i), s) != 0) distinct.push_back(i);
    }
    std::vector<int32_t> first(distinct.size(), INT32_MAX);
    std::vector<int32_t> anchor(distinct.size(), NOT_FOUND);
    if (!candidates.empty()) {
        std::vector<unsigned char> key(s);
        auto slot = [&](const unsigned char* k) -> int64_t {
            const auto it = std::lower_bound(distinct.begin(), distinct.end(), k,
                                             [&](uint32_t i, const unsigned char* v) { return std::memcmp(key_of(i), v, s) < 0; });
            if (it == distinct.end() || std::memcmp(key_of(*it), k, s) != 0) return -1;
            return it - distinct.begin();
        };
        auto note = [&](Cut& cut, FileReader& r, int64_t pos, bool is_anchor) {
            if (!cut.key_at(r, pos, key.data())) return;
            const int64_t k = slot(key.data());
            if (k < 0) return;
            first[static_cast<size_t>(k)] = std::min(first[static_cast<size_t>(k)], static_cast<int32_t>(pos));
            if (is_anchor && anchor[static_cast<size_t>(k)] == NOT_FOUND) anchor[static_cast<size_t>(k)] = static_cast<int32_t>(pos);
        };
        FileReader scan(layout.fd, layout.file_size);
        walk(layout, index.anchors, [&](Cut& cut, const Piece& p, bool here) {
            if (here && p.framed) {
                if (cut.holds_key(p.record_length)) note(cut, cut.reader, p.offset, p.indexed && p.flag == KF_FRAME_LIVE);
                return true;
            }
            const int64_t end = p.offset + p.size;
            for (int64_t q = cut.next_keyed(scan, p.offset, p.bound, end); q < end; q = cut.next_keyed(scan, q + 1, p.bound, end)) {
                note(cut, scan, q, false);
            }
            return true;
        });
    }

    // The verdicts of R6.
    for (size_t k = 0; k < distinct.size(); ++k) {
        // Every candidate of the key, in file order: they are contiguous in `order`.
        auto at = std::lower_bound(order.begin(), order.end(), distinct[k],
                                   [&](uint32_t a, uint32_t b) { return std::memcmp(key_of(a), key_of(b), s) < 0; });
        for (; at != order.end() && std::memcmp(key_of(*at), key_of(distinct[k]), s) == 0; ++at) {
            Candidate& c = candidates[*at];
            const bool explained = first[k] < c.offset;
            const bool held = anchor[k] != NOT_FOUND;
            if (explained) {
                c.related = first[k];
                c.verdict = held || index.sound ? KF_AREA_LEFTOVER : KF_AREA_DOUBTFUL;
            } else if (!c.certain) {
                c.verdict = index.sound ? KF_AREA_UNSURE : KF_AREA_DOUBTFUL;
            } else if (held) {
                c.verdict = KF_AREA_LOST;
                c.related = anchor[k];
            } else {
                c.verdict = index.complete ? KF_AREA_LOST : KF_AREA_UNREACHED;
            }
        }
    }

    // Pass 3: every piece of the batch with its verdict, in file order.
    size_t next = 0;
    walk(layout, index.anchors, [&](Cut& cut, const Piece& p, bool here) {
        if (p.offset < from) return true;
        if (batch_end >= 0 && p.offset >= batch_end) return false;
        AreaFinding f{{static_cast<int32_t>(p.offset), static_cast<int32_t>(p.size), KF_AREA_UNFRAMED, p.record_length, NOT_FOUND, nullptr}, here};
        if (!p.framed) {
            f.verdict = KF_AREA_UNFRAMED;
        } else if (p.flag != KF_FRAME_LIVE) {
            f.verdict = KF_AREA_DELETED;
        } else if (p.indexed) {
            f.verdict = KF_AREA_INDEXED;
        } else if (!cut.holds_key(p.record_length)) {
            f.verdict = KF_AREA_SHORT;
        } else if (next < candidates.size() && candidates[next].offset == p.offset) {
            f.verdict = candidates[next].verdict;
            f.related = candidates[next].related;
            ++next;
        } else {
            f.verdict = KF_AREA_SHORT;  // a key that could not be read: no record
        }
        if (sink.on_finding) sink.on_finding(f, sink.context);
        return true;
    });
    return batch_end;
}

}  // namespace

void walk_record_area(const AreaLayout& layout, const AreaIndex& index, const AreaSink& sink) {
    if (layout.data_start < KF_HEADER_SIZE || layout.data_start > layout.file_size) return;
    for (int64_t from = layout.data_start; from >= 0;) from = judge_batch(layout, index, sink, from);
}
