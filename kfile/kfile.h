// Keyed record file: variable-length records in one ordinary file, indexed by a B-tree of
// 244-byte nodes on one key field. A file is a 44-byte header, a row of node slots and the
// record area; every integer in it is 32-bit signed little-endian and -1 means "no offset".
//
// Public operations return 1 on success and a negative KF_E_ code on failure (create and open
// return a handle or null) and leave the code in kf_errno; success never resets kf_errno.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Key types.
constexpr int32_t KEY_INT32 = 1;
constexpr int32_t KEY_STRING = 2;
constexpr int32_t KEY_INT16 = 3;

// Open modes.
constexpr int32_t KF_MODE_READ = 1;
constexpr int32_t KF_MODE_UPDATE = 2;

// Error codes.
constexpr int KF_E_READ = -1;         // a read failed or returned too few bytes
constexpr int KF_E_WRITE = -2;        // a write failed or wrote too few bytes
constexpr int KF_E_SEEK = -3;         // a seek failed or did not land on the requested offset
constexpr int KF_E_KEYLEN = -4;       // key length above 50 (or a string key length below 1)
constexpr int KF_E_DUPLICATE = -5;    // the key is already in the file
constexpr int KF_E_NAME = -10;        // the last path component breaks the 14-character rule
constexpr int KF_E_EXISTS = -11;      // the file to be created already exists
constexpr int KF_E_KEYTYPE = -12;     // key type other than 1, 2 or 3
constexpr int KF_E_OPEN = -13;        // the system open failed
constexpr int KF_E_NOFILE = -14;      // the file to be opened does not exist
constexpr int KF_E_MODE = -15;        // open mode other than 1 or 2
constexpr int KF_E_READONLY = -16;    // a change through a handle opened for reading
constexpr int KF_E_NOTFOUND = -17;    // no record has the key
constexpr int KF_E_BADHANDLE = -18;   // the handle has no descriptor the library can use
constexpr int KF_E_KIND = -19;        // the file's kind differs from the caller's
constexpr int KF_E_EMPTY = -20;       // the file holds no records
constexpr int KF_E_DAMAGED = -21;     // the header, a node or a frame cannot belong to a sound file
constexpr int KF_E_TOOLONG = -22;     // the record is longer than the caller's buffer
constexpr int KF_E_BADRECORD = -23;   // the record cannot hold its key field, or its length is negative
constexpr int KF_E_NOTFILE = -24;     // the path names no regular file: a directory, a device or a pipe
constexpr int KF_E_BUSY = -25;        // another program kept the file longer than the wait allows
constexpr int KF_E_FAIL = -99;        // any other failure; the general result of the node store

// Sizes of the layout.
constexpr int32_t KF_HEADER_SIZE = 44;
constexpr int32_t KF_NODE_SIZE = 244;
constexpr int KF_NODE_KEYS = 4;       // a B-tree of order 5: at most 4 keys ...
constexpr int KF_NODE_CHILDREN = 5;   // ... and 5 children per node
constexpr int32_t KF_MAX_KEY_LENGTH = 50;
constexpr int32_t KF_KEY_SLOT_SIZE = 51;  // the longest string key and its NUL
constexpr int32_t KF_NO_OFFSET = -1;

// The size of a change, one rule for every program: the largest rollback journal the library
// writes, and so the largest that every operation reads back and rolls onto the file after a crash.
// A change whose journal would be larger fails (KF_E_FAIL) before anything reaches the file.
constexpr int64_t KFILE_JOURNAL_LIMIT = int64_t{64} << 20;
// A change journals at most the file's bytes as they were when it began, a batch that grows the file
// all of them, with a few bytes of account per region (at least 1 KiB apart): a batch begun on a
// file no longer than this always keeps its journal within KFILE_JOURNAL_LIMIT. KFILE_begin_batch
// refuses a longer file (KF_E_FAIL); its changes then go one by one.
constexpr int64_t KFILE_BATCH_FILE_LIMIT = int64_t{32} << 20;

// Paths up to this many characters, NUL included, can be created and opened.
constexpr size_t KF_PATH_CAPACITY = 512;

