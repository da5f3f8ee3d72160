// A program that works on a keyed record file beside the tests, so that they can kill it at any
// moment or run several at once: what one process sees of another's work is the point.
//
//   kfile_worker mutate FILE SEED OPS LOG        adds, deletes and replaces of keys 1 to 60 with
//                                               growth, and compactions (op c); "B op key version
//                                               length" before each operation and "D result" after
//                                               it go to LOG
//   kfile_worker read FILE SEED MILLISECONDS OUT lookups and scans, every record checked; the
//                                               figures (or what went wrong) go to OUT, with
//                                               the longest open (the wait for the lock) in ms
//   kfile_worker add FILE FIRST COUNT LOG        adds the keys FIRST to FIRST+COUNT-1, each by an
//                                               open, an add and a close; "A key" per add done
//   kfile_worker share FILE FIRST MILLISECONDS LOG
//                                               adds, replaces and deletes of its own keys FIRST
//                                               to FIRST+39 (an add where the key is absent) for
//                                               the time given, each handle used for 25
//                                               operations; "D op key version length result ms"
//                                               per operation (ms: how long it took), and a last
//                                               line "E opens waited_longest"
//
// Records are worker_record(key, version, length): they carry their key, their version and a
// checksum, so that a torn record, a mixture of two versions or another key's record shows.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "kfile/kfile.h"
#include "test_sys.h"
#include "worker_records.h"

namespace {

constexpr int32_t KIND = 31;

// One line to the log with one write, so that a kill leaves whole lines only.
struct Log {
    FILE* file;
    void line(const std::string& text) {
        std::fwrite(text.data(), 1, text.size(), file);
        std::fflush(file);
    }
};

KeyedFile* open_or_create(const char* path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        KeyedFile* h = KFILE_open(path, KIND, KF_MODE_UPDATE);
        if (h) return h;
        if (kf_errno == KF_E_NOFILE) {
            h = KFILE_create(path, KIND, KEY_INT32, 0, 4, 4, 3);
            if (h || kf_errno != KF_E_EXISTS) return h;
        } else if (kf_errno != KF_E_BUSY) {
            return nullptr;
        }
    }
    return nullptr;
}

int mutate(const char* path, uint32_t seed, int ops, const char* log_path) {
    Log log{std::fopen(log_path, "ab")};
    if (!log.file) return 2;
    std::mt19937 rng(seed);
    KeyedFile* h = open_or_create(path);
    if (!h) {
        std::fprintf(stderr, "mutate: cannot open %s: %d %s\n", path, kf_errno, KFILE_last_detail());
        return 3;
    }
    int32_t version = static_cast<int32_t>(seed % 1000) * 100000;
    for (int i = 0; i < ops; ++i) {
        const int32_t key = 1 + static_cast<int32_t>(rng() % 60);
        const int32_t length = static_cast<int32_t>(rng() % 40);
        const int pick = static_cast<int>(rng() % 20);
        const char op = pick < 10 ? 'a' : pick < 14 ? 'd' : pick < 19 ? 'r' : 'c';
        ++version;
        log.line("B " + std::string(1, op) + " " + std::to_string(key) + " " + std::to_string(version) + " " +
                 std::to_string(length) + "\n");
        const std::string record = worker_record(key, version, length);
        int r = 0;
        if (op == 'a') r = KFILE_add(h, record.data(), static_cast<int32_t>(record.size()));
        if (op == 'd') r = KFILE_delete(h, record.data());
        if (op == 'c') r = KFILE_compact(h, nullptr);
        if (op == 'r') {
            kf_errno = 0;
            r = KFILE_replace(h, record.data(), static_cast<int32_t>(record.size()));
            if (r != 1) r = kf_errno == KF_E_BUSY ? KF_E_BUSY : r;
        }
        log.line("D " + std::to_string(r) + "\n");
        const bool expected = r == 1 || r == KF_E_DUPLICATE || r == KF_E_NOTFOUND || r == KF_E_BUSY || (op == 'r' && r == KF_E_FAIL);
        if (!expected) {
            std::fprintf(stderr, "mutate: %c %d gave %d: %s\n", op, key, r, KFILE_last_detail());
            return 4;
        }
        if (i % 25 == 24) {
            if (KFILE_close(h) != 1) return 5;
            h = open_or_create(path);
            if (!h) return 3;
        }
    }
    return KFILE_close(h) == 1 ? 0 : 5;
}

