// The write set of an operation, the rollback journal, commit and rollback.
//
// The journal, "<file>.journal" beside the file; integers little-endian, 32-bit unless marked:
//
//   offset  width  field
//   0       8      "KFJRNL02"
//   8       8      the change's salt: a random number, new for every change
//   16      4      how the writer's system numbers files (KF_SYS_ID_SCHEME)
//   20      8      the file's number on that system
//   28      4      the file's length before the change (L0)
//   32      4      its length with the change (L1)
//   36      4      the number of spans n
//   40      8      FNV-1a (64-bit, from the salt) of the directory
//   48      44     the file's header before the change
//   92      8      FNV-1a (64-bit) of the file's header with the change
//   100     8      FNV-1a (64-bit, from the salt) of the file's bytes of every span before the
//                  change (those below L0), span after span
//   108     8      the same of the bytes of every span with the change
//   116     8      FNV-1a (64-bit) of bytes 0 to 115
//   124     16n    the directory, per span: its offset, its length, FNV-1a (64-bit, from the
//                  salt) of its body
//   then the bodies, span by span. A span is cut into pieces at the 512-byte sectors of the file;
//   per piece, the file's bytes there before the change (those below L0) and FNV-1a (32-bit, from
//   the salt) of the piece's bytes with the change.
//
// So a journal says which file it was written for (its number and its header), and which change
// (the salt, and both states of every piece): before anything is rolled back each piece of the
// file is seen to hold its old or its new bytes, and a journal of another file, or of an earlier
// state of this one, is never applied. Its head (the first sector, with the directory of a change
// of up to 24 spans) alone tells a journal that was never synced, whatever of its bodies reached
// the disk, from one damaged afterwards: the file then holds its old bytes everywhere (it was
// never touched), or its new ones (the change is whole), by the two hashes of the head.
//
// A rebuilt file of growth is followed by its trailer, the last 40 bytes of the side file, which
// binds it to the file it was rebuilt from:
//
//   0       8      "KFGROW02"
//   8       4      the rebuilt file's length (where the trailer begins)
//   12      4      the file's length before the growth
//   16      8      FNV-1a (64-bit) of the file's header before the growth
//   24      8      FNV-1a (64-bit) of the rebuilt file's header (its first 44 bytes)
//   32      32     FNV-1a (32-bit) of each of the file's last 8 sectors (of 512 bytes, at offsets
//                  of 512) before the growth, 0 for one that the file is too short to have
//   64      8      FNV-1a (64-bit) of bytes 0 to 63
#include "kfile/journal.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "kfile/failure.h"
#include "kfile/format.h"
#include "kfile/sys.h"

namespace {

bool g_sync = true;
KfCommitStats g_last_commit = {};

constexpr char JOURNAL_MAGIC[8] = {'K', 'F', 'J', 'R', 'N', 'L', '0', '2'};
constexpr char REBUILT_MAGIC[8] = {'K', 'F', 'G', 'R', 'O', 'W', '0', '2'};
// A spent journal: the head of a committed change whose first 16 bytes (the mark and the salt) are
// overwritten with zeros and the next 8 with this mark. Zeros where the mark was: a program of an
// earlier version of this library, which knows only a side file of no bytes as a kept journal,
// takes such a side file for a growth's leftover (its first words zeros) and removes it, where a
// mark a byte or two off its journal's mark would make it a damaged journal, and any other bytes
// a side file of no kind that it sets aside.
constexpr char SPENT_MAGIC[8] = {'K', 'F', 'J', 'D', 'O', 'N', 'E', '2'};
constexpr int32_t SPENT_HEAD = 24;
// A spent journal larger than this is cut to nothing instead, so that a kept journal never keeps
// the room of a large batch's journal for the rest of the handle's life.
constexpr int64_t KEEP_LIMIT = 64 * 1024;
constexpr int32_t TRAILER_SIZE = 72;
constexpr int TAIL_SECTORS = 8;
// Regions of a change this close together are written as one span: a few bytes more read and
// written cost less than a call more.
constexpr int64_t SPAN_GAP = 1024;
constexpr int32_t JOURNAL_HEAD = 124;
constexpr int32_t DIRECTORY_ENTRY = 16;
constexpr int32_t PIECE = 512;
constexpr int32_t PIECE_HASH = 4;
// A reader that may not roll back holds the old bytes in memory; beyond this it waits for a writer.
// No journal the library writes is larger (KFILE_JOURNAL_LIMIT), so its old bytes always fit.
constexpr int64_t OVERLAY_LIMIT = KFILE_JOURNAL_LIMIT;
// Set-aside names tried before giving up: "<side file>.kept1", ".kept2", ...
constexpr int ASIDE_NAMES = 100;

constexpr uint64_t FNV64_BASIS = 14695981039346656037ull;
constexpr uint64_t FNV64_PRIME = 1099511628211ull;

uint32_t fnv1a(const unsigned char* bytes, size_t n, uint32_t h = 2166136261u) {
    for (size_t i = 0; i < n; ++i) {
        h ^= bytes[i];
        h *= 16777619u;
    }
    return h;
}

uint64_t fnv64(const unsigned char* bytes, size_t n, uint64_t h = FNV64_BASIS) {
    for (size_t i = 0; i < n; ++i) {
        h ^= bytes[i];
        h *= FNV64_PRIME;
    }
    return h;
}

uint32_t piece_basis(uint64_t salt) { return 2166136261u ^ static_cast<uint32_t>(salt) ^ static_cast<uint32_t>(salt >> 32); }

uint32_t piece_hash(uint64_t salt, const unsigned char* bytes, size_t n) { return fnv1a(bytes, n, piece_basis(salt)); }

// What a change's bytes give its salt: a word at a time, since it only has to differ between
// changes, and every byte of the change goes through it.
uint64_t mix_bytes(const unsigned char* bytes, size_t n, uint64_t h) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, bytes + i, 8);
        h = (h ^ w) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
    }
    for (; i < n; ++i) h = (h ^ bytes[i]) * FNV64_PRIME;
    return h;
}

