// Processes that die and processes side by side, with real processes (kfile_worker): a writer
// (whose operations include compactions) killed at random moments loses nothing it acknowledged
// and leaves no change half made; readers beside a writer see only whole records of the keys they
// asked for, and scans in order; two writers at once lose no add that either acknowledged.
// KFILE_KILL_ROUNDS sets the number of kills (a long run by hand), KFILE_SIDE_BY_SIDE_MS the
// length of the side-by-side run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kfile/kfile_check.h"
#include "test_sys.h"
#include "worker_records.h"
#include "write_support.h"

namespace {

constexpr int32_t KIND = 31;

int setting(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::atoi(value) : fallback;
}

std::string worker() { return test_program_beside("kfile_worker"); }

struct Op {
    char kind = 0;
    int32_t key = 0;
    int32_t version = 0;
    int32_t length = 0;
    bool done = false;
    int result = 0;
};

std::vector<Op> read_log(const std::string& path) {
    std::vector<Op> ops;
    std::ifstream in(path, std::ios::binary);
    std::string tag;
    while (in >> tag) {
        if (tag == "B") {
            Op op;
            in >> op.kind >> op.key >> op.version >> op.length;
            ops.push_back(op);
        } else if (tag == "D" && !ops.empty()) {
            in >> ops.back().result;
            ops.back().done = true;
        }
    }
    return ops;
}

// The records a log says the file holds: every acknowledged operation applied; the one the writer
// was in when it died, if any, in `pending`.
struct Expected {
    std::map<int32_t, std::string> records;
    std::optional<Op> pending;
    int acknowledged = 0;
    int compactions = 0;  // acknowledged as done
};

Expected expected_of(const std::vector<Op>& ops) {
    Expected e;
    for (const Op& op : ops) {
        if (!op.done) {
            e.pending = op;
            continue;
        }
        ++e.acknowledged;
        e.compactions += op.kind == 'c' && op.result == 1;
        // Refused (a duplicate, a missing key) or busy, or a compaction: no record changed.
        if (op.result != 1 || op.kind == 'c') continue;
        if (op.kind == 'd') e.records.erase(op.key);
        else e.records[op.key] = worker_record(op.key, op.version, op.length);
    }
    return e;
}

std::map<int32_t, std::string> records_of(KeyedFile* h) {
    std::map<int32_t, std::string> found;
    char buf[128];
    int32_t len = 0;
    for (int32_t key = 1; key <= 60; ++key) {
        if (KFILE_read(h, &key, buf, sizeof buf, &len, "eq") == 1) found[key] = std::string(buf, static_cast<size_t>(len));
    }
    return found;
}

// Opens the file as the next process would and compares it with the log. Returns the number of
// acknowledged operations.
int judge(const std::string& path, const std::string& log) {
    const Expected e = expected_of(read_log(log));
    if (!std::filesystem::exists(path)) {
        // Killed while it created the file: nothing can have been acknowledged; the next create
        // succeeds and leaves no side file.
        EXPECT_EQ(e.acknowledged, 0);
        KeyedFile* h = KFILE_create(path.c_str(), KIND, KEY_INT32, 0, 4, 4, 3);
        EXPECT_NE(h, nullptr) << kf_errno;
        if (h) {
            EXPECT_EQ(KFILE_close(h), 1);
        }
        EXPECT_FALSE(side_file_left(path));
        return 0;
    }
    KeyedFile* h = KFILE_open(path.c_str(), KIND, KF_MODE_READ);
    if (!h) {
        ADD_FAILURE() << "the file does not open after the kill: " << kf_errno << " " << KFILE_last_detail();
        return e.acknowledged;
    }
    EXPECT_FALSE(side_file_left(path)) << "a side file is left after the next open";
    EXPECT_EQ(check_problems(h), std::vector<std::string>{});
    const std::map<int32_t, std::string> found = records_of(h);
    EXPECT_EQ(h->record_count, static_cast<int32_t>(found.size()));
    std::map<int32_t, std::string> allowed = e.records;
    for (const auto& [key, record] : found) {
        EXPECT_EQ(worker_record_fault(record), "") << "key " << key;
        const auto want = e.records.find(key);
        const bool as_acknowledged = want != e.records.end() && want->second == record;
        const bool as_pending = e.pending && e.pending->key == key && e.pending->kind != 'd' && e.pending->kind != 'c' &&
                                record == worker_record(key, e.pending->version, e.pending->length);
        EXPECT_TRUE(as_acknowledged || as_pending) << "key " << key << " holds version " << worker_record_version(record);
    }
    for (const auto& [key, record] : e.records) {
        const bool gone_by_pending = e.pending && e.pending->key == key && e.pending->kind == 'd';
        EXPECT_TRUE(found.count(key) || gone_by_pending) << "the acknowledged record of key " << key << " is lost";
    }
    EXPECT_EQ(KFILE_close(h), 1);
    return e.acknowledged;
}

struct ProcessesTest : ::testing::Test {
    ScratchDir dir = scratch_dir();
    std::string path = dir.path("f");
};

}  // namespace

