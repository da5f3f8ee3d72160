// Journals made by hand beside a file, as a crash, a careless copy or a damaged disk leaves them: a
// journal is applied only to the file and the state it was written for; one that does not belong,
// or that was damaged after its sync, is set aside under a name of its own, never applied and never
// removed, and the operation fails with an account that names it; one that never reached the disk
// is removed; roll back streams in bounded memory and never makes the file longer; a reader that
// may not write reads the committed state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kfile/kfile_inspect.h"
#include "kfile/lock.h"
#include "kfile/sys_probe.h"
#include "write_support.h"

namespace {

constexpr int32_t KIND = 9;
using Bytes = std::vector<unsigned char>;

std::string rec(int32_t key, const std::string& tag) {
    std::string text = tag + " " + std::to_string(key) + " ";
    text.resize(24, static_cast<char>('a' + key % 26));
    return int_record(key, text);
}

void put(const std::string& path, const Bytes& bytes) { fx_write(FixtureFile{0, bytes}, path); }

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A closed file of the records with keys first..last, tagged.
Bytes make_file(const std::string& path, int32_t first, int32_t last, const std::string& tag = "old", int32_t capacity = 40) {
    std::filesystem::remove(path);
    KeyedFile* h = KFILE_create(path.c_str(), KIND, KEY_INT32, 0, 4, capacity, 5);
    EXPECT_NE(h, nullptr);
    if (!h) return {};
    for (int32_t k = first; k <= last; ++k) {
        const std::string r = rec(k, tag);
        EXPECT_EQ(KFILE_add(h, r.data(), static_cast<int32_t>(r.size())), 1);
    }
    EXPECT_EQ(KFILE_close(h), 1);
    return fx_read_file(path);
}

// A change that died in its commit once its journal was durable and part of it was in the file:
// the file before, the file as the change left it, and the journal (written over `side_before`,
// when given: the spent journal that a writer kept).
struct Hot {
    Bytes before;
    Bytes torn;
    Bytes journal;
};

template <class Op>
Hot hot_state(const std::string& path, Op op, const Bytes* side_before = nullptr) {
    Hot hot;
    hot.before = fx_read_file(path);
    const std::string side = path + ".journal";
    for (int64_t k = 1; k < 500; ++k) {
        put(path, hot.before);
        std::filesystem::remove(side);
        if (side_before) put(side, *side_before);
        KeyedFile* h = KFILE_open(path.c_str(), KIND, KF_MODE_UPDATE);
        EXPECT_NE(h, nullptr);
        if (!h) break;
        kf_sys_probe_reset();
        kf_sys_probe.fault_mode = KF_FAULT_CRASH;
        kf_sys_probe.fail_at = k;
        op(h);
        const bool fired = kf_sys_probe.fault_fired;
        kf_sys_probe.fail_at = 0;
        handle_abandon(h);
        if (!fired) break;
        if (side_file_left(path) && fx_read_file(path) != hot.before) {
            hot.torn = fx_read_file(path);
            hot.journal = fx_read_file(side);
            std::filesystem::remove(side);
            put(path, hot.before);
            return hot;
        }
    }
    ADD_FAILURE() << "the change never left a journal and a changed file";
    return hot;
}

Hot hot_delete(const std::string& path, int32_t key) {
    return hot_state(path, [key](KeyedFile* h) {
        const std::string field = int_record(key, "");
        KFILE_delete(h, field.data());
    });
}

// The records of the file as a reader finds them, or "fails: <code>".
std::string records_of(const std::string& path, int32_t first, int32_t last) {
    KeyedFile* h = KFILE_open(path.c_str(), KIND, KF_MODE_READ);
    if (!h) return "fails: " + std::to_string(kf_errno) + " " + KFILE_last_detail();
    std::string out;
    for (int32_t k = first; k <= last; ++k) {
        const std::string field = int_record(k, "");
        char buf[256];
        int32_t n = 0;
        if (KFILE_read(h, field.data(), buf, sizeof buf, &n, "eq") == 1) out += std::string(buf, static_cast<size_t>(n)) + "|";
    }
    out += "count " + std::to_string(h->record_count);
    EXPECT_SOUND(h);
    KFILE_close(h);
    return out;
}

std::string expected_records(int32_t first, int32_t last, int32_t missing = 0) {
    std::string out;
    int32_t count = 0;
    for (int32_t k = first; k <= last; ++k) {
        if (k == missing) continue;
        out += rec(k, "old") + "|";
        ++count;
    }
    return out + "count " + std::to_string(count);
}

uint64_t fnv64(const unsigned char* b, size_t n, uint64_t h = 14695981039346656037ull) {
    for (size_t i = 0; i < n; ++i) {
        h ^= b[i];
        h *= 1099511628211ull;
    }
    return h;
}
void put_long(unsigned char* at, uint64_t v) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint64_t get_long(const unsigned char* at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | at[i];
    return v;
}
// The journal's head and directory (docs/transactions.md): the head is 124 bytes, its checksum the
// last 8 of them; the directory's hash, from the salt, at 40.
constexpr size_t HEAD = 124;
size_t head_and_directory(const Bytes& j) { return HEAD + 16 * static_cast<size_t>(get_le32(j.data() + 36)); }
void reseal(Bytes& j) {
    const uint64_t salt = get_long(j.data() + 8);
    put_long(j.data() + 40, fnv64(j.data() + HEAD, head_and_directory(j) - HEAD, 14695981039346656037ull ^ salt));
    put_long(j.data() + 116, fnv64(j.data(), 116));
}

struct JournalTest : ::testing::Test {
    ScratchDir dir = scratch_dir();
    std::string path = dir.path("f");
    std::string side = path + ".journal";
    std::string kept = side + ".kept1";