// The salt of a change: new for every change, so that a journal of an earlier change never passes
// for the current one. Made from what differs between changes without asking the system for
// randomness (which would cost the shipped programs imports): the clock, this process's count of
// changes and where its memory lies, the file's number and lengths, and the change's own bytes.
uint64_t next_salt(uint64_t change_hash) {
    static uint64_t count = 0;
    static const int here = 0;
    uint64_t z = change_hash ^ (++count * 0x9E3779B97F4A7C15ull) ^ (static_cast<uint64_t>(kf_sys_milliseconds()) << 32) ^
                 reinterpret_cast<uintptr_t>(&here);
    // splitmix64's finish
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

bool fits_offsets(int64_t offset, int64_t count) { return offset >= 0 && count >= 0 && offset + count <= INT32_MAX; }

// Reads count bytes at offset; true when all of them came.
bool pread_exact(int fd, void* buffer, int64_t count, int64_t offset) {
    auto* b = static_cast<unsigned char*>(buffer);
    if (!fits_offsets(offset, count)) return false;
    for (int64_t done = 0; done < count;) {
        const int n = static_cast<int>(std::min<int64_t>(count - done, INT32_MAX / 2));
        const int got = kf_sys_pread(fd, b + done, n, static_cast<int32_t>(offset + done));
        if (got <= 0) return false;
        done += got;
    }
    return true;
}

bool pwrite_exact(int fd, const void* buffer, int64_t count, int64_t offset) {
    const auto* b = static_cast<const unsigned char*>(buffer);
    for (int64_t done = 0; done < count;) {
        const int n = static_cast<int>(std::min<int64_t>(count - done, INT32_MAX / 2));
        const int put = kf_sys_pwrite(fd, b + done, n, static_cast<int32_t>(offset + done));
        if (put <= 0) return false;
        done += put;
    }
    return true;
}

void put_word(std::vector<unsigned char>& out, int32_t value) {
    unsigned char w[KF_WORD_SIZE];
    put_le32(w, value);
    out.insert(out.end(), w, w + KF_WORD_SIZE);
}
void put_long(std::vector<unsigned char>& out, uint64_t value) {
    put_word(out, static_cast<int32_t>(static_cast<uint32_t>(value)));
    put_word(out, static_cast<int32_t>(static_cast<uint32_t>(value >> 32)));
}
uint64_t get_long(const unsigned char* at) {
    return static_cast<uint32_t>(get_le32(at)) | (static_cast<uint64_t>(static_cast<uint32_t>(get_le32(at + 4))) << 32);
}

// The end of the piece that begins at `at` inside a span ending at `end`.
int64_t piece_end(int64_t at, int64_t end) { return std::min<int64_t>(end, (at / PIECE + 1) * PIECE); }

// What the journal's head says.
struct JournalHead {
    uint64_t salt = 0;
    int32_t scheme = 0;
    uint64_t file = 0;
    int64_t old_length = 0;
    int64_t new_length = 0;
    int64_t spans = 0;
    uint64_t directory_hash = 0;
    unsigned char old_header[KF_HEADER_SIZE] = {};
    uint64_t new_header_hash = 0;
    uint64_t old_bytes_hash = 0;
    uint64_t new_bytes_hash = 0;
};

std::vector<unsigned char> head_image(const JournalHead& head) {
    std::vector<unsigned char> out(JOURNAL_MAGIC, JOURNAL_MAGIC + sizeof JOURNAL_MAGIC);
    put_long(out, head.salt);
    put_word(out, head.scheme);
    put_long(out, head.file);
    put_word(out, static_cast<int32_t>(head.old_length));
    put_word(out, static_cast<int32_t>(head.new_length));
    put_word(out, static_cast<int32_t>(head.spans));
    put_long(out, head.directory_hash);
    out.insert(out.end(), head.old_header, head.old_header + KF_HEADER_SIZE);
    put_long(out, head.new_header_hash);
    put_long(out, head.old_bytes_hash);
    put_long(out, head.new_bytes_hash);
    put_long(out, fnv64(out.data(), out.size()));
    return out;
}

bool parse_head(const unsigned char* b, JournalHead* head) {
    if (std::memcmp(b, JOURNAL_MAGIC, sizeof JOURNAL_MAGIC) != 0) return false;
    if (get_long(b + 116) != fnv64(b, 116)) return false;
    head->salt = get_long(b + 8);
    head->scheme = get_le32(b + 16);
    head->file = get_long(b + 20);
    head->old_length = get_le32(b + 28);
    head->new_length = get_le32(b + 32);
    head->spans = get_le32(b + 36);
    head->directory_hash = get_long(b + 40);
    std::memcpy(head->old_header, b + 48, KF_HEADER_SIZE);
    head->new_header_hash = get_long(b + 92);
    head->old_bytes_hash = get_long(b + 100);
    head->new_bytes_hash = get_long(b + 108);
    return head->old_length >= 0 && head->new_length >= head->old_length && head->spans >= 0;
}

// The journal of a change: `spans` hold the bytes the change writes, `originals` the old bytes of
// those over the old file, in the same order.
std::vector<unsigned char> journal_image(const KeyedFile& h, const KfChange& c, const std::vector<KfRegion>& spans,
                                         const std::vector<KfRegion>& originals) {
    JournalHead head;
    uint64_t change_hash = fnv64(reinterpret_cast<const unsigned char*>(&h.own->view.file), sizeof h.own->view.file);
    change_hash ^= static_cast<uint64_t>(c.base_length) << 32 ^ static_cast<uint64_t>(c.length);
    for (const KfRegion& span : spans) change_hash = mix_bytes(span.bytes.data(), span.bytes.size(), change_hash);
    head.salt = next_salt(change_hash);
    head.scheme = KF_SYS_ID_SCHEME;
    head.file = h.own->view.file;
    head.old_length = c.base_length;
    head.new_length = c.length;
    head.spans = static_cast<int64_t>(spans.size());
    // The header before the change is the view's (made current under the lock), but where the
    // change wrote over it, the bytes just read are the file's own.
    std::memcpy(head.old_header, h.own->view.header, KF_HEADER_SIZE);
    if (!originals.empty() && originals.front().offset == 0) {
        const size_t n = std::min<size_t>(KF_HEADER_SIZE, originals.front().bytes.size());
        std::memcpy(head.old_header, originals.front().bytes.data(), n);
    }
    unsigned char new_header[KF_HEADER_SIZE];
    std::memcpy(new_header, head.old_header, KF_HEADER_SIZE);
    for (const KfRegion& r : c.regions) {
        for (int64_t i = r.offset; i < r.end() && i < KF_HEADER_SIZE; ++i) new_header[i] = r.bytes[static_cast<size_t>(i - r.offset)];
    }
    head.new_header_hash = fnv64(new_header, KF_HEADER_SIZE);

    std::vector<unsigned char> directory;
    std::vector<unsigned char> bodies;
    size_t original = 0;
    // Every byte of the change is hashed twice (the hash of all the new bytes, its piece's hash)
    // and every old byte twice (the hash of all the old bytes, its span's body's): the four hashes
    // go side by side through each piece, in one pass, so that the multiplications of one do not
    // wait for those of another.
    uint64_t old_hash = FNV64_BASIS ^ head.salt;
    uint64_t new_hash = FNV64_BASIS ^ head.salt;
    for (const KfRegion& span : spans) {
        uint64_t body_hash = FNV64_BASIS ^ head.salt;
        const KfRegion* old = original < originals.size() && originals[original].offset == span.offset ? &originals[original++] : nullptr;
        for (int64_t p = span.offset; p < span.end(); p = piece_end(p, span.end())) {
            const int64_t e = piece_end(p, span.end());
            const unsigned char* now = span.bytes.data() + (p - span.offset);
            // The piece's old bytes: all of it below the old length, a first part across it.
            const int64_t old_n = old && p < old->end() ? std::min(e, old->end()) - p : 0;
            const unsigned char* was = old_n > 0 ? old->bytes.data() + (p - old->offset) : nullptr;
            uint32_t piece = piece_basis(head.salt);
            int64_t i = 0;
            for (; i < old_n; ++i) {
                new_hash = (new_hash ^ now[i]) * FNV64_PRIME;
                piece = (piece ^ now[i]) * 16777619u;
                old_hash = (old_hash ^ was[i]) * FNV64_PRIME;
                body_hash = (body_hash ^ was[i]) * FNV64_PRIME;
            }
            for (; i < e - p; ++i) {
                new_hash = (new_hash ^ now[i]) * FNV64_PRIME;
                piece = (piece ^ now[i]) * 16777619u;
            }
            if (old_n > 0) bodies.insert(bodies.end(), was, was + old_n);
            put_word(bodies, static_cast<int32_t>(piece));
            body_hash = fnv64(bodies.data() + bodies.size() - PIECE_HASH, PIECE_HASH, body_hash);
        }
        put_word(directory, span.offset);
        put_word(directory, static_cast<int32_t>(span.bytes.size()));
        put_long(directory, body_hash);
    }
    head.old_bytes_hash = old_hash;
    head.new_bytes_hash = new_hash;
    head.directory_hash = fnv64(directory.data(), directory.size(), FNV64_BASIS ^ head.salt);
    std::vector<unsigned char> out = head_image(head);
    out.insert(out.end(), directory.begin(), directory.end());
    out.insert(out.end(), bodies.begin(), bodies.end());
    return out;
}

// Writes the old bytes back and gives the file its old length. True when all of it was written
// (and, with syncing, made durable).
bool restore_file(int fd, int64_t base_length, const std::vector<KfRegion>& originals) {
    bool whole = true;
    for (const KfRegion& r : originals) whole = pwrite_exact(fd, r.bytes.data(), static_cast<int64_t>(r.bytes.size()), r.offset) && whole;
    whole = kf_sys_truncate(fd, static_cast<int32_t>(base_length)) == 0 && whole;
    if (whole && g_sync) whole = kf_sys_sync(fd) == 0;
    return whole;
}

// A journal no longer undoes anything once it is cut to nothing; removing it is tidiness, and a
// side file of no bytes left by a failed removal is removed by the next settle.
bool invalidate_journal(int journal_fd) {
    if (kf_sys_truncate(journal_fd, 0) != 0) return false;
    return !g_sync || kf_sys_sync(journal_fd) == 0;
}

// The commit point of a commit: the journal of `image_size` bytes spent, its head invalidated in
// place by one write into its first sector (which a disk writes whole) and, with syncing, that
// sector durable. Until then a crash leaves the whole journal of a change that the file holds
// whole, which undoes nothing; from then on no crash can show its head again. Its length does not
// change: the sync of its bytes alone is enough. A large journal is cut instead.
bool spend_journal(int journal_fd, int64_t image_size) {
    if (image_size > KEEP_LIMIT) return invalidate_journal(journal_fd);
    unsigned char spent[SPENT_HEAD] = {};
    std::memcpy(spent + 16, SPENT_MAGIC, sizeof SPENT_MAGIC);
    if (!pwrite_exact(journal_fd, spent, SPENT_HEAD, 0)) return false;
    return !g_sync || kf_sys_sync_data(journal_fd) == 0;
}

// Whether the side file open at fd, of `size` bytes, is of no bytes or a spent journal.
bool spent_or_empty(int fd, int64_t size) {
    if (size == 0) return true;
    unsigned char head[SPENT_HEAD];
    return size >= SPENT_HEAD && pread_exact(fd, head, SPENT_HEAD, 0) && journal_spent(head, size);
}

struct Trailer {
    int64_t length = -1;  // the rebuilt file's; -1: no trailer
    int64_t old_length = 0;
    uint64_t old_header_hash = 0;
    uint64_t rebuilt_header_hash = 0;
    uint32_t tail[TAIL_SECTORS] = {};
};

// The first of the last sectors of a file of the given length.
int64_t tail_start(int64_t length) { return ((length + PIECE - 1) / PIECE - TAIL_SECTORS) * PIECE; }

// The hashes of a file's last sectors (its bytes up to `length`), or false when they cannot be read.
bool tail_hashes(int fd, int64_t length, uint32_t (&out)[TAIL_SECTORS]) {
    unsigned char b[TAIL_SECTORS * PIECE];
    const int64_t from = std::max<int64_t>(0, tail_start(length));
    if (length > from && !pread_exact(fd, b, length - from, from)) return false;
    for (int i = 0; i < TAIL_SECTORS; ++i) {
        const int64_t at = tail_start(length) + int64_t{i} * PIECE;
        out[i] = at < 0 ? 0 : fnv1a(b + (at - from), static_cast<size_t>(std::min<int64_t>(PIECE, length - at)));
    }
    return true;
}

void trailer_image(const Trailer& t, unsigned char (&out)[TRAILER_SIZE]) {
    std::vector<unsigned char> b(REBUILT_MAGIC, REBUILT_MAGIC + sizeof REBUILT_MAGIC);
    put_word(b, static_cast<int32_t>(t.length));
    put_word(b, static_cast<int32_t>(t.old_length));
    put_long(b, t.old_header_hash);
    put_long(b, t.rebuilt_header_hash);
    for (uint32_t h : t.tail) put_word(b, static_cast<int32_t>(h));
    put_long(b, fnv64(b.data(), b.size()));
    std::memcpy(out, b.data(), TRAILER_SIZE);
}

// The trailer that marks the side file's bytes before it as a whole rebuilt file, if it has one.
Trailer read_trailer(int side_fd, int64_t size) {
    Trailer t;
    if (size < TRAILER_SIZE || size - TRAILER_SIZE > INT32_MAX) return t;
    unsigned char b[TRAILER_SIZE];
    if (!pread_exact(side_fd, b, TRAILER_SIZE, size - TRAILER_SIZE)) return t;
    if (std::memcmp(b, REBUILT_MAGIC, sizeof REBUILT_MAGIC) != 0 || get_long(b + 64) != fnv64(b, 64) ||
        get_le32(b + 8) != size - TRAILER_SIZE) {
        return t;
    }
    t.length = get_le32(b + 8);
    t.old_length = get_le32(b + 12);
    t.old_header_hash = get_long(b + 16);
    t.rebuilt_header_hash = get_long(b + 24);
    for (int i = 0; i < TAIL_SECTORS; ++i) t.tail[i] = static_cast<uint32_t>(get_le32(b + 32 + 4 * i));
    return t;
}

// The hash of a file's header: its first 44 bytes (zeros where it is shorter).
bool header_hash(int fd, int64_t length, uint64_t* hash) {
    unsigned char header[KF_HEADER_SIZE] = {};
    const int64_t n = std::min<int64_t>(length, KF_HEADER_SIZE);
    if (n > 0 && !pread_exact(fd, header, n, 0)) return false;
    *hash = fnv64(header, KF_HEADER_SIZE);
    return true;
}

// Reads a file from front to back in blocks: the journal's bodies, met in the order they were
// written, so that a journal of any size is read in bounded memory.
struct Stream {
    int fd;
    int64_t at;
    int64_t end;  // the file's length
    std::vector<unsigned char> block = std::vector<unsigned char>(KF_COPY_BLOCK);
    int64_t block_at = 0;
    int64_t block_end = 0;
    bool failed = false;  // a read failed (not only the end of the file)

    // Copies n bytes from the stream; false when the file ends or a read fails.
    bool take(unsigned char* out, int64_t n) {
        while (n > 0) {
            if (at >= block_end) {
                if (at >= end) return false;
                const int64_t want = std::min<int64_t>(KF_COPY_BLOCK, end - at);
                if (!pread_exact(fd, block.data(), want, at)) {
                    failed = true;
                    return false;
                }
                block_at = at;
                block_end = at + want;
            }
            const int64_t k = std::min(n, block_end - at);
            std::memcpy(out, block.data() + (at - block_at), static_cast<size_t>(k));
            out += k;
            at += k;
            n -= k;
        }
        return true;
    }
};

struct SpanEntry {
    int64_t offset;
    int64_t length;
    uint64_t body_hash;
};

// What the side file is, once looked at.
enum class SideKind {
    LEFTOVER,   // nothing of value: removed
    SETTLED,    // a journal with nothing to undo: the file holds the change's old state, or its new
                // one whole; removed
    UNDO,       // a journal to roll back
    REBUILT,    // a rebuilt file marked whole: put in place
    SPENT,      // a committed change's journal that a writer keeps for its next commit: left
    FOREIGN,    // a journal of another file, or of another state of this one: set aside
    DAMAGED,    // a journal damaged after the file was touched: set aside, the operation fails
    ALIEN,      // no side file of this library (not even a damaged journal): set aside, and the
                // operation goes on, since the file's own bytes are all there is
    UNREADABLE  // a read failed
};

struct Survey {
    SideKind kind = SideKind::LEFTOVER;
    JournalHead head;
    int64_t size = 0;
    int64_t rebuilt = -1;
    std::string why;  // for FOREIGN and DAMAGED
};

// A journal's mark, or close to it (a byte or two changed): such a side file is a damaged journal,
// never a leftover to remove.
// A journal cut inside its mark is one too.
bool looks_like_journal(const unsigned char* b, int64_t size) {
    const int n = static_cast<int>(std::min<int64_t>(sizeof JOURNAL_MAGIC, size));
    int differ = 0;
    for (int i = 0; i < n; ++i) differ += b[i] != static_cast<unsigned char>(JOURNAL_MAGIC[i]);
    return n > 0 && differ <= std::min(2, (n - 1) / 3);
}

// Reads the directory: false when it is cut short, fails its hash, or cannot describe a change of
// the head's lengths (spans in order, inside the new length).
bool read_directory(int jfd, const JournalHead& head, int64_t size, std::vector<SpanEntry>* spans, bool* read_failed) {
    if (head.spans > (size - JOURNAL_HEAD) / DIRECTORY_ENTRY) return false;
    Stream in{jfd, JOURNAL_HEAD, JOURNAL_HEAD + head.spans * DIRECTORY_ENTRY};
    uint64_t hash = FNV64_BASIS ^ head.salt;
    int64_t last_end = 0;
    for (int64_t i = 0; i < head.spans; ++i) {
        unsigned char e[DIRECTORY_ENTRY];
        if (!in.take(e, DIRECTORY_ENTRY)) {
            *read_failed = in.failed;
            return false;
        }
        hash = fnv64(e, DIRECTORY_ENTRY, hash);
        const SpanEntry span{get_le32(e), get_le32(e + 4), get_long(e + 8)};
        if (span.offset < last_end || span.length <= 0 || span.offset + span.length > head.new_length) return false;
        last_end = span.offset + span.length;
        spans->push_back(span);
    }
    return hash == head.directory_hash;
}

// Compares the file with the journal: which state the file is in (by the head's hashes, which
// need nothing of the bodies), and, where every body is whole, whether each piece holds its old
// or its new bytes.
struct Comparison {
    bool all_old = false;     // the file holds the change's old bytes everywhere
    bool all_new = false;     // and its new ones
    bool old_or_new = true;   // every piece below the old length holds the one or the other
    bool bodies_whole = true;
    bool read_failed = false;
};

Comparison compare(int jfd, int fd, const JournalHead& head, const std::vector<SpanEntry>& spans, int64_t size,
                   int64_t file_length) {
    Comparison c;
    Stream body{jfd, JOURNAL_HEAD + head.spans * DIRECTORY_ENTRY, size};
    std::vector<unsigned char> file(KF_COPY_BLOCK);
    unsigned char old[PIECE];
    uint64_t old_hash = FNV64_BASIS ^ head.salt;
    uint64_t new_hash = FNV64_BASIS ^ head.salt;
    bool file_has_all = true;
    for (const SpanEntry& span : spans) {
        uint64_t hash = FNV64_BASIS ^ head.salt;
        const int64_t span_end = span.offset + span.length;
        if (span_end > file_length) file_has_all = false;
        for (int64_t window = span.offset; window < span_end;) {
            // The file's bytes of a window of pieces, as far as the file has them.
            const int64_t window_end = std::min<int64_t>(span_end, (window / PIECE) * PIECE + KF_COPY_BLOCK);
            const int64_t have = std::clamp<int64_t>(file_length - window, 0, window_end - window);
            if (have > 0 && !pread_exact(fd, file.data(), have, window)) {
                c.read_failed = true;
                return c;
            }
            const int64_t below_old = std::clamp<int64_t>(std::min(head.old_length, file_length) - window, 0, have);
            old_hash = fnv64(file.data(), static_cast<size_t>(below_old), old_hash);
            new_hash = fnv64(file.data(), static_cast<size_t>(have), new_hash);
            for (int64_t p = window; p < window_end; p = piece_end(p, span_end)) {
                const int64_t e = piece_end(p, span_end);
                const int64_t old_n = std::clamp<int64_t>(head.old_length - p, 0, e - p);
                unsigned char word[PIECE_HASH] = {};
                if (c.bodies_whole && !(body.take(old, old_n) && body.take(word, PIECE_HASH))) c.bodies_whole = false;
                if (!c.bodies_whole) continue;
                hash = fnv64(old, static_cast<size_t>(old_n), hash);
                hash = fnv64(word, PIECE_HASH, hash);
                if (old_n == 0) continue;  // past the old length: rolling back cuts it off
                const unsigned char* here = file.data() + (p - window);
                const bool is_new = e <= file_length &&
                                    piece_hash(head.salt, here, static_cast<size_t>(e - p)) == static_cast<uint32_t>(get_le32(word));
                // A piece across the old end: its part below it.
                const bool is_old = p + old_n <= file_length && std::memcmp(here, old, static_cast<size_t>(old_n)) == 0;
                if (!is_old && !is_new) c.old_or_new = false;
            }
            window = window_end;
        }
        if (c.bodies_whole && hash != span.body_hash) c.bodies_whole = false;
    }
    c.read_failed = body.failed;
    c.all_old = file_length == head.old_length && old_hash == head.old_bytes_hash;
    c.all_new = file_length == head.new_length && file_has_all && new_hash == head.new_bytes_hash;
    return c;
}

// Whether each of the last sectors of the file before the growth holds what it held then, or what
// the copy puts there (the rebuilt file's bytes): the file is the one that was rebuilt, before or
// during the copy, whatever order the copy's writes reached the disk in.
bool tail_bound(int fd, int side_fd, const Trailer& t, int64_t file_length) {
    if (t.length < t.old_length) {
        // A rebuild that gives bytes back (a compaction) writes only below its length, then cuts
        // the file to it: the file is cut (the copy's writes reached the disk in any order), or
        // it has its old length and, where the copy cannot have reached, its old last sectors.
        if (file_length == t.length) return true;
        uint32_t now[TAIL_SECTORS];
        if (file_length != t.old_length || !tail_hashes(fd, t.old_length, now)) return false;
        for (int i = 0; i < TAIL_SECTORS; ++i) {
            if (tail_start(t.old_length) + int64_t{i} * PIECE >= t.length && now[i] != t.tail[i]) return false;
        }
        return true;
    }
    if (file_length < t.old_length) return false;
    uint32_t now[TAIL_SECTORS];
    if (!tail_hashes(fd, t.old_length, now)) return false;
    uint32_t copied[TAIL_SECTORS];
    if (!tail_hashes(side_fd, t.old_length, copied)) return false;
    for (int i = 0; i < TAIL_SECTORS; ++i) {
        if (now[i] != t.tail[i] && now[i] != copied[i]) return false;
    }
    return true;
}

// Whether the side file ends in a trailer's mark, or one with a byte or two changed.
bool trailer_like(int side_fd, int64_t size) {
    unsigned char b[sizeof REBUILT_MAGIC];
    if (!pread_exact(side_fd, b, sizeof b, size - TRAILER_SIZE)) return false;
    int differ = 0;
    for (size_t i = 0; i < sizeof b; ++i) differ += b[i] != static_cast<unsigned char>(REBUILT_MAGIC[i]);
    return differ <= 2;
}

// Whether two files hold the same bytes.
bool same_bytes(int a, int b, int64_t a_length, int64_t b_length) {
    if (a_length != b_length) return false;
    Stream x{a, 0, a_length};
    Stream y{b, 0, b_length};
    unsigned char p[4096];
    unsigned char q[4096];
    for (int64_t at = 0; at < a_length; at += sizeof p) {
        const int64_t n = std::min<int64_t>(sizeof p, a_length - at);
        if (!x.take(p, n) || !y.take(q, n) || std::memcmp(p, q, static_cast<size_t>(n)) != 0) return false;
    }
    return true;
}

// Whether the file already has the rebuilt file's length and last bytes: the copy over it began
// with the part beyond its old end (where the system reserves no room), its header still the old.
bool tail_copied(int fd, int side_fd, int64_t file_length, int64_t side_size) {
    if (file_length <= 0 || file_length != side_size - TRAILER_SIZE) return false;
    // The last bytes of the moved record area, inside the part beyond the old end (a growth adds
    // a node slot or more).
    constexpr int64_t LAST = 64;
    const int64_t n = std::min<int64_t>(file_length, LAST);
    unsigned char p[LAST];
    unsigned char q[LAST];
    return pread_exact(fd, p, n, file_length - n) && pread_exact(side_fd, q, n, file_length - n) &&
           std::memcmp(p, q, static_cast<size_t>(n)) == 0;
}

std::string aside_name(const std::string& side, int n) { return side + ".kept" + std::to_string(n); }

// Looks at the side file open at jfd (of the file open at fd) and says what it is.
Survey survey_side(int jfd, int fd) {
    Survey s;
    s.size = kf_sys_size(jfd);
    const int64_t file_length = kf_sys_size(fd);
    if (s.size < 0 || file_length < 0) {
        s.kind = SideKind::UNREADABLE;
        return s;
    }
    if (s.size == 0) return s;
    unsigned char head[JOURNAL_HEAD] = {};
    const int64_t head_n = std::min<int64_t>(s.size, JOURNAL_HEAD);
    if (!pread_exact(jfd, head, head_n, 0)) {
        s.kind = SideKind::UNREADABLE;
        return s;
    }
    if (journal_spent(head, s.size)) {
        s.kind = SideKind::SPENT;
        return s;
    }
    const bool journal_like = looks_like_journal(head, s.size);
    if (!journal_like) {
        const Trailer t = read_trailer(jfd, s.size);
        if (t.length >= 0) {
            // Bound to the file it was rebuilt from: the copy over it has not begun (the file's
            // header as before the growth) or has (its header the rebuilt one's); the copy's
            // writes may reach the disk in any order, so its length tells nothing.
            uint64_t in_file = 0;
            uint64_t in_side = 0;
            if (!header_hash(fd, file_length, &in_file) || !header_hash(jfd, t.length, &in_side)) {
                s.kind = SideKind::UNREADABLE;
            } else if (in_side != t.rebuilt_header_hash) {
                s.kind = SideKind::DAMAGED;
                s.why = "is a rebuilt file of a growth whose head is damaged";
            } else if ((in_file != t.old_header_hash && in_file != t.rebuilt_header_hash) || !tail_bound(fd, jfd, t, file_length)) {
                s.kind = SideKind::FOREIGN;
                s.why = "is a rebuilt file of another file, or of another state of this one";
            } else {
                s.kind = SideKind::REBUILT;
                s.rebuilt = t.length;
            }
            return s;
        }
        if (s.size > KF_HEADER_SIZE + TRAILER_SIZE && file_length > KF_HEADER_SIZE && trailer_like(jfd, s.size)) {
            // A trailer that fails its checksum behind a rebuilt file whose head the file already
            // has (the head of a whole rebuilt file, which never equals the file's before the
            // growth), or its length and last bytes (a copy that began beyond the old end): the
            // copy over the file began, so the trailer was durable and is damaged now.
            uint64_t in_file = 0;
            uint64_t in_side = 0;
            if (header_hash(fd, file_length, &in_file) && header_hash(jfd, s.size, &in_side) &&
                ((in_file == in_side && !same_bytes(fd, jfd, file_length, s.size)) ||
                 tail_copied(fd, jfd, file_length, s.size))) {
                s.kind = SideKind::DAMAGED;
                s.why = "is a rebuilt file whose trailer is damaged after the copy over the file began";
                return s;
            }
        }
        // A rebuilt file never marked whole begins with the file's own first words (its kind and
        // key, which no change alters), each of them written or not yet (zero): it leaves the old
        // file untouched.
        unsigned char own[16] = {};
        const int64_t n = std::min<int64_t>({head_n, file_length, int64_t{16}});
        bool leftover = n > 0 && pread_exact(fd, own, n, 0);
        for (int64_t w = 0; leftover && w < n; w += KF_WORD_SIZE) {
            const int64_t k = std::min<int64_t>(KF_WORD_SIZE, n - w);
            leftover = std::memcmp(own + w, head + w, static_cast<size_t>(k)) == 0 ||
                       std::all_of(head + w, head + w + k, [](unsigned char b) { return b == 0; });
        }
        if (leftover || std::all_of(head, head + head_n, [](unsigned char b) { return b == 0; })) return s;
        s.kind = SideKind::ALIEN;
        s.why = "is no side file of this library";
        return s;
    }
    if (s.size > KFILE_JOURNAL_LIMIT) {
        // The commit refuses a larger journal: this one is none of the library's, whatever its mark.
        s.kind = SideKind::ALIEN;
        s.why = "is too large to be a journal of this library";
        return s;
    }
    if (s.size < JOURNAL_HEAD || !parse_head(head, &s.head)) {
        s.kind = SideKind::DAMAGED;
        s.why = "is a journal whose head is damaged or cut short";
        return s;
    }
    const JournalHead& j = s.head;
    // The file's number tells another file from this one only where the writer's system numbers
    // files as ours does (not across a network share). It decides nothing alone: a copy of the
    // file in the very state the journal was written for (a backup of both, restored) is rolled
    // back as the file itself would be, and any other file fails on its bytes below.
    KfFileId id{};
    const bool other_file = j.scheme == KF_SYS_ID_SCHEME && j.file != 0 && kf_sys_file_id(fd, &id) && id.file != 0 &&
                            id.file != j.file;
    const char* foreign = other_file ? "was written for another file" : "was written for another state of the file";
    std::vector<SpanEntry> spans;
    bool read_failed = false;
    if (!read_directory(jfd, j, s.size, &spans, &read_failed)) {
        s.kind = read_failed ? SideKind::UNREADABLE : SideKind::DAMAGED;
        s.why = "is a journal whose list of changed places is damaged or cut short";
        return s;
    }
    // The file's length lies between its lengths before and with the change, and its header is
    // one of its two headers: otherwise the file is not the one, or not in the state, that the
    // journal was written for (another file, a backup put in its place, a later change).
    unsigned char header[KF_HEADER_SIZE] = {};
    const int64_t header_n = std::min<int64_t>(file_length, KF_HEADER_SIZE);
    if (header_n > 0 && !pread_exact(fd, header, header_n, 0)) {
        s.kind = SideKind::UNREADABLE;
        return s;
    }
    const uint64_t header_hash = fnv64(header, KF_HEADER_SIZE);
    if (file_length < j.old_length || file_length > j.new_length ||
        (header_hash != fnv64(j.old_header, KF_HEADER_SIZE) && header_hash != j.new_header_hash)) {
        s.kind = SideKind::FOREIGN;
        s.why = foreign;
        return s;
    }
    const Comparison c = compare(jfd, fd, j, spans, s.size, file_length);
    if (c.read_failed) {
        s.kind = SideKind::UNREADABLE;
    } else if ((c.all_old && file_length == j.old_length) || (c.all_new && file_length == j.new_length)) {
        // Never synced (so the file was never touched), or a change that reached the file whole
        // (a commit that died after its last write, or an earlier change's journal): nothing to
        // undo.
        s.kind = SideKind::SETTLED;
    } else if (!c.bodies_whole) {
        s.kind = SideKind::DAMAGED;
        s.why = "is a journal that was damaged after the file was changed: it cannot undo the unfinished change";
    } else if (!c.old_or_new) {
        s.kind = SideKind::FOREIGN;
        s.why = foreign;
    } else {
        s.kind = SideKind::UNDO;
    }
    return s;
}

// Writes the journal's old bytes back over the file, block by block, and gives it its old length.
bool roll_back(int jfd, int fd, const JournalHead& head, int64_t size) {
    std::vector<SpanEntry> spans;
    bool read_failed = false;
    if (!read_directory(jfd, head, size, &spans, &read_failed)) return false;
    Stream body{jfd, JOURNAL_HEAD + head.spans * DIRECTORY_ENTRY, size};
    std::vector<unsigned char> old(KF_COPY_BLOCK);
    bool whole = true;
    for (const SpanEntry& span : spans) {
        const int64_t span_end = span.offset + span.length;
        int64_t pending_at = span.offset;
        int64_t pending = 0;
        for (int64_t p = span.offset; p < span_end; p = piece_end(p, span_end)) {
            const int64_t e = piece_end(p, span_end);
            const int64_t old_n = std::clamp<int64_t>(head.old_length - p, 0, e - p);
            if (pending + old_n > KF_COPY_BLOCK) {
                whole = pwrite_exact(fd, old.data(), pending, pending_at) && whole;
                pending_at += pending;
                pending = 0;
            }
            unsigned char word[PIECE_HASH];
            if (!body.take(old.data() + pending, old_n) || !body.take(word, PIECE_HASH)) return false;
            pending += old_n;
        }
        // Only bytes below the old length, which the file has: a journal never makes it longer.
        if (pending > 0) whole = pwrite_exact(fd, old.data(), pending, pending_at) && whole;
    }
    whole = kf_sys_truncate(fd, static_cast<int32_t>(head.old_length)) == 0 && whole;
    if (whole && g_sync) whole = kf_sys_sync(fd) == 0;
    return whole;
}

// Gives the side file a name of its own beside it, so that it is neither applied nor lost: 1, or
// KF_E_OPEN when the system refused every name, with the account saying so.
int set_aside(const std::string& side, const char* path, const std::string& why, bool damaged) {
    for (int n = 1; n <= ASIDE_NAMES; ++n) {
        const std::string kept = aside_name(side, n);
        const int placed = kf_sys_place_new(side.c_str(), kept.c_str());
        if (placed == 1) continue;
        if (placed != 0) break;
        if (g_sync) kf_sys_sync_directory(side.c_str());
        kf_detail_set("the side file " + side + " " + why + "; it was set aside as " + kept +
                      (damaged ? " and " + std::string(path) + " may be half changed: check it (kfadmin check), and "
                                 "restore it or salvage its records if the check finds problems"
                               : ", and " + std::string(path) + " was not changed: remove " + kept +
                                     " once no program needs it"));
        return 1;
    }
    kf_detail_system(("cannot set aside the side file " + side + ", which " + why + "; move it away from").c_str(), path,
                     "the system refused it");
    return KF_E_OPEN;
}

}  // namespace

