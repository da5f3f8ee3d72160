// The record-area forensics against random histories of the library's own operations, both ways:
// a file made by ordinary operations, whatever its records hold (frame heads among them), never
// checks damaged and never gives salvage a record to put in lost and found; and a node write lost
// after an add drops keys from the index, whose frames the check names, counts as doubtful, or
// misses. The suite runs a few histories; KFILE_FORENSICS_HISTORIES=N runs N and prints figures.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "write_support.h"

namespace {

enum RecordKind { TEXT, BINARY, ZERO_PADDED, FRAME_HEADS, KIND_COUNT };

struct Shape {
    int32_t key_type, key_offset, key_length;
};

struct History {
    std::mt19937 rng;
    Shape shape;
    RecordKind kind;
    std::map<std::string, int32_t> live;  // key field bytes -> record length

    uint32_t pick(uint32_t n) { return static_cast<uint32_t>(rng() % n); }

    int32_t width() const { return shape.key_type == KEY_STRING ? shape.key_length : shape.key_type == KEY_INT32 ? 4 : 2; }

    std::string key_field(uint32_t k) const {
        std::string f(static_cast<size_t>(width()), '\0');
        if (shape.key_type == KEY_STRING) {
            char text[16];
            const int n = std::snprintf(text, sizeof text, "K%u", k);
            for (size_t i = 0; i < f.size() && i < static_cast<size_t>(n); ++i) f[i] = text[i];
        } else {
            for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<char>((k >> (8 * i)) & 0xFF);
        }
        return f;
    }

