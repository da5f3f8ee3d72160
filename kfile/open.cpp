// Create, open and close: the life of a KeyedFile handle.
#include <cerrno>
#include <climits>
#include <new>

#include "common/bounded_text.h"
#include "kfile/keys.h"
#include "kfile/node_store.h"
#include "kfile/sys.h"

int kf_errno = 0;

namespace {

constexpr int CREATE_PERMISSIONS = 0664;
constexpr int OPEN_PERMISSIONS = 0660;

// The cursors start below every key a scan should return: 0 for the integer kinds, key_length
// spaces for strings.
void reset_cursors(KeyedFile* h) {
    if (is_integer_key_type(h->key_type)) {
        h->int_cursor.key = 0;
        h->int_cursor.node_offset = 0;
    } else {
        const int32_t n = string_key_length(*h);
        std::memset(h->string_cursor.key.text, ' ', static_cast<size_t>(n));
        h->string_cursor.key.text[n] = '\0';
        h->string_cursor.node_offset = 0;
    }
}

void set_field_positions(KeyedFile* h) {
    h->count_field_pos = KF_HDR_RECORD_COUNT;
    h->next_node_field_pos = KF_HDR_NEXT_NODE_OFFSET;
    h->root_field_pos = KF_HDR_ROOT_OFFSET;
}

KeyedFile* discard(KeyedFile* h, int code) {
    kf_detail_io(code, h->path);
    kf_errno = code;
    if (h->fd >= 0) kf_sys_close(h->fd);
    delete h;
    return nullptr;
}

// A create that fails after making its file removes it again: a file that open would refuse must
// not be left to block the next create. The file is this create's own, made with
// KF_SYS_CREATE_NEW, so nothing that another process made is removed.
KeyedFile* discard_created(KeyedFile* h, int code) {
    char path[KF_PATH_CAPACITY];
    copy_text(path, h->path);
    discard(h, code);
    kf_sys_remove(path);
    return nullptr;
}

KeyedFile* refuse(int code) {
    kf_errno = code;
    return nullptr;
}

// Whether the header words just read can describe a file that this library wrote. Placeholders
// left by a writer that stopped before close are replaced first: a data_start of 0 is derived
// from the capacity, and a next_node_offset of 0 means no slot was taken yet, because taking one
// writes the word at once.
bool accept_header(KeyedFile* h, int32_t file_size) {
    if (!is_key_type(h->key_type)) return false;
    if (h->key_type == KEY_STRING && (h->key_length < 1 || h->key_length > KF_MAX_KEY_LENGTH)) return false;
    if (h->capacity < 0) return false;
    const int64_t data_start = data_start_for(h->capacity);
    if (data_start > INT32_MAX) return false;
    if (h->data_start == 0) h->data_start = static_cast<int32_t>(data_start);
    if (h->data_start != data_start) return false;
    if (h->next_node_offset == 0) h->next_node_offset = KF_FIRST_NODE_OFFSET;
    if (h->next_node_offset != h->data_start && !is_node_slot(*h, h->next_node_offset)) return false;
    return file_size >= h->data_start;
}

}  // namespace

