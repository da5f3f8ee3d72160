// Growth of a full file: the file is rebuilt in its side file with a larger node area, its record
// area moved up behind it and every record offset of the index moved with it; the rebuilt file is
// marked whole and then copied over the old one, which so keeps its identity.
//
// The old file is only read until the rebuilt one is whole and durable, and a process that dies
// during the copy leaves the side file for the next operation to finish it (journal.h). A growth
// that fails before the copy, or finds no room for the new length before its first old byte is
// overwritten, leaves the old file and the handle exactly as they were, and no side file; one that
// fails later leaves the side file, named in the failure, and the handle on the rebuilt layout,
// for the copy to be finished by the next operation.
//
// What growth writes is its protocol's floor: the head and the record area once in the side file
// and once over the file (with the zeros between them). The record area is copied inside the
// system where it can, and the record offsets are shifted in the head's raw bytes, in memory or
// in bounded blocks.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "common/bounded_text.h"
#include "kfile/journal.h"
#include "kfile/lock.h"
#include "kfile/sys.h"
#include "kfile/tree.h"

namespace {

// Copies count bytes from `from` in the handle's file (as the handle sees it, with its change) to
// `to` in the rebuilt one. Between two files on disk inside the system where it can; through a
// change in large blocks. 1, or the code of the failing step, with the account naming the file it
// met.
int copy_range(KeyedFile* h, int32_t from, KeyedFile* rebuilt, int32_t to, int32_t count, std::vector<unsigned char>& block) {
    if (!h->change && !rebuilt->change) {
        const int r = copy_between(h->fd, from, rebuilt->fd, to, count);
        if (r != 1) kf_detail_io(r, r == KF_E_READ ? h->path : rebuilt->path);
        return r;
    }
    for (int32_t done = 0; done < count;) {
        const int32_t n = std::min(count - done, KF_COPY_BLOCK);
        int r = io_read(h, from + done, block.data(), n);
        if (r != 1) {
            kf_detail_io(r, h->path);
            return r;
        }
        r = io_write(rebuilt, to + done, block.data(), n);
        if (r != 1) {
            kf_detail_io(r, rebuilt->path);
            return r;
        }
        done += n;
    }
    return 1;
}

// The head (the header and every slot handed out so far, free ones too) as growth reads it: whole
// in memory when it is at most kf_grow_head_in_memory bytes long, else in runs and blocks of at
// most that many bytes, whole slots each.
struct Head {
    KeyedFile* h;
    int32_t length;
    int32_t block;  // the most bytes read or written at once
    std::vector<unsigned char> image;  // the whole head, when it fits
    std::vector<unsigned char> buffer;

