// Growth of a full file: the file is rebuilt in a temporary file with a larger node area, its
// record area moved up behind it and every record offset of the index moved with it, and then put
// in place of the old file and reopened.
//
// The old file is only ever read until the rebuilt one is complete: the offsets are shifted in
// the temporary file's copy of the nodes, so a growth that fails before the rebuilt file is put in
// place leaves the old file, and the handle, exactly as they were.
#include <algorithm>
#include <climits>
#include <cstdio>

#include "common/bounded_text.h"
#include "kfile/file_utils.h"
#include "kfile/sys.h"
#include "kfile/tree.h"

namespace {

constexpr int32_t TRANSFER_BLOCK = 1024;
constexpr int TEMP_PERMISSIONS = 0664;
constexpr int REOPEN_PERMISSIONS = 0660;

// Copies count bytes from position `from` of one file to position `to` of another, one block at a
// time, each block read and written at its own position. 1, or the failing step's code, with the
// account of the failure naming the file it met.
struct CopyEnd {
    int fd;
    const char* name;
};
int copy_range(CopyEnd source, int32_t from, CopyEnd target, int32_t to, int32_t count) {
    unsigned char block[TRANSFER_BLOCK];
    auto failed = [](int code, const CopyEnd& end) {
        kf_detail_io(code, end.name);
        return code;
    };
    for (int32_t done = 0; done < count;) {
        const int32_t n = std::min(count - done, TRANSFER_BLOCK);
        if (!seek_to(source.fd, from + done)) return failed(KF_E_SEEK, source);
        if (!read_exact(source.fd, block, n)) return failed(KF_E_READ, source);
        if (!seek_to(target.fd, to + done)) return failed(KF_E_SEEK, target);
        if (!write_exact(target.fd, block, n)) return failed(KF_E_WRITE, target);
        done += n;
    }
    return 1;
}

// The rebuilt file while it is being made. `ours` says whether this growth made the file, and so
// removes it again; a file that was already there is never written or removed.
struct TempFile {
    char name[KF_PATH_CAPACITY];
    int fd;
    bool ours;
};

void discard(TempFile& temp) {
    if (temp.fd >= 0) kf_sys_close(temp.fd);
    temp.fd = -1;
    if (temp.ours) kf_sys_remove(temp.name);
}

bool open_temp_file(const KeyedFile& h, TempFile& temp) {
    temp.fd = -1;
    temp.ours = false;
    const char* directory = temp_directory();
    char name[KF_PATH_CAPACITY];
    const int n = std::snprintf(name, sizeof name, "%st_XXXXXX", directory);
    const bool unique = n > 0 && static_cast<size_t>(n) < sizeof name && kf_sys_mktemp(name) != nullptr;
    if (!unique && !growth_fallback_name(directory, h.path, name, sizeof name)) return false;
    // kf_sys_open cuts a long last component; the name kept for the move and the removal must be
    // the one that is opened. The name's last component holds no separator of either kind.
    if (!prepare_open_path(name, temp.name, sizeof temp.name, "\\/")) return false;
    // A unique name is this growth's own (some systems have already created the file). A fallback
    // name may be left from elsewhere: only a file that does not exist yet is taken.
    if (!unique && kf_sys_access(temp.name, 0) == 0) return false;
    temp.ours = true;
    temp.fd = kf_sys_open(temp.name, KF_SYS_CREATE_RDWR, TEMP_PERMISSIONS);
    if (temp.fd < 0) {
        discard(temp);
        return false;
    }
    return true;
}

int shift_node(int32_t offset, KeyedFile* h, int32_t delta, int depth, int64_t* visits_left) {
    // A sound tree visits each slot once; more visits mean children shared or in a cycle.
    if (depth >= KF_MAX_TREE_DEPTH || --*visits_left < 0) return fail_step(h, KF_E_DAMAGED);
    IndexNode node;
    if (tree_node_read(offset, &node, h) != 1) return KF_E_FAIL;
    const bool leaf = is_leaf(node);
    if (!leaf) {
        for (int i = 0; i <= node.key_count; ++i) {
            if (shift_node(node.child_offset[i], h, delta, depth + 1, visits_left) == KF_E_FAIL) return KF_E_FAIL;
        }
    }
    for (int i = 0; i < node.key_count; ++i) {
        // Wrapping, never overflowing: growth has made sure that sound offsets still fit.
        node.record_offset[i] = static_cast<int32_t>(static_cast<uint32_t>(node.record_offset[i]) +
                                                     static_cast<uint32_t>(delta));
    }
    if (node_write(offset, &node, h) != 1) return KF_E_FAIL;
    return leaf ? 2 : 1;
}

}  // namespace

