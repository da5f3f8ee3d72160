// Reading a file without a handle: its header as it stands, and its record area frame by frame
// without the index.
#include <vector>

#include "kfile/failure.h"
#include "kfile/file_window.h"
#include "kfile/kfile_check.h"
#include "kfile/kfile_inspect.h"
#include "kfile/operation.h"
#include "kfile/sys.h"
#include "kfile/tree.h"

namespace {

int read_header_from(int fd, KeyedFileHeader* header) {
    unsigned char image[KF_HEADER_SIZE];
    if (!seek_to(fd, 0) || !read_exact(fd, image, KF_HEADER_SIZE)) return KF_E_READ;
    header_decode(image, *header);
    return 1;
}

void frame_of_piece(const KfAreaFrame& piece, void* context) {
    const KfWalkOptions& options = *static_cast<const KfWalkOptions*>(context);
    if (piece.verdict == KF_AREA_UNFRAMED) {
        if (options.on_unframed) options.on_unframed(piece.offset, piece.size, options.context);
        return;
    }
    const KfFrame frame{piece.offset, piece.verdict == KF_AREA_DELETED ? 1 : 0, piece.record_length, piece.record,
                        piece.verdict != KF_AREA_SHORT};
    if (options.on_frame) options.on_frame(frame, options.context);
}

}  // namespace

int KFILE_read_header(const char* path, KeyedFileHeader* header) {
    const int fd = open_to_inspect(path);
    if (fd == -1) return kf_errno;
    const int r = read_header_from(fd, header);
    kf_sys_close(fd);
    if (r != 1) kf_detail_io(r, path);
    return r == 1 ? 1 : kf_fail(r);
}

int KFILE_walk_frames(const char* path, const KfWalkOptions& options) {
    const int fd = open_to_inspect(path);
    if (fd == -1) return kf_errno;
    KeyedFileHeader header{};
    int r = read_header_from(fd, &header);
    const int32_t size = r == 1 ? kf_sys_seek(fd, 0, 2) : 0;
    if (r == 1 && size < 0) r = KF_E_SEEK;
    if (r == 1 && (KFILE_judge_header(header, size, KfHeaderSource::FROM_FILE).flaws & KF_WALK_REFUSES)) r = KF_E_DAMAGED;
    kf_sys_close(fd);
    if (r != 1) return kf_fail(r);
    KfCheckOptions walk;
    walk.max_problems = 0;
    walk.use_index = false;
    walk.want_records = true;
    walk.on_frame = frame_of_piece;
    walk.context = const_cast<KfWalkOptions*>(&options);
    KfCheckReport report;
    const int checked = KFILE_check_file(path, walk, &report);
    return checked < 0 ? checked : 1;
}

namespace {

std::string plain_text(int32_t key) { return std::to_string(key); }
std::string plain_text(const StringKey& key) { return key.text; }

}  // namespace

std::string KFILE_slot_key(const KeyedFile& handle, const IndexNode& node, int i) {
    if (i < 0 || i >= KF_NODE_KEYS) return {};
    if (handle.key_type == KEY_STRING) return plain_text(StringKeyForm::of_slot(handle, node, i));
    return plain_text(IntKeyForm::of_slot(handle, node, i));
}

std::string KFILE_field_key(const KeyedFile& handle, const void* field) {
    if (handle.key_type == KEY_STRING) return plain_text(StringKeyForm::from_bytes(handle, field));
    return plain_text(IntKeyForm::from_bytes(handle, field));
}

int32_t KFILE_key_field_width(const KeyedFile& handle) { return key_field_width(handle); }

void KFILE_int_key_field(const KeyedFile& handle, int32_t key, void* field) { int_key_to_bytes(handle, key, field); }