// The 44-byte header, word by word in file order (kfile/format.h has the whole format).
struct KeyedFileHeader {
    int32_t file_kind;         // the creating program's number; never changes after create
    int32_t key_type;          // KEY_INT32, KEY_STRING or KEY_INT16
    int32_t key_offset;        // >= 0: where the key field stands in every record
    int32_t key_length;        // string keys 1 to 50; integer keys always 50
    int32_t record_count;      // the number of keys in the tree, the live records
    int32_t capacity;          // >= 0; record_count stays at or below it but by a failed growth
    int32_t growth_increment;  // records added to capacity by one growth; > 0 for a file that grows
    int32_t next_node_offset;  // a slot boundary, 44 <= it <= data_start; only grows (0 in a new file)
    int32_t data_start;        // 44 + 244 * (capacity / 2 + 2) (0 in a file not yet closed)
    int32_t root_offset;       // a node slot below next_node_offset, or -1 for an empty tree
    int32_t free_head;         // a node slot below next_node_offset, or -1 for an empty free list
};

// One B-tree node as the library holds it in memory. On disk it is 244 bytes: key_count, the
// four record offsets and the five child offsets as little-endian words, then the four key slots
// as raw bytes. A node is a leaf when child_offset[0] is -1.
struct IndexNode {
    int32_t key_count;
    std::array<int32_t, KF_NODE_KEYS> record_offset;
    std::array<int32_t, KF_NODE_CHILDREN> child_offset;
    std::array<std::array<char, KF_KEY_SLOT_SIZE>, KF_NODE_KEYS> key_slot;
};

// The head of one stored record; record_length bytes of the caller's record follow it.
struct RecordFrame {
    int32_t deleted_flag;   // 0 live, 1 deleted
    int32_t record_length;
};

// A string key while searching: at most 50 characters, always NUL-terminated inside the field.
struct StringKey {
    char text[KF_KEY_SLOT_SIZE];
};

// Where a key stands in the tree: the shape of search results and of the handle's two cursors.
// Key is int32_t for the integer key types and StringKey for KEY_STRING.
template <class Key>
struct KeyPosition {
    int32_t record_offset;
    Key key;
    int32_t node_offset;
    int32_t slot;
};

// What a handle last knew of its file: which file it is, its header and its length. Another
// process may change the file between two operations of a handle that holds no lock; an operation
// that finds the file other than its view reloads the handle first.
struct KfView {
    int32_t known;                         // 1 when the fields below describe the file
    uint64_t volume;                       // the file's identity: volume and file number
    uint64_t file;
    unsigned char header[KF_HEADER_SIZE];  // its header bytes, as last read or written
    int64_t length;                        // its length
};

struct KfChange;
struct KfNodeCache;
struct KfKeptJournal;

// One open keyed record file. Between open (or create) and close the handle's header fields are
// the authority; close writes them back.
struct KeyedFile {
    char path[KF_PATH_CAPACITY];  // the path given to create or open, NUL-terminated
    int32_t writable;             // 1 when created or opened in KF_MODE_UPDATE, else 0
    int32_t fd;                   // the open descriptor; -1 only after a growth lost the file
    int32_t key_type;             // header word 4, one of the three key types
    int32_t key_offset;           // header word 8
    int32_t key_length;           // header word 12: 1 to 50 for strings, 50 for integer keys
    int32_t record_count;         // header word 16: the number of keys in the tree
    int32_t capacity;             // header word 20
    int32_t growth_increment;     // header word 24
    int32_t next_node_offset;     // header word 28: 44 <= it <= data_start, on a slot boundary
    int32_t data_start;           // header word 32: always the data_start of capacity
    int32_t end_offset;           // where the next record frame is appended: the end of the file
    int32_t count_field_pos;      // 16, where record_count stands in the header
    int32_t next_node_field_pos;  // 28, where next_node_offset stands
    int32_t root_field_pos;       // 36, where root_offset stands; free_head follows at 40
    int32_t last_error;           // the cause of the last failed step below a public operation
    int32_t root_offset;          // header word 36 after every operation that changes the root
    int32_t free_head;            // header word 40 after every allocation and release
    IndexNode root_node;          // the root cache: equals the node at root_offset when not -1
    KeyPosition<int32_t> int_cursor;       // integer files: the key a scan ("sq") continues after
    KeyPosition<StringKey> string_cursor;  // string files: the same; only its key is read back
    // The library's own: the transactions and the lock between processes (kfile/journal.h,
    // kfile/lock.h).
    KfChange* change;      // the writes of the operation in hand, or null between operations
    KfChange* overlay;     // a reader's committed state, when it may not roll back a journal
    KfKeptJournal* kept_journal;  // a writer's journal between its commits, spent
    KfNodeCache* nodes;    // nodes read while the view held, and the scan's path (kfile/node_store.h)
    int32_t lock;          // what this handle's descriptor holds: 0 nothing, 1 shared, 2 exclusive
    KfView view;           // the file as the handle last knew it
    KeyedFile* next_open;  // the process's next open handle
};

