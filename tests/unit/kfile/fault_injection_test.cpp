// Fault injection on the probed library: for each operation family, every system call the
// operation makes is made to fail in turn, with an error, moving half its bytes, breaking its
// descriptor so that nothing more reaches the file through it, or as a crash: the process is gone
// at that call, and nothing after it reaches the file. After each run the handle is closed as a
// caller would close it (or let go of as a dying process lets go of it), the file is opened afresh,
// as by the next process, and judged. In every run:
//
// - the operation reports a failure (a negative code, or null from create and open) only when the
//   planned failure happened, and a success has its whole effect;
// - the file opens and the integrity check finds nothing at all: a change is whole or absent;
// - the operation's own record is in one of the two states around the operation, never half: an
//   add's record absent or present with the new bytes, a deletion's present with its old bytes or
//   absent, a replaced record with the old bytes or the new ones;
// - every record acknowledged before the operation is found by "eq" with its bytes, and the count
//   is the number of records;
// - no descriptor is left open, and after the next open no side file (journal or rebuilt file) is
//   left beside the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kfile/file_utils.h"
#include "kfile/kfile_inspect.h"
#include "kfile/lock.h"
#include "kfile/sys_probe.h"
#include "test_sys.h"
#include "write_support.h"

namespace {

static_assert(KF_SYS_PROBES_BUILT, "the fault injection tests need the probed library");

constexpr int32_t KIND = 9;

const KfFaultMode MODES[] = {KF_FAULT_ERROR, KF_FAULT_SHORT, KF_FAULT_BREAK, KF_FAULT_CRASH};
const char* mode_name(KfFaultMode m) {
    return m == KF_FAULT_ERROR ? "error" : m == KF_FAULT_SHORT ? "short" : m == KF_FAULT_BREAK ? "break" : "crash";
}

std::vector<std::string> g_messages;
void catch_message(const char* text) { g_messages.emplace_back(text); }

// Records by their key field's bytes.
using Records = std::map<std::string, std::string>;

// An integer file's record: the key at offset 0, then a text of `extra` more bytes.
std::string irec(int32_t key, const std::string& tag, size_t extra = 12) {
    std::string text = tag + " " + std::to_string(key) + " ";
    text.resize(extra, static_cast<char>('a' + (key % 26)));
    return int_record(key, text);
}
std::string ikey_field(int32_t key) { return int_record(key, ""); }

// A project database record: the 20-character padded name, its NUL and other data, 104 bytes.
std::string pname(const std::string& name) {
    std::string p = name;
    p.resize(20, ' ');
    return p;
}
std::string prec(const std::string& name, const std::string& data) {
    std::string r = pname(name) + '\0' + data;
    r.resize(104, '.');
    return r;
}

FxNode leaf(std::initializer_list<int32_t> keys) {
    FxNode n;
    for (int32_t k : keys) n.keys.push_back(ikey(k));
    return n;
}
FxNode inner(std::initializer_list<int32_t> keys, std::vector<FxNode> children) {
    FxNode n = leaf(keys);
    n.children = std::move(children);
    return n;
}
void keys_of(const FxNode& n, std::vector<int32_t>& out) {
    for (const FxKey& k : n.keys) out.push_back(static_cast<int32_t>(std::stol(k.label)));
    for (const FxNode& c : n.children) keys_of(c, out);
}

// An integer-key file of the given capacity laid out as `tree`, each key's record irec(key, "old",
// extra); `records` receives them.
FixtureFile int_file(int32_t capacity, const FxNode& tree, Records& records, size_t extra = 12, int32_t growth = 5,
                     const std::string& deleted_first = {}) {
    FixtureFile f = fx_file(KIND, KEY_INT32, 50, capacity);
    fx_set_word(f, 24, growth);
    // A deleted frame ahead of the records, as a delete leaves one.
    if (!deleted_first.empty()) fx_frame(f, deleted_first, 1);
    if (!tree.keys.empty()) {
        fx_tree(f, tree, [extra](const FxKey& k) { return irec(static_cast<int32_t>(std::stol(k.label)), "old", extra); });
    }
    std::vector<int32_t> keys;
    keys_of(tree, keys);
    for (int32_t k : keys) records[ikey_field(k)] = irec(k, "old", extra);
    return f;
}

// The record the operation under fault is about.
struct Subject {
    std::string key;                    // its key field
    std::optional<std::string> before;  // the record before the operation (none: absent)
    std::optional<std::string> after;   // the record after a success (none: absent)
};

struct Scenario {
    std::string name;
    // Lays out the file at path and returns the handle the operation works on (null for create
    // and open), with no fault planned. Records that it stores are acknowledged and go to kept.
    std::function<KeyedFile*(const std::string& path, Records& kept)> prepare;
    // The operation under fault; returns its result (for create and open: 1 or kf_errno).
    std::function<int(KeyedFile*& h, const std::string& path)> act;
    std::optional<Subject> subject;
    // A batch's records: after a success all of them, after a failure all or none.
    Records batch;
    // Create and open make the handle themselves: a create's failure leaves no file that opens,
    // an open's failure leaves the file as it was (but an open that rolls back a journal, which
    // may have begun to).
    enum { UPDATE, CREATE, OPEN, ROLLBACK } kind = UPDATE;
    bool sets_errno = true;  // replace reports most of its failures by its result only
    // The file's bytes once the next open has settled it, where they are known (a rollback's: the
    // file before the dead writer's change, byte for byte).
    std::function<std::vector<unsigned char>()> settled_bytes;
};

// The lowest descriptor free now: the same before and after a run proves that none was left open.
int lowest_free_descriptor(const std::string& existing) {
    const int fd = kf_sys_open(existing.c_str(), KF_SYS_RDONLY, 0);
    if (fd >= 0) kf_sys_close(fd);
    return fd;
}

// What a file holds: its records by key as "eq" finds them, the problem names of the check, and
// the bytes of every live frame.
struct Contents {
    bool opens = false;
    Records found;
    std::set<std::string> problems;
    std::multiset<std::string> live_frames;
    int32_t keys = 0;
    int32_t record_count = 0;
};

struct SpanContext {
    const std::vector<unsigned char>* bytes;
    std::multiset<std::string>* live;
};
void note_span(const KfAreaFrame& span, void* context) {
    auto* c = static_cast<SpanContext*>(context);
    if (span.verdict == KF_AREA_UNFRAMED || span.verdict == KF_AREA_DELETED) return;
    const auto from = static_cast<size_t>(span.offset) + KF_FRAME_HEAD_SIZE;
    const auto length = static_cast<size_t>(span.record_length);
    if (from + length <= c->bytes->size()) c->live->insert(std::string(c->bytes->begin() + from, c->bytes->begin() + from + length));
}

std::optional<std::string> read_record(KeyedFile* h, const std::string& key) {
    std::vector<char> buf(64 * 1024);
    int32_t len = 0;
    if (KFILE_read(h, key.data(), buf.data(), buf.size(), &len, "eq") != 1) return std::nullopt;
    return std::string(buf.data(), static_cast<size_t>(len));
}

Contents contents_of(const std::string& path, const Records& keys_of_interest) {
    Contents c;
    KeyedFile* h = std::filesystem::exists(path) ? KFILE_open(path.c_str(), KIND, KF_MODE_READ) : nullptr;
    if (!h) return c;
    c.opens = true;
    for (const auto& entry : keys_of_interest) {
        if (auto r = read_record(h, entry.first)) c.found[entry.first] = *r;
    }
    const std::vector<unsigned char> bytes = fx_read_file(path);
    SpanContext spans{&bytes, &c.live_frames};
    KfCheckOptions options;
    options.report_lost = true;
    options.on_frame = note_span;
    options.context = &spans;
    KfCheckReport report;
    if (KFILE_check(h, options, &report) < 0) c.problems.insert("check failed");
    for (const KfProblem& p : report.problems) c.problems.insert(std::string(p.name) + " " + std::to_string(p.offset) + " " + p.text);
    c.keys = report.stats.keys;
    c.record_count = h->record_count;
    KFILE_close(h);
    return c;
}

struct Figures {
    int runs = 0;
    int failures = 0;         // the operation reported a failure
    int fired_successes = 0;  // the fault hit and the operation still succeeded in full
    int kept_old = 0;         // after a failure, the operation's own record as before
    int took_new = 0;         // after a failure, the operation's own record as after a success
};



// The power-loss model. A recording of one run: the state of the file and its side file (which
// file each name stands for, and each file's bytes) before every system call and after the last,
// and every call with the file it acted on.
using Bytes = std::vector<unsigned char>;
using FileKey = std::pair<uint64_t, uint64_t>;

struct DiskState {
    std::map<std::string, FileKey> names;
    std::map<FileKey, Bytes> contents;
};

struct TracedCall {
    KfSysCallKind kind;
    std::optional<FileKey> target;
    int count;
    int64_t offset;
};

struct Recording {
    std::vector<std::string> names;
    std::vector<DiskState> states;  // states[j]: before call j; the last after the last call
    std::vector<TracedCall> calls;
    bool busy = false;
    bool preparing = false;
    std::optional<Bytes> synced_side;  // while preparing: the side file at its last sync
    bool last_was_side_sync = false;

