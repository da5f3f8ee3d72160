// The integrity check: header, tree, free list and record area in one walk. Every read goes
// through a window over the file, bounded by the file's size, so that a check of a file with many
// small frames costs few system calls and nothing outside the file is ever read.
#include "kfile/kfile_check.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>

#include "kfile/file_window.h"
#include "kfile/sys.h"
#include "kfile/tree.h"

namespace {

constexpr uint8_t NOT_SEEN = 0;
constexpr uint8_t IN_TREE = 1;
constexpr uint8_t ON_FREE_LIST = 2;

constexpr int32_t CHILDREN_AT = 20;
constexpr int32_t KEY_SLOTS_AT = 40;

std::string num(int64_t v) { return std::to_string(v); }

// A key as a person reads it: a number, or the text in quotes with other bytes as \xHH.
std::string key_text(int32_t key) { return num(key); }
std::string key_text(const StringKey& key) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text = "\"";
    for (const char* p = key.text; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            text += static_cast<char>(c);
        } else {
            text += "\\x";
            text += digits[c >> 4];
            text += digits[c & 0xF];
        }
    }
    return text + "\"";
}

struct Checker {
    const KeyedFile& h;
    const KfCheckOptions& options;
    KfCheckReport& report;
    FileReader file;
    int32_t node_limit = KF_FIRST_NODE_OFFSET;  // node slots lie below this offset
    std::vector<uint8_t> slot_state;
    std::vector<int32_t> anchors;              // offsets of the frames that keys point to

    template <class Text>
    void problem(int64_t offset, const char* name, Text&& text) {
        ++report.problem_count;
        if (report.problems.size() >= options.max_problems) return;
        const auto at = static_cast<int32_t>(std::clamp<int64_t>(offset, INT32_MIN, INT32_MAX));
        report.problems.push_back(KfProblem{at, name, text()});
    }

    bool node_slot(int32_t offset) const {
        return offset >= KF_FIRST_NODE_OFFSET && (offset - KF_FIRST_NODE_OFFSET) % KF_NODE_SIZE == 0 &&
               offset < node_limit;
    }
    size_t slot_index(int32_t offset) const { return static_cast<size_t>((offset - KF_FIRST_NODE_OFFSET) / KF_NODE_SIZE); }

    void check_header();
    void check_root_cache();
    void check_free_list();
    void check_leaks();
    void walk_record_area();
};

void Checker::check_header() {
    const int32_t data_start = h.data_start;
    if (!is_key_type(h.key_type)) {
        problem(4, "header-key-type", [&] { return "key_type is " + num(h.key_type) + ", not 1, 2 or 3"; });
    } else if (h.key_type == KEY_STRING ? (h.key_length < 1 || h.key_length > KF_MAX_KEY_LENGTH)
                                        : h.key_length != KF_MAX_KEY_LENGTH) {
        problem(12, "header-key-length", [&] {
            return "key_length is " + num(h.key_length) +
                   (h.key_type == KEY_STRING ? ", not 1 to 50 for string keys" : ", not 50 for integer keys");
        });
    }
    if (h.key_offset < 0) problem(8, "header-key-offset", [&] { return "key_offset is negative: " + num(h.key_offset); });
    if (h.record_count < 0) {
        problem(16, "header-record-count", [&] { return "record_count is negative: " + num(h.record_count); });
    }
    if (h.capacity < 0) {
        problem(20, "header-capacity", [&] { return "capacity is negative: " + num(h.capacity); });
    } else if (data_start_for(h.capacity) != data_start) {
        problem(32, "header-data-start", [&] {
            return "data_start is " + num(data_start) + ", capacity " + num(h.capacity) + " puts it at " +
                   num(data_start_for(h.capacity));
        });
    }
    if (h.growth_increment < 0) {
        problem(24, "header-growth", [&] { return "growth_increment is negative: " + num(h.growth_increment); });
    }

    const int64_t size = file.size;
    if (size < data_start) {
        problem(size, "file-short", [&] {
            return "the file ends at " + num(size) + ", before the record area begins at " + num(data_start);
        });
    }
    if (h.end_offset != size) {
        problem(size, "end-offset", [&] {
            return "the append position is " + num(h.end_offset) + ", the file ends at " + num(size);
        });
    }

    // Node slots exist below next_node_offset, inside the node area and inside the file.
    const int32_t nno = h.next_node_offset;
    const bool nno_sound = nno >= KF_FIRST_NODE_OFFSET && nno <= data_start && (nno - KF_FIRST_NODE_OFFSET) % KF_NODE_SIZE == 0;
    if (!nno_sound) {
        problem(28, "header-next-node", [&] {
            return "next_node_offset is " + num(nno) + ", not a slot boundary from 44 to data_start " + num(data_start);
        });
    }
    int64_t limit = nno_sound ? nno : std::max<int32_t>(data_start, KF_FIRST_NODE_OFFSET);
    const int64_t whole_slots_end = KF_FIRST_NODE_OFFSET + (std::max<int64_t>(size - KF_FIRST_NODE_OFFSET, 0) / KF_NODE_SIZE) * KF_NODE_SIZE;
    limit = std::min(limit, whole_slots_end);
    limit = KF_FIRST_NODE_OFFSET + std::max<int64_t>(limit - KF_FIRST_NODE_OFFSET, 0) / KF_NODE_SIZE * KF_NODE_SIZE;
    node_limit = static_cast<int32_t>(limit);
    slot_state.assign(static_cast<size_t>((node_limit - KF_FIRST_NODE_OFFSET) / KF_NODE_SIZE), NOT_SEEN);
    if (nno_sound && data_start >= nno) report.stats.never_used_nodes = (data_start - nno) / KF_NODE_SIZE;

    if (h.root_offset != KF_NO_OFFSET && !node_slot(h.root_offset)) {
        problem(36, "header-root", [&] { return "root_offset " + num(h.root_offset) + " is no node slot below " + num(node_limit); });
    }
    if (h.free_head != KF_NO_OFFSET && !node_slot(h.free_head)) {
        problem(40, "header-free-head", [&] { return "free_head " + num(h.free_head) + " is no node slot below " + num(node_limit); });
    }

    // The words in the file follow the handle, except the two that may still hold the
    // placeholder 0 of a file not yet closed.
    unsigned char image[KF_HEADER_SIZE];
    if (!file.read(0, image, KF_HEADER_SIZE)) return;
    const int32_t words[] = {h.key_type, h.key_offset, h.key_length, h.record_count, h.capacity, h.growth_increment,
                             h.next_node_offset, h.data_start, h.root_offset, h.free_head};
    for (int i = 0; i < 10; ++i) {
        const int32_t at = 4 + 4 * i;
        const int32_t on_disk = get_le32(image + at);
        if (on_disk == words[i] || ((at == 28 || at == 32) && on_disk == 0)) continue;
        problem(at, "header-word", [&] { return "the word at " + num(at) + " holds " + num(on_disk) + ", the handle " + num(words[i]); });
    }
}

