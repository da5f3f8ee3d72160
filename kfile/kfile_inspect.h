// Looking at a keyed record file without opening it as one: for programs that must learn the kind
// of a file before they can open it, or that must not trust its index (a salvage). Nothing here
// writes.
#pragma once

#include <cstdint>
#include <string>

#include "kfile/kfile.h"

// Reads the 44-byte header of the file at path, every word as it stands, none of them checked.
// The path passes the 14-character rule as for KFILE_open. Returns 1, or with kf_errno set
// KF_E_NAME, KF_E_NOFILE, KF_E_OPEN, or KF_E_READ for a file shorter than a header.
int KFILE_read_header(const char* path, KeyedFileHeader* header);

// One record frame met by KFILE_walk_frames.
struct KfFrame {
    int32_t offset;
    int32_t deleted_flag;         // 0 live, 1 deleted
    int32_t record_length;
    const unsigned char* record;  // record_length bytes, valid during the call
    bool holds_key;               // the record is long enough to hold its key field
};

struct KfWalkOptions {
    void (*on_frame)(const KfFrame& frame, void* context) = nullptr;
    // Bytes in which no frame begins: the tail of a record shortened in place, or damage.
    void (*on_unframed)(int32_t offset, int32_t size, void* context) = nullptr;
    void* context = nullptr;
};

// Walks the record area of the file at path frame by frame, in file order, trusting no node and
// no header word but the key fields and the capacity: the record-area forensics' cut of the record
// area (kfile/record_area.cpp) made without the index. record is null for a record longer than
// KF_RECORD_HANDED_LIMIT (16 MiB).
// Returns 1, or with kf_errno set KF_E_NAME, KF_E_NOFILE, KF_E_OPEN, KF_E_READ, KF_E_SEEK, or
// KF_E_DAMAGED for a header that names no record area: a key type other than 1 to 3, a string
// key length outside 1 to 50, a negative key offset or capacity, a data_start word that is
// neither the placeholder 0 nor the capacity's, or a file that ends before it.
int KFILE_walk_frames(const char* path, const KfWalkOptions& options);

// Keys as the file's key type reads them, for showing to people: an integer key as its decimal
// number, a string key as its bytes up to the NUL, at most key_length of them. A key type other
// than 1 to 3 reads as KEY_INT32.
// The key in slot i (0 to 3) of a node of the file.
std::string KFILE_slot_key(const KeyedFile& handle, const IndexNode& node, int i);
// The key in the bytes of a key field as a record holds it, or as a search takes it: at least
// KFILE_key_field_width bytes.
std::string KFILE_field_key(const KeyedFile& handle, const void* field);

// The bytes a key occupies in a record: 4 for KEY_INT32, 2 for KEY_INT16, key_length for strings.
int32_t KFILE_key_field_width(const KeyedFile& handle);
// Writes an integer key into a key field as a record holds it and a search takes it: its 4
// little-endian bytes, or the 2 low ones for KEY_INT16.
void KFILE_int_key_field(const KeyedFile& handle, int32_t key, void* field);

// --- can these header words describe a file? ----------------------------------------------------

// Each rule a sound header keeps, as a flaw of the words that break it. Open, the frame walk, the
// check and a salvage ask the same question and act on different answers: each names the flaws it
// refuses or reports (KF_OPEN_REFUSES, KF_WALK_REFUSES; the check reports every one).
enum KfHeaderFlaw : uint32_t {
    KF_FLAW_KEY_TYPE = 1u << 0,           // key_type is not 1, 2 or 3
    KF_FLAW_STRING_KEY_LENGTH = 1u << 1,  // a string key_length outside 1 to 50: no key can be read
    KF_FLAW_INT_KEY_LENGTH = 1u << 2,     // an integer key_length other than 50, a word no read uses
    KF_FLAW_KEY_OFFSET = 1u << 3,         // a negative key_offset: no record can hold its key
    KF_FLAW_RECORD_COUNT = 1u << 4,       // a negative record_count
    KF_FLAW_CAPACITY = 1u << 5,           // a negative capacity
    KF_FLAW_CAPACITY_RANGE = 1u << 6,     // the capacity puts the record area past any 32-bit offset
    KF_FLAW_GROWTH = 1u << 7,             // a negative growth_increment
    KF_FLAW_DATA_START = 1u << 8,         // data_start is not where the capacity puts the record area
    KF_FLAW_NEXT_NODE = 1u << 9,          // next_node_offset is no slot boundary from 44 to data_start
    KF_FLAW_FILE_SHORT = 1u << 10,        // the file ends before the record area begins
};

// The flaws of a key word: no record can be read by its key under them.
constexpr uint32_t KF_KEY_WORD_FLAWS = KF_FLAW_KEY_TYPE | KF_FLAW_STRING_KEY_LENGTH | KF_FLAW_KEY_OFFSET;
// The flaws that leave no record area where the capacity says one is.
constexpr uint32_t KF_AREA_FLAWS = KF_FLAW_CAPACITY | KF_FLAW_CAPACITY_RANGE | KF_FLAW_DATA_START | KF_FLAW_FILE_SHORT;
// Open refuses a header that would make a search or an allocation read or write outside the node
// area or the file. The words only a change reads (key_offset, record_count, growth_increment)
// fail that change instead, and the key_length of an integer key is never read.
constexpr uint32_t KF_OPEN_REFUSES = KF_FLAW_KEY_TYPE | KF_FLAW_STRING_KEY_LENGTH | KF_FLAW_NEXT_NODE | KF_AREA_FLAWS;
// A walk of the record area without the index trusts no node, so next_node_offset is nothing to
// it; it needs the key field of every record, so a negative key_offset leaves it nothing to walk.
constexpr uint32_t KF_WALK_REFUSES = KF_KEY_WORD_FLAWS | KF_AREA_FLAWS;

// Where the words come from. Words read from a file may still hold the placeholder 0 of a file not
// yet closed in next_node_offset and data_start; a handle's words never do.
enum class KfHeaderSource { FROM_FILE, FROM_HANDLE };

struct KfHeaderVerdict {
    uint32_t flaws;              // KfHeaderFlaw bits
    int64_t derived_data_start;  // 44 + 244 * (capacity / 2 + 2); -1 for a negative capacity
    // The layout the words give as far as they can give one. From a file: the placeholders taken
    // as what close would write, and a data_start that cannot be the record area's start (no slot
    // boundary, or past the end of the file) giving way to the capacity's where that one can be.
    // From a handle: its words as they are. KF_FLAW_NEXT_NODE and KF_FLAW_FILE_SHORT judge this
    // layout.
    int32_t data_start;
    int32_t next_node_offset;
};

// Judges the header words of a file of file_size bytes. The key_length is judged only under a
// valid key_type, and data_start only under a capacity whose record area a file offset reaches.
KfHeaderVerdict KFILE_judge_header(const KeyedFileHeader& words, int64_t file_size, KfHeaderSource source);
