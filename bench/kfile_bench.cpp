// Timings of the keyed record file library side by side with its peers, doing the same work in
// the same process and run: SQLite, and LMDB and gdbm where the build found them (bench/stores.h).
// At 1,000, 10,000 and 100,000 records, for 20-character string keys and 32-bit integer keys,
// every record 104 bytes: exact and "ge" lookup, the ordered scan, the dialog's list of the
// project database (open, scan, close), and the changes (add into a file sized for all, add into a
// file that grows by 5 as the project database does, replace in place, delete), each change with
// syncing off and on. Then the dialog's load handler.
//
//   kfile_bench [--quick] [--table=FILE] [Google Benchmark flags]
//
// --quick runs 1,000 records briefly (the smoke test); --table writes the results, the ratios and
// the goals as markdown. Exits with 1 when an operation failed or returned the wrong record.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/validation_dialog.h"
#include "bench/goals.h"
#include "bench/stores.h"
#include "bench/workload.h"
#include "kfile/kfile.h"
#include "kvrmount/kvrmount.h"
#include "kvrmount/mount_system.h"
#include "projdb/projdb.h"
#include "resources/resource_ids.h"
#include "tests/fake/fake_platform.h"
#include "tests/fake/site_install.h"

using namespace bench;
namespace fs = std::filesystem;

namespace {

enum class Op { eq, ge, scan, list, add, grow, project_add, replace, del };
constexpr Op READS[] = {Op::eq, Op::ge, Op::scan, Op::list};
constexpr Op CHANGES[] = {Op::add, Op::grow, Op::project_add, Op::replace, Op::del};
constexpr KeyKind KINDS[] = {KeyKind::string20, KeyKind::int32};

const char* op_label(Op op) {
    switch (op) {
    case Op::eq: return "exact lookup (\"eq\")";
    case Op::ge: return "\"ge\" lookup, key absent";
    case Op::scan: return "ordered scan (\"sq\"), per record";
    case Op::list: return "the dialog's list: open, scan, close, per list";
    case Op::add: return "add, file sized for all";
    case Op::grow: return "add, growing by 5 (the project database)";
    case Op::project_add: return "add_project (opens, adds, closes), growing by 5";
    case Op::replace: return "replace in place";
    case Op::del: return "delete";
    }
    return "";
}

const char* op_short(Op op) {
    static const char* const names[] = {"eq", "ge", "scan", "list", "add", "grow", "project_add", "replace", "delete"};
    return names[static_cast<int>(op)];
}

// How much the run does. Changes with syncing on cost several syncs each (a few milliseconds on
// a local disk), so they are timed in smaller numbers than the others.
struct Plan {
    std::vector<int64_t> sizes;
    int rounds;               // each figure is the median of this many
    double lookup_min_time;   // seconds per round of lookups; 0: Google Benchmark's default
    int64_t synced_changes;   // changes per round with syncing on
    int64_t growing_adds;     // adds per round into the growing file, with syncing off or on
    int64_t load_projects;    // projects in the database of the dialog's load handler
    int64_t large_file;       // records of the file whose exact lookups the library alone is timed
                              // in, beside its own at the largest of the sizes
};
const Plan FULL_PLAN{{1000, 10000, 100000}, 5, 0, 300, 100, 1000, 1000000};
const Plan QUICK_PLAN{{1000}, 1, 0.01, 5, 10, 1000, 2000};
Plan g_plan = FULL_PLAN;
bool g_quick = false;
std::string g_dir;

// Changes per round with syncing off: a tenth of the records. The file the adds go into holds the
// other nine tenths.
int64_t unsynced_changes(int64_t n) { return n / 10; }

int64_t changes_per_round(Op op, int64_t n, bool sync) {
    if (op == Op::grow || op == Op::project_add) return g_plan.growing_adds;
    return sync ? std::min(g_plan.synced_changes, unsynced_changes(n)) : unsynced_changes(n);
}

bool is_library(const Engine& e) { return e.rank == 0; }

// The list is the project database's: string keys.
bool has_kind(Op op, KeyKind kind) { return (op != Op::list && op != Op::project_add) || kind == KeyKind::string20; }

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "kfile_bench: %s\n", what.c_str());
    std::exit(1);
}