int shift_record_offsets(int32_t node, KeyedFile* h, int32_t delta) {
    int64_t visits_left = (static_cast<int64_t>(h->data_start) - KF_HEADER_SIZE) / KF_NODE_SIZE;
    return shift_node(node, h, delta, 0, &visits_left);
}

bool growth_fallback_name(const char* directory, const char* path, char* name, size_t capacity) {
    // Only the file's own name: a drive or directory part would not make a usable file name.
    const char* file = path_tail(path, "\\/:", false);
    const int n = std::snprintf(name, capacity, "%s%s.tmp", directory, file);
    return n > 0 && static_cast<size_t>(n) < capacity;
}

int KFILE_grow(KeyedFile* handle) {
    KeyedFile* h = handle;
    if (h->fd < 0) return fail_step(h, KF_E_BADHANDLE);
    // A growth that does not raise the capacity would let the tree outgrow its node area.
    if (h->growth_increment <= 0 || h->capacity < 0) return fail_step(h, KF_E_FAIL);
    const int64_t new_capacity = static_cast<int64_t>(h->capacity) + h->growth_increment;
    const int64_t delta = node_area_size(new_capacity) - node_area_size(h->capacity);
    const int64_t new_data_start = static_cast<int64_t>(h->data_start) + delta;
    const int32_t records_end = std::max(h->end_offset, h->data_start);
    if (new_capacity > INT32_MAX || new_data_start > INT32_MAX || records_end + delta > INT32_MAX ||
        h->data_start != data_start_for(h->capacity)) {
        return fail_step(h, KF_E_FAIL);
    }

    TempFile temp;
    if (!open_temp_file(*h, temp)) {
        kf_detail_system("cannot create a temporary file in", temp_directory(), "the name does not fit");
        return fail_step(h, KF_E_OPEN);
    }

    // The rebuilt file seen through a copy of the handle: its nodes are read and written in the
    // temporary file, and its root cache takes the shifted offsets.
    KeyedFile rebuilt = *h;
    rebuilt.fd = temp.fd;
    const auto shift = static_cast<int32_t>(delta);
    const CopyEnd old_file{h->fd, h->path};
    const CopyEnd new_file{temp.fd, temp.name};
    int code = copy_range(old_file, 0, new_file, 0, h->next_node_offset);
    if (code == 1) code = copy_range(old_file, h->data_start, new_file, h->data_start + shift, records_end - h->data_start);
    // The shift works on the temporary file through the copy of the handle: its failures are that
    // file's.
    copy_text(rebuilt.path, temp.name);
    if (code == 1 && rebuilt.root_offset != KF_NO_OFFSET &&
        shift_record_offsets(rebuilt.root_offset, &rebuilt, shift) == KF_E_FAIL) {
        code = rebuilt.last_error;
    }
    rebuilt.capacity = static_cast<int32_t>(new_capacity);
    rebuilt.data_start = static_cast<int32_t>(new_data_start);
    // Without records the copies end inside the node area; the next frame must land behind it.
    if (code == 1 && records_end == h->data_start) code = extend_to_data_start(temp.fd, rebuilt.data_start);
    // The header is complete before the file is put in place, so that a reopen that fails leaves
    // a rebuilt file that describes itself.
    if (code == 1) code = write_handle_header(temp.fd, rebuilt);
    const int32_t end = code == 1 ? kf_sys_seek(temp.fd, 0, 2) : -1;
    if (code == 1 && end < 0) code = KF_E_SEEK;
    if (code == 1) {
        // A close releases the descriptor even when it fails (and reports a write it could not make).
        const int closed = kf_sys_close(temp.fd);
        temp.fd = -1;
        if (closed != 0) code = KF_E_WRITE;
    }
    if (code != 1) {
        kf_detail_io(code, temp.name);
        discard(temp);
        return fail_step(h, code);
    }

    kf_sys_close(h->fd);
    h->fd = -1;  // from here until the reopen the handle has no file
    h->capacity = rebuilt.capacity;
    h->data_start = rebuilt.data_start;
    h->end_offset = end;
    h->root_node = rebuilt.root_node;

    // The path as it was opened, taken literally: it may hold a "$" that is no reference.
    const int moved = file_move_literal(temp.name, h->path);
    discard(temp);  // a copy over the old file leaves its source behind
    if (moved != 0) return fail_step(h, KF_E_FAIL);
    const int fd = kf_sys_open(h->path, KF_SYS_RDWR, REOPEN_PERMISSIONS);
    if (fd < 0) return fail_step(h, KF_E_OPEN);
    h->fd = fd;
    // The rebuilt file holds these words already; close writes them again.
    write_handle_header(h->fd, *h);
    return 1;
}