TEST_F(ProcessesTest, AKilledWriterLosesNothingItAcknowledged) {
    const int rounds = setting("KFILE_KILL_ROUNDS", 12);
    std::mt19937 rng(2026);
    int acknowledged = 0;
    int in_flight = 0;
    int in_compaction = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string log = dir.path("log" + std::to_string(round));
        std::filesystem::remove(path);
        std::filesystem::remove(path + ".journal");
        TestProcess writer = test_start(worker(), {"mutate", path, std::to_string(round + 1), "1000000", log});
        ASSERT_GT(writer.id, 0) << "cannot start " << worker();
        // A third of the kills come at a moment after the start alone, so that some fall while the
        // writer creates the file; the others once it is at work, however long a loaded system
        // takes to start it (at most 20 s).
        if (round % 3 != 0) {
            for (int waited = 0; waited < 20000 && read_log(log).empty(); waited += 5) test_pause_ms(5);
        }
        test_pause_ms(20 + static_cast<int>(rng() % 200));
        test_kill(writer);
        EXPECT_EQ(test_wait(writer, 30000), -1) << "the writer ended before it was killed";
        const std::vector<Op> ops = read_log(log);
        in_flight += !ops.empty() && !ops.back().done;
        in_compaction += !ops.empty() && !ops.back().done && ops.back().kind == 'c';
        acknowledged += judge(path, log);
        if (::testing::Test::HasFailure()) break;
    }
    std::printf("%d kills, %d operations acknowledged before them, %d kills inside an operation, %d of them inside a compaction\n",
                rounds, acknowledged, in_flight, in_compaction);
    EXPECT_GT(acknowledged, rounds) << "the writer hardly worked before it was killed";
}

TEST_F(ProcessesTest, ReadersBesideAWriterSeeOnlyWholeRecordsOfTheirKeysInOrder) {
    const int milliseconds = setting("KFILE_SIDE_BY_SIDE_MS", 2000);
    const std::string log = dir.path("log");
    TestProcess writer = test_start(worker(), {"mutate", path, "7", "1000000", log});
    ASSERT_GT(writer.id, 0) << "cannot start " << worker();
    std::vector<TestProcess> readers;
    for (int i = 0; i < 3; ++i) {
        readers.push_back(test_start(worker(), {"read", path, std::to_string(100 + i), std::to_string(milliseconds),
                                                dir.path("out" + std::to_string(i))}));
    }
    for (size_t i = 0; i < readers.size(); ++i) {
        EXPECT_EQ(test_wait(readers[i], milliseconds + 60000), 0) << "reader " << i;
    }
    test_kill(writer);
    test_wait(writer, 30000);
    long figures[5] = {};
    for (int i = 0; i < 3; ++i) {
        std::ifstream in(dir.path("out" + std::to_string(i)));
        std::string verdict;
        std::getline(in, verdict);
        EXPECT_EQ(verdict, "ok") << "reader " << i;
        std::string word;
        for (long& f : figures) {
            long v = 0;
            in >> word >> v;
            f += v;
        }
    }
    const int acknowledged = judge(path, log);
    const int compactions = expected_of(read_log(log)).compactions;
    std::printf("3 readers beside a writer for %d ms: %ld opens, %ld lookups, %ld scans of %ld records, %ld waits "
                "that ran out; the writer's %d operations acknowledged, %d of them compactions\n",
                milliseconds, figures[0], figures[1], figures[2], figures[3], figures[4], acknowledged, compactions);
    // One operation in twenty is a compaction: of 200, none at all is a fault, not chance.
    if (acknowledged >= 200) {
        EXPECT_GT(compactions, 0) << "the readers never met a compaction";
    }
    EXPECT_GT(figures[1], 0);
    EXPECT_GT(acknowledged, 0);
}

