// Operations and transactions: how every public operation begins and ends, on top of the lock
// (lock.h) and the change (journal.h). A read takes the lock shared; a write takes it alone and
// collects its writes in a change, committed at its end or dropped; a batch is one change across
// several operations.
//
// Because another process may change the file between two operations of a handle that holds no
// lock, every operation that takes the lock first makes the handle's view current: a path that now
// names another file (a growth put a rebuilt file in its place) is opened again, a side file is
// settled (a journal left by a process that died is rolled back before anything is read), and a
// header or length that differ from the view make the handle reload its header words and root.
#pragma once

#include <cstdint>

#include "kfile/journal.h"
#include "kfile/lock.h"
#include "kfile/node_store.h"

// Starts an operation on the handle: a read (shared lock) or a write (the lock alone, and a change
// begun). The view is made current first. On failure no lock is kept that the handle did not hold
// before.
Step op_begin(KeyedFile* h, bool writing);
// Ends the operation: a write commits its change (commit) or drops it, and fails as the commit
// fails; the lock is given up unless the handle keeps it (a handle opened for reading). A read's
// end cannot fail.
Step op_end(KeyedFile* h, bool writing, bool commit);

// Runs body(saved) as one writing operation: the lock and the view, then the change, committed when
// body is done or fails with `keeps` (a failure whose writes stand: a refused duplicate's frame,
// docs/quirks.md) and dropped otherwise. A body that grows the file refreshes `saved` after the
// growth, which stands either way. Returns body's Step, or that of a failed start or commit.
template <class Body>
Step run_writing_operation(KeyedFile* h, int keeps, Body&& body) {
    if (h->own->change && h->own->change->batch) {
        // Inside a batch: part of the batch's one change, which a failure spoils.
        if (h->own->change->failed != 0) return Step::failed(h->own->change->failed);
        HandleState saved = state_of(*h);
        const Step r = body(saved);
        if (!r.ok() && r.code() != keeps) h->own->change->failed = r.code();
        return r;
    }
    const Step begun = op_begin(h, true);
    if (!begun.ok()) return begun;
    HandleState saved = state_of(*h);
    const Step r = body(saved);
    const bool keep = r.ok() || r.code() == keeps;
    // What the change wrote is in the cache; a change that wrote nothing (a search that found no
    // key) leaves the nodes it read, which are the file's.
    const bool wrote = h->own->change && (!h->own->change->regions.empty() || h->own->change->length != h->own->change->base_length);
    const Step ended = op_end(h, true, keep);
    if (!keep || !ended.ok()) {
        restore_state(*h, saved);
        if (wrote || !ended.ok()) cache_forget(h);  // it holds the nodes the dropped change wrote
    }
    return keep && !ended.ok() ? ended : r;
}

// Opens path for reading without a handle (its header as it stands, the check by path, the walk
// of its frames), after the checks that KFILE_open makes of a name: the descriptor, with the
// file's lock taken shared on it and its side file settled, so that nothing half made by a writer
// at work or by one that died is read; the lock goes with the descriptor's close. -1 with kf_errno
// set, as the inspections that call it report their own failures.
int open_to_inspect(const char* path);

// The first operation of a handle just opened (its descriptor open, nothing known yet): takes the
// lock of the handle's kind and reads the file into the handle, header words, length and root, as
// open does. `file_kind` is the kind the file must have.
Step op_first(KeyedFile* h, int32_t file_kind);
