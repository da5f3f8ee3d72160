// The integrity check: header, tree, free list and record area. Every read goes through a window
// over the file, bounded by the file's size, so that a check of a file with many small frames
// costs few system calls and nothing outside the file is ever read.
#include "kfile/kfile_check.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>

#include "common/escaped_bytes.h"
#include "kfile/failure.h"
#include "kfile/file_window.h"
#include "kfile/operation.h"
#include "kfile/record_area.h"
#include "kfile/sys.h"
#include "kfile/tree.h"

namespace {

// The three states of a slot in slot_state. The tree walk sets IN_TREE, then the free list sets
// ON_FREE_LIST, and what is still NOT_SEEN afterwards is leaked.
constexpr uint8_t NOT_SEEN = 0;
constexpr uint8_t IN_TREE = 1;
constexpr uint8_t ON_FREE_LIST = 2;

// The frames keys point to are read in key order, which is not file order: a small window of its
// own keeps those reads from moving the walk's window.
constexpr int32_t FRAME_WINDOW = 4096;

std::string num(int64_t v) { return std::to_string(v); }

// A key as a problem's text shows it: a number, or the text in quotes with other bytes as \xHH.
std::string key_text(int32_t key) { return num(key); }
std::string key_text(const StringKey& key) {
    std::string text = "\"";
    append_escaped(text, key.text, PROBLEM_ESCAPES);
    return text + "\"";
}

// The state that the steps of one check share. check_header must come first, since it sets the
// slot limits and sizes slot_state; the tree walk then marks slots and gathers anchors, which the
// free list, the leak check and the record area rely on. It holds references to the layout, words,
// options and report, so those must outlive it.
struct Checker {
    const KeyedFile& h;                  // the layout: the handle, or one made from the header words
    // May differ from the layout h: in a file check, problems of the header are told of these
    // words while the walk follows h.
    const KeyedFileHeader& words;        // the header words judged, as the handle or the file has them
    KfHeaderVerdict judged;                // of those words
    // Decides whether the data_start and next_node_offset in h can be relied on, which judged
    // cannot say when the caller replaced words.
    KfHeaderVerdict layout_judged;         // of the words the layout was made from (the same words
                                         // unless the caller gave some in their place)
    bool by_handle;                      // the file's own words are compared with the handle's
    const KfCheckOptions& options;
    KfCheckReport& report;
    FileReader file;
    FileReader frames;
    // At most reach_limit. Slots from here up to reach_limit can be followed by the tree walk, but
    // a pointer to one is a problem.
    int32_t node_limit = KF_FIRST_NODE_OFFSET;  // slots given to nodes lie below this offset
    int32_t reach_limit = KF_FIRST_NODE_OFFSET; // slots of the node area inside the file: a search
                                                // follows a pointer to any of them
    std::vector<uint8_t> slot_state;
    // Gathered in key order by the first tree pass, then sorted and made unique by check_tree;
    // check_frame searches it by halves and needs that order.
    std::vector<int32_t> anchors;        // the frames keys point to that are live and hold their keys
    // Goes false when the tree has more such frames than KF_CHECK_MAX_KEYS; the record area is
    // then not walked, as a partial list would misjudge frames.
    bool anchors_complete = true;
    bool quiet = false;                  // a pass that only gathers: no problem is reported
    // Reused by record_of, so a pointer handed to a callback holds until the next record is
    // fetched.
    std::vector<unsigned char> record;   // the one record handed to a caller

    // Members are initialized in the order they are declared, so file must be declared before
    // frames, which takes its size. Seeking to the end gives that size.
    Checker(const KeyedFile& layout, const KeyedFileHeader& header_words, const KfHeaderVerdict& layout_verdict,
            bool handle_given, const KfCheckOptions& o, KfCheckReport& r)
        : h(layout), words(header_words), layout_judged(layout_verdict), by_handle(handle_given), options(o), report(r),
          file(layout.fd, kf_sys_seek(layout.fd, 0, 2)), frames(layout.fd, file.size, FRAME_WINDOW) {
        // Set in the body because it needs file.size and by_handle, which are initialized after
        // it.
        judged = KFILE_judge_header(words, file.size, by_handle ? KfHeaderSource::FROM_HANDLE : KfHeaderSource::FROM_FILE);
    }

    // Counts a problem and stores it while there is room. text is a callable, run only for a
    // problem that is stored, so a badly damaged file does not pay for thousands of strings.
    template <class Text>
    void problem(int64_t offset, const char* name, Text&& text) {
        // The gathering pass meets the same faults as the reporting pass; without this they would
        // be counted twice.
        if (quiet) return;
        ++report.problem_count;
        // A wrong kind or an overlong record says nothing against the index, so these two must not
        // lower the trust the record area walk puts in it.
        if (std::strcmp(name, "header-kind") != 0 && std::strcmp(name, "frame-too-long") != 0) ++report.stats.index_problems;
        // problem_count has already risen, so the count stays complete when the list is full.
        if (report.problems.size() >= options.max_problems) return;
        // Offsets are computed in 64 bits but reported in 32; clamping keeps a large one from
        // wrapping to a negative.
        const auto at = static_cast<int32_t>(std::clamp<int64_t>(offset, INT32_MIN, INT32_MAX));
        report.problems.push_back(KfProblem{at, name, text()});
    }