size_t key_length(KeyKind kind) { return kind == KeyKind::string20 ? STRING_KEY_LENGTH : 4; }

std::unique_ptr<Store> open_store(const Engine& e, const std::string& path, const StoreOptions& options) {
    std::unique_ptr<Store> store = e.open(path, options);
    if (!store) die("cannot open " + path + " with " + e.name);
    return store;
}

// --- the files the timed operations start from ------------------------------------------------

// full: the n records; part: the first nine tenths of them in the order of adding, in a file sized
// for all n (the adds go into it); grow: all but the growing adds' records, in a keyed record
// file whose capacity they fill and which grows by 5, as a project database of that many does.
enum class Variant { full, part, grow };

std::vector<std::string> records_in_add_order(KeyKind kind, int64_t n) {
    std::vector<std::string> records;
    for (int64_t i : shuffled(n, 1)) records.push_back(record_bytes(kind, stored_number(i)));
    return records;
}

std::vector<std::string> slice(const std::vector<std::string>& v, int64_t from, int64_t count) {
    return {v.begin() + from, v.begin() + from + count};
}

void build(const Engine& e, const std::string& path, const StoreOptions& options,
           const std::vector<std::string>& records) {
    std::unique_ptr<Store> store = open_store(e, path, options);
    if (!store->load(records) || !store->close()) die("cannot build " + path + " with " + e.name);
}

const std::string& prebuilt(const Engine& e, KeyKind kind, int64_t n, Variant v) {
    static std::map<std::tuple<int, KeyKind, int64_t, Variant>, std::string> built;
    const auto key = std::make_tuple(e.rank, kind, n, v);
    const auto found = built.find(key);
    if (found != built.end()) return found->second;

    std::string folder = kind == KeyKind::string20 ? "s" : "i";
    folder += std::to_string(n);
    const fs::path dir = fs::path(g_dir) / "pre" / e.name / folder;
    fs::create_directories(dir);
    const std::string path = (dir / (v == Variant::full ? "full" : v == Variant::part ? "part" : "grow")).string();
    const std::vector<std::string> records = records_in_add_order(kind, n);
    const int64_t part = n - unsynced_changes(n);
    StoreOptions create{kind, true, true, false, capacity_for(n), growth_increment_for(n)};
    if (v == Variant::part) {
        build(e, path, create, slice(records, 0, part));
    } else if (v == Variant::full) {
        if (!copy_durably(prebuilt(e, kind, n, Variant::part), path)) die("cannot copy a prebuilt file");
        build(e, path, {kind, false, true, false}, slice(records, part, n - part));
    } else {
        const int64_t held = n - g_plan.growing_adds;
        create.capacity = static_cast<int32_t>(held);
        create.growth = PROJECT_DB_GROWTH;
        build(e, path, create, slice(records, 0, held));
    }
    return built[key] = path;
}

// --- lookups and the scan ---------------------------------------------------------------------

// What a lookup asks for and must get back: a stored key for "eq", for "ge" the odd number below
// a stored key, which answers it.
struct Probe {
    std::string key;
    int32_t answer;
};

std::vector<Probe> probes(KeyKind kind, int64_t n, bool ge) {
    std::vector<Probe> out;
    for (int64_t i : draws(n, 16384, ge ? 3 : 2)) {
        const int32_t answer = stored_number(i);
        out.push_back({key_bytes(kind, ge ? answer - 1 : answer), answer});
    }
    return out;
}