    DiskState take() const {
        DiskState d;
        for (const std::string& name : names) {
            KfFileId id{};
            if (!std::filesystem::exists(name) || !kf_sys_path_id(name.c_str(), &id)) continue;
            const FileKey key{id.volume, id.file};
            d.names[name] = key;
            d.contents[key] = fx_read_file(name);
        }
        return d;
    }
};
Recording* g_recording = nullptr;

// Sees every call of the library before it is made: the state so far, and the call's file. What
// the recording itself calls is neither counted nor recorded.
void record_call(KfSysCallKind kind, int fd, int count, int64_t offset) {
    Recording& r = *g_recording;
    if (r.busy) return;
    r.busy = true;
    const KfSysProbe saved = kf_sys_probe;
    if (r.preparing) {
        // The call before this one was made: a side file synced then is on the disk.
        if (r.last_was_side_sync) {
            const DiskState now = r.take();
            const auto at = now.names.find(r.names[1]);
            if (at != now.names.end() && !now.contents.at(at->second).empty()) r.synced_side = now.contents.at(at->second);
        }
        KfFileId id{};
        KfFileId side{};
        r.last_was_side_sync = kind == KF_CALL_SYNC && fd >= 0 && kf_sys_file_id(fd, &id) &&
                               kf_sys_path_id(r.names[1].c_str(), &side) && id == side;
        kf_sys_probe = saved;
        r.busy = false;
        return;
    }
    r.states.push_back(r.take());
    TracedCall call{kind, std::nullopt, count, offset};
    KfFileId id{};
    if (fd >= 0 && kf_sys_file_id(fd, &id)) call.target = FileKey{id.volume, id.file};
    kf_sys_probe = saved;
    r.calls.push_back(call);
    r.busy = false;
}

// One write or cut not yet synced, cut into the sectors a disk writes whole.
struct Pending {
    bool cut;
    int64_t offset;  // a write's; a cut's new length
    Bytes bytes;
};

struct FileModel {
    Bytes durable;               // as of its last sync
    std::vector<Pending> pending;
    std::optional<Bytes> stale;  // what its unwritten blocks may show (a new side file's)
};

void apply(Bytes& file, const Pending& p, int64_t from, int64_t to) {
    if (p.cut) {
        file.resize(static_cast<size_t>(p.offset));
        return;
    }
    if (static_cast<int64_t>(file.size()) < p.offset + to) file.resize(static_cast<size_t>(p.offset + to), 0);
    std::copy(p.bytes.begin() + from, p.bytes.begin() + to, file.begin() + static_cast<std::ptrdiff_t>(p.offset + from));
}

// The sectors of a pending write (or the one step of a cut), as (begin, end) within its bytes.
std::vector<std::pair<int64_t, int64_t>> sectors(const Pending& p) {
    std::vector<std::pair<int64_t, int64_t>> out;
    if (p.cut) return {{0, 0}};
    for (int64_t at = 0; at < static_cast<int64_t>(p.bytes.size());) {
        const int64_t end = std::min<int64_t>(static_cast<int64_t>(p.bytes.size()), ((p.offset + at) / 512 + 1) * 512 - p.offset);
        out.emplace_back(at, end);
        at = end;
    }
    return out;
}

// The contents a file may show after a crash: the durable bytes with pending writes dropped, torn
// or reordered, from a few fixed patterns and `random` draws.
std::vector<Bytes> crash_images(const FileModel& m, std::mt19937& rng, int random) {
    std::vector<Bytes> out;
    const size_t n = m.pending.size();
    auto in_order = [&](const Bytes& base, const std::function<bool(size_t)>& keep) {
        Bytes b = base;
        for (size_t i = 0; i < n; ++i) {
            if (keep(i)) apply(b, m.pending[i], 0, static_cast<int64_t>(m.pending[i].bytes.size()));
        }
        return b;
    };
    std::vector<Bytes> bases = {m.durable};
    if (m.stale) {
        // A file whose length reached the disk and its blocks did not.
        Bytes whole = in_order(m.durable, [](size_t) { return true; });
        Bytes shown = *m.stale;
        shown.resize(whole.size(), 0);
        bases.push_back(shown);
    }
    for (const Bytes& base : bases) {
        for (size_t k = 0; k <= n; ++k) out.push_back(in_order(base, [k](size_t i) { return i < k; }));  // prefixes
        for (size_t skip = 0; skip + 1 < n; ++skip) out.push_back(in_order(base, [skip](size_t i) { return i != skip; }));
    }
    // Each write torn: the writes before it whole, of it the first or the last half of its sectors.
    for (size_t t = 0; t < n; ++t) {
        const auto parts = sectors(m.pending[t]);
        if (parts.size() < 2) continue;
        for (int half = 0; half < 2; ++half) {
            Bytes b = in_order(m.durable, [t](size_t i) { return i < t; });
            for (size_t q = 0; q < parts.size(); ++q) {
                if ((q < parts.size() / 2) == (half == 0)) apply(b, m.pending[t], parts[q].first, parts[q].second);
            }
            out.push_back(b);
        }
    }
    // Random: each sector kept or dropped, the kept ones applied in a random order.
    std::vector<std::pair<size_t, std::pair<int64_t, int64_t>>> all;
    for (size_t i = 0; i < n; ++i) {
        for (const auto& part : sectors(m.pending[i])) all.emplace_back(i, part);
    }
    for (int r = 0; r < random && !all.empty(); ++r) {
        auto order = all;
        std::shuffle(order.begin(), order.end(), rng);
        Bytes b = bases[static_cast<size_t>(rng() % bases.size())];
        for (const auto& [i, part] : order) {
            if (rng() % 2 == 0) apply(b, m.pending[i], part.first, part.second);
        }
        out.push_back(b);
    }
    return out;
}

struct PowerLossFigures {
    int points = 0;
    int states = 0;
};

int power_loss_draws() {
    const char* rounds = std::getenv("KFILE_POWER_ROUNDS");
    return rounds && std::atoi(rounds) > 0 ? std::atoi(rounds) : 6;
}

class FaultSweep {
public:
    explicit FaultSweep(const ScratchDir& dir)
        : path_(dir.path("f")), temp_(dir.path("tmp")), marker_(dir.path("m")) {
        std::filesystem::create_directory(temp_);
        test_set_env("TEMP", temp_.c_str());
        fx_write(fx_file(1, KEY_INT32, 50, 0), marker_);
        kf_message_sink = catch_message;
    }
    ~FaultSweep() { kf_message_sink = nullptr; }

    // Runs the scenario once without a fault, then for every call k of that run and every mode
    // with the k-th call failing.
    void sweep(const Scenario& s) {
        Figures clean;
        {
            SCOPED_TRACE(s.name + ", no fault");
            run_once(s, KF_FAULT_ERROR, 0, clean);
            if (::testing::Test::HasFatalFailure()) return;
        }
        const int64_t n = calls_;
        ASSERT_LT(n, 2000) << s.name << ": the operation does not end";
        for (KfFaultMode mode : MODES) {
            Figures fig;
            for (int64_t k = 1; k <= n; ++k) {
                SCOPED_TRACE(s.name + ", " + mode_name(mode) + " at call " + std::to_string(k) + " of " + std::to_string(n));
                run_once(s, mode, k, fig);
                if (::testing::Test::HasFatalFailure()) return;
            }
            std::printf("%-50s %-5s %3d runs: failed %3d, succeeded %2d; own record as before %3d, as after %2d\n",
                        s.name.c_str(), mode_name(mode), fig.runs, fig.failures, fig.fired_successes, fig.kept_old,
                        fig.took_new);
            total_runs += fig.runs;
        }
        total_runs += 1;
    }

    int total_runs = 0;

