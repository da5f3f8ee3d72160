// Create, open and close: the life of a KeyedFile handle.
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "common/bounded_text.h"
#include "kfile/journal.h"
#include "kfile/keys.h"
#include "kfile/lock.h"
#include "kfile/sys.h"

int kf_errno = 0;

namespace {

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
    path_forget(h);
}

KeyedFile* discard(KeyedFile* h, int code) {
    kf_detail_io(code, h->path);
    kf_errno = code;
    if (h->fd >= 0) kf_sys_close(h->fd);
    overlay_drop(h);
    cache_close(h);
    delete h;
    return nullptr;
}

KeyedFile* refuse(int code) {
    kf_errno = code;
    return nullptr;
}

// The side file in which a new file is made before it takes its name: this create's own, held
// alone. A side file already there is another creator's (waited for: then the file exists), or a
// leftover of one that died or gave up (removed, by whoever holds its lock, and only while its name
// still names the file that the lock is on). Returns the descriptor, or -1 with *code set.
int open_side_for_create(KeyedFile* h, const std::string& side, int* code) {
    constexpr int ROUNDS = 8;
    for (int round = 0; round < ROUNDS; ++round) {
        const int fd = kf_sys_open_exact(side.c_str(), KF_SYS_CREATE_NEW, KF_CREATE_PERMISSIONS);
        if (fd >= 0) {
            if (kf_sys_try_lock(fd, KF_LOCK_EXCLUSIVE) == 0) return fd;
            // Another creator took the lock of the side file just made: it is theirs to settle.
            kf_sys_close(fd);
            continue;
        }
        if (kf_sys_last_errno() != EEXIST) {
            // The side file is the library's affair: what the user asked to create is the file.
            kf_detail_system("cannot create", h->path, "the system refused it");
            *code = KF_E_OPEN;
            return -1;
        }
        const int other = kf_sys_open_exact(side.c_str(), KF_SYS_RDWR, 0);
        if (other < 0) continue;  // gone in the meantime
        KeyedFile waiting = *h;
        waiting.fd = other;
        const int taken = lock_take(&waiting, KF_LOCK_EXCLUSIVE);
        if (taken != 1) {
            kf_sys_close(other);
            *code = taken;
            return -1;
        }
        if (kf_sys_access(h->path, 0) == 0) {
            kf_sys_close(other);
            *code = KF_E_EXISTS;
            return -1;
        }
        KfFileId held{};
        KfFileId named{};
        if (kf_sys_file_id(other, &held) && kf_sys_path_id(side.c_str(), &named) && held == named) {
            kf_sys_remove(side.c_str());
        }
        kf_sys_close(other);
    }
    kf_detail_set("another program kept creating " + std::string(h->path));
    *code = KF_E_BUSY;
    return -1;
}

}  // namespace

int KFILE_set_sync(int on) {
    const int before = kf_sync_on() ? 1 : 0;
    kf_set_sync(on != 0);
    return before;
}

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
    if (capacity < 0 || growth_increment < 0 || data_start_for(capacity) > INT32_MAX) {
        // The largest capacity whose node area still ends at a 32-bit offset.
        const int64_t most = ((INT32_MAX - KF_HEADER_SIZE) / KF_NODE_SIZE - 2) * 2 + 1;
        kf_detail_set(capacity < 0 || growth_increment < 0
                          ? "a capacity and a growth increment are 0 or more, not " + std::to_string(capacity) + " and " +
                                std::to_string(growth_increment)
                          : "a capacity of " + std::to_string(capacity) + " needs a node area beyond the format's 32-bit offsets; at most " +
                                std::to_string(most));
        return refuse(KF_E_FAIL);
    }
    if (std::strlen(path) + sizeof ".journal" > KF_PATH_CAPACITY) return refuse(KF_E_OPEN);

    KeyedFile* h = new (std::nothrow) KeyedFile();
    if (!h) return refuse(KF_E_FAIL);
    copy_text(h->path, path);
    h->fd = -1;
    h->writable = 1;
    h->key_type = key_type;
    h->key_offset = key_offset;
    h->key_length = is_integer_key_type(key_type) ? KF_MAX_KEY_LENGTH : key_length;
    reset_cursors(h);
    h->capacity = capacity;
    h->growth_increment = growth_increment;
    h->root_offset = KF_NO_OFFSET;
    h->free_head = KF_NO_OFFSET;
    set_field_positions(*h);

    // The new file is made whole in the side file and only then given its name, which it takes
    // only if no file has it: a create that dies or fails leaves no file behind that would block
    // the next. Words 28 and 32 carry placeholders until close (or the first node allocation)
    // writes the real values; the byte at the end of the node area makes every slot exist.
    const std::string side = side_path(path);
    int code = 1;
    h->fd = open_side_for_create(h, side, &code);
    if (h->fd < 0) return discard(h, code);
    const int32_t data_start = static_cast<int32_t>(data_start_for(capacity));
    HeaderImage image;
    header_encode(header_of(*h, file_kind), image);
    const unsigned char last = static_cast<unsigned char>(data_start - 1);
    bool made = kf_sys_pwrite(h->fd, image, KF_HEADER_SIZE, 0) == KF_HEADER_SIZE &&
                kf_sys_pwrite(h->fd, &last, 1, data_start - 1) == 1;
    if (made && kf_sync_on()) made = kf_sys_sync(h->fd) == 0;
    if (!made) {
        kf_detail_io(KF_E_WRITE, path);
        kf_sys_close(h->fd);
        h->fd = -1;
        kf_sys_remove(side.c_str());
        return discard(h, KF_E_WRITE);
    }
    const int placed = kf_sys_place_new(side.c_str(), path);
    if (placed != 0) {
        if (placed < 0) kf_detail_system("cannot give the new file its name", path, "the system refused it");
        kf_sys_close(h->fd);
        h->fd = -1;
        kf_sys_remove(side.c_str());
        return discard(h, placed > 0 ? KF_E_EXISTS : KF_E_OPEN);
    }
    if (kf_sync_on() && kf_sys_sync_directory(path) != 0) {
        // The file has its name; only its durability is in doubt. It is no half-made file.
        kf_detail_io(KF_E_WRITE, path);
    }

    h->next_node_offset = KF_FIRST_NODE_OFFSET;
    h->data_start = data_start;
    h->end_offset = data_start;
    KfFileId id{};
    kf_sys_file_id(h->fd, &id);
    h->view.known = 1;
    h->view.volume = id.volume;
    h->view.file = id.file;
    std::memcpy(h->view.header, image, sizeof image);
    h->view.length = data_start;
    h->lock = KF_HOLDS_EXCLUSIVE;
    give_up_lock(h);
    cache_open(h);
    handle_register(h);
    return h;
}

