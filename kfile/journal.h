// Changes made whole or not at all. Every public operation that writes collects its writes in a
// change (the write set) instead of sending them to the file; the node store and the frame steps
// read through it, so the operation sees its own writes. At the end the change is committed:
//
//   1. the original bytes of every region about to be overwritten, and the file's old length, go
//      to the rollback journal beside the file (the side file, "<file>.journal"), made durable;
//   2. the regions are written to the file, made durable;
//   3. the journal is spent (its head overwritten in place, made durable): the commit point. It
//      is kept for the handle's next commit, which writes over it.
//
// An operation that fails before its commit leaves the file untouched: its change is dropped. A
// commit that fails part way writes the original bytes back at once; a process that dies part way
// leaves the journal, and the next operation on the file, in any process, rolls it back before
// anything is read. docs/transactions.md has the protocol and the reasons for every sync.
//
// The same side file holds a rebuilt file while a growth or a create puts it in place. A journal is
// applied only to the file and the state it was written for, and a side file that is not plainly
// a leftover is never removed: journal.cpp says how each is told.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kfile/handle.h"
#include "kfile/kfile.h"
#include "kfile/sys.h"

// One region of the write set.
struct KfRegion {
    int32_t offset;
    std::vector<unsigned char> bytes;
    int64_t end() const { return offset + static_cast<int64_t>(bytes.size()); }
};

// What a writing operation may change in its handle, kept to put back when its change is dropped:
// the file is then as before, and so must the handle be.
struct HandleState {
    int32_t record_count;
    int32_t capacity;
    int32_t data_start;
    int32_t next_node_offset;
    int32_t end_offset;
    int32_t root_offset;
    int32_t free_head;
    IndexNode root_node;
};
inline HandleState state_of(const KeyedFile& h) {
    return HandleState{h.record_count, h.capacity,  h.data_start, h.next_node_offset,
                       h.end_offset,   h.root_offset, h.free_head, h.root_node};
}
inline void restore_state(KeyedFile& h, const HandleState& s) {
    h.record_count = s.record_count;
    h.capacity = s.capacity;
    h.data_start = s.data_start;
    h.next_node_offset = s.next_node_offset;
    h.end_offset = s.end_offset;
    h.root_offset = s.root_offset;
    h.free_head = s.free_head;
    h.root_node = s.root_node;
}

struct KfChange {
    int64_t base_length = 0;        // the file's length when the change began
    int64_t length = 0;             // its length with the change
    std::vector<KfRegion> regions;  // in offset order, neither overlapping nor touching
    // The file's own bytes that the change has read under its lock, in offset order, neither
    // overlapping (node_store.h): its steps and its commit take them from here instead of the file.
    std::vector<KfRegion> known;
    // A batch's change spans several operations (KFILE_begin_batch): the handle as it was before
    // it, and the code of the first operation that failed in it (0 for none).
    bool batch = false;
    int failed = 0;
    HandleState before{};
};

// What the last commit wrote, for the measurements of its cost: the spans it wrote, those of them
// over old bytes (each journaled), the reads of old bytes that the change did not have in hand
// (at most one per span) and their bytes, and the bytes of the journal and of the spans.
struct KfCommitStats {
    int32_t spans;
    int32_t old_spans;
    int64_t old_bytes;
    int32_t old_reads;
    int64_t old_bytes_read;
    int64_t journal_bytes;
    int64_t span_bytes;
    bool journal_kept;  // written into the journal the handle kept from its last commit
};
const KfCommitStats& kf_last_commit();

// Whether commits make their steps durable (the default), for a bulk load that can be redone.
void kf_set_sync(bool on);
bool kf_sync_on();

// The side file's name: the path followed by ".journal".
std::string side_path(const char* path);

// Reads and writes of the handle's file, through the change in hand when there is one: a read sees
// the change's own writes, a write goes into the change. Without a change, straight to the file.
// Both return 1, or KF_E_SEEK for an offset outside the file's 32-bit offsets, KF_E_READ or
// KF_E_WRITE.
int io_read(KeyedFile* h, int64_t offset, void* buffer, int32_t count);
int io_write(KeyedFile* h, int64_t offset, const void* buffer, int32_t count);
// The file's length as the handle sees it: with the change in hand.
int64_t io_length(const KeyedFile* h);

// Starts a change on a handle that has none (its length is the file's, as the view knows it).
void change_begin(KeyedFile* h, int64_t file_length);
// Drops the change in hand: nothing of it reaches the file.
void change_drop(KeyedFile* h);
// What the change knows of the file's bytes [offset, offset + count), below its base length, as
// the commit asks for the old bytes of a span: it copies into out those it knows as the file holds
// them, and gives in [*lo, *hi) the one range the commit must read for the rest (empty, lo == hi,
// when it knows them all). The layer above answers it (the node store's change_known_bytes: what
// the change read, and the nodes its cache holds), so that the journal needs nothing of the nodes.
using KfKnownBytes = void (*)(const KeyedFile* h, int64_t offset, unsigned char* out, int64_t count, int64_t* lo,
                              int64_t* hi);