    // The power-loss mode (see the test).
    PowerLossFigures power_loss(const Scenario& s) {
        PowerLossFigures figures;
        const std::string side = path_ + ".journal";
        std::filesystem::remove(path_);
        std::filesystem::remove(side);
        std::filesystem::remove(side + ".kept1");
        Records kept;
        // What the prepared file's side file last held when it was synced, which a new side file's
        // blocks may show.
        Recording recording;
        recording.names = {path_, side};
        recording.preparing = true;
        g_recording = &recording;
        kf_sys_probe_reset();
        kf_sys_probe.trace = record_call;
        KeyedFile* h = s.prepare(path_, kept);
        kf_sys_probe.trace = nullptr;
        recording.preparing = false;
        if (s.kind == Scenario::UPDATE && !h) {
            ADD_FAILURE() << s.name << ": the scenario's file could not be prepared";
            return figures;
        }
        kf_sys_probe_reset();
        kf_sys_probe.trace = record_call;
        const int result = s.act(h, path_);
        kf_sys_probe.trace = nullptr;
        recording.states.push_back(recording.take());
        g_recording = nullptr;
        if (h) KFILE_close(h);

        // The model, call by call; at every point between two calls, the states a disk may hold.
        std::map<FileKey, FileModel> files;
        std::map<std::string, FileKey> durable_names = recording.states[0].names;
        std::vector<std::pair<std::string, std::optional<FileKey>>> pending_names;
        for (const auto& [key, bytes] : recording.states[0].contents) files[key].durable = bytes;
        std::optional<Bytes> last_side = recording.synced_side;
        std::set<std::string> seen;
        std::mt19937 rng(12345);
        const int draws = power_loss_draws();
        Figures fig;
        const size_t n = recording.calls.size();
        for (size_t t = 0; t <= n; ++t) {
            if (t > 0) {
                const TracedCall& c = recording.calls[t - 1];
                const DiskState& before = recording.states[t - 1];
                const DiskState& after = recording.states[t];
                for (const auto& [key, bytes] : after.contents) {
                    if (files.count(key) == 0) {
                        files[key] = FileModel{};
                        if (last_side) files[key].stale = last_side;
                    }
                }
                if (c.target && after.contents.count(*c.target)) {
                    FileModel& m = files[*c.target];
                    const Bytes& now = after.contents.at(*c.target);
                    if (c.kind == KF_CALL_WRITE) {
                        int64_t at = c.offset;
                        int64_t end = at + c.count;
                        if (at < 0) {
                            // A write at the descriptor's position: the bytes that changed.
                            const Bytes& was = before.contents.count(*c.target) ? before.contents.at(*c.target) : Bytes{};
                            at = 0;
                            while (at < static_cast<int64_t>(std::min(was.size(), now.size())) && was[static_cast<size_t>(at)] == now[static_cast<size_t>(at)]) ++at;
                            end = static_cast<int64_t>(now.size());
                        }
                        end = std::min<int64_t>(end, static_cast<int64_t>(now.size()));
                        if (end > at) m.pending.push_back(Pending{false, at, Bytes(now.begin() + at, now.begin() + end)});
                    } else if (c.kind == KF_CALL_TRUNCATE) {
                        m.pending.push_back(Pending{true, static_cast<int64_t>(now.size()), {}});
                    } else if (c.kind == KF_CALL_SYNC) {
                        m.durable = now;
                        m.pending.clear();
                        m.stale.reset();  // its blocks are its own now
                        if (after.names.count(side) && after.names.at(side) == *c.target && !now.empty()) last_side = now;
                    }
                }
                if (c.kind == KF_CALL_SYNC && !c.target) {
                    durable_names = after.names;
                    pending_names.clear();
                }
                for (const std::string& name : recording.names) {
                    const auto b = before.names.find(name);
                    const auto a = after.names.find(name);
                    const std::optional<FileKey> was = b == before.names.end() ? std::nullopt : std::optional<FileKey>(b->second);
                    const std::optional<FileKey> is = a == after.names.end() ? std::nullopt : std::optional<FileKey>(a->second);
                    if (was != is) pending_names.emplace_back(name, is);
                }
            }
            ++figures.points;
            // The names: those synced, and any first ones of the changes since.
            std::vector<std::map<std::string, FileKey>> name_sets;
            for (size_t k = 0; k <= pending_names.size(); ++k) {
                std::map<std::string, FileKey> names = durable_names;
                for (size_t i = 0; i < k; ++i) {
                    if (pending_names[i].second) names[pending_names[i].first] = *pending_names[i].second;
                    else names.erase(pending_names[i].first);
                }
                name_sets.push_back(names);
            }
            for (const auto& names : name_sets) {
                const auto file_at = names.find(path_);
                const auto side_at = names.find(side);
                auto images_of = [&](std::map<std::string, FileKey>::const_iterator at) {
                    if (at == names.end()) return std::vector<std::optional<Bytes>>{std::nullopt};
                    std::vector<std::optional<Bytes>> out;
                    for (Bytes& b : crash_images(files[at->second], rng, draws)) out.emplace_back(std::move(b));
                    return out;
                };
                const auto file_images = images_of(file_at);
                const auto side_images = images_of(side_at);
                // Each file's images with the other's first (synced) and last (all written), and
                // random pairs.
                std::vector<std::pair<size_t, size_t>> pairs;
                for (size_t i = 0; i < file_images.size(); ++i) {
                    pairs.emplace_back(i, 0);
                    pairs.emplace_back(i, side_images.size() - 1);
                }
                for (size_t j = 0; j < side_images.size(); ++j) {
                    pairs.emplace_back(0, j);
                    pairs.emplace_back(file_images.size() - 1, j);
                }
                for (int r = 0; r < draws; ++r) pairs.emplace_back(rng() % file_images.size(), rng() % side_images.size());
                for (const auto& [i, j] : pairs) {
                    const std::optional<Bytes>& f = file_images[i];
                    const std::optional<Bytes>& g = side_images[j];
                    std::string key = std::to_string(t == n) + (f ? "F" + std::string(f->begin(), f->end()) : "-") + "\x01" +
                                      (g ? "J" + std::string(g->begin(), g->end()) : "-");
                    if (!seen.insert(key).second) continue;
                    ++figures.states;
                    SCOPED_TRACE(s.name + ", power lost after call " + std::to_string(t) + " of " + std::to_string(n) +
                                 " (" + (f ? std::to_string(f->size()) + "-byte file" : "no file") + ", " +
                                 (g ? std::to_string(g->size()) + "-byte side file" : "no side file") + ")");
                    std::filesystem::remove(path_);
                    std::filesystem::remove(side);
                    std::filesystem::remove(side + ".kept1");
                    if (f) fx_write(FixtureFile{0, *f}, path_);
                    if (g) fx_write(FixtureFile{0, *g}, side);
                    // Before the operation returned its outcome is unknown; after, it is the result.
                    const int outcome = t == n ? result : KF_E_FAIL;
                    if (s.kind == Scenario::CREATE) {
                        judge_create(outcome);
                    } else {
                        judge(s, outcome, fig, kept);
                    }
                    if (::testing::Test::HasFailure()) return figures;
                }
            }
        }
        return figures;
    }

private:
    std::string path_;
    std::string temp_;
    std::string marker_;
    int64_t calls_ = 0;

    // One run: prepare, fail the k-th call (none for k 0), close as a caller would (or let go as a
    // dying process), judge.
    void run_once(const Scenario& s, KfFaultMode mode, int64_t k, Figures& fig) {
        std::filesystem::remove(path_);
        std::filesystem::remove(path_ + ".journal");
        for (const auto& left : std::filesystem::directory_iterator(temp_)) std::filesystem::remove(left.path());
        const int free_fd = lowest_free_descriptor(marker_);
        g_messages.clear();
        Records kept;
        KeyedFile* h = s.prepare(path_, kept);
        ASSERT_TRUE(s.kind != Scenario::UPDATE || h) << "the scenario's file could not be prepared: " << kf_errno;
        if (::testing::Test::HasFatalFailure()) return;
        const std::vector<unsigned char> start = fx_read_file(path_);

        kf_sys_probe_reset();
        kf_sys_probe.fault_mode = mode;
        kf_sys_probe.fail_at = k;
        kf_errno = 0;
        const int result = s.act(h, path_);
        kf_sys_probe.trace = nullptr;
        const int errno_after = kf_errno;
        const bool fired = kf_sys_probe.fault_fired;
        if (k == 0) calls_ = kf_sys_probe.total;
        ++fig.runs;
        EXPECT_EQ(fired, k > 0) << "the planned call was not made";
        if (result != 1) {
            ++fig.failures;
            EXPECT_TRUE(fired) << "a failure without a fault: " << result;
            EXPECT_LT(result, 0);
            EXPECT_TRUE(errno_after < 0 || !s.sets_errno) << "kf_errno after a failure: " << errno_after;
        } else if (fired) {
            ++fig.fired_successes;
        }

        if (h) {
            if (mode == KF_FAULT_CRASH && fired) {
                handle_abandon(h);  // the process is gone: nothing more of it reaches the file
            } else {
                const bool had_fd = h->fd >= 0;
                const int closed = KFILE_close(h);
                if (closed != 1) {
                    // Only a descriptor that the fault broke can keep close from its work; it is
                    // given up as a crash leaves it.
                    EXPECT_TRUE(!had_fd || (mode == KF_FAULT_BREAK && fired)) << "close failed: " << closed;
                    handle_abandon(h);
                }
            }
            h = nullptr;
        }
        kf_sys_probe.fail_at = 0;
        EXPECT_EQ(lowest_free_descriptor(marker_), free_fd) << "a descriptor was left open";
        EXPECT_TRUE(std::filesystem::is_empty(temp_)) << "something was left in the temporary directory";
        // A message tells the user that something could not be done.
        if (!g_messages.empty()) {
            EXPECT_TRUE(fired && result != 1) << g_messages.front();
        }

        if (s.kind == Scenario::OPEN && result != 1) {
            EXPECT_EQ(fx_read_file(path_), start) << "a failed open changed the file";
        }
        if (s.kind == Scenario::CREATE) {
            judge_create(result);
            return;
        }
        judge(s, result, fig, kept);
    }