TEST_F(ProcessesTest, TwoWritersAtOnceLoseNoAcknowledgedAdd) {
    const int count = 150;
    TestProcess first = test_start(worker(), {"add", path, "1", std::to_string(count), dir.path("log1")});
    TestProcess second = test_start(worker(), {"add", path, "1001", std::to_string(count), dir.path("log2")});
    EXPECT_EQ(test_wait(first, 120000), 0);
    EXPECT_EQ(test_wait(second, 120000), 0);
    KeyedFile* h = KFILE_open(path.c_str(), KIND, KF_MODE_READ);
    ASSERT_NE(h, nullptr) << kf_errno;
    EXPECT_EQ(check_problems(h), std::vector<std::string>{});
    int acknowledged = 0;
    for (const char* log : {"log1", "log2"}) {
        std::ifstream in(dir.path(log));
        std::string tag;
        int32_t key = 0;
        while (in >> tag >> key) {
            ++acknowledged;
            char buf[128];
            int32_t len = 0;
            EXPECT_EQ(KFILE_read(h, &key, buf, sizeof buf, &len, "eq"), 1) << "the acknowledged add of " << key << " is lost";
            EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), worker_record(key, key, 16));
        }
    }
    EXPECT_EQ(acknowledged, 2 * count);
    EXPECT_EQ(h->record_count, 2 * count);
    EXPECT_EQ(KFILE_close(h), 1);
}

