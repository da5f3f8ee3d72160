// Growth of a full file: the file is rebuilt in its side file with a larger node area, its record
// area moved up behind it and every record offset of the index moved with it; the rebuilt file is
// marked whole and then copied over the old one, which so keeps its identity.
//
// The old file is only read until the rebuilt one is whole and durable, and a process that dies
// during the copy leaves the side file for the next operation to finish it (journal.h). A growth
// that fails before the copy leaves the old file and the handle exactly as they were, and no side
// file; one that fails during it leaves the side file, named in the failure, and the handle on the
// rebuilt layout, for the copy to be finished by the next operation.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/bounded_text.h"
#include "kfile/journal.h"
#include "kfile/lock.h"
#include "kfile/sys.h"
#include "kfile/tree.h"

namespace {

constexpr int32_t COPY_BLOCK = 64 * 1024;

// Copies count bytes from `from` in the handle's file (as the handle sees it, with its change) to
// `to` in the rebuilt one, in large blocks. 1, or the code of the failing step, with the account
// naming the file it met.
int copy_range(KeyedFile* h, int32_t from, KeyedFile* rebuilt, int32_t to, int32_t count, std::vector<unsigned char>& block) {
    for (int32_t done = 0; done < count;) {
        const int32_t n = std::min(count - done, COPY_BLOCK);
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

// The tree's nodes as growth shifts their record offsets: in the rebuilt file, one read and one
// write each, or in an image of the rebuilt file's head (its first next_node_offset bytes, where
// every slot handed out lies) that is written whole afterwards. Both read a node as
// tree_node_read does, the root from the handle's root cache, and write it as node_write does.
struct FileNodes {
    KeyedFile* h;
    int read(int32_t offset, IndexNode* node) { return tree_node_read(offset, node, h); }
    int write(int32_t offset, const IndexNode& node) { return node_write(offset, &node, h); }
};

struct HeadNodes {
    KeyedFile* h;
    unsigned char* head;
    int32_t length;

    bool in_head(int32_t offset) const { return static_cast<int64_t>(offset) + KF_NODE_SIZE <= length; }
    int read(int32_t offset, IndexNode* node) {
        if (offset == h->root_offset) {
            *node = h->root_node;
        } else if (!is_node_slot(*h, offset)) {
            return fail_step(h, KF_E_DAMAGED);
        } else if (in_head(offset)) {
            node_decode(*reinterpret_cast<const NodeImage*>(head + offset), *node);
        } else {
            *node = IndexNode{};  // a slot never handed out: zeros in the rebuilt file
        }
        return tree_node_check(*node, h);
    }
    int write(int32_t offset, const IndexNode& node) {
        if (!in_head(offset)) return node_write(offset, &node, h);  // a root outside the head
        node_encode(node, *reinterpret_cast<NodeImage*>(head + offset));
        if (offset == h->root_offset) h->root_node = node;
        return 1;
    }
};

// Adds delta to every record offset of the subtree at offset, children before their parent:
// 2 the node is a leaf, 1 an inner node, -99 a node read or write failed.
template <class Nodes>
int shift_node(Nodes& nodes, int32_t offset, KeyedFile* h, int32_t delta, int depth, int64_t* visits_left) {
    // A sound tree visits each slot once; more visits mean children shared or in a cycle.
    if (depth >= KF_MAX_TREE_DEPTH || --*visits_left < 0) return fail_step(h, KF_E_DAMAGED);
    IndexNode node;
    if (nodes.read(offset, &node) != 1) return KF_E_FAIL;
    const bool leaf = is_leaf(node);
    if (!leaf) {
        for (int i = 0; i <= node.key_count; ++i) {
            if (shift_node(nodes, node.child_offset[i], h, delta, depth + 1, visits_left) == KF_E_FAIL) return KF_E_FAIL;
        }
    }
    for (int i = 0; i < node.key_count; ++i) {
        // Wrapping, never overflowing: growth has made sure that sound offsets still fit.
        node.record_offset[i] = static_cast<int32_t>(static_cast<uint32_t>(node.record_offset[i]) +
                                                     static_cast<uint32_t>(delta));
    }
    if (nodes.write(offset, node) != 1) return KF_E_FAIL;
    return leaf ? 2 : 1;
}

// Shifts the record offsets of the rebuilt file's tree: 1, or the code of the failing step.
template <class Nodes>
int shift_tree(Nodes& nodes, KeyedFile& rebuilt, int32_t delta) {
    if (rebuilt.root_offset == KF_NO_OFFSET) return 1;
    int64_t visits_left = (static_cast<int64_t>(rebuilt.data_start) - KF_HEADER_SIZE) / KF_NODE_SIZE;
    return shift_node(nodes, rebuilt.root_offset, &rebuilt, delta, 0, &visits_left) == KF_E_FAIL ? rebuilt.last_error : 1;
}

// Copies the head (the header and every slot handed out so far, free ones too) to the rebuilt
// file with the tree's record offsets shifted by delta. 1, or the code of the failing step.
int copy_head(KeyedFile* h, KeyedFile& rebuilt, int32_t delta, std::vector<unsigned char>& block) {
    const int32_t length = h->next_node_offset;
    std::unique_ptr<unsigned char[]> head(length <= kf_grow_head_in_memory ? new (std::nothrow) unsigned char[static_cast<size_t>(length)] : nullptr);
    if (!head) {
        const int code = copy_range(h, 0, &rebuilt, 0, length, block);
        FileNodes nodes{&rebuilt};
        return code == 1 ? shift_tree(nodes, rebuilt, delta) : code;
    }
    int code = io_read(h, 0, head.get(), length);
    if (code != 1) {
        kf_detail_io(code, h->path);
        return code;
    }
    HeadNodes nodes{&rebuilt, head.get(), length};
    code = shift_tree(nodes, rebuilt, delta);
    if (code != 1) return code;
    code = io_write(&rebuilt, 0, head.get(), length);
    if (code != 1) kf_detail_io(code, rebuilt.path);
    return code;
}

// Writes the rebuilt file of capacity `capacity` through `rebuilt`, a copy of the handle whose
// writes go straight to the side file, or into a change that holds the rebuilt file in memory.
// Its length in *length.
int build(KeyedFile* h, KeyedFile& rebuilt, int32_t capacity, int32_t delta, int64_t* length) {
    std::vector<unsigned char> block(COPY_BLOCK);
    const int32_t records_end = std::max(h->end_offset, h->data_start);
    // The head with its record offsets shifted, the record area moved up; what lies between stays
    // unwritten, as zeros.
    int code = copy_head(h, rebuilt, delta, block);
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
        kf_detail_set("the file is full (capacity " + std::to_string(h->capacity) + ") and its growth increment is " +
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
    if (new_capacity > INT32_MAX || new_data_start > INT32_MAX || records_end + delta > INT32_MAX ||
        h->data_start != data_start_for(h->capacity)) {
        if (h->data_start == data_start_for(h->capacity)) {
            kf_detail_set("the file is full (capacity " + std::to_string(h->capacity) + ") and a capacity of " +
                          std::to_string(new_capacity) + " would take it past the format's 2 GiB of offsets");
        }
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

    // From here the rebuilt file is the file: the handle takes its layout, whether the copy over
    // the old file completes now or is finished by the next operation.
    cache_forget(h);
    code = side_put_in_place(rebuilt.fd, side.c_str(), h->fd, h->path, length);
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