    int read(int32_t offset, unsigned char* into, int32_t count) {
        const int r = io_read(h, offset, into, count);
        if (r != 1) kf_detail_io(r, h->path);
        return r;
    }
};

int32_t slot_index(int32_t offset) { return (offset - KF_FIRST_NODE_OFFSET) / KF_NODE_SIZE; }

// Nodes close together are read in one run: a few hundred bytes more read cost less than a call.
constexpr int32_t RUN_GAP = 64 * 1024;

// Hands visit(offset, bytes) the 244 bytes of each node at the offsets (sorted, unless the image
// holds them all), all inside the head: from the image, or read in runs of nodes close together. 1, the failing read's code, or
// visit's.
template <class Visit>
int for_each_node(Head& head, const std::vector<int32_t>& offsets, Visit&& visit) {
    for (size_t i = 0; i < offsets.size();) {
        if (!head.image.empty()) {
            const int r = visit(offsets[i], head.image.data() + offsets[i]);
            if (r != 1) return r;
            ++i;
            continue;
        }
        const int32_t first = offsets[i];
        size_t last = i;
        while (last + 1 < offsets.size() && offsets[last + 1] - (offsets[last] + KF_NODE_SIZE) <= RUN_GAP &&
               offsets[last + 1] + KF_NODE_SIZE - first <= head.block) {
            ++last;
        }
        const int32_t count = offsets[last] + KF_NODE_SIZE - first;
        int r = head.read(first, head.buffer.data(), count);
        for (size_t k = i; r == 1 && k <= last; ++k) r = visit(offsets[k], head.buffer.data() + (offsets[k] - first));
        if (r != 1) return r;
        i = last + 1;
    }
    return 1;
}

// The slots of the tree, found level by level from the root: each level's nodes read in offset
// order, checked as tree_node_read checks them, their children the next level. A slot met twice
// (children shared, or a cycle), a node outside the head or a tree deeper than the format allows
// is damage. 1, or the code of the failing step.
int find_tree_slots(Head& head, std::vector<bool>& in_tree) {
    KeyedFile* h = head.h;
    std::vector<int32_t> level{h->root_offset};
    std::vector<int32_t> next;
    for (int depth = 0; !level.empty(); ++depth) {
        if (depth >= KF_MAX_TREE_DEPTH) {
            fail_step(h, KF_E_DAMAGED);
            return h->last_error;
        }
        // In offset order, so that the runs read from the file are few and long.
        if (head.image.empty()) std::sort(level.begin(), level.end());
        next.clear();
        const auto visit = [&](int32_t offset, const unsigned char* bytes) {
            IndexNode node;
            if (offset == h->root_offset) node = h->root_node;
            else node_decode(*reinterpret_cast<const NodeImage*>(bytes), node);
            if (tree_node_check(node, h) != 1) return h->last_error;
            if (!is_leaf(node)) next.insert(next.end(), node.child_offset.begin(), node.child_offset.begin() + node.key_count + 1);
            return 1;
        };
        for (int32_t offset : level) {
            const size_t slot = static_cast<size_t>(slot_index(offset));
            const bool outside = static_cast<int64_t>(offset) + KF_NODE_SIZE > head.length && offset != h->root_offset;
            if (!is_node_slot(*h, offset) || slot >= in_tree.size() || in_tree[slot] || outside) {
                fail_step(h, KF_E_DAMAGED);
                return h->last_error;
            }
            in_tree[slot] = true;
        }
        // The root comes from the handle's root cache, which may stand outside the head.
        int r = 1;
        if (level.front() == h->root_offset && level.size() == 1) {
            r = visit(h->root_offset, nullptr);
        } else {
            r = for_each_node(head, level, visit);
        }
        if (r != 1) return r;
        level.swap(next);
    }
    return 1;
}

// Adds delta to the record offsets of the node in bytes, in its raw words: nothing else of the
// slot changes, so no node is decoded and encoded again.
void shift_raw(unsigned char* bytes, int32_t delta) {
    const int32_t keys = std::clamp<int32_t>(get_le32(bytes + KF_NODE_KEY_COUNT_AT), 0, KF_NODE_KEYS);
    for (int i = 0; i < keys; ++i) {
        unsigned char* word = bytes + kf_node_record_at(i);
        // Wrapping, never overflowing: growth has made sure that sound offsets still fit.
        put_le32(word, static_cast<int32_t>(static_cast<uint32_t>(get_le32(word)) + static_cast<uint32_t>(delta)));
    }
}

// Copies the head to the rebuilt file with the tree's record offsets shifted by delta, block by
// block: the tree's slots shifted in their raw bytes, the root from the root cache, every other
// byte as it was. 1, or the code of the failing step.
int copy_head(KeyedFile* h, KeyedFile& rebuilt, int32_t delta) {
    const int32_t length = h->next_node_offset;
    // Blocks of whole slots, the first with the header; never less than one slot.
    const int32_t slots_per_block = std::max<int32_t>(1, (kf_grow_head_in_memory - KF_HEADER_SIZE) / KF_NODE_SIZE);
    Head head{h, length, KF_HEADER_SIZE + slots_per_block * KF_NODE_SIZE, {}, {}};
    if (length <= kf_grow_head_in_memory) {
        head.image.resize(static_cast<size_t>(length));
        const int r = head.read(0, head.image.data(), length);
        if (r != 1) return r;
    } else {
        head.buffer.resize(static_cast<size_t>(head.block));
    }
    std::vector<bool> in_tree(static_cast<size_t>(std::max(0, slot_index(h->data_start))));
    if (h->root_offset != KF_NO_OFFSET) {
        const int r = find_tree_slots(head, in_tree);
        if (r != 1) return r;
        for (int i = 0; i < h->root_node.key_count; ++i) {
            rebuilt.root_node.record_offset[i] = static_cast<int32_t>(static_cast<uint32_t>(h->root_node.record_offset[i]) +
                                                                      static_cast<uint32_t>(delta));
        }
    }
    for (int32_t at = 0; at < length;) {
        const int32_t n = std::min(length - at, at == 0 ? head.block : slots_per_block * KF_NODE_SIZE);
        unsigned char* bytes = head.image.empty() ? head.buffer.data() : head.image.data() + at;
        if (head.image.empty()) {
            const int r = head.read(at, bytes, n);
            if (r != 1) return r;
        }
        for (int32_t slot = std::max(at, KF_FIRST_NODE_OFFSET); slot + KF_NODE_SIZE <= at + n; slot += KF_NODE_SIZE) {
            if (!in_tree[static_cast<size_t>(slot_index(slot))]) continue;
            if (slot == h->root_offset) node_encode(rebuilt.root_node, *reinterpret_cast<NodeImage*>(bytes + (slot - at)));
            else shift_raw(bytes + (slot - at), delta);
        }
        const int r = io_write(&rebuilt, at, bytes, n);
        if (r != 1) {
            kf_detail_io(r, rebuilt.path);
            return r;
        }
        at += n;
    }
    // A root outside the head: written where it stands, as node_write writes it.
    if (h->root_offset != KF_NO_OFFSET && static_cast<int64_t>(h->root_offset) + KF_NODE_SIZE > length) {
        if (node_write(h->root_offset, &rebuilt.root_node, &rebuilt) != 1) return rebuilt.last_error;
    }
    return 1;
}

// Writes the rebuilt file of capacity `capacity` through `rebuilt`, a copy of the handle whose
// writes go straight to the side file, or into a change that holds the rebuilt file in memory.
// Its length in *length.
int build(KeyedFile* h, KeyedFile& rebuilt, int32_t capacity, int32_t delta, int64_t* length) {
    std::vector<unsigned char> block(KF_COPY_BLOCK);
    const int32_t records_end = std::max(h->end_offset, h->data_start);
    // The head with its record offsets shifted, the record area moved up; what lies between stays
    // unwritten, as zeros.
    int code = copy_head(h, rebuilt, delta);
    if (code == 1) code = copy_range(h, h->data_start, &rebuilt, h->data_start + delta, records_end - h->data_start, block);
    rebuilt.capacity = capacity;
    rebuilt.data_start = h->data_start + delta;
    // Without records the copies end inside the node area; the next frame must land behind it.
    if (code == 1 && records_end == h->data_start) code = extend_to_data_start(&rebuilt, rebuilt.data_start);
    if (code == 1) code = write_handle_header(&rebuilt);
    *length = std::max<int64_t>(records_end + delta, rebuilt.data_start);
    return code;
}

}  // namespace