    // A create is whole or absent: the file does not exist, or it opens as the new empty file; the
    // next create then succeeds, or finds the file, and leaves no side file.
    void judge_create(int result) {
        const bool exists = std::filesystem::exists(path_);
        if (result == 1) {
            EXPECT_TRUE(exists);
        }
        if (exists) {
            const Contents now = contents_of(path_, {});
            EXPECT_TRUE(now.opens) << "a create left a file that does not open: " << kf_errno;
            EXPECT_TRUE(now.problems.empty()) << "the check finds " << *now.problems.begin();
        }
        KeyedFile* again = KFILE_create(path_.c_str(), KIND, KEY_STRING, 0, 20, 50, 5);
        if (exists) {
            EXPECT_EQ(again, nullptr);
            EXPECT_EQ(kf_errno, KF_E_EXISTS);
        } else {
            EXPECT_NE(again, nullptr) << "the create after a failed one: " << kf_errno;
        }
        if (again) {
            EXPECT_EQ(KFILE_close(again), 1);
        }
        EXPECT_FALSE(side_file_left(path_)) << "a side file is left after the next create";
        EXPECT_FALSE(std::filesystem::exists(path_ + ".journal.kept1")) << "a side file of the library's own was set aside";
    }

    void judge(const Scenario& s, int result, Figures& fig, const Records& kept) {
        Records keys = kept;
        if (s.subject) keys[s.subject->key] = "";
        for (const auto& entry : s.batch) keys[entry.first] = "";
        const Contents now = contents_of(path_, keys);
        const std::string detail = KFILE_last_detail();
        ASSERT_TRUE(now.opens) << "the file no longer opens: " << kf_errno << " " << detail;
        EXPECT_FALSE(side_file_left(path_)) << "a side file is left after the next open";
        EXPECT_FALSE(std::filesystem::exists(path_ + ".journal.kept1")) << "a journal of the library's own was set aside: " << detail;
        if (s.settled_bytes) {
            EXPECT_EQ(fx_read_file(path_), s.settled_bytes()) << "the file is not as before the change rolled back";
        }
        for (const std::string& name : now.problems) ADD_FAILURE() << "the check finds " << name;

        // The operation's own record is in one of the two states around it, never half.
        Records expected;
        if (s.subject) {
            const Subject& sub = *s.subject;
            const auto found = now.found.find(sub.key);
            const std::optional<std::string> own =
                found == now.found.end() ? std::nullopt : std::optional<std::string>(found->second);
            if (result == 1) {
                EXPECT_EQ(own, sub.after) << "a success without its whole effect";
            } else {
                EXPECT_TRUE(own == sub.before || own == sub.after)
                    << "the operation's own record is " << (own ? "\"" + *own + "\"" : "absent");
            }
            if (result != 1 && own == sub.before && sub.before != sub.after) ++fig.kept_old;
            if (result != 1 && own == sub.after && sub.before != sub.after) ++fig.took_new;
            if (own) expected[sub.key] = *own;
        }

        // A batch is whole or absent.
        if (!s.batch.empty()) {
            size_t present = 0;
            for (const auto& [key, record] : s.batch) {
                const auto found = now.found.find(key);
                present += found != now.found.end() && found->second == record;
            }
            EXPECT_TRUE(present == s.batch.size() || (result != 1 && present == 0))
                << present << " of the batch's " << s.batch.size() << " records are there";
            if (present == s.batch.size()) expected.insert(s.batch.begin(), s.batch.end());
        }

        // Every record acknowledged before is found with its bytes.
        for (const auto& [key, record] : kept) {
            if (s.subject && key == s.subject->key) continue;
            const auto found = now.found.find(key);
            EXPECT_TRUE(found != now.found.end() && found->second == record) << "an acknowledged record is lost";
            expected[key] = record;
        }
        EXPECT_EQ(now.record_count, static_cast<int32_t>(expected.size()));
        EXPECT_EQ(now.keys, static_cast<int32_t>(expected.size()));
    }
};

// Scenario builders.

// Opens the laid-out file for update.
KeyedFile* open_laid_out(const FixtureFile& f, const std::string& path) {
    fx_write(f, path);
    return KFILE_open(path.c_str(), KIND, KF_MODE_UPDATE);
}

Scenario add_scenario(std::string name, int32_t capacity, FxNode tree, int32_t key, size_t extra = 12,
                      std::function<void(FixtureFile&)> adjust = {}) {
    Scenario s;
    s.name = std::move(name);
    s.prepare = [=](const std::string& path, Records& kept) {
        FixtureFile f = int_file(capacity, tree, kept, extra);
        if (adjust) adjust(f);
        return open_laid_out(f, path);
    };
    const std::string record = irec(key, "new", extra);
    s.act = [record](KeyedFile*& h, const std::string&) { return KFILE_add(h, record.data(), static_cast<int32_t>(record.size())); };
    s.subject = Subject{ikey_field(key), std::nullopt, record};
    return s;
}

Scenario delete_scenario(std::string name, FxNode tree, int32_t key) {
    Scenario s;
    s.name = std::move(name);
    s.prepare = [=](const std::string& path, Records& kept) { return open_laid_out(int_file(40, tree, kept), path); };
    const std::string field = ikey_field(key);
    s.act = [field](KeyedFile*& h, const std::string&) { return KFILE_delete(h, field.data()); };
    s.subject = Subject{field, irec(key, "old"), std::nullopt};
    return s;
}

Scenario replace_scenario(std::string name, FxNode tree, int32_t key, size_t new_extra, int32_t capacity = 40) {
    Scenario s;
    s.name = std::move(name);
    s.prepare = [=](const std::string& path, Records& kept) { return open_laid_out(int_file(capacity, tree, kept), path); };
    const std::string record = irec(key, "new", new_extra);
    s.act = [record](KeyedFile*& h, const std::string&) { return KFILE_replace(h, record.data(), static_cast<int32_t>(record.size())); };
    s.subject = Subject{ikey_field(key), irec(key, "old"), record};
    s.sets_errno = false;
    return s;
}

// The sorted project names P00 to P(n-1) as 20-character keys.
std::vector<FxKey> project_keys(int n) {
    std::vector<FxKey> keys;
    for (int i = 0; i < n; ++i) {
        const std::string name = (i < 10 ? "P0" : "P") + std::to_string(i);
        keys.push_back(FxKey{pname(name) + '\0', name});
    }
    return keys;
}

// A project database (kind as KIND here) with n projects, each record prec(name, "old").
KeyedFile* project_db(const std::string& path, Records& kept, int n, int32_t capacity) {
    FixtureFile f = fx_file(KIND, KEY_STRING, 20, capacity);
    fx_tree(f, fx_balanced_tree(project_keys(n)), [](const FxKey& k) { return prec(k.label, "old"); });
    for (const FxKey& k : project_keys(n)) kept[pname(k.label)] = prec(k.label, "old");
    return open_laid_out(f, path);
}

// The scenarios of the sweeps, by operation family.

// The same operation on a handle that committed a change before it, so that it commits through the
// journal it kept from then: a stored record replaced by itself, which changes no byte.
Scenario after_a_commit(Scenario s) {
    s.name += ", on a kept journal";
    s.prepare = [prepare = s.prepare](const std::string& path, Records& kept) -> KeyedFile* {
        KeyedFile* h = prepare(path, kept);
        if (!h || kept.empty()) return h;
        const std::string record = kept.begin()->second;
        EXPECT_EQ(KFILE_replace(h, record.data(), static_cast<int32_t>(record.size())), 1);
        EXPECT_TRUE(kf_last_commit().spans > 0);
        return h;
    };
    return s;
}

Scenario create_scenario() {
    Scenario s;
    s.name = "create";
    s.kind = Scenario::CREATE;
    s.prepare = [](const std::string&, Records&) -> KeyedFile* { return nullptr; };
    s.act = [](KeyedFile*& h, const std::string& path) {
        h = KFILE_create(path.c_str(), KIND, KEY_STRING, 0, 20, 50, 5);
        return h ? 1 : kf_errno;
    };
    return s;
}

std::vector<Scenario> add_cases() {
    std::vector<Scenario> cases = {
        add_scenario("add: first record of an empty file", 8, FxNode{}, 5),
        add_scenario("add: into the root leaf", 8, leaf({10, 20}), 15),
        add_scenario("add: the root leaf splits", 8, leaf({10, 20, 30, 40}), 25),
        add_scenario("add: a leaf splits below the root", 20, inner({10}, {leaf({1, 2, 3, 4}), leaf({12, 14})}), 5),
        add_scenario("add: leaf and root split", 40,
                     inner({10, 20, 30, 40}, {leaf({1, 2, 3, 4}), leaf({12, 14}), leaf({22, 24}), leaf({32, 34}), leaf({42, 44})}), 5),
        // The right half of the split comes from the free list: its link is read and the header's
        // free-list head follows at once.
        add_scenario("add: a split takes a freed slot", 8, leaf({10, 20, 30, 40}), 25, 12,
                     [](FixtureFile& f) {
                         fx_set_word(f, 28, fx_slot(2));
                         fx_set_word(f, 40, fx_slot(1));
                         fx_node(f, fx_slot(1), {}, {}, {});
                     }),
    };
    // Refused with KF_E_DUPLICATE whether or not a fault hits: the old record stays.
    Scenario duplicate = add_scenario("add: a key already present", 8, leaf({10, 20}), 20);
    duplicate.subject = Subject{ikey_field(20), irec(20, "old"), irec(20, "old")};
    const std::string record = irec(20, "new");
    duplicate.act = [record](KeyedFile*& h, const std::string&) {
        const int r = KFILE_add(h, record.data(), static_cast<int32_t>(record.size()));
        return r == KF_E_DUPLICATE ? 1 : r;
    };
    cases.push_back(duplicate);
    return cases;
}

std::vector<Scenario> growth_cases() {
    std::vector<Scenario> cases = {
        // Capacity 0: the first add grows a file without any record or node.
        add_scenario("add grows: an empty file", 0, FxNode{}, 5),
        add_scenario("add grows: a full root leaf, which then splits", 4, leaf({10, 20, 30, 40}), 25),
        // Records of 200 bytes: the record area is copied in several blocks.
        add_scenario("add grows: two levels, several copy blocks", 10,
                     inner({10, 20}, {leaf({1, 2, 3}), leaf({12, 14, 16}), leaf({22, 24, 26, 28})}), 30, 200),
        // Records of 30,000 bytes: the rebuilt file is copied over the old one in several blocks,
        // so that a growth that dies in its copy leaves a file half old and half rebuilt.
        add_scenario("add grows: a copy over the file in several blocks", 4, leaf({10, 20, 30, 40}), 25, 30000),
    };

    // A batch of adds that grows twice on the way, in memory, and is written once at its end.
    Scenario batch;
    batch.name = "a batch of adds that grows twice";
    batch.prepare = [](const std::string& path, Records& kept) { return open_laid_out(int_file(4, leaf({10, 20, 30}), kept), path); };
    for (int32_t k : {40, 50, 60, 70, 80, 90}) batch.batch[ikey_field(k)] = irec(k, "new");
    batch.act = [records = batch.batch](KeyedFile*& h, const std::string&) {
        int r = KFILE_begin_batch(h);
        for (const auto& [key, record] : records) {
            if (r == 1) r = KFILE_add(h, record.data(), static_cast<int32_t>(record.size()));
        }
        const int ended = KFILE_end_batch(h, 1);
        return r == 1 ? ended : r;
    };
    cases.push_back(batch);
    return cases;
}

std::vector<Scenario> delete_cases() {
    return {
        delete_scenario("delete: the only record", leaf({5}), 5),
        delete_scenario("delete: from the root leaf", leaf({5, 6, 7}), 6),
        delete_scenario("delete: from a leaf with keys to spare", inner({10}, {leaf({1, 3, 5}), leaf({12, 14})}), 3),
        delete_scenario("delete: a key of the root", inner({10}, {leaf({1, 3, 5}), leaf({12, 14})}), 10),
        delete_scenario("delete: borrowing from the right", inner({10}, {leaf({5, 7}), leaf({12, 14, 16})}), 5),
        delete_scenario("delete: borrowing from the left", inner({10}, {leaf({1, 3, 5}), leaf({12, 14})}), 14),
        delete_scenario("delete: merging below a root of two keys",
                        inner({10, 20}, {leaf({1, 3}), leaf({12, 14}), leaf({22, 24})}), 12),
        delete_scenario("delete: merging replaces the root", inner({10}, {leaf({1, 3}), leaf({12, 14})}), 3),
        delete_scenario("delete: a root key, then merging replaces the root", inner({10}, {leaf({1, 3}), leaf({12, 14})}), 10),
        delete_scenario("delete: merges up three levels",
                        inner({30}, {inner({10, 20}, {leaf({1, 3}), leaf({12, 14}), leaf({22, 24})}),
                                     inner({40, 50}, {leaf({32, 34}), leaf({42, 44}), leaf({52, 54})})}),
                        3),
    };
}

std::vector<Scenario> replace_cases() {
    const FxNode two_levels = inner({10}, {leaf({1, 3, 5}), leaf({12, 14})});
    std::vector<Scenario> cases = {
        replace_scenario("replace: in place, same length", two_levels, 3, 12),
        replace_scenario("replace: in place, shorter", two_levels, 12, 6),
        replace_scenario("replace: longer, by delete and add", two_levels, 3, 40),
        replace_scenario("replace: longer, the delete merges", inner({10}, {leaf({1, 3}), leaf({12, 14})}), 12, 40),
        // The deletion moves 7 up into the root, and 10 comes back into the full right leaf.
        replace_scenario("replace: longer, the add splits", inner({10}, {leaf({1, 3, 5, 7}), leaf({12, 14, 16, 18})}), 10, 40),
    };
    // The project database's replace: 104 bytes over 104 bytes, in place.
    Scenario p;
    p.name = "replace: a project record in place";
    p.prepare = [](const std::string& path, Records& kept) { return project_db(path, kept, 12, 50); };
    const std::string record = prec("P05", "new");
    p.act = [record](KeyedFile*& h, const std::string&) { return KFILE_replace(h, record.data(), 104); };
    p.subject = Subject{pname("P05"), prec("P05", "old"), record};
    p.sets_errno = false;
    cases.push_back(p);
    return cases;
}

// A handle's later commits write into the journal it kept: each of their calls fails in turn too.
std::vector<Scenario> kept_journal_cases() {
    const FxNode two_levels = inner({10}, {leaf({1, 3, 5}), leaf({12, 14})});
    return {
        after_a_commit(add_scenario("add: into the root leaf", 8, leaf({10, 20}), 15)),
        after_a_commit(add_scenario("add grows: a full root leaf, which then splits", 4, leaf({10, 20, 30, 40}), 25)),
        after_a_commit(delete_scenario("delete: from a leaf with keys to spare", two_levels, 3)),
        after_a_commit(replace_scenario("replace: in place, same length", two_levels, 3, 12)),
        after_a_commit(replace_scenario("replace: longer, by delete and add", two_levels, 3, 40)),
    };
}

std::vector<Scenario> close_cases() {
    // A session on an existing file: two adds (one splits the root leaf) and a deletion, all
    // acknowledged, then the close under fault.
    Scenario session;
    session.name = "close after adds and a deletion";
    session.prepare = [](const std::string& path, Records& kept) -> KeyedFile* {
        KeyedFile* h = open_laid_out(int_file(10, leaf({10, 20, 30}), kept), path);
        if (!h) return nullptr;
        for (int32_t k : {40, 25}) {
            const std::string r = irec(k, "added");
            if (KFILE_add(h, r.data(), static_cast<int32_t>(r.size())) != 1) return nullptr;
            kept[ikey_field(k)] = r;
        }
        const std::string gone = ikey_field(30);
        if (KFILE_delete(h, gone.data()) != 1) return nullptr;
        kept.erase(gone);
        return h;
    };
    session.act = [](KeyedFile*& h, const std::string&) {
        const int r = KFILE_close(h);
        if (r == 1) h = nullptr;
        return r;
    };

    // A file created in this session: its header still holds the placeholders until close.
    Scenario created;
    created.name = "close of a new file after adds";
    created.prepare = [](const std::string& path, Records& kept) -> KeyedFile* {
        KeyedFile* h = KFILE_create(path.c_str(), KIND, KEY_INT32, 0, 4, 6, 2);
        if (!h) return nullptr;
        for (int32_t k : {3, 1, 2, 5, 4}) {
            const std::string r = irec(k, "added");
            if (KFILE_add(h, r.data(), static_cast<int32_t>(r.size())) != 1) return nullptr;
            kept[ikey_field(k)] = r;
        }
        return h;
    };
    created.act = session.act;
    return {session, created};
}

// An add after another, acknowledged: the second's journal may show the first's bytes after a
// crash (a file system that gives a new file blocks it has not yet written), which must never undo
// the first.
Scenario two_adds_scenario() {
    Scenario s = add_scenario("an add after another", 20, inner({10}, {leaf({1, 2, 3}), leaf({12, 14})}), 5);
    const auto prepare = s.prepare;
    s.prepare = [prepare](const std::string& path, Records& kept) -> KeyedFile* {
        KeyedFile* h = prepare(path, kept);
        const std::string first = irec(4, "new");
        if (!h || KFILE_add(h, first.data(), static_cast<int32_t>(first.size())) != 1) return nullptr;
        kept[ikey_field(4)] = first;
        return h;
    };
    return s;
}

// A journal left by a writer that died in its commit, rolled back by the next open: the rollback
// itself under fault. Whatever fails, the file is as before the dead writer's add.
Scenario rollback_scenario() {
    Scenario s;
    s.name = "open rolls back a dead writer's add";
    s.kind = Scenario::ROLLBACK;
    // The state the dead writer left, found once: the file and its journal.
    auto left = std::make_shared<std::pair<std::vector<unsigned char>, std::vector<unsigned char>>>();
    auto before_add = std::make_shared<std::vector<unsigned char>>();
    s.prepare = [left, before_add](const std::string& path, Records& kept) -> KeyedFile* {
        // The add of a record of 3,000 bytes into a file of 200-byte records: its frame makes the
        // file longer, which the rollback must undo.
        KeyedFile* h = open_laid_out(int_file(20, inner({10}, {leaf({1, 2, 3}), leaf({12, 14})}), kept, 200), path);
        const std::string side = path + ".journal";
        if (!h) return nullptr;
        if (!left->first.empty()) {
            KFILE_close(h);
            fx_write(FixtureFile{0, left->first}, path);
            fx_write(FixtureFile{0, left->second}, side);
            return nullptr;
        }
        const std::vector<unsigned char> before = fx_read_file(path);
        *before_add = before;
        const std::string record = irec(5, "new", 3000);
        for (int64_t k = 1; k < 200; ++k) {
            kf_sys_probe_reset();
            kf_sys_probe.fault_mode = KF_FAULT_CRASH;
            kf_sys_probe.fail_at = k;
            KFILE_add(h, record.data(), static_cast<int32_t>(record.size()));
            kf_sys_probe.fail_at = 0;
            handle_abandon(h);
            if (std::filesystem::exists(side) && std::filesystem::file_size(side) > 0 &&
                std::filesystem::file_size(path) > before.size()) {
                // Its writes reached the disk out of order: the frame, not the header's sector, so
                // that the file is neither the old one nor the new one whole.
                std::vector<unsigned char> torn = fx_read_file(path);
                std::copy(before.begin(), before.begin() + 512, torn.begin());
                fx_write(FixtureFile{0, torn}, path);
                *left = {torn, fx_read_file(side)};
                return nullptr;
            }
            std::filesystem::remove(side);
            fx_write(FixtureFile{0, before}, path);
            h = KFILE_open(path.c_str(), KIND, KF_MODE_UPDATE);
            if (!h) return nullptr;
        }
        ADD_FAILURE() << "the add never left its journal and a longer file";
        return nullptr;
    };
    s.act = [](KeyedFile*& h, const std::string& path) {
        h = KFILE_open(path.c_str(), KIND, KF_MODE_UPDATE);
        return h ? 1 : kf_errno;
    };
    s.subject = Subject{ikey_field(5), std::nullopt, std::nullopt};
    s.settled_bytes = [before_add] { return *before_add; };
    return s;
}

// A compaction of a file with dead bytes of every kind before it: deleted frames, the old frame
// of a record replaced by a longer one, the tail of one shortened in place and a refused
// duplicate, all acknowledged; the records after them move down. Records of `extra` bytes.
Scenario compact_scenario(std::string name, size_t extra) {
    Scenario s;
    s.name = std::move(name);
    s.prepare = [extra](const std::string& path, Records& kept) -> KeyedFile* {
        KeyedFile* h = open_laid_out(int_file(20, inner({10}, {leaf({1, 3, 5}), leaf({12, 14, 16})}), kept, extra), path);
        if (!h) return nullptr;
        const std::string gone = ikey_field(3);
        const std::string longer = irec(12, "longer", extra * 2);
        // A short tail: the check tests every offset of a tail for a frame, which is slow in bulk.
        const std::string shorter = irec(14, "short", extra - 6);
        const std::string twice = irec(16, "twice");
        if (KFILE_delete(h, gone.data()) != 1 || KFILE_replace(h, longer.data(), static_cast<int32_t>(longer.size())) != 1 ||
            KFILE_replace(h, shorter.data(), static_cast<int32_t>(shorter.size())) != 1 ||
            KFILE_add(h, twice.data(), static_cast<int32_t>(twice.size())) != KF_E_DUPLICATE) {
            return nullptr;
        }
        kept.erase(gone);
        kept[ikey_field(12)] = longer;
        kept[ikey_field(14)] = shorter;
        return h;
    };
    s.act = [](KeyedFile*& h, const std::string&) {
        int64_t given_back = 0;
        const int r = KFILE_compact(h, &given_back);
        return r == 1 && given_back <= 0 ? KF_E_FAIL : r;  // there is something to give back
    };
    return s;
}

// A compaction of a file laid out with a deleted frame ahead of its records, every one of which
// moves: no change of this process comes before it.
Scenario laid_out_compact_scenario() {
    Scenario s = compact_scenario("compact: records behind a deleted frame, laid out", 40);
    s.prepare = [](const std::string& path, Records& kept) {
        return open_laid_out(int_file(20, inner({10}, {leaf({1, 3, 5}), leaf({12, 14, 16})}), kept, 40, 5, irec(7, "gone", 60)), path);
    };
    return s;
}

std::vector<Scenario> compact_cases() {
    std::vector<Scenario> cases = {
        compact_scenario("compact: records behind dead bytes", 40),
        // Records of 14,000 bytes: the rebuilt file (70,000 bytes of records) is copied over the
        // old one in two blocks.
        compact_scenario("compact: large records, two copy blocks", 14000),
    };
    Scenario p;
    p.name = "compact: a project database after deletes";
    p.prepare = [](const std::string& path, Records& kept) -> KeyedFile* {
        KeyedFile* h = project_db(path, kept, 12, 50);
        for (const char* name : {"P00", "P05", "P06"}) {
            if (!h || KFILE_delete(h, pname(name).data()) != 1) return nullptr;
            kept.erase(pname(name));
        }
        return h;
    };
    p.act = cases.front().act;
    cases.push_back(p);
    cases.push_back(laid_out_compact_scenario());
    return cases;
}

std::vector<Scenario> every_scenario() {
    std::vector<Scenario> all = {create_scenario()};
    for (auto family : {add_cases, growth_cases, delete_cases, replace_cases, kept_journal_cases, close_cases}) {
        for (Scenario& s : family()) all.push_back(std::move(s));
    }
    // Compactions after changes of the same run, as well as of a file laid out: the rebuilt file
    // is written into the writer's spent journal, cut first.
    for (Scenario& c : compact_cases()) all.push_back(std::move(c));
    all.push_back(two_adds_scenario());
    all.push_back(rollback_scenario());
    return all;
}

struct FaultInjection : ::testing::Test {
    ScratchDir dir = scratch_dir();
    FaultSweep sweep{dir};
    void TearDown() override { std::printf("%d runs\n", sweep.total_runs); }
};

}  // namespace