long since_ms(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

int read_loop(const char* path, uint32_t seed, int milliseconds, const char* out_path) {
    FILE* out = std::fopen(out_path, "wb");
    if (!out) return 2;
    std::mt19937 rng(seed);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    long lookups = 0, scans = 0, scanned = 0, busy = 0, opens = 0;
    std::string failure;
    char buf[128];
    int32_t len = 0;
    long longest = 0;
    while (failure.empty() && std::chrono::steady_clock::now() < end) {
        const auto began = std::chrono::steady_clock::now();
        KeyedFile* h = KFILE_open(path, KIND, KF_MODE_READ);
        longest = std::max(longest, since_ms(began));
        if (!h) {
            if (kf_errno == KF_E_BUSY) ++busy;
            else if (kf_errno != KF_E_NOFILE) failure = "open gave " + std::to_string(kf_errno) + ": " + KFILE_last_detail();
            continue;
        }
        ++opens;
        for (int i = 0; i < 20 && failure.empty(); ++i) {
            const int32_t key = 1 + static_cast<int32_t>(rng() % 60);
            const int r = KFILE_read(h, &key, buf, sizeof buf, &len, i % 2 ? "eq" : "ge");
            ++lookups;
            if (r == 1) {
                const std::string why = worker_record_fault(std::string(buf, static_cast<size_t>(len)));
                const int32_t got = worker_record_key(std::string(buf, static_cast<size_t>(len)));
                if (!why.empty()) failure = "a record read by key " + std::to_string(key) + " is " + why;
                else if (i % 2 ? got != key : got < key) failure = "key " + std::to_string(key) + " gave the record of " + std::to_string(got);
            } else if (r != KF_E_NOTFOUND && r != KF_E_FAIL && r != KF_E_EMPTY) {
                failure = "a lookup gave " + std::to_string(r) + ": " + KFILE_last_detail();
            }
        }
        int32_t previous = 0;
        while (failure.empty() && KFILE_read(h, nullptr, buf, sizeof buf, &len, "sq") == 1) {
            const std::string record(buf, static_cast<size_t>(len));
            const std::string why = worker_record_fault(record);
            if (!why.empty()) failure = "a scanned record is " + why;
            else if (worker_record_key(record) <= previous) failure = "the scan went back from " + std::to_string(previous);
            previous = worker_record_key(record);
            ++scanned;
        }
        ++scans;
        KFILE_close(h);
        // Readers come and go, as the dialogs of a site do: a writer gets its turn between them.
        test_pause_ms(1);
    }
    std::fprintf(out, "%s\nopens %ld lookups %ld scans %ld scanned %ld busy %ld longest %ld\n",
                 failure.empty() ? "ok" : failure.c_str(), opens, lookups, scans, scanned, busy, longest);
    std::fclose(out);
    return failure.empty() ? 0 : 4;
}

int add_range(const char* path, int32_t first, int count, const char* log_path) {
    Log log{std::fopen(log_path, "ab")};
    if (!log.file) return 2;
    for (int32_t key = first; key < first + count; ++key) {
        const std::string record = worker_record(key, key, 16);
        for (int attempt = 0;; ++attempt) {
            KeyedFile* h = open_or_create(path);
            const int r = h ? KFILE_add(h, record.data(), static_cast<int32_t>(record.size())) : kf_errno;
            const int closed = h ? KFILE_close(h) : 1;
            if (r == 1 && closed == 1) {
                log.line("A " + std::to_string(key) + "\n");
                break;
            }
            if (r != KF_E_BUSY || attempt == 50) {
                std::fprintf(stderr, "add: key %d gave %d (%s)\n", key, r, KFILE_last_detail());
                return 4;
            }
        }
    }
    return 0;
}

int share(const char* path, int32_t first, int milliseconds, const char* log_path) {
    Log log{std::fopen(log_path, "wb")};
    if (!log.file) return 2;
    std::mt19937 rng(static_cast<uint32_t>(first));
    bool present[40] = {};
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    int32_t version = first * 10000;
    long opens = 0;
    long longest = 0;
    while (std::chrono::steady_clock::now() < end) {
        auto began = std::chrono::steady_clock::now();
        KeyedFile* h = KFILE_open(path, KIND, KF_MODE_UPDATE);
        longest = std::max(longest, since_ms(began));
        if (!h) {
            log.line("O " + std::to_string(kf_errno) + "\n");
            return 3;
        }
        ++opens;
        for (int i = 0; i < 25 && std::chrono::steady_clock::now() < end; ++i) {
            const int slot = static_cast<int>(rng() % 40);
            const int32_t key = first + slot;
            const int32_t length = static_cast<int32_t>(rng() % 60);
            const int pick = static_cast<int>(rng() % 4);
            const char op = !present[slot] ? 'a' : pick < 3 ? 'r' : 'd';
            const std::string record = worker_record(key, ++version, length);
            began = std::chrono::steady_clock::now();
            kf_errno = 0;
            int r = op == 'a'   ? KFILE_add(h, record.data(), static_cast<int32_t>(record.size()))
                    : op == 'r' ? KFILE_replace(h, record.data(), static_cast<int32_t>(record.size()))
                                : KFILE_delete(h, record.data());
            if (r != 1 && kf_errno != 0) r = kf_errno;
            const long took = since_ms(began);
            longest = std::max(longest, took);
            log.line("D " + std::string(1, op) + " " + std::to_string(key) + " " + std::to_string(version) + " " +
                     std::to_string(length) + " " + std::to_string(r) + " " + std::to_string(took) + "\n");
            if (r != 1) {
                std::fprintf(stderr, "share: %c %d gave %d: %s\n", op, key, r, KFILE_last_detail());
                KFILE_close(h);
                return 4;
            }
            present[slot] = op != 'd';
        }
        if (KFILE_close(h) != 1) return 5;
    }
    log.line("E " + std::to_string(opens) + " " + std::to_string(longest) + "\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A last argument "wait=MS" sets the lock's wait, for runs that must see an unfair lock in seconds.
    if (argc > 2 && std::strncmp(argv[argc - 1], "wait=", 5) == 0) {
        KFILE_set_lock_wait(std::atoi(argv[argc - 1] + 5));
        --argc;
    }
    if (argc == 6 && std::strcmp(argv[1], "mutate") == 0) {
        return mutate(argv[2], static_cast<uint32_t>(std::atoi(argv[3])), std::atoi(argv[4]), argv[5]);
    }
    if (argc == 6 && std::strcmp(argv[1], "read") == 0) {
        return read_loop(argv[2], static_cast<uint32_t>(std::atoi(argv[3])), std::atoi(argv[4]), argv[5]);
    }
    if (argc == 6 && std::strcmp(argv[1], "add") == 0) return add_range(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
    if (argc == 6 && std::strcmp(argv[1], "share") == 0) return share(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
    std::fprintf(stderr, "usage: kfile_worker mutate|read|add|share ...\n");
    return 2;
}