void time_reads(benchmark::State& state, const Engine& e, KeyKind kind, int64_t n, Op op) {
    const std::string& path = prebuilt(e, kind, n, Variant::full);
    const StoreOptions reading{kind};
    RecordBuffer record;
    if (op == Op::list) {
        // The library's is the dialog's own call; a peer opens, reads every record in key order
        // and closes.
        for (auto _ : state) {
            int64_t count = 0;
            if (is_library(e)) {
                int listed = 0;
                std::vector<std::string> names;
                if (list_projects(path.c_str(), &listed, &names) == 1) count = listed;
            } else {
                std::unique_ptr<Store> store = open_store(e, path, reading);
                while (store->next(record) && record_number(kind, record) == stored_number(count)) ++count;
                if (!store->close()) count = -1;
            }
            if (count != n) {
                state.SkipWithError("the list went wrong");
                break;
            }
        }
        return;
    }
    if (op == Op::scan) {
        // A fresh store's scan, as the project list reads the project database.
        for (auto _ : state) {
            state.PauseTiming();
            std::unique_ptr<Store> store = open_store(e, path, reading);
            state.ResumeTiming();
            int64_t count = 0;
            while (store->next(record) && record_number(kind, record) == stored_number(count)) ++count;
            state.PauseTiming();
            const bool closed = store->close();
            store.reset();
            state.ResumeTiming();
            if (count != n || !closed) {
                state.SkipWithError("the scan went wrong");
                break;
            }
        }
        return;
    }
    const std::vector<Probe> asked = probes(kind, n, op == Op::ge);
    std::unique_ptr<Store> store = open_store(e, path, reading);
    size_t at = 0;
    for (auto _ : state) {
        const Probe& p = asked[at++ % asked.size()];
        if (!store->read(p.key, op == Op::ge, record) || record_number(kind, record) != p.answer) {
            state.SkipWithError("a lookup went wrong");
            break;
        }
    }
    store->close();
}

// --- the changes --------------------------------------------------------------------------------

// The records (add, replace) or keys (delete) of one round of changes: the adds continue the
// order in which the file was built; the replaces give drawn records another filler; the deletes
// take keys in an order of their own.
std::vector<std::string> changes(Op op, KeyKind kind, int64_t n, int64_t count) {
    std::vector<std::string> out;
    switch (op) {
    case Op::add: return slice(records_in_add_order(kind, n), n - unsynced_changes(n), count);
    case Op::grow:
    case Op::project_add: return slice(records_in_add_order(kind, n), n - g_plan.growing_adds, count);
    case Op::replace:
        for (int64_t i : draws(n, count, 4)) out.push_back(record_bytes(kind, stored_number(i), 'x'));
        return out;
    case Op::del: {
        const std::vector<int64_t> order = shuffled(n, 5);
        for (int64_t j = 0; j < count; ++j) out.push_back(key_bytes(kind, stored_number(order[static_cast<size_t>(j)])));
        return out;
    }
    default: return out;
    }
}

// One change through the store, or for the project database's adds through the path.
bool change_one(Store* store, const std::string& path, Op op, const std::string& change) {
    switch (op) {
    case Op::add:
    case Op::grow: return store->add(change);
    case Op::project_add: {
        ProjectRecord record;
        std::memcpy(&record, change.data(), sizeof record);
        return add_project(path.c_str(), &record) == 1;
    }
    case Op::replace: return store->replace(change);
    case Op::del: return store->remove(change);
    default: return false;
    }
}

// Every change is in the store: each added or replaced record reads back whole, each deleted key
// is gone.
bool changes_read_back(Store& store, Op op, KeyKind kind, const std::vector<std::string>& done) {
    RecordBuffer record;
    for (const std::string& c : done) {
        const bool found = store.read(c.substr(0, key_length(kind)), false, record);
        if (op == Op::del ? found : !found || std::memcmp(record, c.data(), RECORD_LENGTH) != 0) return false;
    }
    return true;
}

