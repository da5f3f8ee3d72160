// The bytes the library writes are its file format: files written by one version must be the files
// the next one writes, byte for byte, whatever changes inside the library. Fixed sequences of
// create, add (with growth, duplicates and records of every length), delete, replace (in place,
// shorter, longer) and reopen are run on each key type, and the file's bytes are taken after every
// close and once more while a new file is still open. Their digests were recorded from the library
// as it stood when its format was first settled; a digest that changes means that the bytes on
// disk changed. The step that first differs is named by printing every digest on failure.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "test_sys.h"
#include "write_support.h"

namespace {

uint64_t fnv1a(const std::vector<unsigned char>& bytes, uint64_t h = 1469598103934665603ull) {
    for (unsigned char b : bytes) {
        h ^= b;
        h *= 1099511628211ull;
    }
    return h;
}

int pick(std::mt19937& rng, int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); }

std::string key_field(int32_t type, int32_t key_length, uint32_t k) {
    std::string f;
    if (type == KEY_STRING) {
        // Keys of varied length with spaces and an inner NUL now and then.
        f.append(1, 'K').append(std::to_string(k % 997));
        if (k % 7 == 0) f.append(1, '\0');
        if (k % 5 == 0) f.append(" x");
        f.resize(static_cast<size_t>(key_length), k % 3 ? ' ' : '\0');
    } else {
        const int n = type == KEY_INT32 ? 4 : 2;
        const int32_t v = static_cast<int32_t>(k % 211) - (type == KEY_INT32 ? 40 : 0);
        for (int i = 0; i < n; ++i) f.push_back(static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF));
    }
    return f;
}

struct Sequence {
    int32_t type;
    int32_t key_length;
    int32_t key_offset;
    int32_t capacity;
    int32_t growth;
    uint32_t seed;
};

// Runs the sequence and returns the digest of the file at each point it was taken.
std::vector<uint64_t> run(const Sequence& s, const std::string& path) {
    std::vector<uint64_t> digests;
    std::mt19937 rng(s.seed);
    KeyedFile* h = KFILE_create(path.c_str(), 11, s.type, s.key_offset, s.key_length, s.capacity, s.growth);
    if (!h) return {0};
    auto record = [&](uint32_t k, int extra) {
        std::string r(static_cast<size_t>(s.key_offset), '#');
        r += key_field(s.type, s.key_length, k);
        r.append(static_cast<size_t>(extra), static_cast<char>('a' + pick(rng, 26)));
        return r;
    };
    for (int step = 0; step < 700; ++step) {
        const int op = pick(rng, 100);
        const uint32_t k = static_cast<uint32_t>(pick(rng, 160));
        if (op < 45) {
            const std::string r = record(k, pick(rng, 40));
            KFILE_add(h, r.data(), static_cast<int32_t>(r.size()));
        } else if (op < 62) {
            const std::string f = key_field(s.type, s.key_length, k);
            KFILE_delete(h, f.data());
        } else if (op < 85) {
            const std::string r = record(k, pick(rng, 40));
            KFILE_replace(h, r.data(), static_cast<int32_t>(r.size()));
        } else if (op < 97) {
            char buf[256];
            int32_t len = 0;
            const std::string f = key_field(s.type, s.key_length, k);
            KFILE_read(h, f.data(), buf, sizeof buf, &len, op % 2 ? "ge" : "sq");
        } else {
            if (step < 100 && digests.empty()) digests.push_back(fnv1a(fx_read_file(path)));  // still open
            if (KFILE_close(h) != 1) return {1};
            digests.push_back(fnv1a(fx_read_file(path)));
            h = KFILE_open(path.c_str(), 11, KF_MODE_UPDATE);
            if (!h) return {2};
        }
    }
    if (KFILE_close(h) != 1) return {3};
    digests.push_back(fnv1a(fx_read_file(path)));
    return digests;
}