void kept_let_go(KfKeptJournal** slot) {
    kf_sys_close((*slot)->fd);
    delete *slot;
    *slot = nullptr;
}

bool journal_spent(const unsigned char* head, int64_t size) {
    return size >= SPENT_HEAD && std::all_of(head, head + 16, [](unsigned char b) { return b == 0; }) &&
           std::memcmp(head + 16, SPENT_MAGIC, sizeof SPENT_MAGIC) == 0;
}

void kf_set_sync(bool on) { g_sync = on; }
const KfCommitStats& kf_last_commit() { return g_last_commit; }
bool kf_sync_on() { return g_sync; }

std::string side_path(const char* path) { return std::string(path) + ".journal"; }

namespace {
const KfChange* through(const KeyedFile* h) { return h->own->change ? h->own->change : h->own->overlay; }
}  // namespace

int64_t io_length(const KeyedFile* h) {
    const KfChange* c = through(h);
    return c ? c->length : kf_sys_size(h->fd);
}

int io_read(KeyedFile* h, int64_t offset, void* buffer, int32_t count) {
    if (!fits_offsets(offset, count)) return KF_E_SEEK;
    if (count == 0) return 1;
    auto* out = static_cast<unsigned char*>(buffer);
    const KfChange* c = through(h);
    if (!c) return pread_exact(h->fd, out, count, offset) ? 1 : KF_E_READ;
    const int64_t end = offset + count;
    if (end > c->length) return KF_E_READ;
    // What the change wrote itself it has in hand.
    const auto covering = std::lower_bound(c->regions.begin(), c->regions.end(), end,
                                           [](const KfRegion& r, int64_t at) { return r.end() < at; });
    if (covering != c->regions.end() && covering->offset <= offset && covering->end() >= end) {
        std::memcpy(out, covering->bytes.data() + (offset - covering->offset), static_cast<size_t>(count));
        return 1;
    }
    // The file's bytes as they were, then the change's own over them; past the old end, what the
    // change wrote (a gap it left reads as the zeros a file would hold there).
    const int64_t from_file = std::clamp<int64_t>(c->base_length - offset, 0, count);
    if (from_file > 0 && !pread_exact(h->fd, out, from_file, offset)) return KF_E_READ;
    std::memset(out + from_file, 0, static_cast<size_t>(count - from_file));
    auto r = std::lower_bound(c->regions.begin(), c->regions.end(), offset,
                              [](const KfRegion& region, int64_t at) { return region.end() <= at; });
    for (; r != c->regions.end() && r->offset < end; ++r) {
        const int64_t lo = std::max<int64_t>(offset, r->offset);
        const int64_t hi = std::min<int64_t>(end, r->end());
        std::memcpy(out + (lo - offset), r->bytes.data() + (lo - r->offset), static_cast<size_t>(hi - lo));
    }
    return 1;
}

