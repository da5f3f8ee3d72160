// Operations and transactions: the view of a handle made current under the lock, the start and the
// end of every operation, and batches.
#include "kfile/operation.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "common/bounded_text.h"

namespace {

// A view that keeps changing under a handle while it tries to make it current is given up after
// this many rounds (each round follows a replacement or a rolled-back journal of another process).
constexpr int VIEW_ROUNDS = 16;

int open_flags(const KeyedFile& h) { return h.writable ? KF_SYS_RDWR : KF_SYS_RDONLY; }

// Whether the header words just read can describe a file that this library wrote. Placeholders
// left by a writer that stopped before close become what close would write: a data_start of 0 is
// derived from the capacity, and a next_node_offset of 0 means no slot was taken yet, because
// taking one writes the word at once.
bool accept_header(KeyedFile* h, int64_t file_size) {
    const KfHeaderVerdict verdict = KFILE_judge_header(header_of(*h, 0), file_size, KfHeaderSource::FROM_FILE);
    if (verdict.flaws & KF_OPEN_REFUSES) return false;
    h->data_start = verdict.data_start;
    h->next_node_offset = verdict.next_node_offset;
    return true;
}

bool is_slot_or_none(const KeyedFile& h, int32_t offset) { return offset == KF_NO_OFFSET || is_node_slot(h, offset); }

// The header bytes (as many as the file has, up to 44) and the length.
struct FileState {
    HeaderImage header;
    int32_t header_bytes;
    int64_t length;
};

// The length is the one given (the look at the path found it, the file untouched since), or asked
// of the descriptor.
Step read_state(KeyedFile* h, FileState* state, int64_t known_length = -1) {
    std::memset(state->header, 0, sizeof state->header);
    state->header_bytes = kf_sys_pread(h->fd, state->header, KF_HEADER_SIZE, 0);
    if (state->header_bytes < 0) return io_failed(h, KF_E_READ);
    state->length = known_length >= 0 ? known_length : kf_sys_size(h->fd);
    if (state->length < 0) return io_failed(h, KF_E_READ);
    view_through_overlay(h, state->header, &state->header_bytes, &state->length);
    return Step::done();
}

bool view_matches(const KeyedFile& h, const FileState& state) {
    return h.own->view.length == state.length && state.header_bytes == KF_HEADER_SIZE &&
           std::memcmp(h.own->view.header, state.header, KF_HEADER_SIZE) == 0;
}

// Takes the file as read into the handle: the checks and the order of the codes are open's.
Step apply_state(KeyedFile* h, const FileState& state, int32_t file_kind) {
    if (state.header_bytes < KF_WORD_SIZE || get_le32(state.header + KF_HDR_FILE_KIND) != file_kind) return Step::failed(KF_E_KIND);
    if (state.header_bytes < KF_HDR_ROOT_OFFSET) return Step::failed(KF_E_READ);
    // Every node and path known belongs to the view that is being replaced.
    cache_forget(h);
    KeyedFileHeader header;
    header_decode(state.header, header);
    take_header_words(*h, header);
    set_field_positions(*h);
    // Every offset of a keyed record file is a 32-bit word; a file past that is no such file.
    if (state.length > INT32_MAX) return Step::failed(KF_E_SEEK);
    if (!accept_header(h, state.length)) return Step::failed(KF_E_DAMAGED);
    if (state.header_bytes < KF_HEADER_SIZE) return Step::failed(KF_E_READ);
    // The root and free-list words lead straight to node slots; one that points elsewhere would
    // make the first search or allocation read or write outside the node area.
    if (!is_slot_or_none(*h, header.root_offset) || !is_slot_or_none(*h, header.free_head)) return Step::failed(KF_E_DAMAGED);
    if (header.root_offset != KF_NO_OFFSET) {
        NodeImage image;
        const int r = io_read(h, header.root_offset, image, KF_NODE_SIZE);
        if (r != 1) return Step::failed(r);
        node_decode(image, h->root_node);
    }
    h->root_offset = header.root_offset;
    h->free_head = header.free_head;
    h->end_offset = static_cast<int32_t>(state.length);
    std::memcpy(h->own->view.header, state.header, KF_HEADER_SIZE);
    h->own->view.length = state.length;
    return Step::done();
}

// What settling the side file left: nothing more to do, or a file to look at afresh (another
// program may have been at work while the side file was settled), or a failure.
enum class Settled { done, look_again, failed };

// Settles the side file under the lock the handle holds. A journal left by a process that died,
// met by a reader, is rolled back through a descriptor of our own that holds the file alone for
// the time; the reader then holds its shared lock again, and must look at the file afresh, since a
// writer may have been at work in between. A failure's code goes to *code; *file_untouched (when
// given) says whether the file was left as it was.
Settled settle_side(KeyedFile* h, int* code, bool* file_untouched = nullptr) {
    const auto failed = [&](int c) {
        *code = c;
        return Settled::failed;
    };
    const auto of = [&](int r) { return r == 1 ? Settled::done : failed(r); };
    overlay_drop(h);
    const int settled =
        side_file_settle(h->path, h->fd, h->own->lock == KF_HOLDS_EXCLUSIVE, nullptr, &h->own->kept_journal, file_untouched);
    if (settled != 0) return of(settled);
    const int rw = kf_sys_open(h->path, KF_SYS_RDWR, KF_OPEN_PERMISSIONS);
    // A reader that may not write the file reads its committed state, writing nothing.
    if (rw < 0) return of(side_file_settle(h->path, h->fd, false, &h->own->overlay));
    give_up_lock(h);
    if (h->own->lock != KF_HOLDS_NOTHING) {
        // Its own shared lock, which the system would not give up, would keep the file from it.
        kf_sys_close(rw);
        return failed(kf_fail(h, KF_E_FAIL));
    }
    KeyedFile helper = *h;
    helper.fd = rw;
    const Step taken = lock_take(&helper, KF_LOCK_EXCLUSIVE);
    const int r = taken.ok() ? side_file_settle(h->path, rw, true) : taken.code();
    kf_sys_close(rw);
    if (r != 1) return failed(r);
    const Step again = lock_take(h, KF_LOCK_SHARED);
    if (!again.ok()) return failed(again.code());
    h->own->lock = KF_HOLDS_SHARED;
    return Settled::look_again;
}

// The file as the handle knows it, with the lock held: the path still names the handle's file (or
// it is opened again), no side file is left, and the handle's fields are the file's.
Step make_current(KeyedFile* h, int32_t file_kind) {
    for (int round = 0; round < VIEW_ROUNDS; ++round) {
        // The path must still name the handle's file; the same look gives its length, which holds
        // for the view unless the settle below writes the file.
        KfFileId named{};
        int64_t named_length = -1;
        if (!kf_sys_path_id(h->path, &named, &named_length)) return io_failed(h, KF_E_NOFILE);
        if (named.volume != h->own->view.volume || named.file != h->own->view.file) {
            // Another program put a rebuilt file in place of the one this descriptor has: the
            // file that the path names now is the file.
            const int32_t kind = h->own->lock;
            kf_sys_close(h->fd);
            cache_forget(h);
            h->own->lock = KF_HOLDS_NOTHING;
            h->fd = kf_sys_open(h->path, open_flags(*h), KF_OPEN_PERMISSIONS);
            if (h->fd < 0) return io_failed(h, KF_E_OPEN);
            if (!kf_sys_is_regular(h->fd)) return Step::failed(KF_E_NOTFILE);
            KfFileId id{};
            if (!kf_sys_file_id(h->fd, &id)) return io_failed(h, KF_E_READ);
            h->own->view.volume = id.volume;
            h->own->view.file = id.file;
            h->own->view.length = -1;
            const Step taken = lock_take(h, kind == KF_HOLDS_EXCLUSIVE ? KF_LOCK_EXCLUSIVE : KF_LOCK_SHARED);
            if (!taken.ok()) return taken;
            h->own->lock = kind;
            continue;
        }

        int code = 1;
        bool untouched = false;
        const Settled settled = settle_side(h, &code, &untouched);
        if (settled == Settled::look_again) continue;
        if (settled == Settled::failed) return Step::failed(code);

        FileState state;
        const Step read = read_state(h, &state, untouched ? named_length : -1);
        if (!read.ok()) return read;
        if (view_matches(*h, state)) return Step::done();
        const Step applied = apply_state(h, state, file_kind);
        if (!applied.ok()) h->own->view.length = -1;
        return applied;
    }
    kf_detail_set(std::string("the file ") + h->path + " kept changing while it was being read");
    return Step::failed(KF_E_BUSY);
}

int32_t kind_of_view(const KeyedFile& h) { return get_le32(h.own->view.header + KF_HDR_FILE_KIND); }

}  // namespace