    // Opens with the journal beside the file and expects it set aside, the file untouched.
    void expect_set_aside(const Bytes& file, const Bytes& journal, const std::string& why) {
        SCOPED_TRACE(why);
        put(path, file);
        put(side, journal);
        std::filesystem::remove(kept);
        kf_errno = 0;
        KeyedFile* h = KFILE_open(path.c_str(), KIND, KF_MODE_READ);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(kf_errno, KF_E_DAMAGED);
        const std::string detail = KFILE_last_detail();
        EXPECT_TRUE(has(detail, side) && has(detail, kept)) << detail;
        EXPECT_TRUE(has(detail, why)) << detail;
        if (h) KFILE_close(h);
        EXPECT_EQ(fx_read_file(path), file) << "a journal that does not belong was applied";
        EXPECT_FALSE(std::filesystem::exists(side));
        EXPECT_EQ(fx_read_file(kept), journal) << "the journal set aside is not the one found";
    }
};

}  // namespace

// Another file's journal, a backup restored beside the hot journal of a crashed writer, and the
// journal of an earlier change over a later state: never applied, set aside, the file as it was;
// the next operation reads the file.
TEST_F(JournalTest, AJournalThatDoesNotBelongIsSetAsideAndNeverApplied) {
    make_file(path, 1, 9);
    const Hot hot = hot_delete(path, 5);

    const std::string other = dir.path("o");
    const Bytes thirty = make_file(other, 100, 129);
    expect_set_aside(thirty, hot.journal, "was written for another");
    EXPECT_EQ(records_of(path, 100, 129), expected_records(100, 129));

    // The backup: the same file some changes earlier, copied over it.
    const Bytes backup = make_file(other, 1, 7);
    expect_set_aside(backup, hot.journal, "was written for another");
    EXPECT_EQ(records_of(path, 1, 9), expected_records(1, 7));

    // The journal of the delete, after it was rolled back and two later changes were made.
    put(path, hot.before);
    KeyedFile* h = KFILE_open(path.c_str(), KIND, KF_MODE_UPDATE);
    ASSERT_NE(h, nullptr);
    for (int32_t k : {10, 11}) {
        const std::string r = rec(k, "old");
        ASSERT_EQ(KFILE_add(h, r.data(), static_cast<int32_t>(r.size())), 1);
    }
    ASSERT_EQ(KFILE_close(h), 1);
    expect_set_aside(fx_read_file(path), hot.journal, "was written for another state of the file");
    EXPECT_EQ(records_of(path, 1, 11), expected_records(1, 11));
}

