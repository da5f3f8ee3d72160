// Timings of the keyed record file library side by side with SQLite doing the same work in the
// same process and run: add, exact lookup, "ge" lookup, ordered scan, delete and replace, at
// 1,000, 10,000 and 100,000 records, for 20-character string keys and for 32-bit integer keys,
// every record 104 bytes. Then the growth of the project database and the dialog's load handler.
//
//   kfile_bench [--quick] [--table=FILE] [Google Benchmark flags]
//
// --quick runs 1,000 records briefly (the smoke test); --table writes the results as markdown
// tables. Exits with 1 when an operation failed or returned the wrong record.
//
// SQLite works on one connection with synchronous=OFF and journal_mode=OFF, each operation its own
// statement (autocommit, as each library call writes its file at once), one statement prepared
// once per operation kind, on a table whose primary key is the same key: TEXT for string keys,
// INTEGER (the rowid) for integer keys, the whole record a BLOB.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/validation_dialog.h"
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

enum class Op { add, eq, ge, scan, replace, del };
constexpr Op OPS[] = {Op::add, Op::eq, Op::ge, Op::scan, Op::replace, Op::del};

const char* op_name(Op op) {
    switch (op) {
    case Op::add: return "add";
    case Op::eq: return "exact lookup (\"eq\")";
    case Op::ge: return "\"ge\" lookup, key absent";
    case Op::scan: return "ordered scan (\"sq\"), per record";
    case Op::replace: return "replace in place";
    case Op::del: return "delete";
    }
    return "";
}

struct Case {
    Op op;
    KeyKind kind;
    int64_t n;
};

std::string g_dir;
bool g_quick = false;

// The operations one iteration makes: a whole file's adds or scan, a tenth of it deleted, or one
// lookup or replace.
int64_t ops_per_iteration(const Case& c) {
    switch (c.op) {
    case Op::add:
    case Op::scan: return c.n;
    case Op::del: return c.n / 10;
    default: return 1;
    }
}

// What a lookup asks for and must get back.
struct Probe {
    std::string key;
    int32_t number;  // the key's number as SQLite binds it
    int32_t answer;  // the number of the record that must come back
};

// The keys of 16,384 lookups: stored keys for "eq" and replace, the odd number below a stored key
// for "ge", whose answer is that stored key.
std::vector<Probe> probes(const Case& c, uint32_t seed) {
    std::vector<Probe> out;
    for (int64_t i : draws(c.n, 16384, seed)) {
        const int32_t answer = stored_number(i);
        const int32_t asked = c.op == Op::ge ? answer - 1 : answer;
        out.push_back({key_bytes(c.kind, asked), asked, answer});
    }
    return out;
}

// The n records in the order they are added, and the keys of the tenth that delete removes.
std::vector<std::string> records_in_add_order(KeyKind kind, int64_t n) {
    std::vector<std::string> records;
    for (int64_t i : shuffled(n, 1)) records.push_back(record_bytes(kind, stored_number(i)));
    return records;
}

std::vector<Probe> delete_keys(KeyKind kind, int64_t n) {
    std::vector<Probe> keys;
    const std::vector<int64_t> order = shuffled(n, 5);
    for (int64_t k = 0; k < n / 10; ++k) {
        const int32_t number = stored_number(order[static_cast<size_t>(k)]);
        keys.push_back({key_bytes(kind, number), number, number});
    }
    return keys;
}

// The library takes file names of at most 14 characters: "ks100000.add" and the like.
std::string file_name(const char* engine, KeyKind kind, int64_t n, const char* what) {
    return g_dir + "/" + engine + (kind == KeyKind::string20 ? "s" : "i") + std::to_string(n) + what;
}

// --- the keyed record file ------------------------------------------------------------------

KeyedFile* kf_create(const std::string& path, KeyKind kind, int64_t n) {
    std::error_code ec;
    fs::remove(path, ec);
    return KFILE_create(path.c_str(), FILE_KIND, kind == KeyKind::string20 ? KEY_STRING : KEY_INT32, 0,
                        kind == KeyKind::string20 ? STRING_KEY_LENGTH : 4, capacity_for(n), growth_increment_for(n));
}