KeyedFile* KFILE_open(const char* path, int32_t file_kind, int32_t mode) {
    kf_detail_clear();
    if (check_file_name(path) != 1) return refuse(KF_E_NAME);
    if (kf_sys_access(path, 0) != 0) return refuse(KF_E_NOFILE);
    if (mode != KF_MODE_READ && mode != KF_MODE_UPDATE) return refuse(KF_E_MODE);
    if (std::strlen(path) + sizeof ".journal" > KF_PATH_CAPACITY) return refuse(KF_E_OPEN);

    KeyedFile* h = new (std::nothrow) KeyedFile();
    if (!h) return refuse(KF_E_FAIL);
    copy_text(h->path, path);
    // A pipe, a device or a directory in the file's place could make every read wait or never end.
    h->fd = kf_sys_open(path, mode == KF_MODE_READ ? KF_SYS_RDONLY : KF_SYS_RDWR, KF_OPEN_PERMISSIONS);
    if (h->fd == -1) return discard(h, kf_sys_last_errno() == EISDIR ? KF_E_NOTFILE : KF_E_OPEN);
    if (!kf_sys_is_regular(h->fd)) return discard(h, KF_E_NOTFILE);
    h->writable = mode == KF_MODE_UPDATE ? 1 : 0;
    cache_open(h);
    const int r = op_first(h, file_kind);
    if (r != 1) return discard(h, r);
    reset_cursors(h);
    handle_register(h);
    return h;
}

namespace {

int close_handle(KeyedFile* handle) {
    if (!handle) return kf_fail(KF_E_FAIL);
    KeyedFile* h = handle;
    if (h->change && h->change->batch && KFILE_end_batch(h, 1) != 1) return kf_fail(KF_E_FAIL);
    if (h->writable && h->fd >= 0) {
        // Every operation wrote what it changed; what the handle holds beyond the file is only the
        // real words 28 and 32 of a file created and not yet closed. They are written, as one
        // change, when the handle's header differs from the one it last saw in the file.
        HeaderImage words;
        header_encode(header_of(*h, get_le32(h->view.header + KF_HDR_FILE_KIND)), words);
        if (h->view.length < 0 || std::memcmp(words, h->view.header, KF_HEADER_SIZE) != 0) {
            if (op_begin(h, true) != 1) return kf_fail(KF_E_FAIL);
            header_encode(header_of(*h, get_le32(h->view.header + KF_HDR_FILE_KIND)), words);
            int r = 1;
            if (std::memcmp(words + KF_HDR_HANDLE_WORDS_AT, h->view.header + KF_HDR_HANDLE_WORDS_AT,
                            KF_HEADER_SIZE - KF_HDR_HANDLE_WORDS_AT) != 0) {
                r = io_write(h, KF_HDR_HANDLE_WORDS_AT, words + KF_HDR_HANDLE_WORDS_AT, KF_HEADER_SIZE - KF_HDR_HANDLE_WORDS_AT);
            }
            if (op_end(h, true, r == 1) != 1 || r != 1) return kf_fail(KF_E_FAIL);
        }
    }
    handle_unregister(h);
    journal_keep_end(h, true);
    if (h->fd >= 0) kf_sys_close(h->fd);
    overlay_drop(h);
    cache_close(h);
    delete h;
    return 1;
}

}  // namespace

int KFILE_close(KeyedFile* handle) {
    // A close that succeeds keeps the account of the failure before it: a caller that closes
    // after a failed operation can still give its cause.
    const std::string before = KFILE_last_detail();
    kf_detail_clear();
    const int r = close_handle(handle);
    if (r == 1) kf_detail_set(before);
    return r;
}