    // A record of the history's kind with the key field in its place.
    std::string record(const std::string& key, size_t length) {
        std::string r(length, '\0');
        for (size_t i = 0; i < length; ++i) {
            switch (kind) {
            case TEXT: r[i] = static_cast<char>('a' + pick(26)); break;
            case BINARY: r[i] = static_cast<char>(pick(256)); break;
            case ZERO_PADDED: r[i] = i < 6 ? static_cast<char>('a' + pick(26)) : (pick(40) == 0 ? '\1' : '\0'); break;
            default: r[i] = pick(3) == 0 ? static_cast<char>(pick(256)) : '\0'; break;
            }
        }
        if (kind == FRAME_HEADS) {
            // Heads of frames of this key type, some of keys in the file, at random places.
            for (int n = 0; n < 3 && length > 24; ++n) {
                const size_t at = pick(static_cast<uint32_t>(length - 20));
                const std::string other = key_field(pick(40));
                const uint32_t inner = static_cast<uint32_t>(shape.key_offset + width() + pick(12));
                const unsigned char head[8] = {static_cast<unsigned char>(pick(2)), 0, 0, 0, static_cast<unsigned char>(inner), 0, 0, 0};
                for (size_t b = 0; b < 8 && at + b < length; ++b) r[at + b] = static_cast<char>(head[b]);
                for (size_t b = 0; b < other.size() && at + 8 + shape.key_offset + b < length; ++b) {
                    r[at + 8 + static_cast<size_t>(shape.key_offset) + b] = other[b];
                }
            }
        }
        for (size_t b = 0; b < key.size(); ++b) r[static_cast<size_t>(shape.key_offset) + b] = key[b];
        return r;
    }
};

struct Figures {
    int histories = 0;
    int64_t checks = 0;
    int64_t false_alarms = 0;      // checks of sound files that found a problem
    int64_t invented = 0;          // frames of sound files salvage would put in lost and found
    int64_t damaged_files = 0;     // files with a lost node write that dropped a key
    int64_t flagged_files = 0;     // of those, the check found a problem
    int64_t dropped = 0, named = 0, doubtful = 0, missed = 0;
    std::map<std::string, int64_t> missed_as;  // what the forensics made of the frames missed
};

struct Verdicts {
    std::map<int32_t, std::string> problems;  // offset -> problem name, of the record area
    int64_t for_lost_and_found = 0;
    std::set<int32_t> key_frames;  // the frames the keys point to
    std::map<int32_t, KfFrameVerdict> verdicts;
    int problem_count = 0;
};

Verdicts judge(const std::string& path, const KeyedFile* h) {
    Verdicts v;
    KfCheckOptions options;
    options.max_problems = SIZE_MAX;
    options.on_frame = [](const KfAreaFrame& f, void* c) {
        static_cast<Verdicts*>(c)->verdicts[f.offset] = f.verdict;
        if (f.verdict == KF_AREA_LOST || f.verdict == KF_AREA_UNREACHED || f.verdict == KF_AREA_DOUBTFUL) {
            ++static_cast<Verdicts*>(c)->for_lost_and_found;
        }
    };
    options.on_key = [](const KfKey& k, void* c) { static_cast<Verdicts*>(c)->key_frames.insert(k.frame); };
    options.context = &v;
    KfCheckReport report;
    v.problem_count = h ? KFILE_check(h, options, &report) : KFILE_check_file(path.c_str(), options, &report);
    for (const KfProblem& p : report.problems) v.problems[p.offset] = p.name;
    return v;
}

// One history: operations on a file, checked after each; at one add, the write of one node that
// it changed is lost in a copy of the file, which is then judged.
void run_history(const ScratchDir& dir, uint32_t seed, Figures* fig) {
    History hs{std::mt19937(seed), {}, static_cast<RecordKind>(seed % KIND_COUNT), {}};
    const Shape shapes[] = {{KEY_INT32, 0, 4}, {KEY_INT16, 2, 2}, {KEY_STRING, 0, 12}, {KEY_STRING, 3, 6}};
    hs.shape = shapes[hs.pick(4)];
    const std::string path = dir.path("h");
    const std::string lost = dir.path("lost");
    std::filesystem::remove(path);
    KeyedFile* h = KFILE_create(path.c_str(), 7, hs.shape.key_type, hs.shape.key_offset, hs.shape.key_length, 6, 4);
    ASSERT_NE(h, nullptr) << kf_errno;
    const int steps = 60 + static_cast<int>(hs.pick(120));
    const int damage_at = static_cast<int>(hs.pick(static_cast<uint32_t>(steps)));
    bool damaged = false;  // one lost node write a history
    ++fig->histories;
    for (int step = 0; step < steps; ++step) {
        const uint32_t k = hs.pick(40);
        const std::string key = hs.key_field(k);
        const auto it = hs.live.find(key);
        const size_t least = static_cast<size_t>(hs.shape.key_offset + hs.width());
        const size_t length = least + hs.pick(hs.kind == ZERO_PADDED ? 250 : 60);
        const std::string record = hs.record(key, length);
        const uint32_t op = hs.pick(10);
        const bool damage_here = step >= damage_at && it == hs.live.end();
        const std::vector<unsigned char> before = damage_here ? fx_read_file(path) : std::vector<unsigned char>{};
        int r = 0;
        if (it == hs.live.end() || op < 2) {
            r = KFILE_add(h, record.data(), static_cast<int32_t>(length));
            ASSERT_EQ(r, it == hs.live.end() ? 1 : KF_E_DUPLICATE);
            if (r == 1) hs.live[key] = static_cast<int32_t>(length);
        } else if (op < 5) {
            ASSERT_EQ(KFILE_delete(h, key.data()), 1);
            hs.live.erase(key);
        } else {
            // Shorter, as long, or longer than the record it replaces.
            const size_t now = op < 8 ? least + hs.pick(static_cast<uint32_t>(static_cast<size_t>(it->second) - least + 1))
                                      : static_cast<size_t>(it->second) + hs.pick(40);
            const std::string replaced = hs.record(key, now);
            ASSERT_EQ(KFILE_replace(h, replaced.data(), static_cast<int32_t>(now)), 1);
            it->second = static_cast<int32_t>(now);
        }
        const Verdicts sound = judge(path, h);
        ++fig->checks;
        if (sound.problem_count != 0) {
            ++fig->false_alarms;
            ADD_FAILURE() << "seed " << seed << " step " << step << ": " << sound.problems.begin()->second << " at "
                          << sound.problems.begin()->first;
        }
        if (sound.for_lost_and_found != 0) {
            fig->invented += sound.for_lost_and_found;
            ADD_FAILURE() << "seed " << seed << " step " << step << ": " << sound.for_lost_and_found << " frames for lost and found";
        }
        if (!damage_here || r != 1 || damaged) continue;

        // The add's node writes: the write of one of the changed slots is lost.
        const std::vector<unsigned char> after = fx_read_file(path);
        const int32_t data_start = static_cast<int32_t>(get_le32(after.data() + 32));
        std::vector<size_t> changed;
        for (size_t slot = 44; slot + 244 <= static_cast<size_t>(data_start) && slot + 244 <= before.size(); slot += 244) {
            if (!std::equal(after.begin() + static_cast<std::ptrdiff_t>(slot), after.begin() + static_cast<std::ptrdiff_t>(slot + 244),
                            before.begin() + static_cast<std::ptrdiff_t>(slot))) {
                changed.push_back(slot);
            }
        }
        // Growth moved the whole file: no node write of the add to lose alone.
        if (changed.empty() || get_le32(before.data() + 32) != get_le32(after.data() + 32)) continue;
        std::vector<unsigned char> image = after;
        const size_t slot = changed[hs.pick(static_cast<uint32_t>(changed.size()))];
        std::copy(before.begin() + static_cast<std::ptrdiff_t>(slot), before.begin() + static_cast<std::ptrdiff_t>(slot + 244),
                  image.begin() + static_cast<std::ptrdiff_t>(slot));
        fx_write(FixtureFile{0, image}, lost);
        const Verdicts judged = judge(lost, nullptr);
        int dropped = 0;
        for (const int32_t frame : sound.key_frames) {
            if (judged.key_frames.count(frame)) continue;
            ++dropped;
            const auto p = judged.problems.find(frame);
            const std::string name = p == judged.problems.end() ? "" : p->second;
            if (name == "frame-unindexed" || name == "frame-unreached") {
                ++fig->named;
            } else if (name == "frame-doubtful") {
                ++fig->doubtful;
            } else {
                ++fig->missed;
                const auto verdict = judged.verdicts.find(frame);
                const char* names[] = {"indexed", "deleted", "short", "leftover", "unsure", "lost", "unreached", "doubtful", "unframed"};
                ++fig->missed_as[verdict == judged.verdicts.end() ? "inside another piece" : names[verdict->second]];
            }
        }
        if (dropped > 0) {
            fig->dropped += dropped;
            ++fig->damaged_files;
            if (judged.problem_count > 0) ++fig->flagged_files;
            damaged = true;
        }
    }
    ASSERT_EQ(KFILE_close(h), 1);
}

}  // namespace