Step op_first(KeyedFile* h, int32_t file_kind) {
    KfFileId id{};
    if (!kf_sys_file_id(h->fd, &id)) return io_failed(h, KF_E_READ);
    h->own->view.known = 1;
    h->own->view.volume = id.volume;
    h->own->view.file = id.file;
    h->own->view.length = -1;
    // The kind the view holds is the caller's: a reload later insists on it.
    put_le32(h->own->view.header + KF_HDR_FILE_KIND, file_kind);
    const Step taken = lock_take(h, KF_LOCK_SHARED);
    if (!taken.ok()) return taken;
    h->own->lock = KF_HOLDS_SHARED;
    const Step r = make_current(h, file_kind);
    if (!r.ok() || h->writable) give_up_lock(h);
    return r;
}

namespace {

// Takes the lock shared on fd, a descriptor of path open for reading, and settles the side file:
// 1, or the code to fail with.
int inspect_begin(const char* path, int fd) {
    KeyedFile reader{};
    KfHandleState reader_state{};
    reader.own = &reader_state;
    // As for a handle: the path and its side file's name must fit.
    if (std::strlen(path) + sizeof ".journal" > KF_PATH_CAPACITY || !copy_text(reader.path, path)) {
        kf_detail_set(std::string("the path of ") + path + " is too long for its side file's name");
        return KF_E_OPEN;
    }
    reader.fd = fd;
    reader.own->lock = KF_HOLDS_NOTHING;
    const Step taken = lock_take(&reader, KF_LOCK_SHARED);
    if (!taken.ok()) return taken.code();
    reader.own->lock = KF_HOLDS_SHARED;
    for (int round = 0; round < VIEW_ROUNDS; ++round) {
        int r = 1;
        const Settled settled = settle_side(&reader, &r);
        if (settled == Settled::done && reader.own->overlay) {
            // The file is read without a handle, as it stands: its committed state is only in memory.
            overlay_drop(&reader);
            kf_detail_set(std::string("the journal ") + path + ".journal holds an unfinished change of " + path +
                          " that only a program which may write the file can roll back; a reader reads past it, "
                          "but this reads the file's bytes as they stand: run it as a user who may write the file");
            return KF_E_OPEN;
        }
        if (settled == Settled::failed && r == KF_E_DAMAGED && kf_sys_access((std::string(path) + ".journal").c_str(), 0) != 0) {
            // A side file set aside: the inspection (a check, a salvage) is what its account asks
            // for, and reads the file as it stands. The account stays.
            if (reader.own->lock == KF_HOLDS_NOTHING) {
                const Step again = lock_take(&reader, KF_LOCK_SHARED);
                if (!again.ok()) return again.code();
                reader.own->lock = KF_HOLDS_SHARED;
            }
            continue;
        }
        if (settled != Settled::look_again) return r;
    }
    kf_detail_set(std::string("the file ") + path + " kept changing while it was being read");
    return KF_E_BUSY;
}

}  // namespace