void view_through_overlay(const KeyedFile* h, unsigned char* header, int32_t* header_bytes, int64_t* length) {
    const KfChange* o = h->own->overlay;
    if (!o) return;
    *length = o->length;
    *header_bytes = static_cast<int32_t>(std::min<int64_t>(o->length, KF_HEADER_SIZE));
    for (const KfRegion& r : o->regions) {
        for (int64_t i = r.offset; i < r.end() && i < KF_HEADER_SIZE; ++i) header[i] = r.bytes[static_cast<size_t>(i - r.offset)];
    }
}

void overlay_drop(KeyedFile* h) {
    delete h->own->overlay;
    h->own->overlay = nullptr;
}

int io_write(KeyedFile* h, int64_t offset, const void* buffer, int32_t count) {
    if (!fits_offsets(offset, count)) return KF_E_SEEK;
    if (count == 0) return 1;
    const auto* in = static_cast<const unsigned char*>(buffer);
    KfChange* c = h->own->change;
    if (!c) return pwrite_exact(h->fd, in, count, offset) ? 1 : KF_E_WRITE;
    // The new region swallows every region it overlaps or touches. The first of them grows in place
    // (its bytes move only when the write begins before it), so that writes which extend a region,
    // as the frames of a batch and the blocks of a growth do, cost the bytes they write and not the
    // region's length each time: a batch costs what its bytes cost.
    const int64_t lo = offset;
    const int64_t hi = offset + count;
    auto first = std::lower_bound(c->regions.begin(), c->regions.end(), lo,
                                  [](const KfRegion& r, int64_t at) { return r.end() < at; });
    auto last = first;
    while (last != c->regions.end() && last->offset <= hi) ++last;
    c->length = std::max<int64_t>(c->length, hi);
    if (first == last) {
        c->regions.insert(first, KfRegion{static_cast<int32_t>(lo), std::vector<unsigned char>(in, in + count)});
        return 1;
    }
    KfRegion& base = *first;
    const int64_t end = std::max<int64_t>(hi, (last - 1)->end());
    if (lo < base.offset) {
        base.bytes.insert(base.bytes.begin(), static_cast<size_t>(base.offset - lo), 0);
        base.offset = static_cast<int32_t>(lo);
    }
    if (end > base.end()) base.bytes.resize(static_cast<size_t>(end - base.offset));
    for (auto it = first + 1; it != last; ++it) {
        std::memcpy(base.bytes.data() + (it->offset - base.offset), it->bytes.data(), it->bytes.size());
    }
    std::memcpy(base.bytes.data() + (offset - base.offset), in, static_cast<size_t>(count));
    c->regions.erase(first + 1, last);
    return 1;
}

