// A system crash in the middle of a growth, on the probed library: the growth is cut at each of its
// calls in turn, and the files are then left as a power loss may leave them. Of each file the
// bytes it held at its last sync, the bytes as they stand, or, per 512-byte sector, either (writes
// torn, or reaching the disk in any order); of the side file's name, what the directory's last
// sync saw, or what stands. Whatever the state, the next open finds every record that was durable
// before the growth, in a sound file: with syncing off too, which may lose only what it did itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kfile/journal.h"
#include "kfile/lock.h"
#include "kfile/sys_probe.h"
#include "test_sys.h"
#include "write_support.h"

namespace {

static_assert(KF_SYS_PROBES_BUILT, "the crash states are cut at the probed library's calls");

using Bytes = std::vector<unsigned char>;
constexpr size_t SECTOR = 512;

// What the disk holds for sure: each file's bytes at its last sync, and whether the side file's
// name was there at the directory's last sync.
struct Durable {
    int file_fd = -1;
    std::string path;
    std::string side;
    Bytes file;
    Bytes side_bytes;
    bool side_named = false;
};
Durable g_durable;

std::optional<Bytes> read_if_there(const std::string& path) {
    if (!std::filesystem::exists(path)) return std::nullopt;
    return fx_read_file(path);
}

// Sees each sync before it is made: what it makes durable is what stands then.
void note_sync(KfSysCallKind kind, int fd, int, int64_t) {
    if (kind != KF_CALL_SYNC) return;
    Durable& d = g_durable;
    if (fd == d.file_fd) {
        d.file = fx_read_file(d.path);
    } else if (fd >= 0) {
        if (auto side = read_if_there(d.side)) d.side_bytes = *side;
    } else {
        d.side_named = std::filesystem::exists(d.side);
    }
}

void put_file(const std::string& path, const std::optional<Bytes>& bytes) {
    std::filesystem::remove(path);
    if (!bytes) return;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
}

// The sectors of `now` and `before` mixed at random, at the length of one of them. A write is torn
// at sectors; a cut is not: past the end of `now`, its sectors are those of `before`, and past the
// end of `before`, those of a block never written, zeros.
Bytes torn(const Bytes& before, const Bytes& now, std::mt19937& random) {
    const Bytes& length_of = random() % 2 ? now : before;
    Bytes out(length_of.size());
    for (size_t at = 0; at < out.size(); at += SECTOR) {
        const bool newer = random() % 2;
        for (size_t i = at; i < std::min(out.size(), at + SECTOR); ++i) {
            out[i] = newer && i < now.size() ? now[i] : i < before.size() ? before[i] : 0;
        }
    }
    return out;
}

// The states a power loss may leave of one file: before, now, and a few tears between them (one
// where the system calls are slow under emulation).
std::vector<std::optional<Bytes>> states_of(const std::optional<Bytes>& before, const std::optional<Bytes>& now,
                                            std::mt19937& random) {
    std::vector<std::optional<Bytes>> states{before, now};
    if (before && now) {
        for (int i = 0; i < (test_step_divisor > 1 ? 1 : 3); ++i) states.push_back(torn(*before, *now, random));
    }
    return states;
}

std::string record_of(const FxKey& key) {
    std::string r = key.slot.substr(0, 4) + " the record of " + key.label;
    r.resize(60, '.');
    return r;
}

std::vector<FxKey> keys(int n) {
    std::vector<FxKey> out;
    for (int i = 1; i <= n; ++i) out.push_back(ikey(10 * i));
    return out;
}

struct GrowPowerLoss : ::testing::TestWithParam<bool> {
    ScratchDir dir = scratch_dir();
    std::string path = dir.path("f");
    FixtureFile f;

    void SetUp() override {
        // 30 records over a full node area: some 6 KiB, twelve sectors.
        f = fx_file(1, KEY_INT32, 50, 30);
        fx_tree(f, fx_balanced_tree(keys(30)), record_of);
    }
    void TearDown() override {
        kf_sys_probe.trace = nullptr;
        kf_sys_probe_reset();
        kf_set_sync(true);
    }

    // Lays the file out (durable: it was there before), opens it and runs a growth with syncing
    // as the parameter says, cut at call `crash_at` (0: never). The calls the growth made.
    int64_t grow_until(int64_t crash_at) {
        fx_write(f, path);
        std::filesystem::remove(path + ".journal");
        KeyedFile* h = KFILE_open(path.c_str(), 1, KF_MODE_UPDATE);
        EXPECT_NE(h, nullptr) << KFILE_last_detail();
        if (!h) return 0;
        g_durable = Durable{h->fd, path, path + ".journal", f.bytes, {}, false};
        kf_set_sync(GetParam());
        kf_sys_probe_reset();
        kf_sys_probe.trace = note_sync;
        kf_sys_probe.fail_at = crash_at;
        kf_sys_probe.fault_mode = KF_FAULT_CRASH;
        const int r = KFILE_grow(h);
        const int64_t calls = kf_sys_probe.total;
        kf_sys_probe.trace = nullptr;
        if (crash_at == 0) {
            EXPECT_EQ(r, 1) << KFILE_last_detail();
        }
        kf_sys_probe.fail_at = 0;
        handle_abandon(h);  // the process is gone: nothing more of it reaches the file
        kf_sys_probe_reset();
        kf_set_sync(true);
        return calls;
    }

    // Opens the file as the power loss left it: every record there, the file sound.
    void expect_whole(const std::string& state) {
        SCOPED_TRACE(state);
        KeyedFile* h = KFILE_open(path.c_str(), 1, KF_MODE_UPDATE);
        ASSERT_NE(h, nullptr) << KFILE_last_detail();
        EXPECT_EQ(h->record_count, 30);
        for (const FxKey& key : keys(30)) {
            const int32_t k = get_le32(key.slot.data());
            ASSERT_EQ(read_int_record(h, k), record_of(key)) << k;
        }
        EXPECT_SOUND(h);
        EXPECT_EQ(KFILE_close(h), 1);
    }
};

TEST_P(GrowPowerLoss, EveryStateAPowerLossMayLeaveHoldsWhatWasDurableBefore) {
    const int64_t calls = grow_until(0);
    ASSERT_GT(calls, 10);
    std::mt19937 random(18);
    int states = 0;
    for (int64_t k = 1; k <= calls + 1; ++k) {
        grow_until(k);
        const Durable d = g_durable;
        const std::optional<Bytes> file_now = read_if_there(path);
        const std::optional<Bytes> side_now = read_if_there(d.side);
        const std::optional<Bytes> side_before = d.side_named ? std::optional<Bytes>(d.side_bytes) : std::nullopt;
        for (const auto& file : states_of(d.file, file_now, random)) {
            for (const auto& side : states_of(side_before, side_now, random)) {
                put_file(path, file);
                put_file(d.side, side);
                expect_whole("cut at call " + std::to_string(k) + " of " + std::to_string(calls) + ", state " +
                             std::to_string(states));
                ++states;
                if (HasFatalFailure()) return;
            }
        }
    }
    RecordProperty("crash_states", states);
}

INSTANTIATE_TEST_SUITE_P(Syncing, GrowPowerLoss, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "On" : "Off"; });

}  // namespace