KeyedFile* KFILE_create(const char* path, int32_t file_kind, int32_t key_type, int32_t key_offset,
                        int32_t key_length, int32_t capacity, int32_t growth_increment) {
    kf_detail_clear();
    if (check_file_name(path) != 1) return refuse(KF_E_NAME);
    if (kf_sys_access(path, 0) == 0) return refuse(KF_E_EXISTS);
    if (!is_key_type(key_type)) return refuse(KF_E_KEYTYPE);
    if (key_length > KF_MAX_KEY_LENGTH) return refuse(KF_E_KEYLEN);
    if (key_type == KEY_STRING && key_length < 1) return refuse(KF_E_KEYLEN);
    // The node area is sized once here and every node must stay inside it: a size that does not
    // fit a file offset, or a negative one, would put nodes over the record area.
    if (capacity < 0 || growth_increment < 0 || data_start_for(capacity) > INT32_MAX) return refuse(KF_E_FAIL);

    KeyedFile* h = new (std::nothrow) KeyedFile();
    if (!h) return refuse(KF_E_FAIL);
    copy_text(h->path, path);
    h->fd = kf_sys_open(path, KF_SYS_CREATE_NEW, CREATE_PERMISSIONS);
    if (h->fd == -1) {
        kf_detail_system("cannot create", path, "the system refused it");
        return discard(h, KF_E_OPEN);
    }
    h->writable = 1;
    h->key_type = key_type;
    h->key_offset = key_offset;
    h->key_length = is_integer_key_type(key_type) ? KF_MAX_KEY_LENGTH : key_length;
    reset_cursors(h);
    h->capacity = capacity;
    h->growth_increment = growth_increment;
    h->root_offset = KF_NO_OFFSET;
    h->free_head = KF_NO_OFFSET;
    set_field_positions(h);

    // Words 28 and 32 carry placeholders until close (or the first node allocation) writes the
    // real values. file_kind is written here only, and close writes every word but it: a file
    // whose first words did not reach it can never be opened, so their failure is reported.
    HeaderImage image;
    header_encode(header_of(*h, file_kind), image);
    if (!seek_to(h->fd, KF_HDR_FILE_KIND)) return discard_created(h, KF_E_SEEK);
    if (!write_exact(h->fd, image, KF_HDR_ROOT_OFFSET)) return discard_created(h, KF_E_WRITE);
    if (root_store(h) != 1) return discard_created(h, h->last_error);

    h->next_node_offset = KF_FIRST_NODE_OFFSET;
    h->data_start = static_cast<int32_t>(data_start_for(capacity));
    h->end_offset = h->data_start;

    // One byte at the end of the node area makes every slot exist in the file. Without it the
    // file is shorter than its node area and cannot be opened again, so its failure is reported.
    const int extended = extend_to_data_start(h->fd, h->data_start);
    if (extended != 1) return discard_created(h, extended);
    return h;
}

KeyedFile* KFILE_open(const char* path, int32_t file_kind, int32_t mode) {
    kf_detail_clear();
    if (check_file_name(path) != 1) return refuse(KF_E_NAME);
    if (kf_sys_access(path, 0) != 0) return refuse(KF_E_NOFILE);
    if (mode != KF_MODE_READ && mode != KF_MODE_UPDATE) return refuse(KF_E_MODE);

    KeyedFile* h = new (std::nothrow) KeyedFile();
    if (!h) return refuse(KF_E_FAIL);
    copy_text(h->path, path);
    // A pipe, a device or a directory in the file's place could make every read wait or never end.
    h->fd = kf_sys_open(path, mode == KF_MODE_READ ? KF_SYS_RDONLY : KF_SYS_RDWR, OPEN_PERMISSIONS);
    if (h->fd == -1) return discard(h, kf_sys_last_errno() == EISDIR ? KF_E_NOTFILE : KF_E_OPEN);
    if (!kf_sys_is_regular(h->fd)) return discard(h, KF_E_NOTFILE);
    h->writable = mode == KF_MODE_UPDATE ? 1 : 0;

    // The kind first, alone: a file of another kind is refused before more of it is read. The
    // root and free-list words come with the root node (root_load).
    HeaderImage image{};
    if (!seek_to(h->fd, KF_HDR_FILE_KIND) || !read_exact(h->fd, image, KF_WORD_SIZE) || get_le32(image) != file_kind) {
        return discard(h, KF_E_KIND);
    }
    if (!read_exact(h->fd, image + KF_HDR_HANDLE_WORDS_AT, KF_HDR_HANDLE_WORDS_END - KF_HDR_HANDLE_WORDS_AT)) {
        return discard(h, KF_E_READ);
    }
    KeyedFileHeader header;
    header_decode(image, header);
    take_header_words(*h, header);
    set_field_positions(h);

    const int32_t file_size = kf_sys_seek(h->fd, 0, 2);
    if (file_size < 0) return discard(h, KF_E_SEEK);
    if (!accept_header(h, file_size)) return discard(h, KF_E_DAMAGED);
    reset_cursors(h);
    if (root_load(h) != 1) return discard(h, h->last_error);
    h->end_offset = file_size;
    return h;
}

int KFILE_close(KeyedFile* handle) {
    kf_detail_clear();
    if (!handle) return kf_fail(KF_E_FAIL);
    if (handle->fd < 0) {
        // A growth that failed after closing the old file left the handle without a descriptor:
        // nothing can be written back, and the number it had may belong to another file by now.
        delete handle;
        return kf_fail(KF_E_FAIL);
    }
    if (handle->writable) {
        // Like the create, the words are followed by root_store, which reports a failing file.
        write_handle_header(handle->fd, *handle);
        if (root_store(handle) != 1) return kf_fail(KF_E_FAIL);
    }
    kf_sys_close(handle->fd);
    delete handle;
    return 1;
}
