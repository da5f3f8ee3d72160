// Reading a file without a handle: its header as it stands, and its record area frame by frame
// without the index.
#include <climits>
#include <vector>

#include "kfile/file_window.h"
#include "kfile/kfile_inspect.h"
#include "kfile/sys.h"
#include "kfile/tree.h"

namespace {

// Opens path for reading after the checks that KFILE_open makes of a name; -1 with kf_errno set.
int open_for_reading(const char* path) {
    int code = KF_E_OPEN;
    if (check_file_name(path) != 1) {
        code = KF_E_NAME;
    } else if (kf_sys_access(path, 0) != 0) {
        code = KF_E_NOFILE;
    } else {
        const int fd = kf_sys_open(path, KF_SYS_RDONLY, 0);
        if (fd != -1) return fd;
    }
    kf_fail(code);
    return -1;
}

int read_header_from(int fd, KeyedFileHeader* header) {
    unsigned char image[KF_HEADER_SIZE];
    if (!seek_to(fd, 0) || !read_exact(fd, image, KF_HEADER_SIZE)) return KF_E_READ;
    header_decode(image, *header);
    return 1;
}

// The key fields and the node area as a handle would hold them, for the key width and the place
// of the record area.
bool layout_from_header(const KeyedFileHeader& header, KeyedFile* h) {
    if (!is_key_type(header.key_type) || header.key_offset < 0 || header.capacity < 0) return false;
    if (header.key_type == KEY_STRING && (header.key_length < 1 || header.key_length > KF_MAX_KEY_LENGTH)) return false;
    const int64_t data_start = data_start_for(header.capacity);
    if (data_start > INT32_MAX) return false;
    if (header.data_start != 0 && header.data_start != data_start) return false;
    h->key_type = header.key_type;
    h->key_offset = header.key_offset;
    h->key_length = header.key_type == KEY_STRING ? header.key_length : KF_MAX_KEY_LENGTH;
    h->capacity = header.capacity;
    h->data_start = static_cast<int32_t>(data_start);
    return true;
}

struct FrameWalk {
    const KeyedFile& layout;
    FileReader& file;

    // The head at pos, when it fits before the end of the file.
    bool head_at(int64_t pos, int32_t* flag, int32_t* length) {
        unsigned char head[KF_FRAME_HEAD_SIZE];
        return pos + KF_FRAME_HEAD_SIZE <= file.size && file.read(pos, head, KF_FRAME_HEAD_SIZE) &&
               frame_head_fits(head, pos, file.size, flag, length);
    }

    bool holds_key(int32_t length) const {
        return static_cast<int64_t>(layout.key_offset) + key_field_width(layout) <= length;
    }

    // A frame that holds its key, begins at q and ends inside the file; its end in *end.
    bool keyed_frame_at(int64_t q, int64_t* end) {
        int32_t flag = 0;
        int32_t length = 0;
        if (!head_at(q, &flag, &length) || !holds_key(length)) return false;
        *end = q + KF_FRAME_HEAD_SIZE + length;
        return true;
    }

    // Such a frame that is followed by the end of the file or by another head: the surest sign
    // of a frame that the bytes of a record area can give without the index.
    bool chained_frame_at(int64_t q) {
        int64_t end = 0;
        int32_t flag = 0;
        int32_t length = 0;
        return keyed_frame_at(q, &end) && (end == file.size || head_at(end, &flag, &length));
    }

    // After bytes that hold no frame: the next place where a frame holding its key begins, or the
    // end of the file. A frame whose end meets no head (the frame of a record shortened in place
    // is followed by the old record's tail) is taken unless a chained frame begins inside it: a
    // head that record bytes only seem to hold must not swallow the frames after it.
    int64_t next_frame_after(int64_t pos) {
        for (int64_t q = pos + 1; q + KF_FRAME_HEAD_SIZE <= file.size; ++q) {
            int64_t end = 0;
            if (!keyed_frame_at(q, &end)) continue;
            int32_t flag = 0;
            int32_t length = 0;
            if (end == file.size || head_at(end, &flag, &length)) return q;
            bool covers_chained = false;
            for (int64_t inside = q + 1; inside < end && !covers_chained; ++inside) covers_chained = chained_frame_at(inside);
            if (!covers_chained) return q;
        }
        return file.size;
    }

    bool record_bytes(int64_t pos, int32_t length, std::vector<unsigned char>& bytes) {
        bytes.resize(static_cast<size_t>(length));
        if (length == 0) return true;
        const int64_t at = pos + KF_FRAME_HEAD_SIZE;
        if (length <= KF_WINDOW_SIZE) return file.read(at, bytes.data(), length);
        return seek_to(file.fd, static_cast<int32_t>(at)) && read_exact(file.fd, bytes.data(), length);
    }
};

}  // namespace

int KFILE_read_header(const char* path, KeyedFileHeader* header) {
    const int fd = open_for_reading(path);
    if (fd == -1) return kf_errno;
    const int r = read_header_from(fd, header);
    kf_sys_close(fd);
    return r == 1 ? 1 : kf_fail(r);
}

int KFILE_walk_frames(const char* path, const KfWalkOptions& options) {
    const int fd = open_for_reading(path);
    if (fd == -1) return kf_errno;
    KeyedFileHeader header{};
    int r = read_header_from(fd, &header);
    const int32_t size = r == 1 ? kf_sys_seek(fd, 0, 2) : 0;
    if (r == 1 && size < 0) r = KF_E_SEEK;
    KeyedFile layout{};
    if (r == 1 && (!layout_from_header(header, &layout) || size < layout.data_start)) r = KF_E_DAMAGED;
    if (r != 1) {
        kf_sys_close(fd);
        return kf_fail(r);
    }
    FileReader file{fd, size, {}, -1, 0};
    FrameWalk walk{layout, file};
    std::vector<unsigned char> bytes;
    for (int64_t pos = layout.data_start; pos < size;) {
        int32_t flag = 0;
        int32_t length = 0;
        if (!walk.head_at(pos, &flag, &length)) {
            const int64_t next = walk.next_frame_after(pos);
            if (options.on_unframed) options.on_unframed(static_cast<int32_t>(pos), static_cast<int32_t>(next - pos), options.context);
            pos = next;
            continue;
        }
        if (!walk.record_bytes(pos, length, bytes)) {
            kf_sys_close(fd);
            return kf_fail(KF_E_READ);
        }
        const KfFrame frame{static_cast<int32_t>(pos), flag, length, bytes.data(), walk.holds_key(length)};
        if (options.on_frame) options.on_frame(frame, options.context);
        pos += KF_FRAME_HEAD_SIZE + length;
    }
    kf_sys_close(fd);
    return 1;
}

std::string KFILE_slot_key(const KeyedFile& handle, const IndexNode& node, int i) {
    if (i < 0 || i >= KF_NODE_KEYS) return {};
    if (handle.key_type == KEY_STRING) return string_key_of_slot(handle, node, i).text;
    return std::to_string(int_key_of_slot(node, i));
}