// A journal whose change the file holds whole (an earlier change's journal that shows again after a
// crash, over the state that change made) undoes nothing: it is removed, and the acknowledged change
// stays.
TEST_F(JournalTest, AnEarlierChangesJournalOverTheStateItMadeIsRemovedUnapplied) {
    make_file(path, 1, 9);
    const Hot hot = hot_delete(path, 5);
    KeyedFile* h = KFILE_open(path.c_str(), KIND, KF_MODE_UPDATE);
    ASSERT_NE(h, nullptr);
    const std::string field = int_record(5, "");
    ASSERT_EQ(KFILE_delete(h, field.data()), 1);
    ASSERT_EQ(KFILE_close(h), 1);
    const Bytes deleted = fx_read_file(path);
    put(side, hot.journal);
    EXPECT_EQ(records_of(path, 1, 9), expected_records(1, 9, 5));
    EXPECT_EQ(fx_read_file(path), deleted);
    EXPECT_FALSE(std::filesystem::exists(side));
    EXPECT_FALSE(std::filesystem::exists(kept));
}

// One byte changed anywhere, or the journal cut short anywhere, after the file was touched: never
// taken for a journal that was never synced; set aside, and the file reported as needing a check.
TEST_F(JournalTest, AJournalDamagedAfterItsSyncIsSetAsideAndTheFileReportedForCheck) {
    make_file(path, 1, 9);
    const Hot hot = hot_delete(path, 5);
    // The hot journal as it is rolls back.
    put(path, hot.torn);
    put(side, hot.journal);
    EXPECT_EQ(records_of(path, 1, 9), expected_records(1, 9));
    EXPECT_EQ(fx_read_file(path), hot.before);

    // Every byte of the head and the directory, every fifth of the bodies (every one is a minute's
    // run under Wine).
    auto next = [&](size_t i) { return i < head_and_directory(hot.journal) ? i + 1 : i + 5; };
    int cases = 0;
    for (size_t i = 0; i < hot.journal.size(); i = next(i)) {
        Bytes flipped = hot.journal;
        flipped[i] ^= 0x5A;
        SCOPED_TRACE("byte " + std::to_string(i) + " changed");
        expect_set_aside(hot.torn, flipped, "check it");
        ++cases;
        if (::testing::Test::HasFailure()) return;
    }
    for (size_t n = 1; n < hot.journal.size(); n = next(n)) {
        SCOPED_TRACE("cut to " + std::to_string(n) + " bytes");
        expect_set_aside(hot.torn, Bytes(hot.journal.begin(), hot.journal.begin() + static_cast<std::ptrdiff_t>(n)), "check it");
        ++cases;
        if (::testing::Test::HasFailure()) return;
    }
    std::printf("%d damaged journals of %zu bytes set aside\n", cases, hot.journal.size());
}

// A journal that never reached the disk whole (cut short after its head, sectors of it lost, bytes of
// its bodies changed) beside the file it never touched: removed, and the file reads as it was.
TEST_F(JournalTest, AJournalThatNeverReachedTheDiskIsRemoved) {
    // Records long enough for the journal to span several sectors.
    const Bytes before = make_file(path, 1, 30);
    const Hot hot = hot_state(path, [](KeyedFile* h) {
        KFILE_begin_batch(h);
        for (int32_t k = 31; k <= 40; ++k) {
            const std::string r = rec(k, "new");
            KFILE_add(h, r.data(), static_cast<int32_t>(r.size()));
        }
        KFILE_end_batch(h, 1);
    });
    ASSERT_GT(hot.journal.size(), 1024u);
    std::vector<Bytes> torn;
    for (size_t n = head_and_directory(hot.journal); n < hot.journal.size(); n += 7) {
        torn.emplace_back(hot.journal.begin(), hot.journal.begin() + static_cast<std::ptrdiff_t>(n));
    }
    for (size_t sector = 512; sector < hot.journal.size(); sector += 512) {
        Bytes lost = hot.journal;
        std::fill(lost.begin() + static_cast<std::ptrdiff_t>(sector),
                  lost.begin() + static_cast<std::ptrdiff_t>(std::min(sector + 512, lost.size())), 0);
        torn.push_back(lost);
    }
    for (size_t i = head_and_directory(hot.journal); i < hot.journal.size(); i += 13) {
        Bytes flipped = hot.journal;
        flipped[i] ^= 0x5A;
        torn.push_back(flipped);
    }
    for (const Bytes& j : torn) {
        put(path, before);
        put(side, j);
        EXPECT_EQ(records_of(path, 1, 30), expected_records(1, 30));
        EXPECT_EQ(fx_read_file(path), before);
        EXPECT_FALSE(std::filesystem::exists(side));
        EXPECT_FALSE(std::filesystem::exists(kept));
        if (::testing::Test::HasFailure()) return;
    }
}

