// Growth and large files, measured on their own: the time of an add that grows a project-database
// file (104-byte records, 20-character keys, growing by 5) at a given size, the bytes each growth
// writes beside the floor of its protocol, and exact lookups in files of a given size, their reads
// and their time.
//
//   kfile_growth grow N [ADDS]     ADDS adds (default 50) into a file of N records at its capacity
//   kfile_growth lookup N [COUNT]  COUNT random exact lookups (default 100,000) in a file of N
//
// Syncing is off unless KFILE_GROWTH_SYNC=1. Files go under $KFILE_BENCH_DIR or the system's
// temporary directory and are removed afterwards. The probed build (kfile_growth_probed) also
// counts the bytes written and the reads made; the shipped build gives the times.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/workload.h"
#include "kfile/journal.h"
#include "kfile/kfile.h"
#include "kfile/sys_probe.h"

using namespace bench;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "kfile_growth: %s (%d: %s)\n", what, kf_errno, KFILE_last_detail());
    std::exit(1);
}

// The probe's counts, in the probed build; the shipped build has none (templates, so that the
// shipped build never names them).
template <bool PROBED = KF_SYS_PROBES_BUILT>
void probe_reset() {
    if constexpr (PROBED) kf_sys_probe_reset();
}
template <bool PROBED = KF_SYS_PROBES_BUILT>
int64_t probe_count(bool bytes_written) {
    if constexpr (PROBED) return bytes_written ? kf_sys_probe.bytes_written : kf_sys_probe.calls[KF_CALL_READ];
    return 0;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// A file of n records in random order, its capacity `capacity`, growing by `growth`.
KeyedFile* make_file(const std::string& path, int64_t n, int32_t capacity, int32_t growth) {
    KeyedFile* h = KFILE_create(path.c_str(), FILE_KIND, KEY_STRING, 0, STRING_KEY_LENGTH, capacity, growth);
    if (!h) die("cannot create the file");
    for (int64_t i : shuffled(n, 3)) {
        const std::string r = record_bytes(KeyKind::string20, stored_number(i));
        if (KFILE_add(h, r.data(), RECORD_LENGTH) != 1) die("an add failed");
    }
    return h;
}

// What the growth protocol cannot do without, timed with plain system calls: a new file beside
// the old one with the head and the record area written from memory (durable, when syncing), then
// the same bytes written over the old file (durable), the new one removed. The median of a few.
double floor_micros(const std::string& dir, const std::string& file, int64_t head, int64_t data_start, int64_t records) {
    const bool sync = kf_sync_on();
    std::vector<unsigned char> bytes(static_cast<size_t>(head + records), 'x');
    std::vector<double> times;
    const std::string beside = dir + "/floor.side";
    const std::string over = dir + "/floor.file";
    for (int round = 0; round < 7; ++round) {
        std::filesystem::copy_file(file, over, std::filesystem::copy_options::overwrite_existing);
        const Clock::time_point t0 = Clock::now();
        const int side = ::open(beside.c_str(), O_CREAT | O_EXCL | O_RDWR, 0664);
        const int old = ::open(over.c_str(), O_RDWR);
        if (side < 0 || old < 0) die("cannot open the floor's files");
        for (int fd : {side, old}) {
            if (::pwrite(fd, bytes.data(), static_cast<size_t>(head), 0) != head ||
                ::pwrite(fd, bytes.data() + head, static_cast<size_t>(records), data_start) != records) {
                die("cannot write the floor's files");
            }
            if (sync && ::fsync(fd) != 0) die("cannot sync the floor's files");
        }
        ::close(side);
        ::close(old);
        ::unlink(beside.c_str());
        times.push_back(micros(Clock::now() - t0));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

int grow(const std::string& dir, int64_t n, int64_t adds) {
    const std::string path = dir + "/grow";
    KeyedFile* h = make_file(path, n, static_cast<int32_t>(n), 5);
    kf_set_sync(std::getenv("KFILE_GROWTH_SYNC") && std::strcmp(std::getenv("KFILE_GROWTH_SYNC"), "1") == 0);
    double growing = 0;
    double plain = 0;
    int64_t growths = 0;
    int64_t written = 0;
    int64_t floor = 0;
    for (int64_t i = 0; i < adds; ++i) {
        // Odd numbers: absent from the file, so each is a new key.
        const std::string r = record_bytes(KeyKind::string20, stored_number(n + i) - 1);
        const int32_t capacity = h->capacity;
        // What the protocol must write: the head and the record area, once beside and once over.
        const int64_t needed = 2 * (static_cast<int64_t>(h->next_node_offset) + (h->end_offset - h->data_start));
        probe_reset();
        const Clock::time_point t0 = Clock::now();
        if (KFILE_add(h, r.data(), RECORD_LENGTH) != 1) die("a growing add failed");
        const double t = micros(Clock::now() - t0);
        if (h->capacity != capacity) {
            growing += t;
            ++growths;
            written += probe_count(true) - kf_last_commit().journal_bytes - kf_last_commit().span_bytes;
            floor += needed;
        } else {
            plain += t;
        }
    }
    std::printf("grow n=%lld: %lld growths, %.1f us per growing add, %.1f us per other add", static_cast<long long>(n),
                static_cast<long long>(growths), growths ? growing / static_cast<double>(growths) : 0.0,
                adds > growths ? plain / static_cast<double>(adds - growths) : 0.0);
    if (KF_SYS_PROBES_BUILT && growths) {
        std::printf(", %.0f bytes written per growth, floor %.0f, ratio %.3f", static_cast<double>(written) / static_cast<double>(growths),
                    static_cast<double>(floor) / static_cast<double>(growths), static_cast<double>(written) / static_cast<double>(floor));
    }
    std::printf("\n");
    const int64_t head = h->next_node_offset;
    const int64_t records = h->end_offset - h->data_start;
    const int64_t data_start = h->data_start;
    KFILE_close(h);
    std::printf("floor at n=%lld: %.1f us to write the head and the record area (%s bytes) beside the file and "
                "then over it\n",
                static_cast<long long>(n + adds), floor_micros(dir, path, head, data_start, records),
                grouped(2 * (head + records)).c_str());
    return 0;
}

int lookup(const std::string& dir, int64_t n, int64_t count) {
    const std::string path = dir + "/lookup";
    kf_set_sync(false);
    KFILE_close(make_file(path, n, capacity_for(n), growth_increment_for(n)));
    KeyedFile* h = KFILE_open(path.c_str(), FILE_KIND, KF_MODE_READ);
    if (!h) die("cannot open the file");
    const std::vector<int64_t> keys = draws(n, count, 9);
    char record[RECORD_LENGTH];
    int32_t length = 0;
    // A first pass warms the cache as a long-lived handle's would be; the second is measured.
    for (int pass = 0; pass < 2; ++pass) {
        probe_reset();
        const Clock::time_point t0 = Clock::now();
        for (int64_t i : keys) {
            const std::string key = key_bytes(KeyKind::string20, stored_number(i));
            if (KFILE_read(h, key.data(), record, sizeof record, &length, "eq") != 1) die("a lookup failed");
        }
        const double t = micros(Clock::now() - t0);
        if (pass == 1) {
            std::printf("lookup n=%lld: %.3f us per lookup", static_cast<long long>(n), t / static_cast<double>(count));
            if (KF_SYS_PROBES_BUILT) {
                std::printf(", %.3f reads per lookup",
                            static_cast<double>(probe_count(false)) / static_cast<double>(count));
            }
            std::printf("\n");
        }
    }
    KFILE_close(h);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || (std::strcmp(argv[1], "grow") != 0 && std::strcmp(argv[1], "lookup") != 0)) {
        std::fprintf(stderr, "usage: kfile_growth grow N [ADDS] | lookup N [COUNT]\n");
        return 2;
    }
    const int64_t n = std::atoll(argv[2]);
    const bool growing = std::strcmp(argv[1], "grow") == 0;
    const int64_t count = argc > 3 ? std::atoll(argv[3]) : growing ? 50 : 100000;
    const std::string dir = make_work_dir("kfile_growth");
    const int r = growing ? grow(dir, n, count) : lookup(dir, n, count);
    remove_work_dir(dir);
    return r;
}