    // A slot that next_node_offset says has been given out. Root, free list and leak check go by
    // this limit.
    bool node_slot(int32_t offset) const { return is_slot_boundary(offset) && offset < node_limit; }
    // A slot inside the node area and the file, given out or not. The tree walk goes by this wider
    // limit, and slot_state has one entry for each such slot.
    bool reachable(int32_t offset) const { return is_slot_boundary(offset) && offset < reach_limit; }
    // Offset 44 gives index 0 and 288 gives 1. The offset must have passed node_slot or reachable,
    // or the index may fall outside slot_state.
    size_t slot_index(int32_t offset) const { return static_cast<size_t>((offset - KF_FIRST_NODE_OFFSET) / KF_NODE_SIZE); }

    // A limit of 0 or less means the caller set none, and the general one applies.
    int64_t record_limit() const { return options.record_limit > 0 ? options.record_limit : KF_RECORD_HANDED_LIMIT; }

    // The record bytes of a frame for a caller that wants them; null when it does not, or when
    // they are longer than a record is handed out.
    const unsigned char* record_of(int64_t frame, int32_t length) {
        if (!options.want_records || length > record_limit()) return nullptr;
        // One byte more than the record, so that an empty record still has a non-null pointer and
        // differs from a record not handed out.
        record.resize(static_cast<size_t>(length) + 1);
        if (!frames.read_long(frame + KF_FRAME_HEAD_SIZE, record.data(), length)) return nullptr;
        return record.data();
    }

    // The type is tested first because key_field_width treats an unknown type as a string.
    bool holds_key(int32_t length) const { return is_key_type(h.key_type) && length_holds_key(h, length); }