TEST(ForensicsTest, RandomHistoriesBothWays) {
    const char* asked = std::getenv("KFILE_FORENSICS_HISTORIES");
    const int histories = asked ? std::atoi(asked) : 12;
    const int sync = KFILE_set_sync(0);
    ScratchDir dir = scratch_dir();
    Figures fig;
    for (int i = 0; i < histories && !HasFatalFailure(); ++i) run_history(dir, static_cast<uint32_t>(1000 + i), &fig);
    KFILE_set_sync(sync);
    std::printf("histories %d, checks %lld, false alarms %lld, frames for lost and found on sound files %lld; lost node writes "
                "that dropped keys %lld (flagged damaged %lld): keys dropped %lld, named %lld, doubtful %lld, missed %lld\n",
                fig.histories, static_cast<long long>(fig.checks), static_cast<long long>(fig.false_alarms),
                static_cast<long long>(fig.invented), static_cast<long long>(fig.damaged_files),
                static_cast<long long>(fig.flagged_files), static_cast<long long>(fig.dropped), static_cast<long long>(fig.named),
                static_cast<long long>(fig.doubtful), static_cast<long long>(fig.missed));
    for (const auto& [as, count] : fig.missed_as) std::printf("  missed as %s: %lld\n", as.c_str(), static_cast<long long>(count));
    EXPECT_EQ(fig.false_alarms, 0);
    EXPECT_EQ(fig.invented, 0);
    // A lost node write leaves an index whose counts or links disagree: the file is flagged.
    EXPECT_EQ(fig.flagged_files, fig.damaged_files);
    EXPECT_EQ(fig.named + fig.doubtful + fig.missed, fig.dropped);
}
