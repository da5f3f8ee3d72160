// The lock between processes, and the process's list of open handles that the lock coordinates.
#include "kfile/lock.h"

#include <string>

#include "kfile/journal.h"
#include "kfile/node_store.h"

namespace {

int32_t g_lock_wait_ms = 10000;
KeyedFile* g_open_handles = nullptr;

bool same_file(const KfView& a, const KfView& b) { return a.volume == b.volume && a.file == b.file; }

}  // namespace

// Other handles of this process on the handle's file give up their shared locks.
void quiet_process_readers(const KeyedFile* h) {
    for (KeyedFile* g = g_open_handles; g; g = g->own->next_open) {
        if (g != h && g->own->lock == KF_HOLDS_SHARED && same_file(g->own->view, h->own->view)) give_up_lock(g);
    }
}

// A lock that the system would not give up is still held as far as the handle knows: the next
// operation then uses it instead of asking for it again (which Windows would refuse to the same
// descriptor), and gives it up at its end.
void give_up_lock(KeyedFile* h) {
    // What the lock kept as it was may change from now on.
    image_drop(h);
    if (h->own->lock == KF_HOLDS_NOTHING) return;
    // A writer's turn goes with its file lock: kept, it would keep every reader out.
    if ((h->own->lock == KF_HOLDS_EXCLUSIVE ? kf_sys_unlock_turn(h->fd) : kf_sys_unlock(h->fd)) != 0) return;
    h->own->lock = KF_HOLDS_NOTHING;
}

int32_t KFILE_set_lock_wait(int32_t milliseconds) {
    const int32_t before = g_lock_wait_ms;
    g_lock_wait_ms = milliseconds < 0 ? 0 : milliseconds;
    return before;
}

void handle_register(KeyedFile* h) {
    h->own->next_open = g_open_handles;
    g_open_handles = h;
}

void handle_unregister(KeyedFile* h) {
    for (KeyedFile** at = &g_open_handles; *at; at = &(*at)->own->next_open) {
        if (*at == h) {
            *at = h->own->next_open;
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
    handle_free(h);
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

Step lock_take(KeyedFile* h, KfLockKind kind) {
    const uint32_t start = kf_sys_milliseconds();
    Taking t{h->fd};
    for (;;) {
        const int r = kind == KF_LOCK_EXCLUSIVE ? writer_look(t) : reader_look(t);
        if (r == 0) {
            // A writer keeps its turn with the file; a reader needs nothing more.
            if (t.waiting) kf_sys_unlock(t.fd, KF_LOCK_WAITING);
            return Step::done();
        }
        if (r < 0) {
            t.let_go();
            kf_detail_system("cannot lock", h->path, "the system refused the lock");
            return Step::failed(KF_E_FAIL);
        }
        if (!t.waiting && !t.turn) t.waiting = kf_sys_try_lock(t.fd, KF_LOCK_SHARED, KF_LOCK_WAITING) == 0;
        const uint32_t waited = kf_sys_milliseconds() - start;
        if (waited >= static_cast<uint32_t>(g_lock_wait_ms)) {
            t.let_go();
            kf_detail_set(std::string("another program kept ") + h->path + " for more than " +
                          std::to_string(g_lock_wait_ms) + " ms");
            return Step::failed(KF_E_BUSY);
        }
        const int left = static_cast<int>(static_cast<uint32_t>(g_lock_wait_ms) - waited);
        const int pause = next_pause(waited);
        kf_sys_pause(pause < left ? pause : left);
    }
}
