// Isolation between processes: readers share the file, a writer has it alone.
//
// The lock is a byte beyond the format's reach (kf_sys_try_lock), with two more that share out the
// turns fairly (lock_take): a writer's turn, which keeps new readers behind a writer that waits,
// and the waiting lock, which keeps newcomers behind those that wait. A writing operation takes it
// alone for its own length and gives it up at its end, so that readers get in between two writes
// of a long import. A handle opened for reading takes it shared at open and keeps it until close,
// so that a scan costs nothing per record and no writer changes the file under it; a handle opened
// for update takes it shared only for the length of each of its reads.
//
// Because another process may change the file between two operations of a handle that holds no
// lock, every operation that takes the lock first makes the handle's view current: a path that now
// names another file (a growth put a rebuilt file in its place) is opened again, a side file is
// settled (a journal left by a process that died is rolled back before anything is read), and a
// header or length that differ from the view make the handle reload its header words and root.
//
// Handles of this process on the same file are coordinated here too: a writing operation first
// makes the process's reading handles give up their shared lock (they take it again, and check
// their view, at their next read), so that one program may hold a reader and a writer at once.
#pragma once

#include <cstdint>

#include "kfile/journal.h"
#include "kfile/node_store.h"
#include "kfile/sys.h"

constexpr int32_t KF_HOLDS_NOTHING = 0;
constexpr int32_t KF_HOLDS_SHARED = 1;
constexpr int32_t KF_HOLDS_EXCLUSIVE = 2;

// The process's list of open handles.
void handle_register(KeyedFile* h);
void handle_unregister(KeyedFile* h);
// Lets go of a handle without writing anything, as the end of its process would: its descriptor
// closes (and with it its lock), its change is lost. For tests that play a process that dies.
void handle_abandon(KeyedFile* h);

// Gives up the lock the handle's descriptor holds. One that the system would not give up is still
// held as far as the handle knows: the next operation then uses it instead of asking for it again
// (which Windows refuses to the same descriptor), and gives it up at its end.
void give_up_lock(KeyedFile* h);

// Takes the lock on the handle's descriptor, waiting at most the set time: 1, KF_E_BUSY, or
// KF_E_FAIL when the system refuses the lock. A writer holds its turn with the file's lock, and
// give_up_lock gives up both; a failure leaves nothing held that it took or announced.
int lock_take(KeyedFile* h, KfLockKind kind);

// Starts an operation on the handle: a read (shared lock) or a write (the lock alone, and a change
// begun). The view is made current first. 1, or the code to fail with; on failure no lock is kept
// that the handle did not hold before.
int op_begin(KeyedFile* h, bool writing);
// Ends the operation: a write commits its change (commit) or drops it; the lock is given up unless
// the handle keeps it (a handle opened for reading). 1, or the commit's code.
int op_end(KeyedFile* h, bool writing, bool commit);

// Runs body(saved) as one writing operation: the lock and the view, then the change, committed when
// body returns 1 or `keeps` (a result whose writes stand, such as a refused duplicate's frame) and
// dropped otherwise. A body that grows the file refreshes `saved` after the growth, which stands
// either way. Returns body's result, or the code of a failed start or commit.
template <class Body>
int run_writing_operation(KeyedFile* h, int keeps, Body&& body) {
    if (h->change && h->change->batch) {
        // Inside a batch: part of the batch's one change, which a failure spoils.
        if (h->change->failed != 0) return h->change->failed;
        HandleState saved = state_of(*h);
        const int r = body(saved);
        if (r != 1 && r != keeps) h->change->failed = r;
        return r;
    }
    const int begun = op_begin(h, true);
    if (begun != 1) return begun;
    HandleState saved = state_of(*h);
    const int r = body(saved);
    const bool keep = r == 1 || r == keeps;
    // What the change wrote is in the cache; a change that wrote nothing (a search that found no
    // key) leaves the nodes it read, which are the file's.
    const bool wrote = h->change && (!h->change->regions.empty() || h->change->length != h->change->base_length);
    const int ended = op_end(h, true, keep);
    if (!keep || ended != 1) {
        restore_state(*h, saved);
        if (wrote || ended != 1) cache_forget(h);  // it holds the nodes the dropped change wrote
    }
    return keep && ended != 1 ? ended : r;
}

// Before a file is read without a handle (its header as it stands, the check by path, the walk
// of its frames): takes the file's lock shared on fd, a descriptor of path open for reading, and
// settles its side file, so that nothing half made by a writer at work or by one that died is
// read. The lock goes with fd's close. 1, or the code to fail with.
int inspect_begin(const char* path, int fd);

// The first operation of a handle just opened (its descriptor open, nothing known yet): takes the
// lock of the handle's kind and reads the file into the handle, header words, length and root, as
// open does. `file_kind` is the kind the file must have. 1 or the code to fail with.
int op_first(KeyedFile* h, int32_t file_kind);