    void check_header();
    void check_root_cache();
    void check_free_list();
    void check_leaks();
};

// Reports the flaws of the header words, then works out node_limit and reach_limit and sizes
// slot_state for the later steps. The words come from judged, the positions in the file from the
// layout h.
void Checker::check_header() {
    const KeyedFileHeader& w = words;
    const uint32_t flaws = judged.flaws;
    const int64_t derived = judged.derived_data_start;
    if (flaws & KF_FLAW_KEY_TYPE) {
        problem(KF_HDR_KEY_TYPE, "header-key-type", [&] { return "key_type is " + num(w.key_type) + ", not 1, 2 or 3"; });
    } else if (flaws & (KF_FLAW_STRING_KEY_LENGTH | KF_FLAW_INT_KEY_LENGTH)) {
        // Reached only when the key type is known, since the length that is right depends on it.
        problem(KF_HDR_KEY_LENGTH, "header-key-length", [&] {
            return "key_length is " + num(w.key_length) +
                   (w.key_type == KEY_STRING ? ", not 1 to 50 for string keys" : ", not 50 for integer keys");
        });
    }
    if (flaws & KF_FLAW_KEY_OFFSET) {
        problem(KF_HDR_KEY_OFFSET, "header-key-offset", [&] { return "key_offset is negative: " + num(w.key_offset); });
    }
    if (flaws & KF_FLAW_RECORD_COUNT) {
        problem(KF_HDR_RECORD_COUNT, "header-record-count", [&] { return "record_count is negative: " + num(w.record_count); });
    }
    if (flaws & KF_FLAW_CAPACITY) {
        problem(KF_HDR_CAPACITY, "header-capacity", [&] { return "capacity is negative: " + num(w.capacity); });
    } else if (flaws & KF_FLAW_CAPACITY_RANGE) {
        // The three capacity cases exclude each other, so a capacity that cannot be right does not
        // also raise a complaint about the data_start derived from it.
        problem(KF_HDR_CAPACITY, "header-capacity", [&] { return "capacity " + num(w.capacity) + " puts the record area beyond any file offset"; });
    } else if (flaws & KF_FLAW_DATA_START) {
        // Capacity 100 puts data_start at 44 + 244 * (50 + 2) = 12732; the halving is in integers,
        // so 101 gives the same.
        problem(KF_HDR_DATA_START, "header-data-start", [&] {
            return "data_start is " + num(w.data_start) + ", capacity " + num(w.capacity) + " puts it at " + num(derived);
        });
    }
    if (flaws & KF_FLAW_GROWTH) {
        problem(KF_HDR_GROWTH_INCREMENT, "header-growth", [&] { return "growth_increment is negative: " + num(w.growth_increment); });
    }

    const int32_t data_start = h.data_start;
    const int64_t size = file.size;
    // The layout's verdict is asked, because the data_start compared with the size is the
    // layout's.
    if (layout_judged.flaws & KF_FLAW_FILE_SHORT) {
        problem(size, "file-short", [&] {
            return "the file ends at " + num(size) + ", before the record area begins at " + num(data_start);
        });
    }
    // Matters for a handle, whose append position is kept in memory. layout_of sets end_offset
    // from the size itself.
    if (h.end_offset != size) {
        problem(size, "end-offset", [&] {
            return "the append position is " + num(h.end_offset) + ", the file ends at " + num(size);
        });
    }

    // Node slots exist below next_node_offset, inside the node area and inside the file.
    const int32_t nno = h.next_node_offset;
    const bool nno_sound = !(layout_judged.flaws & KF_FLAW_NEXT_NODE);
    if (!nno_sound) {
        problem(KF_HDR_NEXT_NODE_OFFSET, "header-next-node", [&] {
            return "next_node_offset is " + num(w.next_node_offset) + ", not a slot boundary from 44 to data_start " + num(data_start);
        });
    }
    // The end of the last slot that lies whole in the file. A size of 1000 has (1000 - 44) / 244 =
    // 3 whole slots, so this is 776 and the 224 bytes after it are no slot.
    const int64_t whole_slots_end = KF_FIRST_NODE_OFFSET + (std::max<int64_t>(size - KF_FIRST_NODE_OFFSET, 0) / KF_NODE_SIZE) * KF_NODE_SIZE;
    // Rounds a limit down to a slot boundary and holds it inside the file. A limit below the first
    // slot gives the first slot's offset, which means no slots at all.
    auto slots_below = [&](int64_t limit) {
        limit = std::min(limit, whole_slots_end);
        return static_cast<int32_t>(KF_FIRST_NODE_OFFSET + std::max<int64_t>(limit - KF_FIRST_NODE_OFFSET, 0) / KF_NODE_SIZE * KF_NODE_SIZE);
    };
    // The max keeps a negative or tiny data_start from counting as a limit before the first slot.
    reach_limit = slots_below(std::max<int32_t>(data_start, KF_FIRST_NODE_OFFSET));
    // With an unsound next_node_offset the whole node area counts as given out. The min keeps
    // node_limit within reach_limit, so any slot that passes node_slot has an entry in slot_state.
    node_limit = std::min(reach_limit, slots_below(nno_sound ? nno : data_start));
    slot_state.assign(static_cast<size_t>((reach_limit - KF_FIRST_NODE_OFFSET) / KF_NODE_SIZE), NOT_SEEN);
    // These slots were not given out yet, so they are counted apart from leaked ones.
    if (nno_sound && data_start >= nno) report.stats.never_used_nodes = (data_start - nno) / KF_NODE_SIZE;

    if (h.root_offset != KF_NO_OFFSET && !node_slot(h.root_offset)) {
        problem(KF_HDR_ROOT_OFFSET, "header-root", [&] { return "root_offset " + num(h.root_offset) + " is no node slot below " + num(node_limit); });
    }
    // visit returns without counting when the root itself is out of reach, so the lost tree is
    // counted here. A cut branch tells the record area walk that the index is incomplete.
    if (h.root_offset != KF_NO_OFFSET && !reachable(h.root_offset)) ++report.stats.cut_branches;
    if (h.free_head != KF_NO_OFFSET && !node_slot(h.free_head)) {
        problem(KF_HDR_FREE_HEAD, "header-free-head", [&] { return "free_head " + num(h.free_head) + " is no node slot below " + num(node_limit); });
    }
    // What follows compares the file with a handle's memory; in a file check the layout was made
    // from the file itself.
    if (!by_handle) return;

    // The words in the file follow the handle, except the two that may still hold the
    // placeholder 0 of a file not yet closed.
    unsigned char image[KF_HEADER_SIZE];
    if (!file.read(0, image, KF_HEADER_SIZE)) return;
    // The handle does not keep the file's kind, so 0 is passed for it and that word is skipped in
    // the loop.
    const KeyedFileHeader handle_words = header_of(h, 0);
    for (const HeaderWord& word : KF_HEADER_WORDS) {
        if (word.offset == KF_HDR_FILE_KIND) continue;
        const int32_t at = word.offset;
        const int32_t on_disk = get_le32(image + at);
        const int32_t held = handle_words.*word.field;
        // A 0 on disk passes for these two words alone; any other difference, and a 0 elsewhere
        // against a nonzero held value, is reported.
        if (on_disk == held || ((at == KF_HDR_NEXT_NODE_OFFSET || at == KF_HDR_DATA_START) && on_disk == 0)) continue;
        problem(at, "header-word", [&] { return "the word at " + num(at) + " holds " + num(on_disk) + ", the handle " + num(held); });
    }
}

// Compares the handle's root_node with the file's copy. The tree walk starts from the cached one,
// so a difference between the two would otherwise go unseen.
void Checker::check_root_cache() {
    // An empty tree has no root to compare, and a root offset that is no slot was reported by
    // check_header.
    if (!node_slot(h.root_offset)) return;
    unsigned char on_disk[KF_NODE_SIZE];
    unsigned char cached[KF_NODE_SIZE];
    if (!file.read(h.root_offset, on_disk, KF_NODE_SIZE)) {
        problem(h.root_offset, "node-read", [&] { return "the root node cannot be read in full"; });
        return;
    }
    // The cache is encoded to its disk form first, so the comparison covers all 244 bytes, unused
    // key slots included.
    node_encode(h.root_node, cached);
    if (std::memcmp(on_disk, cached, KF_NODE_SIZE) != 0) {
        problem(h.root_offset, "root-cache", [&] { return "the handle's root node differs from the node in the file"; });
    }
}

// The tree, depth first in key order; each key's frame is checked as the key is met.
template <class Form>
struct TreeWalk {
    using Key = typename Form::Key;

    Checker& c;
    // False for a key type that is none of the three; order checks and comparisons with the
    // record's key are then left out.
    bool keys_comparable;
    // The key met just before in key order, across nodes; empty until the first key.
    std::optional<Key> last;
    // Depth of the first leaf met, which the others must match; -1 until then, so an empty tree
    // gets height 0.
    int leaf_depth = -1;

    // When true, key() hands frames to collect_frame and neither checks them nor calls the
    // caller's callbacks.
    bool collect;  // the first pass: only the frames the keys point to are gathered

