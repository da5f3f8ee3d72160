// The lock between processes, the view of a handle and the process's list of open handles.
#include "kfile/lock.h"

#include <climits>
#include <cstring>
#include <string>

#include "common/bounded_text.h"
#include "kfile/journal.h"
#include "kfile/keys.h"

namespace {

int32_t g_lock_wait_ms = 10000;
KeyedFile* g_open_handles = nullptr;
// A view that keeps changing under a handle while it tries to make it current is given up after
// this many rounds (each round follows a replacement or a rolled-back journal of another process).
constexpr int VIEW_ROUNDS = 16;

bool same_file(const KfView& a, const KfView& b) { return a.volume == b.volume && a.file == b.file; }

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
int read_state(KeyedFile* h, FileState* state, int64_t known_length = -1) {
    std::memset(state->header, 0, sizeof state->header);
    state->header_bytes = kf_sys_pread(h->fd, state->header, KF_HEADER_SIZE, 0);
    if (state->header_bytes < 0) return kf_fail(h, KF_E_READ);
    state->length = known_length >= 0 ? known_length : kf_sys_size(h->fd);
    if (state->length < 0) return kf_fail(h, KF_E_READ);
    view_through_overlay(h, state->header, &state->header_bytes, &state->length);
    return 1;
}

bool view_matches(const KeyedFile& h, const FileState& state) {
    return h.view.length == state.length && state.header_bytes == KF_HEADER_SIZE &&
           std::memcmp(h.view.header, state.header, KF_HEADER_SIZE) == 0;
}

// Takes the file as read into the handle: the checks and the order of the codes are open's.
int apply_state(KeyedFile* h, const FileState& state, int32_t file_kind) {
    if (state.header_bytes < KF_WORD_SIZE || get_le32(state.header + KF_HDR_FILE_KIND) != file_kind) return KF_E_KIND;
    if (state.header_bytes < KF_HDR_ROOT_OFFSET) return KF_E_READ;
    // Every node and path known belongs to the view that is being replaced.
    cache_forget(h);
    KeyedFileHeader header;
    header_decode(state.header, header);
    take_header_words(*h, header);
    set_field_positions(*h);
    // Every offset of a keyed record file is a 32-bit word; a file past that is no such file.
    if (state.length > INT32_MAX) return KF_E_SEEK;
    if (!accept_header(h, state.length)) return KF_E_DAMAGED;
    if (state.header_bytes < KF_HEADER_SIZE) return KF_E_READ;
    // The root and free-list words lead straight to node slots; one that points elsewhere would
    // make the first search or allocation read or write outside the node area.
    if (!is_slot_or_none(*h, header.root_offset) || !is_slot_or_none(*h, header.free_head)) return KF_E_DAMAGED;
    if (header.root_offset != KF_NO_OFFSET) {
        NodeImage image;
        const int r = io_read(h, header.root_offset, image, KF_NODE_SIZE);
        if (r != 1) return r;
        node_decode(image, h->root_node);
    }
    h->root_offset = header.root_offset;
    h->free_head = header.free_head;
    h->end_offset = static_cast<int32_t>(state.length);
    std::memcpy(h->view.header, state.header, KF_HEADER_SIZE);
    h->view.length = state.length;
    return 1;
}

// The file as the handle knows it, with the lock held: the path still names the handle's file (or
// it is opened again), no side file is left, and the handle's fields are the file's.
constexpr int SETTLED_LOOK_AGAIN = 2;

// Settles the side file under the lock the handle holds. A journal left by a process that died,
// met by a reader, is rolled back through a descriptor of our own that holds the file alone for
// the time; the reader then holds its shared lock again, and must look at the file afresh, since a
// writer may have been at work in between (SETTLED_LOOK_AGAIN). 1 when nothing is left to settle,
// or the code to fail with.
int settle_side(KeyedFile* h, bool* file_untouched = nullptr) {
    overlay_drop(h);
    const int settled = side_file_settle(h->path, h->fd, h->lock == KF_HOLDS_EXCLUSIVE, nullptr, &h->kept_journal, file_untouched);
    if (settled != 0) return settled;
    const int rw = kf_sys_open(h->path, KF_SYS_RDWR, 0660);
    // A reader that may not write the file reads its committed state, writing nothing.
    if (rw < 0) return side_file_settle(h->path, h->fd, false, &h->overlay);
    give_up_lock(h);
    if (h->lock != KF_HOLDS_NOTHING) {
        // Its own shared lock, which the system would not give up, would keep the file from it.
        kf_sys_close(rw);
        return kf_fail(h, KF_E_FAIL);
    }
    KeyedFile helper = *h;
    helper.fd = rw;
    int r = lock_take(&helper, KF_LOCK_EXCLUSIVE);
    if (r == 1) r = side_file_settle(h->path, rw, true);
    kf_sys_close(rw);
    if (r != 1) return r;
    r = lock_take(h, KF_LOCK_SHARED);
    if (r != 1) return r;
    h->lock = KF_HOLDS_SHARED;
    return SETTLED_LOOK_AGAIN;
}

int make_current(KeyedFile* h, int32_t file_kind) {
    for (int round = 0; round < VIEW_ROUNDS; ++round) {
        // The path must still name the handle's file; the same look gives its length, which holds
        // for the view unless the settle below writes the file.
        KfFileId named{};
        int64_t named_length = -1;
        if (!kf_sys_path_id(h->path, &named, &named_length)) return kf_fail(h, KF_E_NOFILE);
        if (named.volume != h->view.volume || named.file != h->view.file) {
            // Another program put a rebuilt file in place of the one this descriptor has: the
            // file that the path names now is the file.
            const int32_t kind = h->lock;
            kf_sys_close(h->fd);
            cache_forget(h);
            h->lock = KF_HOLDS_NOTHING;
            h->fd = kf_sys_open(h->path, open_flags(*h), 0660);
            if (h->fd < 0) return kf_fail(h, KF_E_OPEN);
            if (!kf_sys_is_regular(h->fd)) return KF_E_NOTFILE;
            KfFileId id{};
            if (!kf_sys_file_id(h->fd, &id)) return kf_fail(h, KF_E_READ);
            h->view.volume = id.volume;
            h->view.file = id.file;
            h->view.length = -1;
            const int taken = lock_take(h, kind == KF_HOLDS_EXCLUSIVE ? KF_LOCK_EXCLUSIVE : KF_LOCK_SHARED);
            if (taken != 1) return taken;
            h->lock = kind;
            continue;
        }

        bool untouched = false;
        const int settled = settle_side(h, &untouched);
        if (settled == SETTLED_LOOK_AGAIN) continue;
        if (settled != 1) return settled;

        FileState state;
        const int read = read_state(h, &state, untouched ? named_length : -1);
        if (read != 1) return read;
        if (view_matches(*h, state)) return 1;
        const int applied = apply_state(h, state, file_kind);
        if (applied != 1) h->view.length = -1;
        return applied;
    }
    kf_detail_set(std::string("the file ") + h->path + " kept changing while it was being read");
    return KF_E_BUSY;
}

int32_t kind_of_view(const KeyedFile& h) { return get_le32(h.view.header + KF_HDR_FILE_KIND); }

// Other handles of this process on the handle's file give up their shared locks.
void quiet_process_readers(const KeyedFile* h) {
    for (KeyedFile* g = g_open_handles; g; g = g->next_open) {
        if (g != h && g->lock == KF_HOLDS_SHARED && same_file(g->view, h->view)) give_up_lock(g);
    }
}

}  // namespace

