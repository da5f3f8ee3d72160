// The file format of a keyed record file, in one place. Everything the library writes to disk is
// described here and encoded by the codecs below; no other file of the library names an offset
// inside the header or a node.
//
// A file has three areas, one after the other:
//
//   0 .. 44                the header: eleven 32-bit words
//   44 .. data_start       the node area: capacity / 2 + 2 slots of 244 bytes
//   data_start .. end      the record area: record frames, appended
//
// Every integer in the file is 32-bit signed two's complement, little-endian; an offset of -1
// means "none". Integers are encoded and decoded explicitly, byte by byte (get_le32, put_le32):
// no C++ struct is ever copied to or from the disk, so neither padding nor host order can leak.
//
// The header
//
//   offset  word              meaning                                      written by
//   0       file_kind         the creating program's number; open refuses  create only
//                             another kind (the project database: 18)
//   4       key_type          1 KEY_INT32, 2 KEY_STRING, 3 KEY_INT16       create, close, growth
//   8       key_offset        where the key field stands in each record    create, close, growth
//   12      key_length        string keys: 1 to 50; integer keys: 50       create, close, growth
//   16      record_count      live records, the number of keys in the tree create (0), add and
//                                                                          delete at once, close,
//                                                                          growth
//   20      capacity          records the node area is sized for           create, close, growth
//   24      growth_increment  records one growth adds to capacity          create, close, growth
//   28      next_node_offset  the first node slot never handed out         create (placeholder 0),
//                                                                          node_alloc at once,
//                                                                          close, growth
//   32      data_start        where the record area begins:                create (placeholder 0),
//                             44 + 244 * (capacity / 2 + 2)                close, growth
//   36      root_offset       the root node, -1 while the tree is empty    create (-1), a new or
//                                                                          lowered root at once,
//                                                                          root_store
//   40      free_head         the first free node slot, -1 when none       create (-1), root_store,
//                                                                          allocation and release
//
// Close writes words 4 to 35 from the handle and then words 36 and 40 with the cached root node
// (root_store), so after a close the header always matches the handle. A file that was never
// closed may still hold the placeholder 0 in words 28 and 32; open reads a 0 there as "no slot
// taken yet" and "the data_start of the capacity".
//
// A node slot (IndexNode, 244 bytes): a B-tree node of order 5, at most 4 keys and 5 children
//
//   offset  width    field
//   0       4        key_count: keys in use, 1 to 4 (0 only in a root being replaced)
//   4       4 x 4    record_offset[4]: the frame of the record with key i
//   20      5 x 4    child_offset[5]: child i holds the keys between key i-1 and key i;
//                    -1 for none. A leaf has child_offset[0] == -1.
//   40      4 x 51   key_slot[4]: the keys in ascending order
//
// Positions at or beyond key_count, children after child_offset[key_count] and the bytes of a key
// slot after its key have no meaning; they carry what they happened to hold. Every node but the
// root holds 2 keys or more.
//
// A key in its slot: KEY_INT32 as its 4 bytes; KEY_INT16 as its 2 bytes widened to a 32-bit word
// with zero high bytes (FF FF is 65535); both compared as signed 32-bit values. KEY_STRING as the
// key_length bytes of the record's field followed by a NUL, compared as C strings (an inner NUL
// ends the key; the bytes after it are carried as the field held them).
//
// A free node slot is on the free list: free_head names the first, and each free slot's
// child_offset[0] names the next (-1 ends it); the rest of the slot keeps its old bytes. Slots at
// or after next_node_offset were never used. A slot is never given back to that region.
//
// A record frame, at the offset the index gives for its key:
//
//   offset  width          field
//   0       4              deleted_flag: 0 live, 1 deleted
//   4       4              record_length: the record bytes that follow
//   8       record_length  the caller's record, unchanged
//
// Frames are appended at the end of the file and never move but by growth. A deleted record keeps
// its frame with deleted_flag 1; its space is not reused. A replace that fits writes over the old
// frame in place, so the record area may hold bytes no key points to (the tail of a record
// shortened in place, the frame of a refused duplicate): only the index says where records are.
//
// Invariants of a sound file:
// - data_start == 44 + 244 * (capacity / 2 + 2), and the file is at least data_start bytes long;
// - every child offset other than -1, root_offset, free_head and every free-list link is the start
//   of a node slot below next_node_offset; 44 <= next_node_offset <= data_start, on a slot boundary;
// - next_node_offset only grows; every slot below it is in the tree or on the free list, not both;
// - all leaves stand at the same depth; keys ascend in key order across the whole tree;
// - record_count is the number of keys in the tree; every key points to a live frame inside the
//   record area that holds that key at key_offset.
#pragma once

#include <cstdint>

#include "kfile/kfile.h"
#include "kfile/kfile_inspect.h"

// Every integer of the format is one 32-bit word.
constexpr int32_t KF_WORD_SIZE = 4;

// --- header words -------------------------------------------------------------------------------

constexpr int32_t KF_HDR_FILE_KIND = 0;
constexpr int32_t KF_HDR_KEY_TYPE = 4;
constexpr int32_t KF_HDR_KEY_OFFSET = 8;
constexpr int32_t KF_HDR_KEY_LENGTH = 12;
constexpr int32_t KF_HDR_RECORD_COUNT = 16;
constexpr int32_t KF_HDR_CAPACITY = 20;
constexpr int32_t KF_HDR_GROWTH_INCREMENT = 24;
constexpr int32_t KF_HDR_NEXT_NODE_OFFSET = 28;
constexpr int32_t KF_HDR_DATA_START = 32;
constexpr int32_t KF_HDR_ROOT_OFFSET = 36;
constexpr int32_t KF_HDR_FREE_HEAD = 40;
constexpr int KF_HDR_WORDS = KF_HEADER_SIZE / KF_WORD_SIZE;