bool kf_add_all(KeyedFile* h, const std::vector<std::string>& records) {
    for (const std::string& r : records) {
        if (KFILE_add(h, r.data(), RECORD_LENGTH) != 1) return false;
    }
    return true;
}

// The file of n records that the lookups, the scan, the replaces and the deletes work on.
const std::string& kf_prebuilt(KeyKind kind, int64_t n) {
    static std::map<std::pair<KeyKind, int64_t>, std::string> built;
    auto found = built.find({kind, n});
    if (found != built.end()) return found->second;
    const std::string path = file_name("k", kind, n, ".kf");
    KeyedFile* h = kf_create(path, kind, n);
    if (!h || !kf_add_all(h, records_in_add_order(kind, n)) || KFILE_close(h) != 1) {
        std::fprintf(stderr, "kfile_bench: cannot build %s (kf_errno %d)\n", path.c_str(), kf_errno);
        std::exit(1);
    }
    return built[{kind, n}] = path;
}

bool kf_read_is(KeyedFile* h, KeyKind kind, const Probe& p, const char* mode, char (&record)[RECORD_LENGTH]) {
    int32_t length = 0;
    return KFILE_read(h, p.key.data(), record, sizeof record, &length, mode) == 1 &&
           record_number(kind, record) == p.answer;
}

void kfile_run(benchmark::State& state, const Case& c) {
    char record[RECORD_LENGTH];
    if (c.op == Op::add) {
        const std::string path = file_name("k", c.kind, c.n, ".add");
        const std::vector<std::string> records = records_in_add_order(c.kind, c.n);
        for (auto _ : state) {
            state.PauseTiming();
            KeyedFile* h = kf_create(path, c.kind, c.n);
            state.ResumeTiming();
            const bool ok = h && kf_add_all(h, records);
            state.PauseTiming();
            if (h) KFILE_close(h);
            state.ResumeTiming();
            if (!ok) {
                state.SkipWithError("an add failed");
                break;
            }
        }
        return;
    }
    if (c.op == Op::scan) {
        for (auto _ : state) {
            state.PauseTiming();
            KeyedFile* h = KFILE_open(kf_prebuilt(c.kind, c.n).c_str(), FILE_KIND, KF_MODE_READ);
            state.ResumeTiming();
            int64_t count = 0;
            int32_t length = 0;
            while (h && KFILE_read(h, nullptr, record, sizeof record, &length, "sq") == 1 &&
                   record_number(c.kind, record) == stored_number(count)) {
                ++count;
            }
            state.PauseTiming();
            if (h) KFILE_close(h);
            state.ResumeTiming();
            if (count != c.n) {
                state.SkipWithError("the scan went wrong");
                break;
            }
        }
        return;
    }
    if (c.op == Op::del) {
        const std::string path = file_name("k", c.kind, c.n, ".del");
        const std::vector<Probe> keys = delete_keys(c.kind, c.n);
        for (auto _ : state) {
            state.PauseTiming();
            fs::copy_file(kf_prebuilt(c.kind, c.n), path, fs::copy_options::overwrite_existing);
            KeyedFile* h = KFILE_open(path.c_str(), FILE_KIND, KF_MODE_UPDATE);
            state.ResumeTiming();
            bool ok = h != nullptr;
            for (size_t k = 0; ok && k < keys.size(); ++k) ok = KFILE_delete(h, keys[k].key.data()) == 1;
            state.PauseTiming();
            if (h) KFILE_close(h);
            state.ResumeTiming();
            if (!ok) {
                state.SkipWithError("a delete failed");
                break;
            }
        }
        return;
    }
    const std::vector<Probe> asked = probes(c, c.op == Op::replace ? 4 : (c.op == Op::ge ? 3 : 2));
    KeyedFile* h = KFILE_open(kf_prebuilt(c.kind, c.n).c_str(), FILE_KIND,
                              c.op == Op::replace ? KF_MODE_UPDATE : KF_MODE_READ);
    std::vector<std::string> replacements;
    if (c.op == Op::replace) {
        for (const Probe& p : asked) replacements.push_back(record_bytes(c.kind, p.number, 'x'));
    }
    size_t at = 0;
    for (auto _ : state) {
        const size_t j = at++ % asked.size();
        bool ok = h != nullptr;
        if (ok && c.op == Op::replace) ok = KFILE_replace(h, replacements[j].data(), RECORD_LENGTH) == 1;
        if (ok && c.op != Op::replace) ok = kf_read_is(h, c.kind, asked[j], c.op == Op::eq ? "eq" : "ge", record);
        if (!ok) {
            state.SkipWithError("a lookup or replace went wrong");
            break;
        }
    }
    if (h) KFILE_close(h);
}