void time_changes(benchmark::State& state, const Engine& e, KeyKind kind, int64_t n, Op op, bool sync) {
    const Variant from = op == Op::add ? Variant::part : op == Op::grow || op == Op::project_add ? Variant::grow : Variant::full;
    const std::string& source = prebuilt(e, kind, n, from);
    const std::vector<std::string> round = changes(op, kind, n, changes_per_round(op, n, sync));
    const fs::path work = fs::path(g_dir) / "work";
    const std::string path = (work / "db").string();
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ec;
        fs::remove_all(work, ec);
        fs::create_directories(work, ec);
        if (ec || !copy_durably(source, path)) die("cannot prepare " + path);
        // The project database's adds open and close the file themselves; they are read back
        // through a store opened afterwards.
        std::unique_ptr<Store> store;
        if (op == Op::project_add) {
            KFILE_set_sync(sync ? 1 : 0);
        } else {
            store = open_store(e, path, {kind, false, true, sync});
        }
        state.ResumeTiming();
        bool ok = true;
        for (size_t i = 0; ok && i < round.size(); ++i) ok = change_one(store.get(), path, op, round[i]);
        state.PauseTiming();
        if (!store) store = open_store(e, path, {kind});
        ok = ok && changes_read_back(*store, op, kind, round);
        ok = store->close() && ok;
        store.reset();
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("a change failed or did not read back");
            break;
        }
    }
}

// --- the dialog's load handler ------------------------------------------------------------------

// WM_LOAD_SETTINGS through the in-memory platform: the site parameter file names the project
// database on a host of the mount table, and the database holds the projects, added one by one
// from empty as an administrator adds them (without syncing, which only the load is timed).
void load_handler(benchmark::State& state) {
    const int projects = static_cast<int>(g_plan.load_projects);
    const fake::SiteInstall install = fake::make_site_install();
    const fs::path share = install.root / "share";
    fs::create_directories(share / "projects");
    const std::string table = (install.root / "mounts.tab").string();
    fake::write_bytes(table, "dbhost " + share.string() + "\n");
    setenv(kvrmount::MOUNT_TABLE_VARIABLE, table.c_str(), 1);
    const std::string database = (share / "projects" / "proj_file").string();
    const int sync_before = KFILE_set_sync(0);
    bool ok = create_project_db(database.c_str()) == 1;
    for (int i = 0; ok && i < projects; ++i) {
        ProjectRecord record{};
        // A permutation of 0 .. projects - 1, as 37 and the counts used share no factor.
        std::snprintf(record.name, sizeof record.name, "PLANT %04d", (i * 37) % projects);
        ok = add_project(database.c_str(), &record) == 1;
    }
    KFILE_set_sync(sync_before);
    fake::write_bytes(install.params_file,
                      fake::site_file_text({"C:\\kvr\\bin", "C:\\kvr\\res", "C:\\kvr\\ref", "", "dbhost:/projects",
                                            "ENGLISH", "PLANT 0000", "", "FULL", "", "", "NO", "", "NO"}));
    for (auto _ : state) {
        state.PauseTiming();
        fake::reset();
        fake::state().registry_path_name = install.path_name;
        KVRMOUNT_unmount_all();
        state.ResumeTiming();
        validation_dialog_proc(fake::dialog(), WM_LOAD_SETTINGS, 0, 0);
        state.PauseTiming();
        ok = ok && fake::control(IDC_PROJECT).list.size() == static_cast<size_t>(projects) &&
             fake::state().messages.empty() && !fake::state().destroyed;
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("the load handler did not list the projects");
            break;
        }
    }
    KVRMOUNT_unmount_all();
    unsetenv(kvrmount::MOUNT_TABLE_VARIABLE);
    fake::remove_site_install(install);
}

// --- registration ---------------------------------------------------------------------------------

std::string read_name(Op op, KeyKind kind, const Engine& e, int64_t n) {
    return std::string(op_short(op)) + "/" + key_kind_name(kind) + "/" + e.name + "/" + std::to_string(n);
}
std::string change_name(Op op, KeyKind kind, const Engine& e, int64_t n, bool sync) {
    return read_name(op, kind, e, n) + (sync ? "/synced" : "/unsynced");
}
constexpr const char* LOAD_NAME = "load_handler";

// Operations per iteration, by benchmark name.
std::map<std::string, int64_t> g_ops;