int open_to_inspect(const char* path) {
    kf_detail_clear();
    int code = KF_E_OPEN;
    if (check_file_name(path) != 1) {
        code = KF_E_NAME;
    } else if (kf_sys_access(path, 0) != 0) {
        code = KF_E_NOFILE;
    } else {
        // Only a regular file: a pipe, a device or a directory could make a read wait or never end.
        const int fd = kf_sys_open(path, KF_SYS_RDONLY, 0);
        if (fd != -1 && kf_sys_is_regular(fd)) {
            code = inspect_begin(path, fd);
            if (code == 1) return fd;
            // The cause (a writer that keeps the file, a side file that cannot be settled) is the
            // caller's code; what it gets back is no descriptor.
            kf_sys_close(fd);
            kf_fail(code);
            return -1;
        }
        if (fd != -1) kf_sys_close(fd);
        code = fd != -1 || kf_sys_last_errno() == EISDIR ? KF_E_NOTFILE : KF_E_OPEN;
        kf_detail_io(code, path);
    }
    kf_fail(code);
    return -1;
}

Step op_begin(KeyedFile* h, bool writing) {
    if (!writing && h->own->lock != KF_HOLDS_NOTHING) return Step::done();  // a reader that kept its lock: nothing changed
    if (writing) {
        quiet_process_readers(h);
        // A shared lock that stayed must go before the lock alone can be taken.
        if (h->own->lock == KF_HOLDS_SHARED) give_up_lock(h);
        if (h->own->lock == KF_HOLDS_SHARED) return io_failed(h, KF_E_FAIL);
    }
    if (h->own->lock == KF_HOLDS_NOTHING) {
        const Step taken = lock_take(h, writing ? KF_LOCK_EXCLUSIVE : KF_LOCK_SHARED);
        if (!taken.ok()) return taken;
        h->own->lock = writing ? KF_HOLDS_EXCLUSIVE : KF_HOLDS_SHARED;
    }
    const Step r = make_current(h, kind_of_view(*h));
    if (!r.ok()) {
        give_up_lock(h);
        return r;
    }
    if (writing) {
        // The tree may change: the scan finds its place again by key afterwards.
        path_forget(h);
        change_begin(h, h->own->view.length);
    }
    return Step::done();
}

