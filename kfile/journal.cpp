// The write set of an operation, the rollback journal, commit and rollback.
//
// The journal, "<file>.journal" beside the file; integers 32-bit little-endian:
//
//   offset  width  field
//   0       8      "KFJRNL01"
//   8       4      the file's length before the change
//   12      4      the number of regions that follow
//   16      4      FNV-1a (32-bit) of bytes 0 to 15
//   then per region:
//   0       4      its offset in the file
//   4       4      its length n
//   8       n      the file's bytes there before the change
//   8+n     4      FNV-1a of the region's offset, length and bytes
//
// A journal is valid only when every checksum holds and every region lies inside the old length: a
// journal cut short by a crash was never synced, so the file was never touched after it.
//
// A rebuilt file of growth is followed by its trailer, the last 16 bytes of the side file:
//
//   0       8      "KFGROW01"
//   8       4      the rebuilt file's length (where the trailer begins)
//   12      4      FNV-1a of bytes 0 to 11
#include "kfile/journal.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "kfile/sys.h"

namespace {

bool g_sync = true;
KfCommitStats g_last_commit = {};

constexpr char JOURNAL_MAGIC[8] = {'K', 'F', 'J', 'R', 'N', 'L', '0', '1'};
constexpr char REBUILT_MAGIC[8] = {'K', 'F', 'G', 'R', 'O', 'W', '0', '1'};
constexpr int32_t TRAILER_SIZE = 16;
constexpr int32_t COPY_BLOCK = 64 * 1024;
// Regions of a change this close together are written as one span: a few bytes more read and
// written cost less than a call more.
constexpr int64_t SPAN_GAP = 1024;
constexpr int32_t JOURNAL_HEAD = 20;
constexpr int32_t REGION_HEAD = 8;
constexpr int JOURNAL_PERMISSIONS = 0664;
// A journal holds the old bytes of one operation's regions; one larger than this is no journal of
// ours, and is not read into memory.
constexpr int64_t JOURNAL_LIMIT = int64_t{256} << 20;

uint32_t fnv1a(const unsigned char* bytes, size_t n, uint32_t h = 2166136261u) {
    for (size_t i = 0; i < n; ++i) {
        h ^= bytes[i];
        h *= 16777619u;
    }
    return h;
}

bool fits_offsets(int64_t offset, int64_t count) { return offset >= 0 && count >= 0 && offset + count <= INT32_MAX; }

// Reads count bytes at offset; true when all of them came.
bool pread_exact(int fd, void* buffer, int64_t count, int64_t offset) {
    auto* b = static_cast<unsigned char*>(buffer);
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

std::vector<unsigned char> journal_image(int64_t base_length, const std::vector<KfRegion>& originals) {
    std::vector<unsigned char> out(JOURNAL_MAGIC, JOURNAL_MAGIC + sizeof JOURNAL_MAGIC);
    put_word(out, static_cast<int32_t>(base_length));
    put_word(out, static_cast<int32_t>(originals.size()));
    put_word(out, static_cast<int32_t>(fnv1a(out.data(), out.size())));
    for (const KfRegion& r : originals) {
        const size_t at = out.size();
        put_word(out, r.offset);
        put_word(out, static_cast<int32_t>(r.bytes.size()));
        out.insert(out.end(), r.bytes.begin(), r.bytes.end());
        put_word(out, static_cast<int32_t>(fnv1a(out.data() + at, out.size() - at)));
    }
    return out;
}

// The journal's regions when it is valid, for a file of old length *base_length.
bool parse_journal(const std::vector<unsigned char>& image, int64_t* base_length, std::vector<KfRegion>* regions) {
    if (image.size() < JOURNAL_HEAD || std::memcmp(image.data(), JOURNAL_MAGIC, sizeof JOURNAL_MAGIC) != 0) return false;
    if (static_cast<uint32_t>(get_le32(image.data() + 16)) != fnv1a(image.data(), 16)) return false;
    const int32_t length = get_le32(image.data() + 8);
    const int32_t count = get_le32(image.data() + 12);
    if (length < 0 || count < 0) return false;
    size_t at = JOURNAL_HEAD;
    for (int32_t i = 0; i < count; ++i) {
        if (image.size() - at < REGION_HEAD) return false;
        const int32_t offset = get_le32(image.data() + at);
        const int32_t n = get_le32(image.data() + at + 4);
        if (offset < 0 || n < 0 || static_cast<int64_t>(offset) + n > length) return false;
        if (image.size() - at - REGION_HEAD < static_cast<size_t>(n) + KF_WORD_SIZE) return false;
        const size_t sum_at = at + REGION_HEAD + static_cast<size_t>(n);
        if (static_cast<uint32_t>(get_le32(image.data() + sum_at)) != fnv1a(image.data() + at, sum_at - at)) return false;
        regions->push_back(KfRegion{offset, std::vector<unsigned char>(image.begin() + static_cast<std::ptrdiff_t>(at + REGION_HEAD),
                                                                       image.begin() + static_cast<std::ptrdiff_t>(sum_at))});
        at = sum_at + KF_WORD_SIZE;
    }
    *base_length = length;
    return true;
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

void trailer_image(int64_t length, unsigned char (&out)[TRAILER_SIZE]) {
    std::memcpy(out, REBUILT_MAGIC, sizeof REBUILT_MAGIC);
    put_le32(out + 8, static_cast<int32_t>(length));
    put_le32(out + 12, static_cast<int32_t>(fnv1a(out, 12)));
}

// The length of the rebuilt file that the side file holds whole, or -1.
int64_t rebuilt_length(int side_fd, int64_t size) {
    if (size < TRAILER_SIZE || size - TRAILER_SIZE > INT32_MAX) return -1;
    unsigned char trailer[TRAILER_SIZE];
    if (!pread_exact(side_fd, trailer, TRAILER_SIZE, size - TRAILER_SIZE)) return -1;
    unsigned char expected[TRAILER_SIZE];
    trailer_image(size - TRAILER_SIZE, expected);
    return std::memcmp(trailer, expected, TRAILER_SIZE) == 0 ? size - TRAILER_SIZE : -1;
}

}  // namespace

void kf_set_sync(bool on) { g_sync = on; }
const KfCommitStats& kf_last_commit() { return g_last_commit; }
bool kf_sync_on() { return g_sync; }

std::string side_path(const char* path) { return std::string(path) + ".journal"; }

int64_t io_length(const KeyedFile* h) { return h->change ? h->change->length : kf_sys_size(h->fd); }

int io_read(KeyedFile* h, int64_t offset, void* buffer, int32_t count) {
    if (!fits_offsets(offset, count)) return KF_E_SEEK;
    if (count == 0) return 1;
    auto* out = static_cast<unsigned char*>(buffer);
    const KfChange* c = h->change;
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
    for (const KfRegion& r : c->regions) {
        const int64_t lo = std::max<int64_t>(offset, r.offset);
        const int64_t hi = std::min<int64_t>(end, r.end());
        if (lo < hi) std::memcpy(out + (lo - offset), r.bytes.data() + (lo - r.offset), static_cast<size_t>(hi - lo));
    }
    return 1;
}

int io_write(KeyedFile* h, int64_t offset, const void* buffer, int32_t count) {
    if (!fits_offsets(offset, count)) return KF_E_SEEK;
    if (count == 0) return 1;
    const auto* in = static_cast<const unsigned char*>(buffer);
    KfChange* c = h->change;
    if (!c) return pwrite_exact(h->fd, in, count, offset) ? 1 : KF_E_WRITE;
    // The new region swallows every region it overlaps or touches.
    int64_t lo = offset;
    int64_t hi = offset + count;
    auto first = std::lower_bound(c->regions.begin(), c->regions.end(), lo,
                                  [](const KfRegion& r, int64_t at) { return r.end() < at; });
    auto last = first;
    while (last != c->regions.end() && last->offset <= hi) ++last;
    if (first != last) {
        lo = std::min<int64_t>(lo, first->offset);
        hi = std::max<int64_t>(hi, (last - 1)->end());
    }
    KfRegion merged{static_cast<int32_t>(lo), std::vector<unsigned char>(static_cast<size_t>(hi - lo))};
    for (auto it = first; it != last; ++it) {
        std::memcpy(merged.bytes.data() + (it->offset - lo), it->bytes.data(), it->bytes.size());
    }
    std::memcpy(merged.bytes.data() + (offset - lo), in, static_cast<size_t>(count));
    const auto at = c->regions.erase(first, last);
    c->regions.insert(at, std::move(merged));
    c->length = std::max<int64_t>(c->length, offset + count);
    return 1;
}

void change_begin(KeyedFile* h, int64_t file_length) {
    h->change = new KfChange();
    h->change->base_length = file_length;
    h->change->length = file_length;
}

void change_drop(KeyedFile* h) {
    delete h->change;
    h->change = nullptr;
}

int change_commit(KeyedFile* h) {
    KfChange* c = h->change;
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
            if (!pread_exact(fd, o.bytes.data(), n, span.offset)) {
                kf_detail_io(KF_E_READ, h->path);
                change_drop(h);
                return KF_E_READ;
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
    const std::vector<unsigned char> image = journal_image(c->base_length, originals);
    g_last_commit = KfCommitStats{static_cast<int32_t>(spans.size()), static_cast<int32_t>(originals.size()), 0,
                                  static_cast<int64_t>(image.size()), 0};
    for (const KfRegion& o : originals) g_last_commit.old_bytes += static_cast<int64_t>(o.bytes.size());
    for (const KfRegion& span : spans) g_last_commit.span_bytes += static_cast<int64_t>(span.bytes.size());
    const int jfd = kf_sys_open_exact(journal.c_str(), KF_SYS_CREATE_NEW, JOURNAL_PERMISSIONS);
    if (jfd < 0) {
        kf_detail_system("cannot create the journal", journal.c_str(), "the system refused it");
        change_drop(h);
        return KF_E_WRITE;
    }
    bool journaled = pwrite_exact(jfd, image.data(), static_cast<int64_t>(image.size()), 0);
    if (journaled && g_sync) journaled = kf_sys_sync(jfd) == 0 && kf_sys_sync_directory(journal.c_str()) == 0;
    if (!journaled) {
        kf_detail_io(KF_E_WRITE, journal.c_str());
        kf_sys_close(jfd);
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
    if (written && g_sync) written = kf_sys_sync(fd) == 0;

    // 3. The commit point: the journal invalidated. Until then a failure puts the old bytes back;
    // where even that fails, the journal stays for the next operation to roll back.
    if (!written || !invalidate_journal(jfd)) {
        kf_detail_io(KF_E_WRITE, h->path);
        if (restore_file(fd, c->base_length, originals) && invalidate_journal(jfd)) {
            kf_sys_close(jfd);
            kf_sys_remove(journal.c_str());
        } else {
            kf_sys_close(jfd);
        }
        change_drop(h);
        return KF_E_WRITE;
    }
    kf_sys_close(jfd);
    kf_sys_remove(journal.c_str());
    change_drop(h);
    return 1;
}

int side_mark_rebuilt(int side_fd, const char* side, int64_t length) {
    // The bytes first, durably, and only then the trailer that says they are whole.
    if (g_sync && (kf_sys_sync(side_fd) != 0 || kf_sys_sync_directory(side) != 0)) {
        kf_detail_io(KF_E_WRITE, side);
        return KF_E_WRITE;
    }
    unsigned char trailer[TRAILER_SIZE];
    trailer_image(length, trailer);
    if (!pwrite_exact(side_fd, trailer, TRAILER_SIZE, length) || (g_sync && kf_sys_sync(side_fd) != 0)) {
        kf_detail_io(KF_E_WRITE, side);
        return KF_E_WRITE;
    }
    return 1;
}

int side_put_in_place(int side_fd, const char* side, int fd, const char* path, int64_t length) {
    std::vector<unsigned char> block(COPY_BLOCK);
    for (int64_t at = 0; at < length;) {
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(COPY_BLOCK, length - at));
        if (!pread_exact(side_fd, block.data(), n, at)) {
            kf_detail_io(KF_E_READ, side);
            return KF_E_READ;
        }
        if (!pwrite_exact(fd, block.data(), n, at)) {
            kf_detail_io(KF_E_WRITE, path);
            return KF_E_WRITE;
        }
        at += n;
    }
    if (kf_sys_truncate(fd, static_cast<int32_t>(length)) != 0 || (g_sync && kf_sys_sync(fd) != 0)) {
        kf_detail_io(KF_E_WRITE, path);
        return KF_E_WRITE;
    }
    // Cut to nothing the side file can never again be copied over the file, which later changes
    // may have changed by then.
    if (!invalidate_journal(side_fd)) {
        kf_detail_io(KF_E_WRITE, side);
        return KF_E_WRITE;
    }
    kf_sys_remove(side);
    return 1;
}

int side_file_settle(const char* path, int fd, bool can_write) {
    const std::string side = side_path(path);
    if (kf_sys_access(side.c_str(), 0) != 0) return 1;
    const int jfd = kf_sys_open_exact(side.c_str(), can_write ? KF_SYS_RDWR : KF_SYS_RDONLY, 0);
    if (jfd < 0) return kf_sys_access(side.c_str(), 0) != 0 ? 1 : KF_E_OPEN;
    const int64_t size = kf_sys_size(jfd);
    unsigned char magic[sizeof JOURNAL_MAGIC] = {};
    const bool journal_like = size >= JOURNAL_HEAD && pread_exact(jfd, magic, sizeof magic, 0) &&
                              std::memcmp(magic, JOURNAL_MAGIC, sizeof magic) == 0;
    int64_t base_length = 0;
    std::vector<KfRegion> regions;
    bool valid = false;
    if (journal_like && size <= JOURNAL_LIMIT) {
        std::vector<unsigned char> image(static_cast<size_t>(size));
        valid = pread_exact(jfd, image.data(), size, 0) && parse_journal(image, &base_length, &regions);
    }
    if (journal_like && size > JOURNAL_LIMIT) {
        kf_sys_close(jfd);
        kf_detail_set("the side file " + side + " is too large to be a journal of this library; it was left alone");
        return KF_E_DAMAGED;
    }
    const int64_t rebuilt = journal_like ? -1 : rebuilt_length(jfd, size);
    if (rebuilt >= 0) {
        // A growth that died while copying its rebuilt file over the file: the copy is finished.
        if (!can_write) {
            kf_sys_close(jfd);
            return 0;
        }
        const int r = side_put_in_place(jfd, side.c_str(), fd, path, rebuilt);
        kf_sys_close(jfd);
        return r;
    }
    if (!valid) {
        // No journal (a rebuilt file that was never marked whole, nothing, or a journal that a
        // crash cut before it was synced, so before the file was touched): nothing to undo.
        // A reader removes only what its bytes show to be this library's own leftover (a journal
        // cut to nothing, or one with the journal's mark whose checksums fail); anything else it
        // did not understand is left for a writer, which needs the name.
        kf_sys_close(jfd);
        if (can_write || size == 0 || journal_like) kf_sys_remove(side.c_str());
        return 1;
    }
    if (!can_write) {
        kf_sys_close(jfd);
        return 0;
    }
    if (!restore_file(fd, base_length, regions) || !invalidate_journal(jfd)) {
        kf_detail_io(KF_E_WRITE, path);
        kf_sys_close(jfd);
        return KF_E_WRITE;
    }
    kf_sys_close(jfd);
    kf_sys_remove(side.c_str());
    return 1;
}