// One round of one benchmark. A run of lookups takes as many iterations as its minimum time; a
// scan or a round of changes is one iteration.
template <class Fn>
void add_round(const std::string& name, int64_t ops, bool single, Fn&& fn) {
    g_ops[name] = ops;
    auto* b = benchmark::RegisterBenchmark(name.c_str(), std::forward<Fn>(fn));
    b->UseRealTime()->Unit(benchmark::kMicrosecond);
    if (single) {
        b->Iterations(1);
    } else if (g_plan.lookup_min_time > 0) {
        b->MinTime(g_plan.lookup_min_time);
    }
}

// Which changes an engine is timed for: the growing file is the library's own (a peer has no
// capacity to fill, and its adds are its adds), and the project database's adds have string keys.
bool times_change(const Engine& e, Op op, KeyKind kind) {
    if (op == Op::grow) return is_library(e);
    if (op == Op::project_add) return is_library(e) && kind == KeyKind::string20;
    return true;
}

// The rounds of one operation take turns across the engines (kfile, SQLite, ..., kfile, SQLite,
// ...), so that a slow stretch of the machine (a disk busy with other work) falls on all of them
// alike rather than on the rounds of one.
void register_all() {
    for (int64_t n : g_plan.sizes) {
        for (KeyKind kind : KINDS) {
            for (Op op : READS) {
                if (!has_kind(op, kind)) continue;
                for (int round = 0; round < g_plan.rounds; ++round) {
                    for (const Engine& e : engines()) {
                        if ((op != Op::eq && !e.ordered) || e.unsynced_changes_only) continue;
                        add_round(read_name(op, kind, e, n), op == Op::scan ? n : 1, op == Op::scan || op == Op::list,
                                  [&e, kind, n, op](benchmark::State& s) { time_reads(s, e, kind, n, op); });
                    }
                }
            }
            for (bool sync : {false, true}) {
                for (Op op : CHANGES) {
                    for (int round = 0; round < g_plan.rounds; ++round) {
                        for (const Engine& e : engines()) {
                            if (!times_change(e, op, kind) || (sync && e.unsynced_changes_only)) continue;
                            add_round(change_name(op, kind, e, n, sync), changes_per_round(op, n, sync), true,
                                      [&e, kind, n, op, sync](benchmark::State& s) {
                                          time_changes(s, e, kind, n, op, sync);
                                      });
                        }
                    }
                }
            }
        }
    }
    for (KeyKind kind : KINDS) {
        for (int round = 0; round < g_plan.rounds; ++round) {
            const Engine& e = engines().front();
            const int64_t n = g_plan.large_file;
            add_round(read_name(Op::eq, kind, e, n), 1, false,
                      [&e, kind, n](benchmark::State& s) { time_reads(s, e, kind, n, Op::eq); });
        }
    }
    for (int round = 0; round < g_plan.rounds; ++round) add_round(LOAD_NAME, 1, false, load_handler);
}

// --- results ----------------------------------------------------------------------------------------

// Collects every round's time per operation while the console shows the runs as usual (in colour
// only on a terminal).
class TableReporter : public benchmark::ConsoleReporter {
public:
    TableReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;
            if (run.error_occurred) {
                failed = true;
                continue;
            }
            const std::string name = run.run_name.function_name;
            const auto ops = g_ops.find(name);
            if (ops == g_ops.end()) continue;
            rounds[name].push_back(run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e6 /
                                   static_cast<double>(ops->second));
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, std::vector<double>> rounds;  // µs per operation, one a round
    bool failed = false;
};

// The median of the rounds of one benchmark, µs per operation.
using Results = std::map<std::string, double>;

Results medians(const std::map<std::string, std::vector<double>>& rounds) {
    Results out;
    for (auto [name, v] : rounds) {
        std::sort(v.begin(), v.end());
        const size_t m = v.size() / 2;
        out[name] = v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
    }
    return out;
}

std::optional<double> lookup(const Results& r, const std::string& name) {
    const auto found = r.find(name);
    if (found == r.end()) return std::nullopt;
    return found->second;
}

std::string micros(double v) {
    char text[32];
    std::snprintf(text, sizeof text, v < 10 ? "%.2f" : (v < 100 ? "%.1f" : "%.0f"), v);
    return text;
}

std::string ratio_text(double ratio) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", rounded(ratio));
    return text;
}