// A side file that cannot be any of the library's (not even a damaged journal), however large,
// blocks nothing: set aside, and the operation and the inspection commands go on with the file.
TEST_F(JournalTest, ASideFileOfNoKindTheLibraryWritesIsSetAsideAndBlocksNothing) {
    const Bytes file = make_file(path, 1, 9);
    // Somebody's notes of 300 MiB, and a file that begins as a journal but is larger than any
    // journal the library writes (KFILE_JOURNAL_LIMIT), here 2.5 GiB: both sparse.
    const struct {
        const char* start;
        uint64_t size;
    } cases[] = {{"notes of somebody", uint64_t{300} << 20}, {"KFJRNL02", uint64_t{5} << 29}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        {
            std::FILE* f = std::fopen(side.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fputs(c.start, f);
            std::fclose(f);
            std::filesystem::resize_file(side, c.size);
        }
        KfCheckOptions options;
        options.report_lost = true;
        KfCheckReport report;
        EXPECT_EQ(KFILE_check_file(path.c_str(), options, &report), 0) << KFILE_last_detail();
        EXPECT_EQ(fx_read_file(path), file);
        EXPECT_FALSE(std::filesystem::exists(side));
        ASSERT_TRUE(std::filesystem::exists(kept));
        EXPECT_EQ(std::filesystem::file_size(kept), c.size);
        std::filesystem::remove(kept);
        EXPECT_EQ(records_of(path, 1, 9), expected_records(1, 9));
    }
}

// A crafted journal whose lengths lie beyond the file's, or whose span runs past its bodies, never
// makes the file longer, nor writes into it.
TEST_F(JournalTest, ACraftedJournalNeverMakesTheFileLonger) {
    make_file(path, 1, 9);
    const Hot hot = hot_delete(path, 5);
    Bytes longer = hot.journal;
    put_le32(longer.data() + 28, get_le32(longer.data() + 28) + (1 << 20));
    put_le32(longer.data() + 32, get_le32(longer.data() + 32) + (1 << 20));
    reseal(longer);
    expect_set_aside(hot.torn, longer, "was written for another state of the file");

    Bytes wider = hot.journal;
    put_le32(wider.data() + 32, get_le32(wider.data() + 32) + (1 << 20));
    const size_t last = head_and_directory(wider) - 16;
    put_le32(wider.data() + last + 4, get_le32(wider.data() + last + 4) + (1 << 19));
    reseal(wider);
    expect_set_aside(hot.torn, wider, "check it");
}

// A large journal (a batch that grows a file journals the whole old file, here 1.2 MiB) rolls back
// with no read or write larger than a block of 64 KiB. KFILE_LARGE_JOURNAL_MB sets another size of
// the file (by hand: up to the 32 MiB a batch may begin on), and KFILE_LARGE_JOURNAL_KEEP a
// directory where the file and its journal are left, for a look at a real program's memory as it
// rolls them back.
TEST_F(JournalTest, ALargeJournalRollsBackInBoundedMemory) {
    const char* mb = std::getenv("KFILE_LARGE_JOURNAL_MB");
    const int32_t records = mb && std::atoi(mb) > 0 ? static_cast<int32_t>((int64_t{std::atoi(mb)} << 20) / 2000) : 600;
    {
        // Made without syncing, in batches of 500 adds.
        const int sync = KFILE_set_sync(0);
        KeyedFile* h = KFILE_create(path.c_str(), KIND, KEY_INT32, 0, 4, records, records);
        ASSERT_NE(h, nullptr);
        for (int32_t k = 1; k <= records; ++k) {
            if (k % 500 == 1) {
                ASSERT_EQ(KFILE_begin_batch(h), 1);
            }
            std::string r = rec(k, "old");
            r.resize(2000, 'x');
            ASSERT_EQ(KFILE_add(h, r.data(), static_cast<int32_t>(r.size())), 1);
            if (k % 500 == 0 || k == records) {
                ASSERT_EQ(KFILE_end_batch(h, 1), 1);
            }
        }
        ASSERT_EQ(KFILE_close(h), 1);
        KFILE_set_sync(sync);
    }
    const Hot hot = hot_state(path, [](KeyedFile* h) {
        KFILE_begin_batch(h);
        const std::string r = rec(-1, "new");
        KFILE_add(h, r.data(), static_cast<int32_t>(r.size()));
        KFILE_end_batch(h, 1);
    });
    ASSERT_GT(hot.journal.size(), size_t{1} << 20);
    // The rebuilt file is one span: its write torn by a power loss, the first half of its sectors
    // new and the rest old.
    Bytes torn = hot.torn;
    std::copy(hot.before.begin() + static_cast<std::ptrdiff_t>(hot.before.size() / 1024 * 512), hot.before.end(),
              torn.begin() + static_cast<std::ptrdiff_t>(hot.before.size() / 1024 * 512));
    put(path, torn);
    put(side, hot.journal);
    if (const char* keep = std::getenv("KFILE_LARGE_JOURNAL_KEEP")) {
        std::filesystem::copy_file(path, std::string(keep) + "/large", std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(side, std::string(keep) + "/large.journal", std::filesystem::copy_options::overwrite_existing);
    }
    static int largest = 0;
    largest = 0;
    kf_sys_probe_reset();
    kf_sys_probe.trace = [](KfSysCallKind kind, int, int count, int64_t) {
        if (kind == KF_CALL_READ || kind == KF_CALL_WRITE) largest = std::max(largest, count);
    };
    KeyedFile* h = KFILE_open(path.c_str(), KIND, KF_MODE_READ);
    kf_sys_probe.trace = nullptr;
    ASSERT_NE(h, nullptr) << KFILE_last_detail();
    EXPECT_EQ(h->record_count, records);
    KFILE_close(h);
    EXPECT_EQ(fx_read_file(path), hot.before);
    EXPECT_LE(largest, 64 * 1024);
}

// A reader that may not write the file (its open for writing refused) reads the committed state:
// the journal's old bytes over the file's, in memory, writing nothing; the next writer rolls back.
TEST_F(JournalTest, AReaderThatMayNotWriteReadsTheCommittedState) {
    make_file(path, 1, 9);
    const Hot hot = hot_delete(path, 5);
    put(path, hot.torn);
    put(side, hot.journal);
    static int opens = 0;
    opens = 0;
    kf_sys_probe_reset();
    kf_sys_probe.fault_mode = KF_FAULT_ERROR;
    // The third open: the file's, the journal's, then the file's for writing, which is refused.
    kf_sys_probe.trace = [](KfSysCallKind kind, int, int, int64_t) {
        if (kind == KF_CALL_OPEN && ++opens == 3) kf_sys_probe.fail_at = kf_sys_probe.total;
    };
    KeyedFile* h = KFILE_open(path.c_str(), KIND, KF_MODE_READ);
    kf_sys_probe.trace = nullptr;
    EXPECT_TRUE(kf_sys_probe.fault_fired);
    kf_sys_probe.fail_at = 0;
    ASSERT_NE(h, nullptr) << KFILE_last_detail();
    std::string found;
    for (int32_t k = 1; k <= 9; ++k) found += read_int_record(h, k) + "|";
    found += "count " + std::to_string(h->record_count);
    EXPECT_EQ(found, expected_records(1, 9));
    EXPECT_EQ(KFILE_close(h), 1);
    EXPECT_EQ(fx_read_file(path), hot.torn) << "a reader that may not write wrote";
    EXPECT_EQ(fx_read_file(side), hot.journal);

    EXPECT_EQ(records_of(path, 1, 9), expected_records(1, 9));
    EXPECT_EQ(fx_read_file(path), hot.before);
    EXPECT_FALSE(std::filesystem::exists(side));
}

// A growth's rebuilt file with its trailer is put in place only over the file it was rebuilt from,
// before or during the copy: not over another file nor a later state of this one; a trailer
// damaged once the copy began is set aside with the file reported for a check; a trailer cut short
// before the copy leaves a leftover, removed.
TEST_F(JournalTest, ARebuiltFileIsPutInPlaceOnlyOverTheFileItWasRebuiltFrom) {
    const Bytes full = make_file(path, 1, 4, "old", 4);
    const Hot hot = hot_state(path, [](KeyedFile* h) {
        const std::string r = rec(5, "new");
        KFILE_add(h, r.data(), static_cast<int32_t>(r.size()));
    });
    // As it was left: the copy is finished.
    put(path, hot.torn);
    put(side, hot.journal);
    EXPECT_EQ(records_of(path, 1, 4), expected_records(1, 4));
    const Bytes grown = fx_read_file(path);
    EXPECT_NE(grown, full);
    EXPECT_FALSE(std::filesystem::exists(side));

    const std::string other = dir.path("o");
    expect_set_aside(make_file(other, 100, 103, "old", 4), hot.journal, "rebuilt file of another");
    // The grown file after two more adds.
    put(path, grown);
    KeyedFile* h = KFILE_open(path.c_str(), KIND, KF_MODE_UPDATE);
    ASSERT_NE(h, nullptr);
    for (int32_t k : {6, 7}) {
        const std::string r = rec(k, "old");
        ASSERT_EQ(KFILE_add(h, r.data(), static_cast<int32_t>(r.size())), 1);
    }
    ASSERT_EQ(KFILE_close(h), 1);
    expect_set_aside(fx_read_file(path), hot.journal, "rebuilt file of another");

    for (size_t i = hot.journal.size() - 72; i < hot.journal.size(); ++i) {
        Bytes flipped = hot.journal;
        flipped[i] ^= 0x5A;
        SCOPED_TRACE("trailer byte " + std::to_string(i) + " changed");
        expect_set_aside(hot.torn, flipped, "check it");
    }
    Bytes head = hot.journal;
    head[20] ^= 0x5A;
    expect_set_aside(hot.torn, head, "check it");

    for (size_t n = hot.journal.size() - 71; n < hot.journal.size(); ++n) {
        std::filesystem::remove(kept);
        put(path, full);
        put(side, Bytes(hot.journal.begin(), hot.journal.begin() + static_cast<std::ptrdiff_t>(n)));
        EXPECT_EQ(records_of(path, 1, 4), expected_records(1, 4));
        EXPECT_EQ(fx_read_file(path), full);
        EXPECT_FALSE(std::filesystem::exists(side));
        EXPECT_FALSE(std::filesystem::exists(kept));
    }
}

// The inspection by path (a check, a salvage) that meets a damaged journal sets it aside as any
// operation does, and then reads the file as it stands, which is what its account asks for.
TEST_F(JournalTest, ACheckThatMeetsADamagedJournalSetsItAsideAndChecksTheFile) {
    make_file(path, 1, 9);
    const Hot hot = hot_delete(path, 5);
    Bytes flipped = hot.journal;
    flipped[200] ^= 0x5A;
    put(path, hot.torn);
    put(side, flipped);
    KfCheckOptions options;
    options.report_lost = true;
    KfCheckReport report;
    EXPECT_GE(KFILE_check_file(path.c_str(), options, &report), 0) << KFILE_last_detail();
    EXPECT_TRUE(has(KFILE_last_detail(), kept)) << KFILE_last_detail();
    EXPECT_EQ(fx_read_file(path), hot.torn);
    EXPECT_EQ(fx_read_file(kept), flipped);
    EXPECT_FALSE(std::filesystem::exists(side));
}

// A writer writes each journal over the one it kept, spent: what a crash may leave of that (the
// new journal whole over the older one's longer tail, its head over the older one's bodies, the
// spent head itself) never undoes the change the spent journal was for. The older journal here is
// a batch's, over every record; the newer one a delete's, which writes in several places.
TEST_F(JournalTest, AJournalWrittenOverASpentOneNeverUndoesTheChangeBeforeIt) {
    constexpr int32_t N = 30;
    const auto big = [](int32_t k, const std::string& tag) { return rec(k, tag) + std::string(176, 'z'); };
    std::filesystem::remove(path);
    KeyedFile* h = KFILE_create(path.c_str(), KIND, KEY_INT32, 0, 4, 40, 5);
    ASSERT_NE(h, nullptr);
    for (int32_t k = 1; k <= N; ++k) ASSERT_EQ(KFILE_add(h, big(k, "old").data(), static_cast<int32_t>(big(k, "old").size())), 1);
    ASSERT_EQ(KFILE_begin_batch(h), 1);
    for (int32_t k = 1; k <= N; ++k) ASSERT_EQ(KFILE_replace(h, big(k, "one").data(), static_cast<int32_t>(big(k, "one").size())), 1);
    ASSERT_EQ(KFILE_end_batch(h, 1), 1);
    handle_abandon(h);
    const Bytes committed = fx_read_file(path);
    const Bytes spent = fx_read_file(side);
    ASSERT_FALSE(side_file_left(path));
    const std::string field = int_record(5, "");
    const Hot hot = hot_state(path, [&](KeyedFile* w) { KFILE_delete(w, field.data()); }, &spent);
    ASSERT_EQ(hot.before, committed);
    ASSERT_LT(head_and_directory(hot.journal), spent.size());
    ASSERT_EQ(hot.journal.size(), spent.size()) << "written over the spent journal, not cut";
    const auto records = [&] {
        h = KFILE_open(path.c_str(), KIND, KF_MODE_READ);
        if (!h) return "fails: " + std::to_string(kf_errno);
        std::string out;
        for (int32_t k = 1; k <= N; ++k) {
            char buf[256];
            int32_t n = 0;
            if (KFILE_read(h, int_record(k, "").data(), buf, sizeof buf, &n, "eq") == 1) out += std::string(buf, static_cast<size_t>(n));
        }
        KFILE_close(h);
        return out;
    };
    std::string after_batch;
    for (int32_t k = 1; k <= N; ++k) after_batch += big(k, "one");

    // The spent journal beside the file it committed: nothing to undo, and it stays for its writer.
    put(path, committed);
    put(side, spent);
    EXPECT_EQ(records(), after_batch);
    EXPECT_EQ(fx_read_file(path), committed);
    EXPECT_EQ(fx_read_file(side), spent);
    // The new journal whole, the older one's tail behind it: rolled back to the batch's state.
    put(path, hot.torn);
    put(side, hot.journal);
    EXPECT_EQ(records(), after_batch);
    EXPECT_EQ(fx_read_file(path), committed);
    EXPECT_FALSE(std::filesystem::exists(kept));
    // Its head and directory over the older one's bodies: beside the untouched file, a journal that
    // never reached the disk, removed; beside the torn file, damaged and set aside, never applied.
    Bytes stale = spent;
    std::copy(hot.journal.begin(), hot.journal.begin() + static_cast<std::ptrdiff_t>(head_and_directory(hot.journal)), stale.begin());
    put(path, committed);
    put(side, stale);
    EXPECT_EQ(records(), after_batch);
    EXPECT_EQ(fx_read_file(path), committed);
    EXPECT_FALSE(std::filesystem::exists(side));
    expect_set_aside(hot.torn, stale, "check it");
}