TEST_F(FaultInjection, Create) { sweep.sweep(create_scenario()); }

TEST_F(FaultInjection, Open) {
    for (const int32_t mode : {KF_MODE_READ, KF_MODE_UPDATE}) {
        Scenario s;
        s.name = mode == KF_MODE_READ ? "open for reading" : "open for update";
        s.kind = Scenario::OPEN;
        s.prepare = [](const std::string& path, Records& kept) -> KeyedFile* {
            KeyedFile* h = project_db(path, kept, 7, 10);
            if (h) KFILE_close(h);
            return nullptr;
        };
        s.act = [mode](KeyedFile*& h, const std::string& path) {
            h = KFILE_open(path.c_str(), KIND, mode);
            return h ? 1 : kf_errno;
        };
        sweep.sweep(s);
    }
    sweep.sweep(rollback_scenario());
}

TEST_F(FaultInjection, AddWithoutGrowth) {
    for (const Scenario& s : add_cases()) sweep.sweep(s);
    sweep.sweep(two_adds_scenario());
}

TEST_F(FaultInjection, AddWithGrowth) {
    for (const Scenario& s : growth_cases()) sweep.sweep(s);
}

TEST_F(FaultInjection, Delete) {
    for (const Scenario& s : delete_cases()) sweep.sweep(s);
}