void change_begin(KeyedFile* h, int64_t file_length) {
    h->own->change = new KfChange();
    h->own->change->base_length = file_length;
    h->own->change->length = file_length;
}

void change_drop(KeyedFile* h) {
    delete h->own->change;
    h->own->change = nullptr;
}

namespace {

// Whether the handle's kept journal is still the side file that the name gives. One that is not any
// more (removed by another program, or another file in its place) is let go.
bool kept_journal_holds(KeyedFile* h, const std::string& journal) {
    KfKeptJournal* k = h->own->kept_journal;
    if (!k) return false;
    KfFileId named{};
    if (kf_sys_path_id(journal.c_str(), &named) && named == k->id) return true;
    kept_let_go(&h->own->kept_journal);
    return false;
}

// A side file to write a journal or a rebuilt file into, under the file's lock alone: made anew
// with the file's permissions and owner, or, where one is there already, another handle's kept
// journal, which holds nothing (of no bytes, or spent). A descriptor, or -1; *size (when given)
// the side file's length as found.
int journal_made(const std::string& side, int like_fd, int64_t* size = nullptr) {
    if (size) *size = 0;
    const int made = kf_sys_create_beside(side.c_str(), like_fd);
    if (made >= 0 || kf_sys_last_errno() != EEXIST) return made;
    const int kept = kf_sys_open_exact(side.c_str(), KF_SYS_RDWR, 0);
    if (kept < 0) return -1;
    const int64_t found = kf_sys_size(kept);
    if (found < 0 || !spent_or_empty(kept, found)) {
        kf_sys_close(kept);
        return -1;
    }
    if (size) *size = found;
    return kept;
}

// Closes the journal of a commit that failed, and forgets it if the handle kept it.
void journal_let_go(KeyedFile* h, int jfd) {
    if (h->own->kept_journal && h->own->kept_journal->fd == jfd) {
        delete h->own->kept_journal;
        h->own->kept_journal = nullptr;
    }
    kf_sys_close(jfd);
}

// Keeps the journal just spent, of `size` bytes, for the handle's next commit; where it cannot be
// known again by its identity, it is closed and removed as it always was.
void keep_journal(KeyedFile* h, int jfd, const std::string& journal, int64_t size) {
    KfFileId id{};
    KfKeptJournal* k = kf_sys_file_id(jfd, &id) ? new (std::nothrow) KfKeptJournal{jfd, id, size, false} : nullptr;
    if (!k) {
        kf_sys_close(jfd);
        kf_sys_remove(journal.c_str());
        return;
    }
    h->own->kept_journal = k;
}

}  // namespace