    // The frames the forensics take as certain (R1 of kfile/record_area.cpp): a key's frame
    // that is live and holds the key. A key whose record_offset is damaged points into other
    // bytes, which would hold its key only by chance.
    void collect_frame(const Key& k, int32_t at) {
        unsigned char head[KF_FRAME_HEAD_SIZE];
        int32_t flag = 0;
        int32_t length = 0;
        // The tests run left to right: an offset before the record area is dropped unread, and
        // flag and length are looked at after frame_head_fits has taken them from the head.
        if (at < c.h.data_start || !c.frames.read(at, head, KF_FRAME_HEAD_SIZE) || !frame_head_fits(head, at, c.file.size, &flag, &length) ||
            flag != 0) {
            return;
        }
        // With an unknown key type there is no key field to test, so a live frame that fits is
        // taken as it is.
        if (is_key_type(c.h.key_type)) {
            unsigned char field[KF_MAX_KEY_LENGTH];
            if (!c.holds_key(length) || !c.frames.read(static_cast<int64_t>(at) + KF_FRAME_HEAD_SIZE + c.h.key_offset, field, key_field_width(c.h))) return;
            // A frame holding another key is no anchor; taken as one, it could make a sound frame
            // before it look too long.
            if (keys_comparable && compare_keys(Form::from_bytes(c.h, field), k) != 0) return;
        }
        if (c.anchors.size() < KF_CHECK_MAX_KEYS) {
            c.anchors.push_back(at);
        } else {
            c.anchors_complete = false;
        }
    }

    // The frame a key points to: its problem's name, or null when it is sound.
    const char* check_frame(const Key& k, int32_t at, int32_t word_at, int32_t* length_out) {
        const KeyedFile& h = c.h;
        *length_out = 0;
        // Reported at the word in the node, not at the frame, since the pointer is what is wrong.
        // The sum is in 64 bits because at may be close to the 32-bit limit.
        if (at < h.data_start || static_cast<int64_t>(at) + KF_FRAME_HEAD_SIZE > c.file.size) {
            c.problem(word_at, "frame-outside", [&] { return "a key points to " + num(at) + ", outside the record area"; });
            return "frame-outside";
        }
        unsigned char head[KF_FRAME_HEAD_SIZE];
        if (!c.frames.read(at, head, KF_FRAME_HEAD_SIZE)) return "frame-outside";
        const int32_t flag = get_le32(head + KF_FRAME_FLAG_AT);
        const int32_t length = get_le32(head + KF_FRAME_LENGTH_AT);
        *length_out = length;
        // A deleted flag is remembered here and does not end the check, so the length and key are
        // judged too. A later fault replaces this name in the result.
        const char* found = nullptr;
        if (flag != 0) {
            c.problem(at, "frame-deleted", [&] { return "a key points to a frame whose deleted_flag is " + num(flag); });
            found = "frame-deleted";
        }
        // One past the frame's last byte, in 64 bits so that a damaged length cannot wrap.
        const int64_t end = static_cast<int64_t>(at) + KF_FRAME_HEAD_SIZE + length;
        if (length < 0 || end > c.file.size) {
            c.problem(at, "frame-length", [&] { return "record_length " + num(length) + " runs past the end of the file"; });
            return "frame-length";
        }
        // A length that runs into the frame of another key is the damaged one of the two.
        const auto next = std::upper_bound(c.anchors.begin(), c.anchors.end(), at);
        // upper_bound skips the frame's own anchor. A frame at 1000 with length 100 ends at 1000 +
        // 8 + 100 = 1108: an anchor at 1108 is fine, one at 1100 is an overlap.
        if (next != c.anchors.end() && end > *next) {
            c.problem(at, "frame-overlap", [&] {
                return "record_length " + num(length) + " runs to " + num(end) + ", into the frame at " + num(*next) + " that another key points to";
            });
            return "frame-overlap";
        }
        // A key type the file cannot have says nothing of where a key stands in a record.
        if (!is_key_type(h.key_type)) return found;
        // Must come before the field is read, or the bytes read could belong to the next frame.
        if (!c.holds_key(length)) {
            c.problem(at, "frame-key", [&] { return "the record of " + num(length) + " bytes cannot hold its key field"; });
            return "frame-key";
        }
        unsigned char field[KF_MAX_KEY_LENGTH];
        if (!c.frames.read(static_cast<int64_t>(at) + KF_FRAME_HEAD_SIZE + h.key_offset, field, key_field_width(h))) return "frame-key";
        const Key held = Form::from_bytes(h, field);
        if (keys_comparable && compare_keys(held, k) != 0) {
            c.problem(at, "frame-key", [&] { return "the record holds the key " + key_text(held) + ", the key " + key_text(k) + " points to it"; });
            return "frame-key";
        }
        // Returned only now, so the length and key faults above had their turn and a deleted frame
        // is not also called too long.
        if (found) return found;
        // Judged last, on a frame that is otherwise sound. A limit of 0 or less sets no bound
        // here, though record_of still applies its own.
        if (c.options.record_limit > 0 && length > c.options.record_limit) {
            c.problem(at, "frame-too-long", [&] {
                return "the record is " + num(length) + " bytes long, more than the " + num(c.options.record_limit) + " it may have here";
            });
            return "frame-too-long";
        }
        return nullptr;
    }