TEST_F(FaultInjection, Replace) {
    for (const Scenario& s : replace_cases()) sweep.sweep(s);
}

TEST_F(FaultInjection, CommitsThroughAKeptJournal) {
    for (const Scenario& s : kept_journal_cases()) sweep.sweep(s);
}

TEST_F(FaultInjection, Close) {
    for (const Scenario& s : close_cases()) sweep.sweep(s);
}

TEST_F(FaultInjection, Compact) {
    for (const Scenario& s : compact_cases()) sweep.sweep(s);
}

// Power loss: every scenario runs once, its calls and the files' states between them recorded;
// then at every point between two calls the system is taken to crash, and the files are as a
// disk may hold them after it: of each file, what was synced, and of the writes since, any of them
// dropped, torn at 512-byte sectors or applied in any order; of the names made or removed since the
// directory was last synced, any later ones lost; a new file's unwritten blocks may show an earlier
// side file's synced bytes. Each distinct state is judged as strictly as a kill: the next open
// finds a whole file, the operation's own record before or after, nothing acknowledged lost, and
// after a success returned, its whole effect.
TEST_F(FaultInjection, PowerLoss) {
    int points = 0;
    int states = 0;
    for (const Scenario& s : every_scenario()) {
        const PowerLossFigures f = sweep.power_loss(s);
        if (::testing::Test::HasFailure()) return;
        std::printf("%-50s %3d crash points, %5d distinct states\n", s.name.c_str(), f.points, f.states);
        points += f.points;
        states += f.states;
    }
    std::printf("power loss: %d crash points, %d distinct states judged\n", points, states);
}