int change_commit(KeyedFile* h, KfKnownBytes known) {
    KfChange* c = h->own->change;
    if (!c) return 1;
    if (c->regions.empty()) {
        change_drop(h);
        return 1;
    }
    const int fd = h->fd;
    // What reaches the file: the change's regions, those close together below the old end joined
    // into one span with the file's own bytes between them, so that each span costs one read of
    // its old bytes and one write. The old bytes go to the journal; what a change appends, the old
    // length undoes.
    std::vector<KfRegion> spans;
    std::vector<KfRegion> originals;
    int32_t old_reads = 0;
    int64_t old_bytes_read = 0;
    for (const KfRegion& r : c->regions) {
        if (!spans.empty() && r.offset - spans.back().end() <= SPAN_GAP && r.offset <= c->base_length) {
            KfRegion& last = spans.back();
            last.bytes.resize(static_cast<size_t>(r.end() - last.offset));
        } else {
            spans.push_back(KfRegion{r.offset, std::vector<unsigned char>(r.bytes.size())});
        }
    }
    for (KfRegion& span : spans) {
        const int64_t n = std::min<int64_t>(span.end(), c->base_length) - span.offset;
        if (n > 0) {
            KfRegion o{span.offset, std::vector<unsigned char>(static_cast<size_t>(n))};
            // What the change read of them it has in hand; the rest comes in one read.
            int64_t lo = 0;
            int64_t hi = 0;
            known(h, span.offset, o.bytes.data(), n, &lo, &hi);
            if (hi > lo && !pread_exact(fd, o.bytes.data() + (lo - span.offset), hi - lo, lo)) {
                kf_detail_io(KF_E_READ, h->path);
                change_drop(h);
                return KF_E_READ;
            }
            if (hi > lo) {
                ++old_reads;
                old_bytes_read += hi - lo;
            }
            std::memcpy(span.bytes.data(), o.bytes.data(), static_cast<size_t>(n));
            originals.push_back(std::move(o));
        }
    }
    size_t at = 0;
    for (const KfRegion& r : c->regions) {
        while (spans[at].end() < r.end()) ++at;
        std::memcpy(spans[at].bytes.data() + (r.offset - spans[at].offset), r.bytes.data(), r.bytes.size());
    }

    // 1. The journal, durable (its directory entry too) before the file is touched.
    const std::string journal = side_path(h->path);
    const std::vector<unsigned char> image = journal_image(*h, *c, spans, originals);
    if (static_cast<int64_t>(image.size()) > KFILE_JOURNAL_LIMIT) {
        // Larger than any journal the library writes: refused whole, before the file is touched.
        kf_detail_set("the change to " + std::string(h->path) + " would need a journal of " + std::to_string(image.size()) +
                      " bytes, more than the " + std::to_string(KFILE_JOURNAL_LIMIT) + " a journal may hold");
        change_drop(h);
        return KF_E_FAIL;
    }
    g_last_commit = KfCommitStats{static_cast<int32_t>(spans.size()), static_cast<int32_t>(originals.size()), 0,
                                  old_reads, old_bytes_read, static_cast<int64_t>(image.size()), 0, false};
    for (const KfRegion& o : originals) g_last_commit.old_bytes += static_cast<int64_t>(o.bytes.size());
    for (const KfRegion& span : spans) g_last_commit.span_bytes += static_cast<int64_t>(span.bytes.size());
    // The settle of this operation looked at the side file's name already, under the lock that the
    // operation still holds alone: a journal it found current is the side file still. Otherwise
    // (a side file of no bytes, or the settle met another's) the name is looked at here.
    const bool kept = h->own->kept_journal && (h->own->kept_journal->current || kept_journal_holds(h, journal));
    if (kept) h->own->kept_journal->current = false;
    g_last_commit.journal_kept = kept;
    int64_t side_size = 0;
    const int jfd = kept ? h->own->kept_journal->fd : journal_made(journal, fd, &side_size);
    if (jfd < 0) {
        kf_detail_system("cannot create the journal", journal.c_str(), "the system refused it");
        change_drop(h);
        return KF_E_WRITE;
    }
    if (kept) side_size = h->own->kept_journal->size;
    // Written over the spent journal from its start: stale bytes of an earlier, longer journal past
    // its end are never read (the directory says where the bodies end) and never verify (every
    // hash of the directory and the bodies is salted with this change's salt). A kept journal's
    // name was made durable with its first commit; written within its length, its bytes alone
    // need the sync.
    const int64_t image_size = static_cast<int64_t>(image.size());
    bool journaled = pwrite_exact(jfd, image.data(), image_size, 0);
    if (journaled && g_sync) {
        journaled = (kept && image_size <= side_size ? kf_sys_sync_data(jfd) : kf_sys_sync(jfd)) == 0 &&
                    (kept || kf_sys_sync_directory(journal.c_str()) == 0);
    }
    if (!journaled) {
        kf_detail_io(KF_E_WRITE, journal.c_str());
        journal_let_go(h, jfd);
        kf_sys_remove(journal.c_str());
        change_drop(h);
        return KF_E_WRITE;
    }

    // 2. The change, durable.
    bool written = true;
    for (const KfRegion& span : spans) {
        written = pwrite_exact(fd, span.bytes.data(), static_cast<int64_t>(span.bytes.size()), span.offset);
        if (!written) break;
    }
    // A change that keeps the file's length needs the sync of its bytes alone.
    if (written && g_sync) written = (c->length == c->base_length ? kf_sys_sync_data(fd) : kf_sys_sync(fd)) == 0;
    if (!written) kf_detail_io(KF_E_WRITE, h->path);

    // 3. The commit point: the journal spent. Until then a failure puts the old bytes back; where
    // even that fails, the journal stays for the next operation to roll back.
    if (!written || !spend_journal(jfd, image_size)) {
        kf_detail_io(KF_E_WRITE, journal.c_str());
        const bool undone = restore_file(fd, c->base_length, originals) && invalidate_journal(jfd);
        journal_let_go(h, jfd);
        if (undone) kf_sys_remove(journal.c_str());
        change_drop(h);
        return KF_E_WRITE;
    }
    // Spent, the journal stays for the handle's next commit.
    const int64_t kept_size = image_size > KEEP_LIMIT ? 0 : std::max(side_size, image_size);
    if (kept) {
        h->own->kept_journal->size = kept_size;
    } else {
        keep_journal(h, jfd, journal, kept_size);
    }
    change_drop(h);
    return 1;
}