// The time of an engine for one line of a table. A peer's figure for the growing file's adds is
// its add's.
std::optional<double> time_of(const Results& r, const Engine& e, Op op, KeyKind kind, int64_t n,
                              std::optional<bool> sync) {
    if (!sync) return lookup(r, read_name(op, kind, e, n));
    const Op measured = times_change(e, op, kind) ? op : Op::add;
    return lookup(r, change_name(measured, kind, e, n, *sync));
}

const Engine* engine_named(const char* name) {
    for (const Engine& e : engines()) {
        if (e.name == name) return &e;
    }
    return nullptr;
}

// kfile / peer for one line.
std::optional<double> ratio(const Results& r, const Engine* peer, Op op, KeyKind kind, int64_t n,
                            std::optional<bool> sync) {
    if (!peer) return std::nullopt;
    const auto k = time_of(r, engines().front(), op, kind, n, sync);
    const auto p = time_of(r, *peer, op, kind, n, sync);
    if (!k || !p || *p <= 0) return std::nullopt;
    return *k / *p;
}

// The engines timed for a table: lookups and scans (no sync), or changes with syncing on or off.
std::vector<Engine> engines_for(std::optional<bool> sync) {
    std::vector<Engine> out;
    for (const Engine& e : engines()) {
        if (!e.unsynced_changes_only || (sync && !*sync)) out.push_back(e);
    }
    return out;
}

void write_time_table(std::FILE* out, const Results& r, const std::vector<Op>& ops, std::optional<bool> sync) {
    const std::vector<Engine> all = engines_for(sync);
    std::fprintf(out, "| operation | keys | records |");
    for (const Engine& e : all) std::fprintf(out, " %s µs |", e.name.c_str());
    for (size_t i = 1; i < all.size(); ++i) std::fprintf(out, " kfile / %s |", all[i].name.c_str());
    std::fprintf(out, "\n|---|---|---|");
    for (size_t i = 0; i < 2 * all.size() - 1; ++i) std::fprintf(out, "---|");
    std::fprintf(out, "\n");
    for (Op op : ops) {
        for (KeyKind kind : KINDS) {
            if (!has_kind(op, kind)) continue;
            for (int64_t n : g_plan.sizes) {
                std::fprintf(out, "| %s | %s | %s |", op_label(op), key_kind_name(kind), grouped(n).c_str());
                for (const Engine& e : all) {
                    const auto t = time_of(r, e, op, kind, n, sync);
                    std::fprintf(out, " %s |", t ? micros(*t).c_str() : "–");
                }
                for (size_t i = 1; i < all.size(); ++i) {
                    const auto q = ratio(r, &all[i], op, kind, n, sync);
                    std::fprintf(out, " %s |", q ? ("**" + ratio_text(*q) + "**").c_str() : "–");
                }
                std::fprintf(out, "\n");
            }
        }
    }
}

// One line of the goals: the ratio to a peer at each size (string keys, then integer keys) and
// whether every one of them is within the limit.
struct Goal {
    std::string text;
    const char* peer;
    Op op;
    std::optional<bool> sync;
    double limit;
    std::vector<KeyKind> kinds;
    std::vector<int64_t> only_at;  // judged at these sizes alone; empty: at every size
};