// The code of the most recent failed public operation; 0 until one fails.
extern int kf_errno;

// For people: what the most recent public operation was doing when the system refused it, on which
// file, and the system's own text ("cannot create the temporary file /db/t_x1Yz2a: No space left
// on device"). Empty when that operation succeeded or failed for a reason of its own (a key not
// found, a damaged node). Every public operation starts it afresh, but for a close that succeeds,
// which keeps it.
const char* KFILE_last_detail();

// How long an operation waits for another program that holds the file (a writer keeps readers and
// other writers out for the length of one operation; a handle opened for reading keeps writers out
// while it is open) before it fails with KF_E_BUSY. 10,000 ms unless set; returns the setting
// before.
int32_t KFILE_set_lock_wait(int32_t milliseconds);
// Whether a change is made durable before the operation returns (the default): with syncing off,
// changes still happen whole or not at all when a process dies, but a crash of the system may
// lose or tear the last ones. For bulk loads that can be run again. Returns the setting before.
int KFILE_set_sync(int on);

// Creates a new, empty file open for update. key_length is replaced by 50 for the integer key
// types. Returns null with kf_errno set on failure; nothing is written unless every argument
// passed its check.
KeyedFile* KFILE_create(const char* path, int32_t file_kind, int32_t key_type, int32_t key_offset,
                        int32_t key_length, int32_t capacity, int32_t growth_increment);

// Opens an existing file of the caller's kind in KF_MODE_READ or KF_MODE_UPDATE. A header that
// cannot describe a sound file is refused with KF_E_DAMAGED.
KeyedFile* KFILE_open(const char* path, int32_t file_kind, int32_t mode);

// Writes the header back (for a writable handle), closes the file and releases the handle.
// On -99 the handle stays open and valid.
int KFILE_close(KeyedFile* handle);

// Finds a record by key and copies it into buffer. mode is "eq", "gt", "ge" or "sq" (null means
// "sq"); "sq" returns the record after the handle's cursor and does not read key. A record longer
// than buffer_capacity is refused with KF_E_TOOLONG, nothing is copied, and out_length (when not
// null) receives its length; on success out_length receives the number of bytes delivered.
int KFILE_read(KeyedFile* handle, const void* key, void* buffer, size_t buffer_capacity,
               int32_t* out_length, const char* mode);

// Stores a new record: grows a full file first, appends the record's frame at the end of the file
// and enters its key. A key already present fails with KF_E_DUPLICATE and leaves the new frame
// behind, unindexed. A handle opened for reading gives -99 with kf_errno KF_E_READONLY.
int KFILE_add(KeyedFile* handle, const void* record, int32_t length);

// A batch: the adds (and any other changes) between begin and end are one change, committed at
// the end as a whole, or not at all. The file is held alone in between (readers wait), and a
// growth on the way is made in memory: a batch writes the file once, however often it grows, and
// leaves the bytes that the same operations one by one would leave. For loads and imports. An
// operation in the batch that fails (but for a refused duplicate) spoils the batch: the later ones
// return its code, and the end drops the batch and returns it. end with commit 0 drops the batch.
// Returns 1 or a negative code; a handle closed inside a batch commits it first.
int KFILE_begin_batch(KeyedFile* handle);
int KFILE_end_batch(KeyedFile* handle, int commit);

// Removes the record with the key: its frame is marked deleted where it stands and the key leaves
// the tree. The key is given as for KFILE_read.
int KFILE_delete(KeyedFile* handle, const void* key);

// Stores a new version of the record whose key equals the one inside `record`: in its frame when
// it is no longer than the old one, else by delete and add. Returns 1 or -99; kf_errno is set for
// a read-only handle, a bad key type or record, and by a failing delete or add. When the add
// fails after the delete, the old record is put back before -99 is returned.
int KFILE_replace(KeyedFile* handle, const void* record, int32_t length);

// Rebuilds the file with its live records only, whole or not at all, as growth rebuilds a file:
// the bytes that deletes, refused duplicates and longer replaces left in the record area are
// given back, and everything else stays (the header words, capacity and growth increment
// included, the node slots, the records in their file order). Readers see the old file or the new
// one. A file whose index is not sound (see the integrity check) is refused with KF_E_DAMAGED and
// left as it is. Returns 1 with the bytes given back in *bytes_given_back (when not null; 0 when
// there was nothing to give back, and then nothing is written), or a negative code. A handle
// opened for reading gives KF_E_READONLY.
int KFILE_compact(KeyedFile* handle, int64_t* bytes_given_back);