void journal_keep_end(KeyedFile* h, bool remove) {
    KfKeptJournal* k = h->own->kept_journal;
    if (!k) return;
    h->own->kept_journal = nullptr;
    const int jfd = k->fd;
    const KfFileId id = k->id;
    delete k;
    if (!remove || h->fd < 0 || kf_sys_try_lock(h->fd, KF_LOCK_EXCLUSIVE) != 0) {
        kf_sys_close(jfd);
        return;
    }
    // With the file alone, and only while the name is still the handle's journal and holds nothing
    // (spent, or of no bytes): what else it could hold is what a writer that died left, for the
    // next operation to settle.
    const std::string journal = side_path(h->path);
    KfFileId named{};
    int64_t size = -1;
    const bool spent = kf_sys_path_id(journal.c_str(), &named, &size) && named == id && spent_or_empty(jfd, size);
    // Closed first: Windows removes no file that a descriptor holds open.
    kf_sys_close(jfd);
    if (spent) kf_sys_remove(journal.c_str());
    kf_sys_unlock(h->fd);
}


int copy_between(int from_fd, int64_t from, int to_fd, int64_t to, int64_t count) {
    bool in_system = true;
    std::vector<unsigned char> block;
    for (int64_t done = 0; done < count;) {
        if (!fits_offsets(from + done, count - done) || !fits_offsets(to + done, count - done)) return KF_E_SEEK;
        if (in_system) {
            const int n = static_cast<int>(std::min<int64_t>(count - done, INT32_MAX / 2));
            const int copied = kf_sys_copy_range(from_fd, static_cast<int32_t>(from + done), to_fd, static_cast<int32_t>(to + done), n);
            if (copied > 0) {
                done += copied;
                continue;
            }
            // A failure of the system's copy is taken for the destination's: its writes meet a
            // full volume far more often than reads of a file just written fail. A system that
            // cannot copy between these files, or a source that ends early, is for the buffer's
            // reads and writes, which say which file failed.
            if (copied == -1) return KF_E_WRITE;
            in_system = false;
            block.resize(KF_COPY_BLOCK);
        }
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(count - done, KF_COPY_BLOCK));
        if (!pread_exact(from_fd, block.data(), n, from + done)) return KF_E_READ;
        if (!pwrite_exact(to_fd, block.data(), n, to + done)) return KF_E_WRITE;
        done += n;
    }
    return 1;
}


int side_create(const char* side, int fd) {
    // A spent journal taken up is cut first: a rebuilt file's trailer must end the side file.
    int64_t size = 0;
    const int made = journal_made(side, fd, &size);
    if (made >= 0 && size > 0 && kf_sys_truncate(made, 0) != 0) {
        kf_sys_close(made);
        return -1;
    }
    return made;
}

int side_mark_rebuilt(int side_fd, const char* side, int64_t length, const KeyedFile& from) {
    // The bytes first, durably, and only then the trailer that says they are whole; and the
    // trailer durable before the first old byte is overwritten. Without syncing too: a torn
    // rebuilt file copied over the file, or a copy begun without its source, would lose what was
    // durable before the growth, which syncing off never puts at risk.
    if (kf_sys_sync(side_fd) != 0 || kf_sys_sync_directory(side) != 0) {
        kf_detail_io(KF_E_WRITE, side);
        return KF_E_WRITE;
    }
    Trailer t;
    t.length = length;
    t.old_length = from.own->view.length;
    t.old_header_hash = fnv64(from.own->view.header, KF_HEADER_SIZE);
    if (!header_hash(side_fd, length, &t.rebuilt_header_hash) || !tail_hashes(from.fd, t.old_length, t.tail)) {
        kf_detail_io(KF_E_READ, side);
        return KF_E_READ;
    }
    unsigned char trailer[TRAILER_SIZE];
    trailer_image(t, trailer);
    if (!pwrite_exact(side_fd, trailer, TRAILER_SIZE, length) || kf_sys_sync(side_fd) != 0) {
        kf_detail_io(KF_E_WRITE, side);
        return KF_E_WRITE;
    }
    return 1;
}

int side_put_in_place(int side_fd, const char* side, int fd, const char* path, int64_t length, int64_t file_length,
                      bool* file_touched) {
    if (file_touched) *file_touched = false;
    // Room for the new length first: a full volume fails here, before any old byte is overwritten,
    // and the file is still the old one whole. Where the system cannot reserve room, the part
    // beyond the file's end is written first, to the same end.
    const int reserved = kf_sys_reserve(fd, static_cast<int32_t>(length));
    if (reserved == -1) {
        kf_detail_io(KF_E_WRITE, path);
        return KF_E_WRITE;
    }
    const int64_t overlap = reserved == 0 ? length : std::clamp<int64_t>(file_length, 0, length);
    const auto copy = [&](int64_t at, int64_t n) {
        const int r = copy_between(side_fd, at, fd, at, n);
        if (r != 1) kf_detail_io(r, r == KF_E_READ ? side : path);
        return r;
    };
    int r = copy(overlap, length - overlap);
    if (r != 1) return r;
    if (file_touched) *file_touched = true;
    r = copy(0, overlap);
    if (r != 1) return r;
    // The file durable before the side file stops being its copy, with syncing off too: a crash
    // must leave the one or the other whole.
    if (kf_sys_truncate(fd, static_cast<int32_t>(length)) != 0 || kf_sys_sync(fd) != 0) {
        kf_detail_io(KF_E_WRITE, path);
        return KF_E_WRITE;
    }
    // Cut to nothing the side file can never again be copied over the file, which later changes
    // may have changed by then. Should the cut not last a crash, the rebuilt file comes back and
    // is put in place again: what syncing off may lose is only what was done since.
    if (!invalidate_journal(side_fd)) {
        kf_detail_io(KF_E_WRITE, side);
        return KF_E_WRITE;
    }
    kf_sys_remove(side);
    return 1;
}