// --- SQLite ---------------------------------------------------------------------------------

sqlite3* sql_open(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, "PRAGMA synchronous=OFF; PRAGMA journal_mode=OFF;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "kfile_bench: sqlite: %s\n", db ? sqlite3_errmsg(db) : "out of memory");
        std::exit(1);
    }
    return db;
}

sqlite3_stmt* sql_prepare(sqlite3* db, const char* text) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, text, -1, &statement, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "kfile_bench: sqlite: %s: %s\n", text, sqlite3_errmsg(db));
        std::exit(1);
    }
    return statement;
}

void sql_bind_key(sqlite3_stmt* statement, KeyKind kind, const std::string& key, int32_t number) {
    if (kind == KeyKind::string20) {
        sqlite3_bind_text(statement, 1, key.data(), STRING_KEY_LENGTH, SQLITE_STATIC);
    } else {
        sqlite3_bind_int(statement, 1, number);
    }
}

const char* sql_table(KeyKind kind) {
    return kind == KeyKind::string20 ? "CREATE TABLE r (k TEXT PRIMARY KEY, rec BLOB NOT NULL)"
                                     : "CREATE TABLE r (k INTEGER PRIMARY KEY, rec BLOB NOT NULL)";
}

// The new database with its table, and the records inserted one statement each.
sqlite3* sql_create(const std::string& path, KeyKind kind) {
    std::error_code ec;
    fs::remove(path, ec);
    sqlite3* db = sql_open(path);
    if (sqlite3_exec(db, sql_table(kind), nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "kfile_bench: sqlite: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
    return db;
}

bool sql_insert_all(sqlite3_stmt* insert, KeyKind kind, const std::vector<std::string>& records) {
    for (const std::string& r : records) {
        const std::string key = r.substr(0, kind == KeyKind::string20 ? STRING_KEY_LENGTH : 4);
        sql_bind_key(insert, kind, key, record_number(kind, r.data()));
        sqlite3_bind_blob(insert, 2, r.data(), RECORD_LENGTH, SQLITE_STATIC);
        const int step = sqlite3_step(insert);
        sqlite3_reset(insert);
        if (step != SQLITE_DONE) return false;
    }
    return true;
}

constexpr const char* SQL_INSERT = "INSERT INTO r (k, rec) VALUES (?1, ?2)";

const std::string& sql_prebuilt(KeyKind kind, int64_t n) {
    static std::map<std::pair<KeyKind, int64_t>, std::string> built;
    auto found = built.find({kind, n});
    if (found != built.end()) return found->second;
    const std::string path = file_name("s", kind, n, ".db");
    sqlite3* db = sql_create(path, kind);
    sqlite3_stmt* insert = sql_prepare(db, SQL_INSERT);
    // Built in one transaction: only its contents matter, not how fast it was made.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    const bool ok = sql_insert_all(insert, kind, records_in_add_order(kind, n));
    sqlite3_finalize(insert);
    if (!ok || sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "kfile_bench: cannot build %s: %s\n", path.c_str(), sqlite3_errmsg(db));
        std::exit(1);
    }
    sqlite3_close(db);
    return built[{kind, n}] = path;
}

// The record a SELECT's current row holds, copied out as a read into the caller's buffer is.
bool sql_row_is(sqlite3_stmt* select, KeyKind kind, int32_t answer, char (&record)[RECORD_LENGTH]) {
    if (sqlite3_column_bytes(select, 0) != RECORD_LENGTH) return false;
    std::memcpy(record, sqlite3_column_blob(select, 0), RECORD_LENGTH);
    return record_number(kind, record) == answer;
}

void sqlite_run(benchmark::State& state, const Case& c) {
    char record[RECORD_LENGTH];
    if (c.op == Op::add) {
        const std::string path = file_name("s", c.kind, c.n, ".add");
        const std::vector<std::string> records = records_in_add_order(c.kind, c.n);
        for (auto _ : state) {
            state.PauseTiming();
            sqlite3* db = sql_create(path, c.kind);
            sqlite3_stmt* insert = sql_prepare(db, SQL_INSERT);
            state.ResumeTiming();
            const bool ok = sql_insert_all(insert, c.kind, records);
            state.PauseTiming();
            sqlite3_finalize(insert);
            sqlite3_close(db);
            state.ResumeTiming();
            if (!ok) {
                state.SkipWithError("an insert failed");
                break;
            }
        }
        return;
    }
    if (c.op == Op::del) {
        const std::string path = file_name("s", c.kind, c.n, ".del");
        const std::vector<Probe> keys = delete_keys(c.kind, c.n);
        for (auto _ : state) {
            state.PauseTiming();
            fs::copy_file(sql_prebuilt(c.kind, c.n), path, fs::copy_options::overwrite_existing);
            sqlite3* db = sql_open(path);
            sqlite3_stmt* remove = sql_prepare(db, "DELETE FROM r WHERE k = ?1");
            state.ResumeTiming();
            bool ok = true;
            for (size_t k = 0; ok && k < keys.size(); ++k) {
                sql_bind_key(remove, c.kind, keys[k].key, keys[k].number);
                ok = sqlite3_step(remove) == SQLITE_DONE && sqlite3_changes(db) == 1;
                sqlite3_reset(remove);
            }
            state.PauseTiming();
            sqlite3_finalize(remove);
            sqlite3_close(db);
            state.ResumeTiming();
            if (!ok) {
                state.SkipWithError("a delete failed");
                break;
            }
        }
        return;
    }
    sqlite3* db = sql_open(sql_prebuilt(c.kind, c.n));
    if (c.op == Op::scan) {
        sqlite3_stmt* select = sql_prepare(db, "SELECT rec FROM r ORDER BY k");
        for (auto _ : state) {
            int64_t count = 0;
            while (sqlite3_step(select) == SQLITE_ROW && sql_row_is(select, c.kind, stored_number(count), record)) ++count;
            sqlite3_reset(select);
            if (count != c.n) {
                state.SkipWithError("the scan went wrong");
                break;
            }
        }
        sqlite3_finalize(select);
        sqlite3_close(db);
        return;
    }
    const std::vector<Probe> asked = probes(c, c.op == Op::replace ? 4 : (c.op == Op::ge ? 3 : 2));
    std::vector<std::string> replacements;
    if (c.op == Op::replace) {
        for (const Probe& p : asked) replacements.push_back(record_bytes(c.kind, p.number, 'x'));
    }
    sqlite3_stmt* statement = sql_prepare(db, c.op == Op::eq        ? "SELECT rec FROM r WHERE k = ?1"
                                              : c.op == Op::ge      ? "SELECT rec FROM r WHERE k >= ?1 ORDER BY k LIMIT 1"
                                                                    : "UPDATE r SET rec = ?2 WHERE k = ?1");
    size_t at = 0;
    for (auto _ : state) {
        const size_t j = at++ % asked.size();
        sql_bind_key(statement, c.kind, asked[j].key, asked[j].number);
        bool ok;
        if (c.op == Op::replace) {
            sqlite3_bind_blob(statement, 2, replacements[j].data(), RECORD_LENGTH, SQLITE_STATIC);
            ok = sqlite3_step(statement) == SQLITE_DONE && sqlite3_changes(db) == 1;
        } else {
            ok = sqlite3_step(statement) == SQLITE_ROW && sql_row_is(statement, c.kind, asked[j].answer, record);
        }
        sqlite3_reset(statement);
        if (!ok) {
            state.SkipWithError("a lookup or update went wrong");
            break;
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

// --- growth of the project database ----------------------------------------------------------

// adds add_project calls from an empty database: created as the project database is (capacity
// 50, growing by 5), or with the node area sized for all of them from the start.
void project_adds(benchmark::State& state, int64_t adds, bool sized) {
    const std::string path = g_dir + "/proj_file";
    std::vector<ProjectRecord> records(static_cast<size_t>(adds));
    const std::vector<int64_t> order = shuffled(adds, 6);
    for (int64_t i = 0; i < adds; ++i) {
        const std::string name = key_bytes(KeyKind::string20, stored_number(order[static_cast<size_t>(i)]));
        std::memcpy(records[static_cast<size_t>(i)].name, name.data(), sizeof records[0].name);
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ec;
        fs::remove(path, ec);
        bool ok;
        if (sized) {
            KeyedFile* h = KFILE_create(path.c_str(), PROJECT_DB_KIND, KEY_STRING, 0, PROJECT_NAME_LEN,
                                        static_cast<int32_t>(adds), PROJECT_DB_GROWTH);
            ok = h && KFILE_close(h) == 1;
        } else {
            ok = create_project_db(path.c_str()) == 1;
        }
        state.ResumeTiming();
        for (size_t i = 0; ok && i < records.size(); ++i) ok = add_project(path.c_str(), &records[i]) == 1;
        if (!ok) {
            state.SkipWithError("add_project failed");
            break;
        }
    }
}

// --- the dialog's load handler ------------------------------------------------------------------

// WM_LOAD_SETTINGS through the in-memory platform: the site parameter file names the project
// database on a host of the mount table, and the database holds 100 projects.
void load_handler(benchmark::State& state) {
    constexpr int PROJECTS = 100;
    const fake::SiteInstall install = fake::make_site_install();
    const fs::path share = install.root / "share";
    fs::create_directories(share / "projects");
    const std::string table = (install.root / "mounts.tab").string();
    fake::write_bytes(table, "dbhost " + share.string() + "\n");
    setenv(kvrmount::MOUNT_TABLE_VARIABLE, table.c_str(), 1);
    const std::string database = (share / "projects" / "proj_file").string();
    bool ok = create_project_db(database.c_str()) == 1;
    for (int i = 0; ok && i < PROJECTS; ++i) {
        ProjectRecord record{};
        std::snprintf(record.name, sizeof record.name, "PLANT %03d", (i * 37) % PROJECTS);
        ok = add_project(database.c_str(), &record) == 1;
    }
    fake::write_bytes(install.params_file,
                      fake::site_file_text({"C:\\kvr\\bin", "C:\\kvr\\res", "C:\\kvr\\ref", "", "dbhost:/projects",
                                            "ENGLISH", "PLANT 000", "", "FULL", "", "", "NO", "", "NO"}));
    for (auto _ : state) {
        state.PauseTiming();
        fake::reset();
        fake::state().registry_path_name = install.path_name;
        KVRMOUNT_unmount_all();
        state.ResumeTiming();
        validation_dialog_proc(fake::dialog(), WM_LOAD_SETTINGS, 0, 0);
        state.PauseTiming();
        ok = ok && fake::control(IDC_PROJECT).list.size() == PROJECTS && fake::state().messages.empty() &&
             !fake::state().destroyed;
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("the load handler did not list the 100 projects");
            break;
        }
    }
    KVRMOUNT_unmount_all();
    unsetenv(kvrmount::MOUNT_TABLE_VARIABLE);
    fake::remove_site_install(install);
}

// --- registration and the tables -------------------------------------------------------------

struct Registered {
    std::string name;
    int64_t ops;  // operations per iteration
};
std::vector<Registered> g_registered;

std::string case_name(const Case& c, const char* engine) {
    static const char* const short_names[] = {"add", "eq", "ge", "scan", "replace", "delete"};
    return std::string(short_names[static_cast<int>(c.op)]) + "/" + key_kind_name(c.kind) + "/" + engine + "/" +
           std::to_string(c.n);
}

// once: a single iteration, for a run that is long by itself; otherwise as many as the minimum
// time takes (briefly in the quick mode).
template <class Fn>
void add_benchmark(const std::string& name, int64_t ops, Fn&& fn, bool once = false) {
    g_registered.push_back({name, ops});
    auto* b = benchmark::RegisterBenchmark(name.c_str(), std::forward<Fn>(fn));
    b->UseRealTime()->Unit(benchmark::kMicrosecond);
    if (once) {
        b->Iterations(1);
    } else if (g_quick) {
        b->MinTime(0.01);
    }
}

void register_all() {
    const std::vector<int64_t> sizes = g_quick ? std::vector<int64_t>{1000} : std::vector<int64_t>{1000, 10000, 100000};
    for (Op op : OPS) {
        for (KeyKind kind : {KeyKind::string20, KeyKind::int32}) {
            for (int64_t n : sizes) {
                const Case c{op, kind, n};
                add_benchmark(case_name(c, "kfile"), ops_per_iteration(c), [c](benchmark::State& s) { kfile_run(s, c); });
                add_benchmark(case_name(c, "sqlite"), ops_per_iteration(c), [c](benchmark::State& s) { sqlite_run(s, c); });
            }
        }
    }
    const int64_t adds = g_quick ? 300 : 10000;
    for (bool sized : {false, true}) {
        const std::string name = std::string("project_adds/") + (sized ? "sized" : "growing") + "/" + std::to_string(adds);
        add_benchmark(name, adds, [adds, sized](benchmark::State& s) { project_adds(s, adds, sized); }, true);
    }
    add_benchmark("load_handler/100", 1, load_handler);
}

// Collects every run's time per operation while the console shows the runs as usual (in colour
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
            for (const Registered& r : g_registered) {
                if (r.name == name) {
                    micros_per_op[name] = run.GetAdjustedRealTime() /
                                          benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e6 /
                                          static_cast<double>(r.ops);
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> micros_per_op;
    bool failed = false;
};

std::string micros(double v) {
    char text[32];
    std::snprintf(text, sizeof text, v < 10 ? "%.2f" : (v < 100 ? "%.1f" : "%.0f"), v);
    return text;
}

void write_tables(std::FILE* out, const std::map<std::string, double>& t) {
    const std::vector<int64_t> sizes = g_quick ? std::vector<int64_t>{1000} : std::vector<int64_t>{1000, 10000, 100000};
    std::fprintf(out, "Time per operation, kfile / SQLite %s (kfile µs / SQLite µs):\n\n| operation | keys |",
                 sqlite3_libversion());
    for (int64_t n : sizes) std::fprintf(out, " %s records |", grouped(n).c_str());
    std::fprintf(out, "\n|---|---|");
    for (size_t i = 0; i < sizes.size(); ++i) std::fprintf(out, "---|");
    std::fprintf(out, "\n");
    for (Op op : OPS) {
        for (KeyKind kind : {KeyKind::string20, KeyKind::int32}) {
            std::fprintf(out, "| %s | %s |", op_name(op), key_kind_name(kind));
            for (int64_t n : sizes) {
                const Case c{op, kind, n};
                const auto k = t.find(case_name(c, "kfile"));
                const auto s = t.find(case_name(c, "sqlite"));
                if (k == t.end() || s == t.end()) {
                    std::fprintf(out, " - |");
                    continue;
                }
                std::fprintf(out, " **%.1f** (%s / %s) |", k->second / s->second, micros(k->second).c_str(),
                             micros(s->second).c_str());
            }
            std::fprintf(out, "\n");
        }
    }
    const int64_t adds = g_quick ? 300 : 10000;
    std::fprintf(out, "\nProject database, %s add_project calls from empty (each opens, adds, closes):\n\n"
                      "| node area | total | per add |\n|---|---|---|\n", grouped(adds).c_str());
    for (bool sized : {false, true}) {
        const auto found = t.find(std::string("project_adds/") + (sized ? "sized" : "growing") + "/" + std::to_string(adds));
        if (found == t.end()) continue;
        std::fprintf(out, "| %s | %.2f s | %s µs |\n",
                     sized ? ("capacity " + grouped(adds) + " from the start").c_str()
                           : "capacity 50, growing by 5 (the project database's own)",
                     found->second * static_cast<double>(adds) / 1e6, micros(found->second).c_str());
    }
    const auto load = t.find("load_handler/100");
    if (load != t.end()) {
        std::fprintf(out, "\nThe dialog's WM_LOAD_SETTINGS handler, 100 projects through the mount table: %s µs\n",
                     micros(load->second).c_str());
    }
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
        write_tables(out, reporter.micros_per_op);
        std::fclose(out);
    }
    if (reporter.failed) {
        std::fprintf(stderr, "kfile_bench: an operation failed or returned the wrong record\n");
        return 1;
    }
    return 0;
}