Step op_end(KeyedFile* h, bool writing, bool commit) {
    int r = 1;
    if (writing && h->own->change) {
        // The view the change gives the file: its header as the change leaves it, its new length.
        HeaderImage header;
        std::memcpy(header, h->own->view.header, sizeof header);
        const int64_t length = h->own->change->length;
        if (commit) {
            for (const KfRegion& region : h->own->change->regions) {
                for (int64_t i = region.offset; i < region.end() && i < KF_HEADER_SIZE; ++i) {
                    header[i] = region.bytes[static_cast<size_t>(i - region.offset)];
                }
            }
            r = change_commit(h, change_known_bytes);
        } else {
            change_drop(h);
        }
        if (commit && r == 1) {
            std::memcpy(h->own->view.header, header, sizeof header);
            h->own->view.length = length;
        } else if (commit) {
            h->own->view.length = -1;  // the next operation reads the file again
        }
    }
    if (h->writable) give_up_lock(h);
    return Step::of(r);
}

int KFILE_begin_batch(KeyedFile* handle) {
    kf_detail_clear();
    KeyedFile* h = handle;
    if (!h || h->fd < 0) return kf_fail(KF_E_BADHANDLE);
    if (!h->writable) return kf_fail(KF_E_READONLY);
    if (h->own->change) return kf_fail(KF_E_FAIL);  // a batch is open already
    const Step begun = op_begin(h, true);
    if (!begun.ok()) return kf_result(begun);
    if (h->own->view.length > KFILE_BATCH_FILE_LIMIT) {
        // A growth inside the batch would journal all of it, more than a journal may hold; a change
        // that wrote nothing is dropped, which cannot fail.
        static_cast<void>(op_end(h, true, false));
        kf_detail_set(std::string("no batch on ") + h->path + ": it is longer than " +
                      std::to_string(KFILE_BATCH_FILE_LIMIT) + " bytes");
        return kf_fail(KF_E_FAIL);
    }
    h->own->change->batch = true;
    h->own->change->before = state_of(*h);
    return 1;
}

int KFILE_end_batch(KeyedFile* handle, int commit) {
    KeyedFile* h = handle;
    if (!h || !h->own->change || !h->own->change->batch) return kf_fail(KF_E_FAIL);
    const int failed = h->own->change->failed;
    const HandleState before = h->own->change->before;
    const bool keep = commit != 0 && failed == 0;
    const Step ended = op_end(h, true, keep);
    if (!keep || !ended.ok()) {
        restore_state(*h, before);
        cache_forget(h);
    }
    if (failed != 0) return kf_fail(failed);
    return kf_result(ended);
}