void write_goals(std::FILE* out, const Results& r) {
    const std::vector<KeyKind> both(std::begin(KINDS), std::end(KINDS));
    const std::vector<KeyKind> strings{KeyKind::string20};
    const std::vector<KeyKind> integers{KeyKind::int32};
    const char* const sqlite = "SQLite";
    const char* const rollback = "SQLite rollback";
    const std::vector<Goal> goals = {
        {"the dialog's list (open, scan, close), kfile / SQLite (open, scan, close) at most 1", sqlite, Op::list,
         std::nullopt, 1, strings, {1000, 10000}},
        {"exact lookup, kfile / SQLite at most 0.5", sqlite, Op::eq, std::nullopt, 0.5, both, {}},
        {"ordered scan per record, string keys, kfile / SQLite at most 1", sqlite, Op::scan, std::nullopt, 1, strings, {}},
        {"ordered scan per record, integer keys, kfile / SQLite at most 2", sqlite, Op::scan, std::nullopt, 2, integers, {}},
        {"add, syncing off, kfile / SQLite (journal off) at most 1.5", sqlite, Op::add, false, 1.5, both, {}},
        {"replace, syncing off, kfile / SQLite (journal off) at most 1.5", sqlite, Op::replace, false, 1.5, both, {}},
        {"delete, syncing off, kfile / SQLite (journal off) at most 1.5", sqlite, Op::del, false, 1.5, both, {}},
        {"add, syncing off, kfile / SQLite rollback (its journal, syncing off) at most 0.5", rollback, Op::add, false,
         0.5, both, {}},
        {"replace, syncing off, kfile / SQLite rollback (its journal, syncing off) at most 0.5", rollback,
         Op::replace, false, 0.5, both, {}},
        {"delete, syncing off, kfile / SQLite rollback (its journal, syncing off) at most 0.5", rollback, Op::del,
         false, 0.5, both, {}},
        {"add, syncing on, kfile / SQLite (default) at most 0.8", sqlite, Op::add, true, 0.8, both, {}},
        {"replace, syncing on, kfile / SQLite (default) at most 0.8", sqlite, Op::replace, true, 0.8, both, {}},
        {"delete, syncing on, kfile / SQLite (default) at most 0.8", sqlite, Op::del, true, 0.8, both, {}},
        {"add into the growing project database, syncing off, kfile / SQLite (journal off) at most 2", sqlite,
         Op::grow, false, 2, strings, {10000}},
        {"add into the growing project database, syncing on, kfile / SQLite (default) at most 2", sqlite, Op::grow,
         true, 2, strings, {10000}},
    };
    std::fprintf(out, "| goal (string keys / integer keys) |");
    for (int64_t n : g_plan.sizes) std::fprintf(out, " %s records |", grouped(n).c_str());
    std::fprintf(out, " |\n|---|");
    for (size_t i = 0; i <= g_plan.sizes.size(); ++i) std::fprintf(out, "---|");
    std::fprintf(out, "\n");
    for (const Goal& g : goals) {
        std::fprintf(out, "| %s |", g.text.c_str());
        std::vector<std::optional<double>> judged;
        const Engine* peer = engine_named(g.peer);
        for (int64_t n : g_plan.sizes) {
            std::string cell;
            if (g.only_at.empty() || std::find(g.only_at.begin(), g.only_at.end(), n) != g.only_at.end()) {
                for (KeyKind kind : g.kinds) {
                    const auto q = ratio(r, peer, g.op, kind, n, g.sync);
                    cell += (cell.empty() ? "" : " / ") + (q ? ratio_text(*q) : std::string("–"));
                    judged.push_back(q);
                }
            }
            std::fprintf(out, " %s |", cell.c_str());
        }
        const Verdict v = judge(judged, g.limit);
        std::fprintf(out, " %s |\n", v == Verdict::met ? "met" : v == Verdict::not_met ? "**not met**" : "not measured");
    }
    // A large file's lookups against the library's own at the largest size: what the node cache
    // keeps as the tree outgrows it.
    const int64_t largest = g_plan.sizes.back();
    std::string cell;
    std::vector<std::optional<double>> judged;
    for (KeyKind kind : KINDS) {
        const auto large = time_of(r, engines().front(), Op::eq, kind, g_plan.large_file, std::nullopt);
        const auto base = time_of(r, engines().front(), Op::eq, kind, largest, std::nullopt);
        const std::optional<double> q =
            large && base && *base > 0 ? std::optional<double>(*large / *base) : std::nullopt;
        cell += (cell.empty() ? "" : " / ") + (q ? ratio_text(*q) + " (" + micros(*large) + " µs)" : std::string("–"));
        judged.push_back(q);
    }
    std::fprintf(out, "| exact lookup at %s records, kfile / kfile at %s records at most 2 |",
                 grouped(g_plan.large_file).c_str(), grouped(largest).c_str());
    for (size_t i = 1; i < g_plan.sizes.size(); ++i) std::fprintf(out, " |");
    const Verdict large_verdict = judge(judged, 2);
    std::fprintf(out, " %s | %s |\n", cell.c_str(),
                 large_verdict == Verdict::met ? "met" : large_verdict == Verdict::not_met ? "**not met**" : "not measured");
    const auto load = lookup(r, LOAD_NAME);
    std::fprintf(out, "| the dialog's load handler with %s projects under 5,000 µs | %s |",
                 grouped(g_plan.load_projects).c_str(), load ? (micros(*load) + " µs").c_str() : "–");
    for (size_t i = 1; i < g_plan.sizes.size(); ++i) std::fprintf(out, " |");
    std::fprintf(out, " %s |\n", !load ? "not measured" : *load < 5000 ? "met" : "**not met**");
}