const Sequence SEQUENCES[] = {
    {KEY_STRING, 20, 0, 50, 5, 1},  // the project database's shape
    {KEY_STRING, 3, 2, 2, 1, 2},
    {KEY_STRING, 50, 0, 0, 3, 3},
    {KEY_INT32, 4, 0, 4, 2, 4},
    {KEY_INT32, 4, 6, 20, 7, 5},
    {KEY_INT16, 2, 1, 1, 1, 6},
    {KEY_INT16, 2, 0, 9, 4, 7},
};

// One digest per sequence: of all its digests in order.
const uint64_t EXPECTED[] = {
    0xa155b89a397b78c7ull, 0x85689d33b4836e03ull, 0xb657b83832fc9992ull, 0xecfc4df8e0c39a58ull,
    0xc3c582f3ebcfab43ull, 0xcf2d606b283d4c2dull, 0x3af8029fcb61c6a5ull,
};

void expect_the_same_bytes() {
    const ScratchDir dir = scratch_dir();
    const std::string temp = dir.path("tmp");
    std::filesystem::create_directory(temp);
    test_set_env("TEMP", temp.c_str());
    for (size_t i = 0; i < std::size(SEQUENCES); ++i) {
        const std::vector<uint64_t> digests = run(SEQUENCES[i], dir.path(std::string(1, 'b').append(std::to_string(i))));
        uint64_t all = 1469598103934665603ull;
        for (uint64_t d : digests) {
            std::vector<unsigned char> bytes(8);
            for (int b = 0; b < 8; ++b) bytes[static_cast<size_t>(b)] = static_cast<unsigned char>(d >> (8 * b));
            all = fnv1a(bytes, all);
        }
        std::string trace;
        // Appended piece by piece: GCC 12 warns falsely of overlapping copies in " " + text at -O3.
        for (uint64_t d : digests) trace.append(1, ' ').append(std::to_string(d));
        std::printf("sequence %zu: %zu points, digest 0x%016llxull\n", i, digests.size(), static_cast<unsigned long long>(all));
        EXPECT_EQ(all, EXPECTED[i]) << "sequence " << i << " wrote other bytes; its digests:" << trace;
        EXPECT_GT(digests.size(), 3u) << "sequence " << i << " failed early";
    }
    EXPECT_TRUE(std::filesystem::is_empty(temp)) << "growth left a temporary file";
}

}  // namespace

TEST(FileBytes, SameOperationsWriteTheSameBytes) { expect_the_same_bytes(); }

// Growth shifts the record offsets of a long head in blocks and runs (here of one slot each), of a
// short one in memory: both write the same bytes.
TEST(FileBytes, GrowthInBlocksWritesTheSameBytes) {
    const HeadLimit in_blocks(0);
    expect_the_same_bytes();
}