int32_t kf_grow_head_in_memory = 16 * 1024 * 1024;

int grow_in_operation(KeyedFile* h) {
    // A growth that does not raise the capacity would let the tree outgrow its node area.
    if (h->growth_increment <= 0 || h->capacity < 0) {
        kf_detail_set(std::string(h->path) + " is full (capacity " + std::to_string(h->capacity) + ") and its growth increment is " +
                      std::to_string(h->growth_increment) + ", so it cannot grow");
        return fail_step(h, KF_E_FAIL);
    }
    return grow_to(h, static_cast<int64_t>(h->capacity) + h->growth_increment);
}

namespace {

// Growth inside a batch of adds: the rebuilt file is made in memory, as the change that replaces
// the batch's change so far, and reaches the disk with the batch's commit. So a batch of adds
// writes the file once, however often it grows on the way, and the bytes are those of the same
// adds made one by one: the same steps, on a file in memory.
int grow_in_memory(KeyedFile* h, int64_t new_capacity, int32_t delta, int64_t length) {
    KeyedFile rebuilt = *h;
    rebuilt.nodes = nullptr;
    rebuilt.change = new (std::nothrow) KfChange();
    if (!rebuilt.change) return fail_step(h, KF_E_FAIL);
    // The whole rebuilt file, what growth leaves unwritten as the zeros a new file holds there.
    std::vector<unsigned char> zeros(static_cast<size_t>(length));
    int code = io_write(&rebuilt, 0, zeros.data(), static_cast<int32_t>(length));
    int64_t built = 0;
    if (code == 1) code = build(h, rebuilt, static_cast<int32_t>(new_capacity), delta, &built);
    if (code != 1) {
        delete rebuilt.change;
        return fail_step(h, code);
    }
    rebuilt.change->base_length = h->change->base_length;
    rebuilt.change->batch = h->change->batch;
    rebuilt.change->before = h->change->before;
    change_drop(h);
    h->change = rebuilt.change;
    cache_forget(h);
    h->capacity = rebuilt.capacity;
    h->data_start = rebuilt.data_start;
    h->end_offset = static_cast<int32_t>(built);
    h->root_node = rebuilt.root_node;
    return 1;
}

}  // namespace