    // Handles one key in key order: its slot, its place after the last key, and its frame. Both
    // passes come through here, and collect decides how far each goes.
    void key(const IndexNode& node, int32_t offset, int i) {
        const int32_t slot_at = offset + kf_node_key_slot_at(i);
        // Looks at key_length + 1 bytes, the text and the place of its NUL. An earlier NUL is
        // enough.
        const bool unterminated = c.h.key_type == KEY_STRING &&
                                  std::memchr(node.key_slot[i].data(), '\0', static_cast<size_t>(key_field_width(c.h)) + 1) == nullptr;
        if (unterminated) {
            c.problem(slot_at, "key-unterminated", [&] { return "the key slot holds no NUL after key_length bytes"; });
        }
        // of_slot bounds a string to key_length, so a slot without its NUL can still be compared
        // and shown.
        const Key k = Form::of_slot(c.h, node, i);
        // An equal key is a fault as well, since keys are unique in a file.
        if (keys_comparable && last && compare_keys(k, *last) <= 0) {
            c.problem(slot_at, "key-order", [&] { return "key " + key_text(k) + " is not above the key before it, " + key_text(*last); });
        }
        // Taken over even from a key out of order, so one fault is told once: in 5, 9, 7, 8 the 7
        // is reported and the 8 is not.
        last = k;
        ++c.report.stats.keys;
        if (collect) {
            collect_frame(k, node.record_offset[i]);
            return;
        }
        const int32_t word_at = offset + kf_node_record_at(i);
        KfKey found{word_at, node.record_offset[i], 0, nullptr, nullptr, unterminated};
        found.problem = check_frame(k, found.frame, word_at, &found.record_length);
        if (!c.options.on_key) return;
        // The record is handed out only for a frame without a problem; otherwise the callback gets
        // a null record beside the problem's name.
        if (!found.problem) found.record = c.record_of(found.frame, found.record_length);
        c.options.on_key(found, c.options.context);
    }