void Checker::check_root_cache() {
    if (!node_slot(h.root_offset)) return;
    unsigned char on_disk[KF_NODE_SIZE];
    unsigned char cached[KF_NODE_SIZE];
    if (!file.read(h.root_offset, on_disk, KF_NODE_SIZE)) {
        problem(h.root_offset, "node-read", [&] { return "the root node cannot be read in full"; });
        return;
    }
    node_encode(h.root_node, cached);
    if (std::memcmp(on_disk, cached, KF_NODE_SIZE) != 0) {
        problem(h.root_offset, "root-cache", [&] { return "the handle's root node differs from the node in the file"; });
    }
}

// The tree, depth first in key order.
template <class Form>
struct TreeWalk {
    using Key = typename Form::Key;
    struct Indexed {
        int32_t frame;
        int32_t word_at;  // where the key's record offset stands
        Key key;
    };

    Checker& c;
    bool keys_comparable;
    std::optional<Key> last;
    int leaf_depth = -1;
    std::vector<Indexed> indexed;

    void key(const IndexNode& node, int32_t offset, int i) {
        const int32_t slot_at = offset + KEY_SLOTS_AT + KF_KEY_SLOT_SIZE * i;
        if (c.h.key_type == KEY_STRING &&
            std::memchr(node.key_slot[i].data(), '\0', static_cast<size_t>(key_field_width(c.h)) + 1) == nullptr) {
            c.problem(slot_at, "key-unterminated", [&] { return "the key slot holds no NUL after key_length bytes"; });
        }
        const Key k = Form::of_slot(c.h, node, i);
        if (keys_comparable && last && compare_keys(k, *last) <= 0) {
            c.problem(slot_at, "key-order", [&] { return "key " + key_text(k) + " is not above the key before it, " + key_text(*last); });
        }
        last = k;
        ++c.report.stats.keys;
        indexed.push_back(Indexed{node.record_offset[i], offset + 4 + 4 * i, k});
    }