// The order of the syncs of every scenario's run, against docs/transactions.md: the side file's
// bytes (and for growth, with its directory entry, before its trailer) synced before the file is
// touched; the file synced before the commit point (the journal spent, or the side file cut to
// nothing), and that synced (before the side file is removed); a new file's bytes synced before it
// takes its name, and its directory after.
namespace {

std::vector<std::string> g_events;
std::string g_event_file;
bool g_event_busy = false;

void note_event(KfSysCallKind kind, int fd, int count, int64_t offset) {
    if (g_event_busy) return;
    const char* what = kind == KF_CALL_WRITE ? "write" : kind == KF_CALL_SYNC ? "sync" : kind == KF_CALL_TRUNCATE ? "cut"
                     : kind == KF_CALL_REMOVE ? "remove" : kind == KF_CALL_RENAME ? "name" : nullptr;
    if (!what) return;
    g_event_busy = true;
    const KfSysProbe saved = kf_sys_probe;
    std::string target = "dir";
    KfFileId id{};
    KfFileId named{};
    if (fd >= 0 && kf_sys_file_id(fd, &id)) {
        target = kf_sys_path_id(g_event_file.c_str(), &named) && named == id ? "file" : "side";
    } else if (kind == KF_CALL_REMOVE || kind == KF_CALL_RENAME) {
        target = "side";
    }
    kf_sys_probe = saved;
    g_event_busy = false;
    // The write that spends a journal: its head's first sector, the 24 bytes at its start (no
    // journal or rebuilt file is written in so few).
    if (kind == KF_CALL_WRITE && target == "side" && offset == 0 && count == 24) what = "spend";
    g_events.push_back(std::string(what) + " " + target);
}

// The rules, phase by phase (a phase ends with the side file's removal or its naming). A side file
// there before the first event (a journal the handle kept from an earlier commit, its name synced
// then) needs no directory sync in the first phase.
std::vector<std::string> broken_sync_rules(const std::vector<std::string>& events, bool side_named_before = false) {
    std::vector<std::string> broken;
    size_t begin = 0;
    for (size_t end = 0; end < events.size(); ++end) {
        if (events[end] != "remove side" && events[end] != "name side" && end + 1 != events.size()) continue;
        auto find = [&](const std::string& e, size_t from, size_t to) {
            for (size_t i = from; i < to; ++i) {
                if (events[i] == e) return i;
            }
            return to;
        };
        auto rfind = [&](const std::string& e, size_t from, size_t to) {
            for (size_t i = to; i > from; --i) {
                if (events[i - 1] == e) return i - 1;
            }
            return to;
        };
        const size_t stop = end + 1;
        const std::string phase = "phase " + std::to_string(begin) + "-" + std::to_string(end) + ": ";
        const size_t first_file_write = find("write file", begin, stop);
        const size_t side_write = rfind("write side", begin, first_file_write);
        if (first_file_write < stop && side_write < first_file_write) {
            // The side file's last bytes (a journal, or a rebuilt file's trailer) durable first.
            if (find("sync side", side_write, first_file_write) == first_file_write) broken.push_back(phase + "the file written before the side file was synced");
            const size_t before_trailer = rfind("write side", begin, side_write);
            const size_t dir_from = before_trailer < side_write ? before_trailer : side_write;
            const size_t dir_to = before_trailer < side_write ? side_write : first_file_write;
            const bool named_before = begin == 0 && side_named_before;
            if (!named_before && find("sync dir", dir_from, dir_to) == dir_to) {
                broken.push_back(phase + "the side file's directory entry not synced in time");
            }
            if (before_trailer < side_write && find("sync side", before_trailer, side_write) == side_write) {
                broken.push_back(phase + "the trailer written before the rebuilt bytes were synced");
            }
        }
        const size_t last_file_change = std::max(first_file_write < stop ? rfind("write file", begin, stop) : begin,
                                                 rfind("cut file", begin, stop) < stop ? rfind("cut file", begin, stop) : begin);
        // The commit point: the first cut or spend of the side file once the file is touched.
        const size_t touched = first_file_write < stop ? first_file_write : begin;
        const size_t side_cut = std::min(find("cut side", touched, stop), find("spend side", touched, stop));
        if (first_file_write < stop || rfind("cut file", begin, stop) < stop) {
            if (find("sync file", last_file_change, side_cut) == side_cut) broken.push_back(phase + "the side file cut before the file was synced");
        }
        if (side_cut < stop && find("sync side", side_cut, stop) == stop) broken.push_back(phase + "the side file's cut not synced");
        if (side_cut < stop && events[end] == "remove side" && find("sync side", side_cut, end) == end) {
            broken.push_back(phase + "the side file removed before its cut was synced");
        }
        const size_t named = find("name side", begin, stop);
        if (named < stop) {
            if (find("sync side", begin, named) == named) broken.push_back(phase + "a new file named before it was synced");
            if (find("sync dir", named, stop) == stop && (end + 1 == events.size() || find("sync dir", named, events.size()) == events.size())) {
                broken.push_back(phase + "a new file's name never synced");
            }
        }
        begin = end + 1;
    }
    return broken;
}

}  // namespace

TEST(SyncOrder, EveryScenarioSyncsAsTheProtocolSays) {
    const ScratchDir dir = scratch_dir();
    const std::string path = dir.path("f");
    int checked = 0;
    for (const Scenario& s : every_scenario()) {
        SCOPED_TRACE(s.name);
        std::filesystem::remove(path);
        std::filesystem::remove(path + ".journal");
        Records kept;
        KeyedFile* h = s.prepare(path, kept);
        const bool kept_journal = std::filesystem::exists(path + ".journal");
        g_events.clear();
        g_event_file = path;
        kf_sys_probe_reset();
        kf_sys_probe.trace = note_event;
        const int r = s.act(h, path);
        kf_sys_probe.trace = nullptr;
        if (h) KFILE_close(h);
        EXPECT_EQ(r, 1);
        std::string seen;
        for (const std::string& e : g_events) seen += e + ", ";
        EXPECT_EQ(broken_sync_rules(g_events, kept_journal), std::vector<std::string>{}) << seen;
        if (!g_events.empty()) checked += std::find(g_events.begin(), g_events.end(), "sync side") != g_events.end();
    }
    EXPECT_GT(checked, 30) << "scenarios whose syncs were judged";
}

namespace {

// A file of the keys 1 to 9, each record "old", then a delete of the key 5 by a writer that died
// at the first call at which it left part of its change in the file and its journal beside it.
// Gives the file's bytes before the delete.
std::vector<unsigned char> tear_a_delete(const std::string& path) {
    const std::string side = path + ".journal";
    KeyedFile* h = KFILE_create(path.c_str(), KIND, KEY_INT32, 0, 4, 20, 5);
    EXPECT_NE(h, nullptr);
    for (int32_t k = 1; h && k <= 9; ++k) {
        const std::string r = irec(k, "old");
        EXPECT_EQ(KFILE_add(h, r.data(), static_cast<int32_t>(r.size())), 1);
    }
    EXPECT_EQ(KFILE_close(h), 1);
    const std::vector<unsigned char> before = fx_read_file(path);
    bool torn = false;
    for (int64_t k = 1; !torn; ++k) {
        FixtureFile original{0, before};
        fx_write(original, path);
        std::filesystem::remove(side);
        h = KFILE_open(path.c_str(), KIND, KF_MODE_UPDATE);
        if (!h) {
            ADD_FAILURE() << kf_errno;
            return before;
        }
        kf_sys_probe_reset();
        kf_sys_probe.fault_mode = KF_FAULT_CRASH;
        kf_sys_probe.fail_at = k;
        const std::string key = ikey_field(5);
        KFILE_delete(h, key.data());
        const bool fired = kf_sys_probe.fault_fired;
        kf_sys_probe.fail_at = 0;
        handle_abandon(h);
        if (!fired) {
            ADD_FAILURE() << "the delete ended before it left a torn file";
            return before;
        }
        torn = std::filesystem::exists(side) && std::filesystem::file_size(side) > 0 && fx_read_file(path) != before;
    }
    return before;
}

// Makes the g_open_to_fail-th open since the probe's reset fail, as the system's refusal would.
int64_t g_open_to_fail = 0;
int64_t g_opens_seen = 0;
void fail_one_open(KfSysCallKind kind, int, int, int64_t) {
    if (kind != KF_CALL_OPEN || ++g_opens_seen != g_open_to_fail) return;
    kf_sys_probe.fault_mode = KF_FAULT_ERROR;
    kf_sys_probe.fail_at = kf_sys_probe.total;
}

}  // namespace

