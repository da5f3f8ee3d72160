// Isolation between processes: readers share the file, a writer has it alone.
//
// The lock is a byte beyond the format's reach (kf_sys_try_lock), with two more that share out the
// turns fairly (lock_take): a writer's turn, which keeps new readers behind a writer that waits,
// and the waiting lock, which keeps newcomers behind those that wait. A writing operation takes it
// alone for its own length and gives it up at its end, so that readers get in between two writes
// of a long import. A handle opened for reading takes it shared at open and keeps it until close,
// so that a scan costs nothing per record and no writer changes the file under it; a handle opened
// for update takes it shared only for the length of each of its reads (operation.h).
//
// Handles of this process on the same file are coordinated here too: a writing operation first
// makes the process's reading handles give up their shared lock (they take it again, and check
// their view, at their next read), so that one program may hold a reader and a writer at once.
#pragma once

#include <cstdint>

#include "kfile/failure.h"
#include "kfile/journal.h"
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

// Takes the lock on the handle's descriptor, waiting at most the set time: KF_E_BUSY when the time
// runs out, KF_E_FAIL when the system refuses the lock. A writer holds its turn with the file's
// lock, and give_up_lock gives up both; a failure leaves nothing held that it took or announced.
Step lock_take(KeyedFile* h, KfLockKind kind);

// The other handles of this process on the handle's file give up their shared locks.
void quiet_process_readers(const KeyedFile* h);