    // Walks a node and what lies below it: child 0, key 0, child 1 and so on. pointer_at is where
    // the offset was read, so that a bad pointer is reported at its own place. A branch that
    // cannot be followed counts in cut_branches, and the walk goes on with the next one.
    void visit(int32_t offset, int32_t pointer_at, int depth) {
        const bool is_root = depth == 0;
        if (!c.reachable(offset)) {
            // A root out of reach was already reported and counted by check_header.
            if (!is_root) {
                ++c.report.stats.cut_branches;
                c.problem(pointer_at, "node-offset", [&] { return "the pointer names " + num(offset) + ", no node slot below " + num(c.reach_limit); });
            }
            return;
        }
        // A search follows a pointer to any slot of the node area, so the walk does too.
        if (!c.node_slot(offset) && !is_root) {
            c.problem(pointer_at, "node-offset", [&] {
                return "the pointer names " + num(offset) + ", a slot at or after " + num(c.node_limit) + " that next_node_offset calls never used";
            });
        }
        // Bounds the recursion, so a long chain of damaged nodes cannot exhaust the stack.
        if (depth >= KF_MAX_TREE_DEPTH) {
            ++c.report.stats.cut_branches;
            c.problem(pointer_at, "tree-depth", [&] { return "the tree goes deeper than " + num(KF_MAX_TREE_DEPTH) + " levels"; });
            return;
        }
        uint8_t& state = c.slot_state[c.slot_index(offset)];
        // Catches both a node shared by two parents and a pointer back to an ancestor, so the walk
        // ends on a tree with a loop in it.
        if (state != NOT_SEEN) {
            ++c.report.stats.cut_branches;
            c.problem(pointer_at, "node-twice", [&] { return "node " + num(offset) + " is reached a second time"; });
            return;
        }
        // Marked before the children are visited, or a child pointing back here would not be
        // noticed.
        state = IN_TREE;
        ++c.report.stats.tree_nodes;
        IndexNode node;
        if (is_root) {
            node = c.h.root_node;  // what every operation sees; check_root_cache compares it with the file
        } else if (!c.file.read_node(offset, node)) {
            ++c.report.stats.cut_branches;
            c.problem(offset, "node-read", [&] { return "the node cannot be read in full"; });
            return;
        }
        // Called in the second pass alone, so the caller sees each node once. It comes before the
        // key count is judged, so node may hold a count out of range.
        if (c.options.on_node && !collect) c.options.on_node(offset, depth, node, c.options.context);
        const int n = node.key_count;
        // A single key below the root is reported, yet the node is still walked because its arrays
        // can be read. A count of 0 or 5 ends the branch, since the loops below would find nothing
        // or run past the arrays.
        if (n < 1 || n > KF_NODE_KEYS || (!is_root && n < 2)) {
            c.problem(offset, "node-key-count", [&] {
                return "the node holds " + num(n) + (is_root ? " keys, the root 1 to 4" : " keys, not 2 to 4");
            });
            if (n < 1 || n > KF_NODE_KEYS) {
                ++c.report.stats.cut_branches;
                return;
            }
        }
        if (is_leaf(node)) {
            // Starts at 1 because child 0 being -1 is what made this a leaf. Children past n have
            // no meaning and are not looked at.
            for (int i = 1; i <= n; ++i) {
                if (node.child_offset[i] == KF_NO_OFFSET) continue;
                c.problem(offset + kf_node_child_at(i), "node-leaf-child", [&] {
                    return "child " + std::to_string(i) + " of a leaf is " + num(node.child_offset[i]) + ", not -1";
                });
            }
            // The first leaf sets the depth; a B-tree keeps its leaves level, so a later one at
            // another depth is a fault.
            if (leaf_depth < 0) {
                leaf_depth = depth;
            } else if (depth != leaf_depth) {
                c.problem(offset, "leaf-depth", [&] { return "a leaf at depth " + num(depth) + ", the first one at " + num(leaf_depth); });
            }
            for (int i = 0; i < n; ++i) key(node, offset, i);
            return;
        }
        // n keys stand between n + 1 children, so the last child has no key after it. With n = 2
        // the order is child 0, key 0, child 1, key 1, child 2.
        for (int i = 0; i <= n; ++i) {
            visit(node.child_offset[i], offset + kf_node_child_at(i), depth + 1);
            if (i < n) key(node, offset, i);
        }
    }
};

// Walks the tree twice. The first pass quietly gathers the anchors; the second reports, and can
// then tell when a frame's length runs into a later frame. Traces of the first pass, other than
// the anchors, must be undone in between.
template <class Form>
void check_tree(Checker& c, bool keys_comparable) {
    // First the frames the keys point to, so that each frame can be judged against the next one.
    if (c.h.root_offset != KF_NO_OFFSET) {
        // Saved after check_header, so its own counts survive while those of the first pass are
        // thrown away.
        const KfCheckStats before = c.report.stats;
        c.quiet = true;
        TreeWalk<Form>{c, keys_comparable, std::nullopt, -1, true}.visit(c.h.root_offset, KF_HDR_ROOT_OFFSET, 0);
        c.quiet = false;
        c.report.stats = before;
        // With the marks of the first pass left in place, the second would report the root as
        // reached a second time and stop there.
        std::fill(c.slot_state.begin(), c.slot_state.end(), NOT_SEEN);
        std::sort(c.anchors.begin(), c.anchors.end());
        // Two damaged keys may point to one frame, which should be listed once.
        c.anchors.erase(std::unique(c.anchors.begin(), c.anchors.end()), c.anchors.end());
    }
    // A new walk, so that last and leaf_depth start afresh; the last key of the first pass would
    // put the first key of this one out of order.
    TreeWalk<Form> walk{c, keys_comparable, std::nullopt, -1, false};
    if (c.h.root_offset != KF_NO_OFFSET) walk.visit(c.h.root_offset, KF_HDR_ROOT_OFFSET, 0);
    // Leaves at depth 2 give height 3; an empty tree, or one where no leaf was reached, gives 0.
    c.report.stats.height = walk.leaf_depth + 1;
    if (c.h.record_count != c.report.stats.keys) {
        c.problem(KF_HDR_RECORD_COUNT, "record-count", [&] {
            return "record_count is " + num(c.h.record_count) + ", the tree holds " + num(c.report.stats.keys) + " keys";
        });
    }
}

// Follows the free list from slot to slot. It must run after the tree walk, whose IN_TREE marks
// show a free slot that is still in use. Any fault ends the walk, because the links after it mean
// nothing.
void Checker::check_free_list() {
    int32_t at = KF_HDR_FREE_HEAD;
    for (int32_t slot = h.free_head; slot != KF_NO_OFFSET;) {
        if (!node_slot(slot)) {
            // A bad head was reported by check_header, so only a bad link inside the list is told
            // here.
            if (at != KF_HDR_FREE_HEAD) problem(at, "free-link", [&] { return "the link names " + num(slot) + ", no node slot below " + num(node_limit); });
            return;
        }
        uint8_t& state = slot_state[slot_index(slot)];
        if (state == IN_TREE) {
            problem(at, "free-in-tree", [&] { return "free slot " + num(slot) + " is part of the tree"; });
            return;
        }
        // Each slot is marked once on the way, so a list that loops is stopped at its first
        // repeated slot.
        if (state == ON_FREE_LIST) {
            problem(at, "free-cycle", [&] { return "the free list comes back to slot " + num(slot); });
            return;
        }
        state = ON_FREE_LIST;
        ++report.stats.free_nodes;
        if (options.on_free) options.on_free(slot, options.context);
        IndexNode node;
        if (!file.read_node(slot, node)) {
            problem(slot, "node-read", [&] { return "the free slot cannot be read in full"; });
            return;
        }
        // Remembers where the next link stands, so a fault in the next round is reported at the
        // link and not at the slot it names.
        at = slot + KF_NODE_FREE_LINK_AT;
        // A free slot keeps its link in the word that is child 0 of a tree node; -1 ends the list.
        slot = node.child_offset[0];
    }
}

// Reports given-out slots that neither walk marked, so it must run after both. When a branch or
// the free list was cut short, slots that only the lost part leads to appear here as well.
void Checker::check_leaks() {
    // Counts up to node_limit, as slots beyond it were never given out and cannot leak.
    const auto given = static_cast<size_t>((node_limit - KF_FIRST_NODE_OFFSET) / KF_NODE_SIZE);
    for (size_t i = 0; i < given && i < slot_state.size(); ++i) {
        if (slot_state[i] != NOT_SEEN) continue;
        ++report.stats.leaked_nodes;
        const auto offset = static_cast<int32_t>(KF_FIRST_NODE_OFFSET + KF_NODE_SIZE * static_cast<int64_t>(i));
        problem(offset, "node-leaked", [&] { return "the slot is neither in the tree nor on the free list"; });
    }
}

// --- the record area: the forensics of kfile/record_area.cpp, their findings made problems,
// statistics and the caller's pieces ----------------------------------------------------------

template <class Form>
struct AreaReport {
    Checker& c;
    // Bytes of the frames the index holds; run subtracts them from the area to get unused_bytes.
    int64_t used = 0;

    // Reads the key from the record for a problem's text. A failed read gives "?", so the problem
    // is still reported.
    std::string key_at(int32_t frame) {
        unsigned char field[KF_MAX_KEY_LENGTH];
        if (!c.frames.read(static_cast<int64_t>(frame) + KF_FRAME_HEAD_SIZE + c.h.key_offset, field, key_field_width(c.h))) return "?";
        return key_text(Form::from_bytes(c.h, field));
    }