// A batch of adds (KFILE_begin_batch, KFILE_end_batch), which grows in memory and writes the file
// once, leaves the bytes that the same adds one by one leave, with their growths written each
// time: from the project database's shape, from a file without any room, and from a file that
// already holds records and room; a refused duplicate in the batch leaves its frame as it does
// alone.
TEST(FileBytes, ABatchWritesWhatTheAddsOneByOneWrite) {
    const ScratchDir dir = scratch_dir();
    struct Case {
        const char* what;
        int32_t capacity;
        int32_t growth;
        int before;  // records added one by one before the batch
        int batch;
    } cases[] = {
        {"project database, batch within its room", 50, 5, 0, 49},
        {"project database, batch that fills it", 50, 5, 0, 50},
        {"project database, one growth", 50, 5, 0, 51},
        {"project database, many growths", 50, 5, 0, 263},
        {"no room, one record", 0, 3, 0, 1},
        {"no room, one growth's worth", 0, 3, 0, 3},
        {"no room, two growths", 0, 3, 0, 4},
        {"no room, many growths", 0, 3, 0, 40},
        {"records and room before the batch", 10, 4, 7, 30},
        {"full before the batch", 8, 2, 8, 1},
        {"nothing to add", 5, 5, 5, 0},
        {"a duplicate in the batch", 50, 5, 30, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> files[2];
        for (int bulk = 0; bulk < 2; ++bulk) {
            const std::string path = dir.path(bulk ? "bulk" : "single");
            std::filesystem::remove(path);
            KeyedFile* h = KFILE_create(path.c_str(), 18, KEY_STRING, 0, 20, c.capacity, c.growth);
            ASSERT_NE(h, nullptr);
            const bool duplicate = std::string(c.what) == "a duplicate in the batch";
            auto add = [&](int i) {
                const int number = duplicate && i == c.before + 5 ? 3 : i;  // the name of record 3 again
                std::string record = "P";
                record += std::to_string(number * 7919 % 100003);
                record.resize(20, ' ');
                record += '\0';
                record += "data of ";
                record += std::to_string(i);
                record.resize(104, '.');
                EXPECT_EQ(KFILE_add(h, record.data(), 104), number == i ? 1 : KF_E_DUPLICATE) << i;
            };
            for (int i = 0; i < c.before; ++i) add(i);
            if (bulk) {
                ASSERT_EQ(KFILE_begin_batch(h), 1) << kf_errno;
            }
            for (int i = c.before; i < c.before + c.batch; ++i) add(i);
            if (bulk) {
                ASSERT_EQ(KFILE_end_batch(h, 1), 1) << kf_errno;
            }
            ASSERT_EQ(KFILE_close(h), 1);
            files[bulk] = fx_read_file(path);
        }
        EXPECT_TRUE(same_bytes(files[1], files[0], get_le32(files[0].data() + 32)));
    }
}

// A batch of replaces and deletes leaves the bytes that the same operations one by one leave: each
// step inside the batch reads what the steps before it wrote, never the file's older bytes that it
// read before them (a frame shortened in place, then replaced by a version too long for its new
// length but not for its old one, gets a frame of its own; one deleted is not deleted twice).
TEST(FileBytes, ABatchOfReplacesAndDeletesWritesWhatTheyWriteOneByOne) {
    const ScratchDir dir = scratch_dir();
    enum Kind { replace, remove };
    struct Step {
        Kind kind;
        int32_t key;
        const char* text;
    } steps[] = {
        {replace, 3, "short"},           {replace, 3, "somewhat longer"},
        {replace, 5, "five, longer than it was at first"}, {replace, 5, "5"},
        {remove, 7, ""},                 {replace, 8, "eight again"},
        {replace, 8, "eight"},           {replace, 8, "eight again, longer"},
        {remove, 8, ""},
    };
    std::vector<unsigned char> files[2];
    for (int bulk = 0; bulk < 2; ++bulk) {
        const std::string path = dir.path(bulk ? "bulk" : "single");
        KeyedFile* h = KFILE_create(path.c_str(), 1, KEY_INT32, 0, 50, 20, 5);
        ASSERT_NE(h, nullptr);
        for (int32_t k = 1; k <= 10; ++k) {
            const std::string r = int_record(k, "record number " + std::to_string(k));
            ASSERT_EQ(KFILE_add(h, r.data(), static_cast<int32_t>(r.size())), 1) << k;
        }
        if (bulk) {
            ASSERT_EQ(KFILE_begin_batch(h), 1) << kf_errno;
        }
        for (const Step& s : steps) {
            const std::string r = int_record(s.key, s.text);
            const int done = s.kind == replace ? KFILE_replace(h, r.data(), static_cast<int32_t>(r.size()))
                                               : KFILE_delete(h, r.data());
            EXPECT_EQ(done, 1) << s.key << " " << s.text;
        }
        if (bulk) {
            ASSERT_EQ(KFILE_end_batch(h, 1), 1) << kf_errno;
        }
        EXPECT_SOUND(h);
        ASSERT_EQ(KFILE_close(h), 1);
        files[bulk] = fx_read_file(path);
    }
    EXPECT_TRUE(same_bytes(files[1], files[0], get_le32(files[0].data() + 32)));
}