// Commits the change in hand (and drops it): 1, or the failing step's code. On failure the file is
// as before the change, or, when even that could not be written, left with its journal for the
// next operation to roll back.
int change_commit(KeyedFile* h, KfKnownBytes known);

// A handle keeps its journal between its commits, spent after each: its head invalidated in place
// (a spent journal undoes nothing, and every settle leaves it be, as it does a side file of no
// bytes), so that the next commit writes over it instead of creating, cutting, closing and
// removing a file, and syncs no directory. A commit writes into
// it only while the side file's name still names it (another program may have removed it, or a
// growth put another file there); else it makes the journal anew, or takes up another handle's
// empty one. All of it under the lock alone, so that no two writers are ever at work in one.
struct KfKeptJournal {
    int fd;
    KfFileId id;
    int64_t size;  // the side file's length, as far as the handle's commits made it
    // The settle of the operation in hand found the side file's name naming it, spent: its commit
    // needs no second look (under the lock alone nothing else touches the side file).
    bool current;
};
// Closes the kept journal's descriptor and forgets it (*slot becomes null).
void kept_let_go(KfKeptJournal** slot);
// Whether a side file's first bytes (of a side file of `size` bytes) are a spent journal's: the
// head of a committed change, invalidated in place for the next commit to write over.
bool journal_spent(const unsigned char* head, int64_t size);
// Lets go of the handle's kept journal as it closes: removed where the handle can have the file
// alone at once and the name is still the journal's, else left, empty, for the next writer.
// With `remove` false (a process that dies) only its descriptor closes.
void journal_keep_end(KeyedFile* h, bool remove);

// Growth rebuilds the file in the side file and then copies it over the file, which so keeps its
// identity (its permissions, its links, the descriptors other programs hold). Between the two, a
// trailer behind the rebuilt bytes says that they are whole: from the moment it is durable, a
// process that dies leaves the copy to be finished by the next operation, and before it, the old
// file is untouched and the side file only a leftover.
//
// Marks the side file's first `length` bytes as the whole rebuilt file of the file that the handle
// `from` has (its view: the header and length before the growth), to which the trailer binds it:
// 1, or KF_E_WRITE (KF_E_READ when its head cannot be read back).
int side_mark_rebuilt(int side_fd, const char* side, int64_t length, const KeyedFile& from);
// The side file's bytes are made durable before the trailer, and the trailer before the copy over
// the file, whether or not commits sync: the file's old bytes are overwritten only once a whole
// copy of the new ones is sure to outlast a crash.
//
// Copies the rebuilt file over the file at fd (of file_length bytes), durably, then invalidates
// and removes the side file: 1, or the failing step's code (the side file then stays, to be put in
// place again). Room for the new length is reserved first (where the system cannot, the part
// beyond the file's end is written first), so that a full volume fails before any old byte is
// overwritten: *file_touched (when given) then stays false.
int side_put_in_place(int side_fd, const char* side, int fd, const char* path, int64_t length, int64_t file_length,
                      bool* file_touched = nullptr);
// Copies count bytes at `from` of from_fd to `to` of to_fd, inside the system where it can (no
// trip through the process), else through a buffer: 1, KF_E_READ (the source failed or ended
// first), KF_E_WRITE or KF_E_SEEK.
int copy_between(int from_fd, int64_t from, int to_fd, int64_t to, int64_t count);

// Creates the side file of the file open at fd, with the file's permissions and owner where the
// process may give them (kf_sys_create_beside): a descriptor, or -1.
int side_create(const char* side, int fd);

// The side file of the file at path, before an operation reads, under the file's lock (so that no
// writer is at work). A journal written for this file and its state is rolled back, and a rebuilt
// file marked whole is put in place, through fd, which must then be open for writing and hold the
// lock alone (can_write). A journal that never reached the disk, or whose change the file holds
// whole, and a growth's leftover are removed. A journal of another file or state, a damaged one,
// and any side file that is none of this library's are never applied and never removed: they are
// set aside under a name of their own, and the operation fails with KF_E_DAMAGED and an account
// that names both and says what to do.
// Returns 1 (nothing there, or settled), 0 when the side file needs a writer and can_write is
// false, or the failing step's code. With can_write false and `committed` given, a journal that
// needs rolling back gives instead the file's committed state in memory (1): its old bytes over
// the file's, as a change for io_read to read through, writing nothing.
// With `kept` (where the handle keeps its journal), a side file whose name still names it, spent,
// is known by one look at the name and one read through the handle's descriptor, and marked
// current; a kept journal found otherwise is let go first (its descriptor would keep a removed
// side file's name from being free on Windows). With `file_untouched`, whether the file was left
// as it was (nothing rolled back or put in place).
int side_file_settle(const char* path, int fd, bool can_write, KfChange** committed = nullptr,
                     KfKeptJournal** kept = nullptr, bool* file_untouched = nullptr);

// A reader's committed state (side_file_settle): the header and the length of the file as read
// from it, with the journal's old bytes over them. Nothing without one.
void view_through_overlay(const KeyedFile* h, unsigned char* header, int32_t* header_bytes, int64_t* length);
void overlay_drop(KeyedFile* h);