// A file read without a handle (its header, the check by path, the walk of its frames) is read as
// the handles read it: a journal that a writer left when it died is rolled back first, so that
// its half-made change is never taken for the file.
TEST(ReadingWithoutAHandle, AJournalLeftByADeadWriterIsRolledBackFirst) {
    const ScratchDir dir = scratch_dir();
    const std::string path = dir.path("f");
    const std::string side = path + ".journal";
    const std::vector<unsigned char> before = tear_a_delete(path);

    KeyedFileHeader header{};
    EXPECT_EQ(KFILE_read_header(path.c_str(), &header), 1);
    EXPECT_FALSE(std::filesystem::exists(side));
    EXPECT_EQ(fx_read_file(path), before);
    EXPECT_EQ(header.record_count, 9);
    KfCheckOptions options;
    options.report_lost = true;
    KfCheckReport report;
    EXPECT_EQ(KFILE_check_file(path.c_str(), options, &report), 0);
}

// A reader that may not write the file (its open for writing refused) reads the committed state of
// a change that a dead writer left unfinished from memory, writing nothing: its scan too, which
// then never reads the file's own bytes into memory, since they are the torn ones.
TEST(ReadingOverAnUnfinishedChange, AReaderThatMayNotRollBackScansTheCommittedState) {
    const ScratchDir dir = scratch_dir();
    const std::string path = dir.path("f");
    const std::string side = path + ".journal";
    tear_a_delete(path);
    const FixtureFile torn{0, fx_read_file(path)};
    const FixtureFile journal{0, fx_read_file(side)};
    bool met = false;
    // The open for writing is one of the opens after the reader's own: each is refused in turn
    // until the handle reads through the committed state.
    for (int64_t k = 2; !met && k < 10; ++k) {
        fx_write(torn, path);
        fx_write(journal, side);
        kf_sys_probe_reset();
        g_opens_seen = 0;
        g_open_to_fail = k;
        kf_sys_probe.trace = fail_one_open;
        KeyedFile* h = KFILE_open(path.c_str(), KIND, KF_MODE_READ);
        kf_sys_probe.trace = nullptr;
        kf_sys_probe.fail_at = 0;
        if (!h) continue;
        met = h->own->overlay != nullptr;
        if (met) {
            std::vector<int32_t> keys;
            char record[64];
            int32_t length = 0;
            while (KFILE_read(h, nullptr, record, sizeof record, &length, "sq") == 1) {
                keys.push_back(get_le32(reinterpret_cast<const unsigned char*>(record)));
                EXPECT_EQ(std::string(record, static_cast<size_t>(length)), irec(keys.back(), "old"));
            }
            EXPECT_EQ(keys, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
        }
        EXPECT_EQ(KFILE_close(h), 1);
        if (met) {
            EXPECT_EQ(fx_read_file(path), torn.bytes);
            EXPECT_EQ(fx_read_file(side), journal.bytes);
        }
    }
    EXPECT_TRUE(met) << "no refused open left the reader on the committed state";
}

// Two writers and one journal: a keeper, a handle that opened the file (a creator's close still
// writes header words) and whose add left it keeping the journal, and a second writer that dies at
// system call k of a delete of key 5 in the journal the keeper kept. False if the keeper could not
// be set up; torn tells whether the dying delete left its journal and the file changed.
namespace {

struct DiedInKeptJournal {
    KeyedFile* keeper = nullptr;
    std::vector<unsigned char> before;  // the file as the keeper left it
    bool torn = false;
};

bool die_in_kept_journal(const std::string& path, int64_t k, DiedInKeptJournal* out) {
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".journal");
    KeyedFile* keeper = KFILE_create(path.c_str(), KIND, KEY_INT32, 0, 4, 20, 5);
    if (!keeper) return false;
    for (int32_t key = 1; key <= 8; ++key) {
        const std::string r = irec(key, "old");
        if (KFILE_add(keeper, r.data(), static_cast<int32_t>(r.size())) != 1) return false;
    }
    if (KFILE_close(keeper) != 1) return false;
    keeper = KFILE_open(path.c_str(), KIND, KF_MODE_UPDATE);
    if (!keeper) return false;
    out->keeper = keeper;
    const std::string ninth = irec(9, "old");
    if (KFILE_add(keeper, ninth.data(), static_cast<int32_t>(ninth.size())) != 1) return false;
    if (!keeper->own->kept_journal) return false;
    out->before = fx_read_file(path);
    KeyedFile* dying = KFILE_open(path.c_str(), KIND, KF_MODE_UPDATE);
    if (!dying) return false;
    kf_sys_probe_reset();
    kf_sys_probe.fault_mode = KF_FAULT_CRASH;
    kf_sys_probe.fail_at = k;
    const std::string key = ikey_field(5);
    KFILE_delete(dying, key.data());
    kf_sys_probe.fail_at = 0;
    handle_abandon(dying);
    out->torn = side_file_left(path) && fx_read_file(path) != out->before;
    return true;
}

}  // namespace

// The keeper's close, which finds the file alone and the name still its journal's, leaves the
// journal the other writer died in for the next operation to roll back.
TEST(KeptJournal, TheCloseLeavesAJournalThatAnotherWriterDiedIn) {
    const ScratchDir dir = scratch_dir();
    const std::string path = dir.path("f");
    bool torn = false;
    for (int64_t k = 1; !torn && k < 100; ++k) {
        DiedInKeptJournal run;
        ASSERT_TRUE(die_in_kept_journal(path, k, &run)) << "the keeper could not be set up, at call " << k;
        torn = run.torn;
        EXPECT_EQ(KFILE_close(run.keeper), 1);
        if (!torn) continue;
        EXPECT_TRUE(side_file_left(path)) << "the close removed the journal of a writer that died, at call " << k;
        KeyedFile* reader = KFILE_open(path.c_str(), KIND, KF_MODE_READ);
        ASSERT_NE(reader, nullptr) << kf_errno;
        EXPECT_EQ(fx_read_file(path), run.before) << "not rolled back, at call " << k;
        EXPECT_EQ(read_int_record(reader, 5), irec(5, "old"));
        EXPECT_EQ(KFILE_close(reader), 1);
    }
    EXPECT_TRUE(torn) << "the delete never left a torn file";
}

// A writer whose kept journal another writer took up and died in lets go of it where its next
// operation finds it so (and rolls the change back): on Windows its descriptor would keep the
// name of the journal, removed once rolled back, from being free for the next one.
TEST(KeptJournal, AWriterLetsGoOfTheJournalAnotherWriterDiedIn) {
    const ScratchDir dir = scratch_dir();
    const std::string path = dir.path("f");
    bool torn = false;
    for (int64_t k = 1; !torn && k < 100; ++k) {
        DiedInKeptJournal run;
        ASSERT_TRUE(die_in_kept_journal(path, k, &run)) << "the keeper could not be set up, at call " << k;
        torn = run.torn;
        KeyedFile* keeper = run.keeper;
        if (torn) {
            const std::string key = ikey_field(5);
            EXPECT_EQ(read_record(keeper, key), irec(5, "old")) << "not rolled back, at call " << k;
            EXPECT_EQ(fx_read_file(path), run.before);
            EXPECT_EQ(keeper->own->kept_journal, nullptr) << "the journal another writer died in is still held, at call " << k;
            const std::string tenth = irec(10, "new");
            EXPECT_EQ(KFILE_add(keeper, tenth.data(), static_cast<int32_t>(tenth.size())), 1);
            EXPECT_FALSE(kf_last_commit().journal_kept);
            EXPECT_FALSE(side_file_left(path));
        }
        EXPECT_EQ(KFILE_close(keeper), 1);
        if (torn) {
            EXPECT_FALSE(std::filesystem::exists(path + ".journal"));
        }
    }
    EXPECT_TRUE(torn) << "the delete never left a torn file";
}