// The words that close and growth write back from the handle: key_type to data_start.
constexpr int32_t KF_HDR_HANDLE_WORDS_AT = KF_HDR_KEY_TYPE;
constexpr int32_t KF_HDR_HANDLE_WORDS_END = KF_HDR_ROOT_OFFSET;

// --- node slots ---------------------------------------------------------------------------------

constexpr int32_t KF_FIRST_NODE_OFFSET = KF_HEADER_SIZE;
constexpr int32_t KF_NODE_KEY_COUNT_AT = 0;
constexpr int32_t KF_NODE_RECORDS_AT = 4;
constexpr int32_t KF_NODE_CHILDREN_AT = KF_NODE_RECORDS_AT + KF_WORD_SIZE * KF_NODE_KEYS;
constexpr int32_t KF_NODE_KEY_SLOTS_AT = KF_NODE_CHILDREN_AT + KF_WORD_SIZE * KF_NODE_CHILDREN;
static_assert(KF_NODE_KEY_SLOTS_AT + KF_NODE_KEYS * KF_KEY_SLOT_SIZE == KF_NODE_SIZE);

constexpr int32_t kf_node_record_at(int i) { return KF_NODE_RECORDS_AT + KF_WORD_SIZE * i; }
constexpr int32_t kf_node_child_at(int i) { return KF_NODE_CHILDREN_AT + KF_WORD_SIZE * i; }
constexpr int32_t kf_node_key_slot_at(int i) { return KF_NODE_KEY_SLOTS_AT + KF_KEY_SLOT_SIZE * i; }
// A free slot's link to the next free slot is its first child word.
constexpr int32_t KF_NODE_FREE_LINK_AT = kf_node_child_at(0);

// A sound tree of height h holds at least 2 * 3^(h-1) - 1 keys (every node but the root has 2 or
// more), so even 2^31 keys need fewer than 20 levels. A walk deeper than this has met a cycle or a
// damaged node, never a real tree.
constexpr int KF_MAX_TREE_DEPTH = 32;

// --- record frames ------------------------------------------------------------------------------

constexpr int32_t KF_FRAME_FLAG_AT = 0;
constexpr int32_t KF_FRAME_LENGTH_AT = 4;
constexpr int32_t KF_FRAME_HEAD_SIZE = 8;
constexpr int32_t KF_FRAME_LIVE = 0;
constexpr int32_t KF_FRAME_DELETED = 1;

// --- integers -----------------------------------------------------------------------------------

inline int32_t get_le32(const void* bytes) {
    const auto* b = static_cast<const unsigned char*>(bytes);
    return static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                                static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
}

inline void put_le32(void* bytes, int32_t value) {
    auto* b = static_cast<unsigned char*>(bytes);
    const auto v = static_cast<uint32_t>(value);
    b[0] = static_cast<unsigned char>(v);
    b[1] = static_cast<unsigned char>(v >> 8);
    b[2] = static_cast<unsigned char>(v >> 16);
    b[3] = static_cast<unsigned char>(v >> 24);
}

// --- key types ----------------------------------------------------------------------------------

inline bool is_key_type(int32_t key_type) { return key_type >= KEY_INT32 && key_type <= KEY_INT16; }
inline bool is_integer_key_type(int32_t key_type) { return key_type == KEY_INT32 || key_type == KEY_INT16; }

// --- sizes --------------------------------------------------------------------------------------

// The node area for a capacity: capacity / 2 + 2 slots of 244 bytes. Computed in 64 bits so that a
// caller can test whether the result still fits a file offset.
int64_t node_area_size(int64_t capacity);
// 44 + node_area_size(capacity): where the record area of a file of that capacity begins.
int64_t data_start_for(int64_t capacity);
// True when offset is where a node slot begins: 44 or beyond, a whole number of slots after 44.
bool is_slot_boundary(int64_t offset);
// True when offset is the start of a node slot that lies wholly before data_start.
bool is_node_slot(int32_t data_start, int32_t offset);

// --- can these header words describe a file? ----------------------------------------------------

// KFILE_judge_header (kfile/kfile_inspect.h) decides it for open, the frame walk, the check and
// the salvage, each acting on the flaws it names.

// --- codecs -------------------------------------------------------------------------------------

using HeaderImage = unsigned char[KF_HEADER_SIZE];
using NodeImage = unsigned char[KF_NODE_SIZE];
using FrameHeadImage = unsigned char[KF_FRAME_HEAD_SIZE];

// One header word: its offset, its name as the format gives it, and where a KeyedFileHeader holds it.
struct HeaderWord {
    int32_t offset;
    const char* name;
    int32_t KeyedFileHeader::*field;
};
// The eleven words in file order.
extern const HeaderWord KF_HEADER_WORDS[KF_HDR_WORDS];

void header_encode(const KeyedFileHeader& header, HeaderImage& image);
void header_decode(const HeaderImage& image, KeyedFileHeader& header);
void node_encode(const IndexNode& node, NodeImage& image);
void node_decode(const NodeImage& image, IndexNode& node);
void frame_head_encode(int32_t deleted_flag, int32_t record_length, FrameHeadImage& image);

// The header as a handle describes it: words 4 to 40 from the handle, file_kind as given.
KeyedFileHeader header_of(const KeyedFile& h, int32_t file_kind);
// Takes words 4 to 35 of the header into the handle (root_offset and free_head come with the root
// node, which the handle caches).
void take_header_words(KeyedFile& h, const KeyedFileHeader& header);