int grow_to(KeyedFile* h, int64_t new_capacity) {
    if (h->fd < 0) return fail_step(h, KF_E_BADHANDLE);
    if (new_capacity <= h->capacity || h->capacity < 0) return fail_step(h, KF_E_FAIL);
    const int64_t delta = node_area_size(new_capacity) - node_area_size(h->capacity);
    const int64_t new_data_start = static_cast<int64_t>(h->data_start) + delta;
    const int32_t records_end = std::max(h->end_offset, h->data_start);
    if (h->data_start != data_start_for(h->capacity)) return fail_step(h, KF_E_FAIL);
    if (new_capacity > INT32_MAX || new_data_start > INT32_MAX || records_end + delta > INT32_MAX) {
        kf_detail_full(h->path, "room for " + std::to_string(new_capacity - h->capacity) + " more records (" +
                                    std::to_string(new_capacity) + " in all) would make it " +
                                    std::to_string(std::max<int64_t>(records_end + delta, new_data_start)) + " bytes long");
        return fail_step(h, KF_E_FAIL);
    }
    if (h->change && h->change->batch) {
        return grow_in_memory(h, new_capacity, static_cast<int32_t>(delta), std::max<int64_t>(records_end + delta, new_data_start));
    }

    struct Growth {
        int32_t capacity;
        int32_t delta;
    } growth{static_cast<int32_t>(new_capacity), static_cast<int32_t>(delta)};
    return rebuild_in_side_file(
        h,
        [](KeyedFile* file, KeyedFile& rebuilt, int64_t* length, void* context) {
            const Growth& g = *static_cast<const Growth*>(context);
            return build(file, rebuilt, g.capacity, g.delta, length);
        },
        &growth);
}

int rebuild_in_side_file(KeyedFile* h, RebuildStep build_step, void* context) {
    // The operation's change is empty still: the rebuild writes its own files, and the change begins
    // again on the rebuilt one.
    change_drop(h);
    const std::string side = side_path(h->path);
    KeyedFile rebuilt = *h;
    rebuilt.change = nullptr;
    rebuilt.nodes = nullptr;  // its nodes are the rebuilt file's, with other record offsets
    copy_text(rebuilt.path, side.c_str());
    // The rebuilt file takes the side file's name: a journal the handle kept goes first, so that no
    // descriptor of the handle keeps the side file from being removed afterwards (Windows).
    journal_keep_end(h, false);
    rebuilt.fd = side_create(side.c_str(), h->fd);
    if (rebuilt.fd < 0) {
        kf_detail_system("cannot create the rebuilt file", side.c_str(), "the system refused it");
        change_begin(h, h->view.length);
        return fail_step(h, KF_E_OPEN);
    }
    int64_t length = 0;
    int code = build_step(h, rebuilt, &length, context);
    if (code == 1) code = side_mark_rebuilt(rebuilt.fd, side.c_str(), length, *h);
    if (code != 1) {
        kf_sys_close(rebuilt.fd);
        kf_sys_remove(side.c_str());
        change_begin(h, h->view.length);
        return fail_step(h, code);
    }

    bool touched = false;
    code = side_put_in_place(rebuilt.fd, side.c_str(), h->fd, h->path, length, h->view.length, &touched);
    // A volume without room for the new length: nothing of the old file was overwritten, and cut
    // back to its length (durably, before the side file that could redo the growth goes) it is the
    // file again, whole, with no side file to block its readers.
    if (code != 1 && !touched && kf_sys_truncate(h->fd, static_cast<int32_t>(h->view.length)) == 0 &&
        kf_sys_sync(h->fd) == 0) {
        kf_sys_close(rebuilt.fd);
        kf_sys_remove(side.c_str());
        change_begin(h, h->view.length);
        return fail_step(h, code);
    }
    // From here the rebuilt file is the file: the handle takes its layout, whether the copy over
    // the old file completed now or is finished by the next operation.
    cache_forget(h);
    kf_sys_close(rebuilt.fd);
    h->capacity = rebuilt.capacity;
    h->data_start = rebuilt.data_start;
    h->end_offset = static_cast<int32_t>(length);
    h->root_node = rebuilt.root_node;
    if (code != 1) {
        kf_detail_set(std::string(KFILE_last_detail()) + "; the rebuilt file is kept in " + side +
                      " and is put in place by the next operation on the file");
        h->view.length = -1;
        return fail_step(h, code);
    }
    const KeyedFileHeader header = header_of(*h, get_le32(h->view.header + KF_HDR_FILE_KIND));
    header_encode(header, h->view.header);
    h->view.length = length;
    change_begin(h, length);
    return 1;
}

int rebuild_copy(KeyedFile* h, int32_t from, KeyedFile* rebuilt, int32_t to, int32_t count, std::vector<unsigned char>& block) {
    return copy_range(h, from, rebuilt, to, count, block);
}

int KFILE_grow(KeyedFile* handle) {
    return run_writing_operation(handle, 1, [&](HandleState&) { return grow_in_operation(handle); });
}