// Fair locks: 8 writers and 16 readers at once, each writer on keys of its own, each reader looking
// up and scanning everything. Once a writer waits, new readers wait behind it, and a writer that
// comes while others wait goes behind them: no operation waits out the lock's 10 s (no KF_E_BUSY),
// every writer gets its share, and the file holds exactly what each writer's log says, every record
// whole. KFILE_FAIR_LOCK_MS sets the length (minutes by hand; past 30 s the waits are the 10 s of
// every program).
TEST_F(ProcessesTest, EightWritersAndSixteenReadersAllGetTheirTurn) {
    const int milliseconds = setting("KFILE_FAIR_LOCK_MS", 3000);
    // The short run cannot wait out the lock's 10 s; its waits are cut to 2 s, which a fair lock
    // never comes near, the long run keeps the 10 s that programs have.
    const std::string wait = "wait=" + std::to_string(milliseconds > 30000 ? 10000 : 2000);
    constexpr int WRITERS = 8;
    constexpr int READERS = 16;
    {
        KeyedFile* h = KFILE_create(path.c_str(), KIND, KEY_INT32, 0, 4, 4, 3);
        ASSERT_NE(h, nullptr) << kf_errno;
        ASSERT_EQ(KFILE_close(h), 1);
    }
    std::vector<TestProcess> writers, readers;
    for (int i = 0; i < WRITERS; ++i) {
        writers.push_back(test_start(worker(), {"share", path, std::to_string(1000 * (i + 1)), std::to_string(milliseconds),
                                                dir.path("w" + std::to_string(i)), wait}));
        ASSERT_GT(writers.back().id, 0) << "cannot start " << worker();
    }
    for (int i = 0; i < READERS; ++i) {
        readers.push_back(test_start(worker(), {"read", path, std::to_string(200 + i), std::to_string(milliseconds),
                                                dir.path("r" + std::to_string(i)), wait}));
        ASSERT_GT(readers.back().id, 0) << "cannot start " << worker();
    }
    for (int i = 0; i < WRITERS; ++i) EXPECT_EQ(test_wait(writers[i], milliseconds + 120000), 0) << "writer " << i;
    for (int i = 0; i < READERS; ++i) EXPECT_EQ(test_wait(readers[i], milliseconds + 120000), 0) << "reader " << i;

    KeyedFile* h = KFILE_open(path.c_str(), KIND, KF_MODE_READ);
    ASSERT_NE(h, nullptr) << kf_errno;
    EXPECT_EQ(check_problems(h), std::vector<std::string>{});
    long operations = 0, fewest = -1, longest_write = 0, slow_writes = 0, busy = 0;
    int32_t live = 0;
    for (int i = 0; i < WRITERS; ++i) {
        std::ifstream in(dir.path("w" + std::to_string(i)));
        std::map<int32_t, std::string> expected;
        long ops = 0;
        std::string tag;
        bool ended = false;
        while (in >> tag) {
            if (tag == "E") {
                long opens = 0, longest = 0;
                in >> opens >> longest;
                longest_write = std::max(longest_write, longest);
                ended = true;
                continue;
            }
            char op = 0;
            int32_t key = 0, version = 0, length = 0;
            long took = 0;
            int result = 0;
            in >> op >> key >> version >> length >> result >> took;
            ++ops;
            busy += result == KF_E_BUSY;
            slow_writes += took >= 1000;
            if (result != 1) continue;
            if (op == 'd') expected.erase(key);
            else expected[key] = worker_record(key, version, length);
        }
        EXPECT_TRUE(ended) << "writer " << i << " did not finish its run";
        operations += ops;
        fewest = fewest < 0 ? ops : std::min(fewest, ops);
        for (int32_t key = 1000 * (i + 1); key < 1000 * (i + 1) + 40; ++key) {
            char buf[128];
            int32_t len = 0;
            const int r = KFILE_read(h, &key, buf, sizeof buf, &len, "eq");
            const auto want = expected.find(key);
            if (want == expected.end()) {
                EXPECT_EQ(r, KF_E_NOTFOUND) << "key " << key << " was deleted last";
            } else {
                EXPECT_EQ(r, 1) << "the acknowledged record of key " << key << " is lost";
                if (r == 1) {
                    EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), want->second) << "key " << key;
                }
            }
        }
        live += static_cast<int32_t>(expected.size());
    }
    EXPECT_EQ(h->record_count, live);
    EXPECT_EQ(KFILE_close(h), 1);

    long figures[6] = {};
    long longest_read = 0;
    for (int i = 0; i < READERS; ++i) {
        std::ifstream in(dir.path("r" + std::to_string(i)));
        std::string verdict, word;
        std::getline(in, verdict);
        EXPECT_EQ(verdict, "ok") << "reader " << i;
        for (long& f : figures) {
            long v = 0;
            in >> word >> v;
            f += v;
            if (word == "longest") longest_read = std::max(longest_read, v);
        }
    }
    busy += figures[4];
    std::printf("%d writers and %d readers for %d ms: %ld writes (the fewest of one writer %ld), %ld of them taking 1 s "
                "or more, the longest %ld ms; %ld opens, %ld lookups and %ld scans of readers, the longest open %ld ms; "
                "%ld answers KF_E_BUSY\n",
                WRITERS, READERS, milliseconds, operations, fewest, slow_writes, longest_write, figures[0], figures[1],
                figures[2], longest_read, busy);
    EXPECT_EQ(busy, 0);
    // Every writer progresses: a writer left out would make a handful of writes while the others
    // make hundreds.
    EXPECT_GT(fewest * WRITERS * 4, operations) << "a writer hardly got its turn";
    // Neither side starves the other: a fair lock gives about one write to two readers' opens
    // here; readers that go first made it one to several thousand.
    EXPECT_GT(operations * 20, figures[0]) << "readers kept the writers out";
    EXPECT_GT(figures[0] * 20, operations) << "writers kept the readers out";
    EXPECT_GT(figures[1], 0);
}