// A lock that the system would not give up is still held as far as the handle knows: the next
// operation then uses it instead of asking for it again (which Windows would refuse to the same
// descriptor), and gives it up at its end.
void give_up_lock(KeyedFile* h) {
    // What the lock kept as it was may change from now on.
    image_drop(h);
    if (h->lock == KF_HOLDS_NOTHING) return;
    // A writer's turn goes with its file lock: kept, it would keep every reader out.
    if ((h->lock == KF_HOLDS_EXCLUSIVE ? kf_sys_unlock_turn(h->fd) : kf_sys_unlock(h->fd)) != 0) return;
    h->lock = KF_HOLDS_NOTHING;
}

int32_t KFILE_set_lock_wait(int32_t milliseconds) {
    const int32_t before = g_lock_wait_ms;
    g_lock_wait_ms = milliseconds < 0 ? 0 : milliseconds;
    return before;
}

void handle_register(KeyedFile* h) {
    h->next_open = g_open_handles;
    g_open_handles = h;
}

void handle_unregister(KeyedFile* h) {
    for (KeyedFile** at = &g_open_handles; *at; at = &(*at)->next_open) {
        if (*at == h) {
            *at = h->next_open;
            return;
        }
    }
}

void handle_abandon(KeyedFile* h) {
    handle_unregister(h);
    change_drop(h);
    overlay_drop(h);
    journal_keep_end(h, false);
    if (h->fd >= 0) kf_sys_close(h->fd);
    cache_close(h);
    delete h;
}