void write_tables(std::FILE* out, const Results& r) {
    std::fprintf(out, "| engine | version | syncing on | syncing off |\n|---|---|---|---|\n");
    for (const Engine& e : engines()) {
        std::fprintf(out, "| %s | %s | %s | %s |\n", e.name.c_str(), e.version.empty() ? "this tree" : e.version.c_str(),
                     e.sync_on.c_str(), e.sync_off.c_str());
    }
    std::fprintf(out,
                 "\nEach figure is µs per operation, the median of %d rounds; kfile / peer is the library's time "
                 "over the peer's (below 1 the library is faster). A round of lookups runs for Google "
                 "Benchmark's minimum time; a scan is one round; a round of changes is, with syncing off, a "
                 "tenth of the records (",
                 g_plan.rounds);
    for (size_t i = 0; i < g_plan.sizes.size(); ++i) {
        std::fprintf(out, "%s%s", i ? ", " : "", grouped(unsynced_changes(g_plan.sizes[i])).c_str());
    }
    std::fprintf(out,
                 "), with syncing on %s, and %s adds into the growing file (%s growths) either way. The "
                 "peers have no capacity to grow: their figures in the lines of the growing file are their "
                 "adds'.\n\n",
                 grouped(g_plan.synced_changes).c_str(), grouped(g_plan.growing_adds).c_str(),
                 grouped(g_plan.growing_adds / PROJECT_DB_GROWTH).c_str());
    std::fprintf(out, "Goals, measured in this run:\n\n");
    write_goals(out, r);
    std::fprintf(out, "\nLookups, the scan and the list (syncing plays no part in them):\n\n");
    write_time_table(out, r, {READS[0], READS[1], READS[2], READS[3]}, std::nullopt);
    std::fprintf(out, "\nChanges with syncing off:\n\n");
    write_time_table(out, r, {CHANGES[0], CHANGES[1], CHANGES[2], CHANGES[3], CHANGES[4]}, false);
    std::fprintf(out, "\nChanges with syncing on:\n\n");
    write_time_table(out, r, {CHANGES[0], CHANGES[1], CHANGES[2], CHANGES[3], CHANGES[4]}, true);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    const char* table = nullptr;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strcmp(argv[i], "--quick") == 0) {
            g_quick = true;
        } else if (i > 0 && std::strncmp(argv[i], "--table=", 8) == 0) {
            table = argv[i] + 8;
        } else {
            args.push_back(argv[i]);
        }
    }
    if (g_quick) g_plan = QUICK_PLAN;
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;

    g_dir = make_work_dir("kfile_bench");
    register_all();
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    remove_work_dir(g_dir);

    if (table) {
        std::FILE* out = std::fopen(table, "w");
        if (!out) {
            std::fprintf(stderr, "kfile_bench: cannot write %s\n", table);
            return 1;
        }
        write_tables(out, medians(reporter.rounds));
        if (std::fclose(out) != 0) {
            std::fprintf(stderr, "kfile_bench: cannot write %s\n", table);
            return 1;
        }
    }
    if (reporter.failed) {
        std::fprintf(stderr, "kfile_bench: an operation failed or returned the wrong record\n");
        return 1;
    }
    return 0;
}