    void visit(int32_t offset, int32_t pointer_at, int depth) {
        const bool is_root = depth == 0;
        if (!c.node_slot(offset)) {
            c.problem(pointer_at, "node-offset", [&] { return "the pointer names " + num(offset) + ", no node slot below " + num(c.node_limit); });
            return;
        }
        if (depth >= KF_MAX_TREE_DEPTH) {
            c.problem(pointer_at, "tree-depth", [&] { return "the tree goes deeper than " + num(KF_MAX_TREE_DEPTH) + " levels"; });
            return;
        }
        uint8_t& state = c.slot_state[c.slot_index(offset)];
        if (state != NOT_SEEN) {
            c.problem(pointer_at, "node-twice", [&] { return "node " + num(offset) + " is reached a second time"; });
            return;
        }
        state = IN_TREE;
        ++c.report.stats.tree_nodes;
        IndexNode node;
        if (is_root) {
            node = c.h.root_node;  // what every operation sees; check_root_cache compares it with the file
        } else if (!c.file.read_node(offset, node)) {
            c.problem(offset, "node-read", [&] { return "the node cannot be read in full"; });
            return;
        }
        if (c.options.on_node) c.options.on_node(offset, depth, node, c.options.context);
        const int n = node.key_count;
        if (n < 1 || n > KF_NODE_KEYS || (!is_root && n < 2)) {
            c.problem(offset, "node-key-count", [&] {
                return "the node holds " + num(n) + (is_root ? " keys, the root 1 to 4" : " keys, not 2 to 4");
            });
            if (n < 1 || n > KF_NODE_KEYS) return;
        }
        if (is_leaf(node)) {
            for (int i = 1; i <= n; ++i) {
                if (node.child_offset[i] == KF_NO_OFFSET) continue;
                c.problem(offset + CHILDREN_AT + 4 * i, "node-leaf-child", [&] {
                    return "child " + std::to_string(i) + " of a leaf is " + num(node.child_offset[i]) + ", not -1";
                });
            }
            if (leaf_depth < 0) {
                leaf_depth = depth;
            } else if (depth != leaf_depth) {
                c.problem(offset, "leaf-depth", [&] { return "a leaf at depth " + num(depth) + ", the first one at " + num(leaf_depth); });
            }
            for (int i = 0; i < n; ++i) key(node, offset, i);
            return;
        }
        for (int i = 0; i <= n; ++i) {
            visit(node.child_offset[i], offset + CHILDREN_AT + 4 * i, depth + 1);
            if (i < n) key(node, offset, i);
        }
    }

    // Every frame a key points to, in file order.
    void check_frames() {
        const KeyedFile& h = c.h;
        std::stable_sort(indexed.begin(), indexed.end(), [](const Indexed& a, const Indexed& b) { return a.frame < b.frame; });
        int64_t previous_end = h.data_start;
        int64_t used = 0;
        for (const Indexed& k : indexed) {
            const int32_t at = k.frame;
            if (at < h.data_start || static_cast<int64_t>(at) + KF_FRAME_HEAD_SIZE > c.file.size) {
                c.problem(k.word_at, "frame-outside", [&] { return "a key points to " + num(at) + ", outside the record area"; });
                continue;
            }
            unsigned char head[KF_FRAME_HEAD_SIZE];
            if (!c.file.read(at, head, KF_FRAME_HEAD_SIZE)) continue;
            const int32_t flag = get_le32(head);
            const int32_t length = get_le32(head + 4);
            if (flag != 0) {
                c.problem(at, "frame-deleted", [&] { return "a key points to a frame whose deleted_flag is " + num(flag); });
            }
            const int64_t end = static_cast<int64_t>(at) + KF_FRAME_HEAD_SIZE + length;
            if (length < 0 || end > c.file.size) {
                c.problem(at, "frame-length", [&] { return "record_length " + num(length) + " runs past the end of the file"; });
                continue;
            }
            const bool overlaps = at < previous_end;
            if (overlaps) {
                c.problem(at, "frame-overlap", [&] { return "the frame begins inside the frame before it, which ends at " + num(previous_end); });
            } else {
                c.anchors.push_back(at);
            }
            previous_end = std::max(previous_end, end);
            const int32_t width = key_field_width(h);
            if (h.key_offset < 0 || static_cast<int64_t>(h.key_offset) + width > length) {
                c.problem(at, "frame-key", [&] { return "the record of " + num(length) + " bytes cannot hold its key field"; });
                continue;
            }
            unsigned char field[KF_MAX_KEY_LENGTH];
            if (!c.file.read(static_cast<int64_t>(at) + KF_FRAME_HEAD_SIZE + h.key_offset, field, width)) continue;
            const Key held = Form::from_bytes(h, field);
            if (keys_comparable && compare_keys(held, k.key) != 0) {
                c.problem(at, "frame-key", [&] { return "the record holds the key " + key_text(held) + ", the key " + key_text(k.key) + " points to it"; });
                continue;
            }
            if (flag == 0 && !overlaps) used += end - at;
        }
        c.report.stats.unused_bytes = std::max<int64_t>(c.report.stats.record_area_bytes - used, 0);
    }
};