// The lock is fair, to writers and readers alike, with nothing but locks that are taken without
// waiting (a wait of the system's own could not be bounded, and its queue favours readers):
//
// - A writer takes its turn, the writer's lock alone, and then the file's lock alone; it keeps its
//   turn while the readers inside finish, and new readers wait behind it (they look at the writer's
//   lock before they take the file's). It gives up the file's lock and its turn together (one
//   call where the system gives up a range of locks at once: it holds no waiting lock then).
// - A reader that finds a writer's turn taken, or cannot have the file, waits; so does a writer
//   that cannot have its turn.
// - A program that waits says so on the waiting lock, which waiters share; a writer that comes
//   while anybody waits goes behind them instead of taking a turn that has just come free, and
//   so a writer that ends one operation and starts the next cannot take the file again and again.
// - Waiters look again after a pause of 1 to 4 ms, drawn at random, so that a turn that comes free
//   goes to any of them alike; one that has waited for a second looks every millisecond, ahead of
//   the others.
//
// Every lock of the handle's descriptor but the one it comes for is given up on every way out.
namespace {

uint32_t g_pause_seed = 0;

int next_pause(uint32_t waited) {
    if (waited >= 1000) return 1;
    if (g_pause_seed == 0) g_pause_seed = kf_sys_milliseconds() * 2654435761u + 1;
    g_pause_seed ^= g_pause_seed << 13;
    g_pause_seed ^= g_pause_seed >> 17;
    g_pause_seed ^= g_pause_seed << 5;
    return 1 + static_cast<int>(g_pause_seed % 4);
}

// What a lock_take holds on its way: the waiting lock (shared) and a writer's turn.
struct Taking {
    int fd;
    bool waiting = false;
    bool turn = false;
    void let_go() {
        if (waiting) kf_sys_unlock(fd, KF_LOCK_WAITING);
        if (turn) kf_sys_unlock(fd, KF_LOCK_WRITER);
        waiting = turn = false;
    }
};

// One look of a writer: 0 it has the file, 1 not yet, -1 the system refused.
int writer_look(Taking& t) {
    int r = 0;
    if (!t.turn) {
        // Behind those that wait, unless it waits itself.
        if (!t.waiting) r = kf_sys_test_lock(t.fd, KF_LOCK_EXCLUSIVE, KF_LOCK_WAITING);
        if (r == 0) r = kf_sys_try_lock(t.fd, KF_LOCK_EXCLUSIVE, KF_LOCK_WRITER);
        if (r != 0) return r;
        t.turn = true;
        if (t.waiting) kf_sys_unlock(t.fd, KF_LOCK_WAITING);
        t.waiting = false;
    }
    return kf_sys_try_lock(t.fd, KF_LOCK_EXCLUSIVE);
}

// One look of a reader: behind a writer whose turn it is, else the file shared.
int reader_look(Taking& t) {
    const int r = kf_sys_test_lock(t.fd, KF_LOCK_SHARED, KF_LOCK_WRITER);
    return r != 0 ? r : kf_sys_try_lock(t.fd, KF_LOCK_SHARED);
}

}  // namespace