    // Takes one finding of the record area walk: counts it by verdict, makes it a problem where it
    // is one, and passes it to the caller.
    void found(const AreaFinding& f) {
        KfCheckStats& stats = c.report.stats;
        const std::string length = num(f.record_length);
        switch (f.verdict) {
        case KF_AREA_UNFRAMED:
            ++stats.unframed_spans;
            // The span is always counted, but it is a problem only where a frame is known to
            // begin; elsewhere the bytes may be remains that prove nothing.
            if (f.certain) c.problem(f.offset, "area-unframed", [&] {
                return num(f.size) + " bytes where a frame certainly begins hold no frame that holds its key";
            });
            break;
        case KF_AREA_DELETED: ++stats.deleted_frames; break;
        case KF_AREA_INDEXED: used += f.size; break;
        case KF_AREA_LEFTOVER: ++stats.leftover_frames; break;
        case KF_AREA_UNSURE: ++stats.doubtful_frames; break;
        case KF_AREA_LOST:
            ++stats.lost_frames;
            // Counted in any case, but a problem only if the caller asked for lost records. The
            // same holds for the unreached and doubtful frames below.
            if (c.options.report_lost) c.problem(f.offset, "frame-unindexed", [&] {
                return "a live record of " + length + " bytes with the key " + key_at(f.offset) +
                       (f.related >= 0 ? ", which the index gives at the later frame " + num(f.related) + " and no earlier frame has"
                                       : ", which the index does not hold and no earlier frame has");
            });
            break;
        case KF_AREA_UNREACHED:
            ++stats.unanswered_frames;
            if (c.options.report_lost) c.problem(f.offset, "frame-unreached", [&] {
                return "a live record of " + length + " bytes with the key " + key_at(f.offset) + ", which the damaged index cannot say it holds";
            });
            break;
        case KF_AREA_DOUBTFUL:
            ++stats.doubtful_frames;
            if (c.options.report_lost) c.problem(f.offset, "frame-doubtful", [&] {
                return "a live record of " + length + " bytes with the key " + key_at(f.offset) + ", which the damaged index does not hold; " +
                       (f.related >= 0 ? "the frame at " + num(f.related) + " has its key before it (a refused duplicate left behind, or a record added again)"
                                       : "it may be the bytes of a record shortened in place");
            });
            break;
        case KF_AREA_SHORT: break;
        }
        // Every verdict but these two describes a live frame, indexed or not, so live_frames may
        // exceed the number of keys.
        if (f.verdict != KF_AREA_UNFRAMED && f.verdict != KF_AREA_DELETED) ++stats.live_frames;
        if (c.options.on_frame) {
            // Copied because the finding is const and the record pointer has to be added. An
            // unframed span has no record length to read by.
            KfAreaFrame frame = f;
            if (f.verdict != KF_AREA_UNFRAMED) frame.record = c.record_of(f.offset, f.record_length);
            c.options.on_frame(frame, c.options.context);
        }
    }

    // Runs the record area walk with the anchors as known frames. The index must have been checked
    // before, as its condition decides how firmly a frame may be called lost.
    void run() {
        const AreaLayout layout{c.file.fd, c.file.size, c.h.data_start, c.h.key_type, c.h.key_offset, c.h.key_length};
        // Two degrees of trust: without cut branches the walk saw the whole tree, and without
        // index problems it was sound throughout. Both are fixed before the walk, so problems
        // found in the area do not change them.
        const AreaIndex index{c.anchors, c.report.stats.cut_branches == 0 && c.options.use_index,
                              c.report.stats.index_problems == 0 && c.options.use_index};
        // The sink takes a plain function and a context pointer, so the lambda captures nothing
        // and gets this object back through self.
        const AreaSink sink{[](const AreaFinding& f, void* self) { static_cast<AreaReport*>(self)->found(f); }, this};
        walk_record_area(layout, index, sink);
        // In an area of 1000 bytes with 640 in indexed frames, 360 are unused. The max covers
        // damaged frames whose sizes add up to more than the area.
        c.report.stats.unused_bytes = std::max<int64_t>(c.report.stats.record_area_bytes - used, 0);
    }
};

// Runs the steps in the order they depend on each other: header, root cache, tree, free list,
// leaks, record area. Returns the number of problems, so 0 means none was found.
template <class Form>
int run_checker(Checker& c, bool keys_comparable) {
    KfCheckReport& report = c.report;
    report.stats.file_bytes = c.file.size;
    // A data_start beyond the end of the file gives 0, not a negative size.
    report.stats.record_area_bytes = std::max<int64_t>(c.file.size - static_cast<int64_t>(c.h.data_start), 0);
    // Holds when the record area is not walked; AreaReport::run puts the measured figure in its
    // place.
    report.stats.unused_bytes = report.stats.record_area_bytes;
    c.check_header();
    if (c.by_handle) c.check_root_cache();
    // Without the index there are no marks and no anchors, so the free list and leak checks are
    // left out along with the tree.
    if (c.options.use_index) {
        check_tree<Form>(c, keys_comparable);
        c.check_free_list();
        c.check_leaks();
    }
    if (!c.anchors_complete) {
        c.problem(c.h.data_start, "check-limit", [&] {
            return "the tree holds more than " + num(KF_CHECK_MAX_KEYS) + " keys; the record area is not checked";
        });
    } else if (c.options.record_area && c.h.data_start >= KF_HEADER_SIZE && c.h.data_start <= c.file.size) {
        // The bounds keep the walk out of the header and inside the file when data_start is
        // damaged.
        AreaReport<Form>{c}.run();
    }
    return report.problem_count;
}

// Integer keys serve a file whose key type is none of the three: its keys are walked, not compared.
int run_checker(Checker& c) {
    if (c.h.key_type == KEY_STRING) return run_checker<StringKeyForm>(c, true);
    // For an unknown type keys_comparable is false: slots are read as integers for display, but
    // order and the records' keys are not judged.
    return run_checker<IntKeyForm>(c, is_key_type(c.h.key_type));
}

// A layout from header words read from the file, for a file that open may refuse: the one their
// verdict gives (the placeholders of a file not yet closed stand for what close would write, and a
// data_start that cannot be the record area's start gives way to the capacity's).
KeyedFile layout_of(const KeyedFileHeader& w, const KfHeaderVerdict& verdict, int fd, int32_t size) {
    // Zeroed, so root_node has no keys until KFILE_check_file decodes the root into it.
    KeyedFile h{};
    h.fd = fd;
    take_header_words(h, w);
    // Set after take_header_words, so that the verdict's values are the ones that stand.
    h.next_node_offset = verdict.next_node_offset;
    h.data_start = verdict.data_start;
    h.root_offset = w.root_offset;
    h.free_head = w.free_head;
    h.end_offset = size;
    return h;
}

}  // namespace