template <class Form>
void check_tree(Checker& c, bool keys_comparable) {
    TreeWalk<Form> walk{c, keys_comparable, std::nullopt, -1, {}};
    if (c.h.root_offset != KF_NO_OFFSET) walk.visit(c.h.root_offset, 36, 0);
    c.report.stats.height = walk.leaf_depth + 1;
    if (c.h.record_count != c.report.stats.keys) {
        c.problem(16, "record-count", [&] {
            return "record_count is " + num(c.h.record_count) + ", the tree holds " + num(c.report.stats.keys) + " keys";
        });
    }
    walk.check_frames();
}

void Checker::check_free_list() {
    int32_t at = 40;
    for (int32_t slot = h.free_head; slot != KF_NO_OFFSET;) {
        if (!node_slot(slot)) {
            if (at != 40) problem(at, "free-link", [&] { return "the link names " + num(slot) + ", no node slot below " + num(node_limit); });
            return;
        }
        uint8_t& state = slot_state[slot_index(slot)];
        if (state == IN_TREE) {
            problem(at, "free-in-tree", [&] { return "free slot " + num(slot) + " is part of the tree"; });
            return;
        }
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
        at = slot + CHILDREN_AT;
        slot = node.child_offset[0];
    }
}

void Checker::check_leaks() {
    for (size_t i = 0; i < slot_state.size(); ++i) {
        if (slot_state[i] != NOT_SEEN) continue;
        ++report.stats.leaked_nodes;
        const auto offset = static_cast<int32_t>(KF_FIRST_NODE_OFFSET + KF_NODE_SIZE * static_cast<int64_t>(i));
        problem(offset, "node-leaked", [&] { return "the slot is neither in the tree nor on the free list"; });
    }
}

// The record area frame by frame from data_start. The frames that keys point to are certain; in
// between, a head is taken for a frame when its flag is 0 or 1 and its length stays before the
// next certain frame. Bytes that hold no such head (the tail of a record shortened in place, or
// damage) form one unframed span up to the next certain frame.
void Checker::walk_record_area() {
    KfCheckStats& stats = report.stats;
    const int64_t size = file.size;
    if (h.data_start < KF_HEADER_SIZE || h.data_start > size) return;
    std::sort(anchors.begin(), anchors.end());
    anchors.erase(std::unique(anchors.begin(), anchors.end()), anchors.end());
    size_t next = 0;
    for (int64_t pos = h.data_start; pos < size;) {
        while (next < anchors.size() && anchors[next] <= pos) ++next;
        const bool indexed = std::binary_search(anchors.begin(), anchors.end(), static_cast<int32_t>(pos));
        const int64_t bound = next < anchors.size() ? anchors[next] : size;
        const int64_t frame_bound = indexed ? size : bound;
        unsigned char head[KF_FRAME_HEAD_SIZE];
        KfSpan span{static_cast<int32_t>(pos), 0, KF_SPAN_UNFRAMED, 0, false};
        if (pos + KF_FRAME_HEAD_SIZE <= frame_bound && file.read(pos, head, KF_FRAME_HEAD_SIZE)) {
            int32_t flag = 0;
            int32_t length = 0;
            if (frame_head_fits(head, pos, frame_bound, &flag, &length)) {
                span = KfSpan{static_cast<int32_t>(pos), KF_FRAME_HEAD_SIZE + length, flag == 0 ? KF_SPAN_LIVE : KF_SPAN_DELETED,
                              length, indexed};
            }
        }
        if (span.kind == KF_SPAN_UNFRAMED) {
            span.size = static_cast<int32_t>(bound - pos);
            ++stats.unframed_spans;
        } else if (span.kind == KF_SPAN_LIVE) {
            ++stats.live_frames;
        } else {
            ++stats.deleted_frames;
        }
        if (options.on_span) options.on_span(span, options.context);
        pos += span.size;
    }
}

}  // namespace

int KFILE_check(const KeyedFile* handle, const KfCheckOptions& options, KfCheckReport* report) {
    *report = KfCheckReport{};
    if (!handle || handle->fd < 0) return KF_E_BADHANDLE;
    const int32_t size = kf_sys_seek(handle->fd, 0, 2);
    if (size < 0) return KF_E_BADHANDLE;
    Checker c{*handle, options, *report, FileReader{handle->fd, size, {}, -1, 0}, KF_FIRST_NODE_OFFSET, {}, {}};
    report->stats.record_area_bytes = std::max<int64_t>(size - static_cast<int64_t>(handle->data_start), 0);
    report->stats.unused_bytes = report->stats.record_area_bytes;
    c.check_header();
    c.check_root_cache();
    if (handle->key_type == KEY_STRING) {
        check_tree<StringKeyForm>(c, true);
    } else {
        check_tree<IntKeyForm>(c, is_key_type(handle->key_type));
    }
    c.check_free_list();
    c.check_leaks();
    c.walk_record_area();
    return report->problem_count;
}