int lock_take(KeyedFile* h, KfLockKind kind) {
    const uint32_t start = kf_sys_milliseconds();
    Taking t{h->fd};
    for (;;) {
        const int r = kind == KF_LOCK_EXCLUSIVE ? writer_look(t) : reader_look(t);
        if (r == 0) {
            // A writer keeps its turn with the file; a reader needs nothing more.
            if (t.waiting) kf_sys_unlock(t.fd, KF_LOCK_WAITING);
            return 1;
        }
        if (r < 0) {
            t.let_go();
            kf_detail_system("cannot lock", h->path, "the system refused the lock");
            return KF_E_FAIL;
        }
        if (!t.waiting && !t.turn) t.waiting = kf_sys_try_lock(t.fd, KF_LOCK_SHARED, KF_LOCK_WAITING) == 0;
        const uint32_t waited = kf_sys_milliseconds() - start;
        if (waited >= static_cast<uint32_t>(g_lock_wait_ms)) {
            t.let_go();
            kf_detail_set(std::string("another program kept ") + h->path + " for more than " +
                          std::to_string(g_lock_wait_ms) + " ms");
            return KF_E_BUSY;
        }
        const int left = static_cast<int>(static_cast<uint32_t>(g_lock_wait_ms) - waited);
        const int pause = next_pause(waited);
        kf_sys_pause(pause < left ? pause : left);
    }
}

int op_first(KeyedFile* h, int32_t file_kind) {
    KfFileId id{};
    if (!kf_sys_file_id(h->fd, &id)) return kf_fail(h, KF_E_READ);
    h->view.known = 1;
    h->view.volume = id.volume;
    h->view.file = id.file;
    h->view.length = -1;
    // The kind the view holds is the caller's: a reload later insists on it.
    put_le32(h->view.header + KF_HDR_FILE_KIND, file_kind);
    const int taken = lock_take(h, KF_LOCK_SHARED);
    if (taken != 1) return taken;
    h->lock = KF_HOLDS_SHARED;
    const int r = make_current(h, file_kind);
    if (r != 1 || h->writable) give_up_lock(h);
    return r;
}

int inspect_begin(const char* path, int fd) {
    KeyedFile reader{};
    // As for a handle: the path and its side file's name must fit.
    if (std::strlen(path) + sizeof ".journal" > KF_PATH_CAPACITY || !copy_text(reader.path, path)) {
        kf_detail_set(std::string("the path of ") + path + " is too long for its side file's name");
        return KF_E_OPEN;
    }
    reader.fd = fd;
    reader.lock = KF_HOLDS_NOTHING;
    int r = lock_take(&reader, KF_LOCK_SHARED);
    if (r != 1) return r;
    reader.lock = KF_HOLDS_SHARED;
    for (int round = 0; round < VIEW_ROUNDS; ++round) {
        r = settle_side(&reader);
        if (r == 1 && reader.overlay) {
            // The file is read without a handle, as it stands: its committed state is only in memory.
            overlay_drop(&reader);
            kf_detail_set(std::string("the journal ") + path + ".journal holds an unfinished change of " + path +
                          " that only a program which may write the file can roll back; a reader reads past it, "
                          "but this reads the file's bytes as they stand: run it as a user who may write the file");
            return KF_E_OPEN;
        }
        if (r == KF_E_DAMAGED && kf_sys_access((std::string(path) + ".journal").c_str(), 0) != 0) {
            // A side file set aside: the inspection (a check, a salvage) is what its account asks
            // for, and reads the file as it stands. The account stays.
            if (reader.lock == KF_HOLDS_NOTHING) {
                r = lock_take(&reader, KF_LOCK_SHARED);
                if (r != 1) return r;
                reader.lock = KF_HOLDS_SHARED;
            }
            continue;
        }
        if (r != SETTLED_LOOK_AGAIN) return r;
    }
    kf_detail_set(std::string("the file ") + path + " kept changing while it was being read");
    return KF_E_BUSY;
}