namespace {

// The journal's old bytes in memory, as a change of the file back to its committed state, for a
// reader that may not write it back.
int load_overlay(int jfd, const Survey& s, int64_t file_length, KfChange** out) {
    std::vector<SpanEntry> spans;
    bool read_failed = false;
    if (!read_directory(jfd, s.head, s.size, &spans, &read_failed)) return KF_E_READ;
    int64_t total = 0;
    for (const SpanEntry& span : spans) total += std::clamp<int64_t>(s.head.old_length - span.offset, 0, span.length);
    if (total > OVERLAY_LIMIT) return KF_E_BUSY;
    auto* o = new KfChange();
    o->base_length = file_length;
    o->length = s.head.old_length;
    Stream body{jfd, JOURNAL_HEAD + s.head.spans * DIRECTORY_ENTRY, s.size};
    for (const SpanEntry& span : spans) {
        const int64_t old_n = std::clamp<int64_t>(s.head.old_length - span.offset, 0, span.length);
        KfRegion r{static_cast<int32_t>(span.offset), std::vector<unsigned char>(static_cast<size_t>(old_n))};
        int64_t filled = 0;
        const int64_t span_end = span.offset + span.length;
        for (int64_t p = span.offset; p < span_end; p = piece_end(p, span_end)) {
            const int64_t n = std::clamp<int64_t>(s.head.old_length - p, 0, piece_end(p, span_end) - p);
            unsigned char word[PIECE_HASH];
            if (!body.take(r.bytes.data() + filled, n) || !body.take(word, PIECE_HASH)) {
                delete o;
                return KF_E_READ;
            }
            filled += n;
        }
        if (old_n > 0) o->regions.push_back(std::move(r));
    }
    *out = o;
    return 1;
}

}  // namespace

int side_file_settle(const char* path, int fd, bool can_write, KfChange** committed, KfKeptJournal** kept_slot,
                     bool* file_untouched) {
    const std::string side = side_path(path);
    KfKeptJournal* kept = kept_slot ? *kept_slot : nullptr;
    if (kept) kept->current = false;
    // Only a rollback and a rebuilt file put in place write the file.
    if (file_untouched) *file_untouched = true;
    // Nothing there, or a side file of no bytes (a writer's journal kept between its commits, by an
    // earlier version of this library too): nothing to undo. One look at the name, which a writer
    // that keeps its journal needs for the journal's sake: between its operations, holding no
    // lock, another program may have removed it (another handle's close, a program of an earlier
    // version that took it for a leftover) or put another side file there (a growth, a writer that
    // took it up and died in its commit). Its own journal, spent, is known by one read more.
    KfFileId named{};
    int64_t size = -1;
    if (!kf_sys_path_id(side.c_str(), &named, &size)) return 1;
    if (kept && named.file != 0 && named == kept->id && spent_or_empty(kept->fd, size)) {
        kept->current = true;
        return 1;
    }
    // Not the handle's to write over in this operation: another side file there, or the journal
    // with another writer's change in it, which is settled below (and so removed). Let go first:
    // on Windows a name whose file is removed stays taken while a descriptor holds the file, and
    // would refuse the open below and the journal made anew afterwards.
    if (kept) {
        kept_let_go(kept_slot);
        if (!kf_sys_path_id(side.c_str(), &named, &size)) return 1;
    }
    if (size <= 0) return 1;
    // Rolling back reads the journal; cutting it to nothing needs the right to write it, but its
    // removal does as well, where the directory may be written.
    bool journal_writable = can_write;
    int jfd = can_write ? kf_sys_open_exact(side.c_str(), KF_SYS_RDWR, 0) : -1;
    if (jfd < 0) {
        journal_writable = false;
        jfd = kf_sys_open_exact(side.c_str(), KF_SYS_RDONLY, 0);
    }
    if (jfd < 0) {
        if (kf_sys_access(side.c_str(), 0) != 0) return 1;
        kf_detail_system("cannot open the side file", side.c_str(), "the system refused it");
        return KF_E_OPEN;
    }
    const Survey s = survey_side(jfd, fd);
    switch (s.kind) {
    case SideKind::UNREADABLE:
        kf_detail_io(KF_E_READ, side.c_str());
        kf_sys_close(jfd);
        return KF_E_READ;
    case SideKind::SPENT:
        // Another handle's kept journal: nothing to undo, and that writer's to write over.
        kf_sys_close(jfd);
        return 1;
    case SideKind::LEFTOVER:
    case SideKind::SETTLED:
        // Nothing to undo: a rebuilt file never marked whole, nothing, a journal that never
        // reached the disk (the file then untouched) or one whose change is whole in the file.
        // A reader that may not remove it reads the file as it stands. A side file of no bytes
        // is a writer's journal kept between its commits: it stays.
        kf_sys_close(jfd);
        if (s.size == 0) return 1;
        if (!can_write) return committed ? 1 : 0;
        if (kf_sys_remove(side.c_str()) != 0 && kf_sys_access(side.c_str(), 0) == 0) {
            kf_detail_system("cannot remove the side file", side.c_str(), "the system refused it");
            return KF_E_OPEN;
        }
        return 1;
    case SideKind::ALIEN:
        kf_sys_close(jfd);
        if (!can_write) return committed ? 1 : 0;
        {
            const int aside = set_aside(side, path, s.why, false);
            if (aside == 1) kf_detail_clear();
            return aside;
        }
    case SideKind::FOREIGN:
    case SideKind::DAMAGED: {
        kf_sys_close(jfd);
        const bool damaged = s.kind == SideKind::DAMAGED;
        if (!can_write && committed) {
            kf_detail_set("the side file " + side + " " + s.why + "; a program that may write " + path +
                          " sets it aside" + (damaged ? ", and the file may be half changed: check it (kfadmin check)" : ""));
            return KF_E_DAMAGED;
        }
        if (!can_write) return 0;
        const int aside = set_aside(side, path, s.why, damaged);
        return aside == 1 ? KF_E_DAMAGED : aside;
    }
    case SideKind::REBUILT: {
        // A growth that died while copying its rebuilt file over the file: the copy is finished.
        if (!can_write) {
            kf_sys_close(jfd);
            if (!committed) return 0;
            kf_detail_set("the rebuilt file " + side + " of an unfinished growth of " + path +
                          " waits for a program that may write the file to put it in place");
            return KF_E_OPEN;
        }
        if (file_untouched) *file_untouched = false;
        const int r = side_put_in_place(jfd, side.c_str(), fd, path, s.rebuilt, kf_sys_size(fd));
        kf_sys_close(jfd);
        return r;
    }
    case SideKind::UNDO:
        break;
    }
    if (!can_write) {
        // A reader that may not write: the committed state, in memory.
        int r = 0;
        if (committed) {
            // The reader's view then holds the old bytes: nothing else may come from elsewhere.
            delete *committed;
            *committed = nullptr;
            const int64_t file_length = kf_sys_size(fd);
            r = file_length < 0 ? KF_E_READ : load_overlay(jfd, s, file_length, committed);
            if (r == KF_E_BUSY) {
                kf_detail_set("the journal " + side + " is too large to be read past: it waits for a program that may "
                              "write " + path + " to roll it back");
            } else if (r != 1) {
                kf_detail_io(r, side.c_str());
            }
        }
        kf_sys_close(jfd);
        return r;
    }
    if (file_untouched) *file_untouched = false;
    if (!roll_back(jfd, fd, s.head, s.size)) {
        kf_detail_io(KF_E_WRITE, path);
        kf_sys_close(jfd);
        return KF_E_WRITE;
    }
    // The file is as before the change: the journal undoes nothing more, cut to nothing or, where
    // only the directory may be written, once its name is durably gone.
    const bool cut = journal_writable && invalidate_journal(jfd);
    kf_sys_close(jfd);
    if (cut) {
        kf_sys_remove(side.c_str());
        return 1;
    }
    if (kf_sys_remove(side.c_str()) != 0 || (g_sync && kf_sys_sync_directory(side.c_str()) != 0)) {
        kf_detail_system("cannot remove the journal", side.c_str(), "the system refused it");
        return KF_E_WRITE;
    }
    return 1;
}