// Checks the file through an open handle, with the handle's header words and cached root as the
// authority. Returns the number of problems, or KF_E_BADHANDLE when there is no usable descriptor.
int KFILE_check(const KeyedFile* handle, const KfCheckOptions& options, KfCheckReport* report) {
    *report = KfCheckReport{};
    if (!handle || handle->fd < 0) return KF_E_BADHANDLE;
    const int32_t size = kf_sys_seek(handle->fd, 0, 2);
    if (size < 0) return KF_E_BADHANDLE;
    const KeyedFileHeader words = header_of(*handle, 0);
    // The words and the layout both come from the handle, so one judgement serves for each.
    Checker c(*handle, words, KFILE_judge_header(words, size, KfHeaderSource::FROM_HANDLE), true, options, *report);
    return run_checker(c);
}

// Checks a file by its path, even one that open would refuse, by building a layout from the header
// bytes. Returns the number of problems or a negative code, and closes the descriptor on every
// path after a successful open.
int KFILE_check_file(const char* path, const KfCheckOptions& options, KfCheckReport* report) {
    *report = KfCheckReport{};
    const int fd = open_to_inspect(path);
    if (fd == -1) return kf_errno;
    const int32_t size = kf_sys_seek(fd, 0, 2);
    unsigned char image[KF_HEADER_SIZE];
    int r = 0;
    if (size < 0) {
        r = kf_fail(KF_E_SEEK);
    } else if (size < KF_HEADER_SIZE) {
        report->stats.file_bytes = size;
        ++report->problem_count;
        // The problem is counted before this test, as in Checker::problem; no Checker exists yet
        // to do it, since there is no header to build one from.
        if (options.max_problems > 0) {
            report->problems.push_back(KfProblem{size, "header-short", "the file is " + num(size) + " bytes long, shorter than its 44-byte header"});
        }
        r = report->problem_count;
    } else if (!seek_to(fd, 0) || !read_exact(fd, image, KF_HEADER_SIZE)) {
        r = kf_fail(KF_E_READ);
    }
    // Only a failure of the system gets a detail; the count of a short file is positive.
    if (r < 0) kf_detail_io(r, path);
    // Both a failure and a file too short for its header end here; r is still 0 when the header
    // was read.
    if (r != 0) {
        kf_sys_close(fd);
        return r;
    }
    KeyedFileHeader words{};
    header_decode(image, words);
    // The caller's words go into this copy, which shapes the layout. words stays as the file has
    // it, so its flaws are still reported.
    KeyedFileHeader read_as = words;
    // A negative option means the file's own word is kept, here and in the three below.
    if (options.key_type >= 0) read_as.key_type = options.key_type;
    if (options.key_offset >= 0) read_as.key_offset = options.key_offset;
    if (options.key_length >= 0) read_as.key_length = options.key_length;
    if (options.capacity >= 0) {
        read_as.capacity = options.capacity;
        // The record area must move with the capacity: 10 gives 44 + 244 * (5 + 2) = 1752. A
        // result beyond 32 bits is given as 0 and left to the verdict.
        const int64_t derived = data_start_for(options.capacity);
        read_as.data_start = derived <= INT32_MAX ? static_cast<int32_t>(derived) : 0;
    }
    const KfHeaderVerdict layout_verdict = KFILE_judge_header(read_as, size, KfHeaderSource::FROM_FILE);
    KeyedFile layout = layout_of(read_as, layout_verdict, fd, size);
    Checker c(layout, words, layout_verdict, false, options, *report);
    // Told ahead of the other problems, so it is still listed when many follow and the list fills
    // up.
    if (options.check_kind && words.file_kind != options.file_kind) {
        c.problem(0, "header-kind", [&] { return "file_kind is " + num(words.file_kind) + ", not " + num(options.file_kind); });
    }
    // Takes effect in the Checker built above, because that refers to layout and does not copy it.
    // An empty tree keeps the root word from being judged.
    if (!options.use_index) layout.root_offset = KF_NO_OFFSET;
    // The root cache a handle would hold, when the root word names a slot the file holds.
    unsigned char root[KF_NODE_SIZE];
    // The whole slot must lie in the file; the sum is in 64 bits because root_offset comes
    // unverified from the header.
    if (is_slot_boundary(layout.root_offset) && static_cast<int64_t>(layout.root_offset) + KF_NODE_SIZE <= size &&
        c.file.read(layout.root_offset, root, KF_NODE_SIZE)) {
        // visit takes the root from root_node and not from the file, so it has to be filled before
        // the check runs.
        node_decode(root, layout.root_node);
    }
    r = run_checker(c);
    // Closed after the check, since both readers in the Checker read through this descriptor.
    kf_sys_close(fd);
    return r;
}