int op_begin(KeyedFile* h, bool writing) {
    if (!writing && h->lock != KF_HOLDS_NOTHING) return 1;  // a reader that kept its lock: nothing changed
    if (writing) {
        quiet_process_readers(h);
        // A shared lock that stayed must go before the lock alone can be taken.
        if (h->lock == KF_HOLDS_SHARED) give_up_lock(h);
        if (h->lock == KF_HOLDS_SHARED) return kf_fail(h, KF_E_FAIL);
    }
    if (h->lock == KF_HOLDS_NOTHING) {
        const int taken = lock_take(h, writing ? KF_LOCK_EXCLUSIVE : KF_LOCK_SHARED);
        if (taken != 1) return taken;
        h->lock = writing ? KF_HOLDS_EXCLUSIVE : KF_HOLDS_SHARED;
    }
    const int r = make_current(h, kind_of_view(*h));
    if (r != 1) {
        give_up_lock(h);
        return r;
    }
    if (writing) {
        // The tree may change: the scan finds its place again by key afterwards.
        path_forget(h);
        change_begin(h, h->view.length);
    }
    return 1;
}

int op_end(KeyedFile* h, bool writing, bool commit) {
    int r = 1;
    if (writing && h->change) {
        // The view the change gives the file: its header as the change leaves it, its new length.
        HeaderImage header;
        std::memcpy(header, h->view.header, sizeof header);
        const int64_t length = h->change->length;
        if (commit) {
            for (const KfRegion& region : h->change->regions) {
                for (int64_t i = region.offset; i < region.end() && i < KF_HEADER_SIZE; ++i) {
                    header[i] = region.bytes[static_cast<size_t>(i - region.offset)];
                }
            }
            r = change_commit(h);
        } else {
            change_drop(h);
        }
        if (commit && r == 1) {
            std::memcpy(h->view.header, header, sizeof header);
            h->view.length = length;
        } else if (commit) {
            h->view.length = -1;  // the next operation reads the file again
        }
    }
    if (h->writable) give_up_lock(h);
    return r;
}

int KFILE_begin_batch(KeyedFile* handle) {
    kf_detail_clear();
    KeyedFile* h = handle;
    if (!h || h->fd < 0) return kf_fail(KF_E_BADHANDLE);
    if (!h->writable) return kf_fail(KF_E_READONLY);
    if (h->change) return kf_fail(KF_E_FAIL);  // a batch is open already
    const int begun = op_begin(h, true);
    if (begun != 1) return kf_fail(begun);
    if (h->view.length > KFILE_BATCH_FILE_LIMIT) {
        // A growth inside the batch would journal all of it, more than a journal may hold.
        op_end(h, true, false);
        kf_detail_set(std::string("no batch on ") + h->path + ": it is longer than " +
                      std::to_string(KFILE_BATCH_FILE_LIMIT) + " bytes");
        return kf_fail(KF_E_FAIL);
    }
    h->change->batch = true;
    h->change->before = state_of(*h);
    return 1;
}

int KFILE_end_batch(KeyedFile* handle, int commit) {
    KeyedFile* h = handle;
    if (!h || !h->change || !h->change->batch) return kf_fail(KF_E_FAIL);
    const int failed = h->change->failed;
    const HandleState before = h->change->before;
    const bool keep = commit != 0 && failed == 0;
    const int ended = op_end(h, true, keep);
    if (!keep || ended != 1) {
        restore_state(*h, before);
        cache_forget(h);
    }
    if (failed != 0) return kf_fail(failed);
    return ended == 1 ? 1 : kf_fail(ended);
}
