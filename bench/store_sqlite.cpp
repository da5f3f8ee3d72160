// SQLite as the timing program's store: one connection, a table whose primary key is the record's
// key (TEXT for string keys, INTEGER, the rowid, for integer keys) and the whole record a BLOB,
// each statement prepared once, each change its own statement in autocommit.
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "bench/stores.h"

namespace bench {
namespace {

class SqliteStore : public Store {
public:
    SqliteStore(sqlite3* db, KeyKind kind) : db_(db), kind_(kind) {}
    ~SqliteStore() override {
        finalize();
        sqlite3_close(db_);
    }

    bool prepare() {
        return prepare(insert_, "INSERT INTO r (k, rec) VALUES (?1, ?2)") &&
               prepare(update_, "UPDATE r SET rec = ?2 WHERE k = ?1") && prepare(delete_, "DELETE FROM r WHERE k = ?1") &&
               prepare(eq_, "SELECT rec FROM r WHERE k = ?1") &&
               prepare(ge_, "SELECT rec FROM r WHERE k >= ?1 ORDER BY k LIMIT 1") &&
               prepare(scan_, "SELECT rec FROM r ORDER BY k");
    }

    bool add(const std::string& record) override { return change(insert_, record.substr(0, key_length()), &record); }
    bool load(const std::vector<std::string>& records) override {
        if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
        const bool added = Store::load(records);
        return sqlite3_exec(db_, added ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK && added;
    }
    bool replace(const std::string& record) override {
        return change(update_, record.substr(0, key_length()), &record);
    }
    bool remove(const std::string& key) override { return change(delete_, key, nullptr); }
    bool read(const std::string& key, bool ge, RecordBuffer& record) override {
        sqlite3_stmt* select = ge ? ge_ : eq_;
        bind_key(select, key);
        const bool found = sqlite3_step(select) == SQLITE_ROW && copy_row(select, record);
        sqlite3_reset(select);
        return found;
    }
    bool next(RecordBuffer& record) override { return sqlite3_step(scan_) == SQLITE_ROW && copy_row(scan_, record); }
    bool close() override {
        finalize();
        const bool closed = sqlite3_close(db_) == SQLITE_OK;
        if (closed) db_ = nullptr;
        return closed;
    }

private:
    bool prepare(sqlite3_stmt*& statement, const char* text) {
        if (sqlite3_prepare_v2(db_, text, -1, &statement, nullptr) == SQLITE_OK) return true;
        std::fprintf(stderr, "kfile_bench: sqlite: %s: %s\n", text, sqlite3_errmsg(db_));
        return false;
    }
    void finalize() {
        for (sqlite3_stmt** s : {&insert_, &update_, &delete_, &eq_, &ge_, &scan_}) {
            sqlite3_finalize(*s);
            *s = nullptr;
        }
    }
    size_t key_length() const { return kind_ == KeyKind::string20 ? STRING_KEY_LENGTH : 4; }
    void bind_key(sqlite3_stmt* statement, const std::string& key) {
        if (kind_ == KeyKind::string20) {
            sqlite3_bind_text(statement, 1, key.data(), STRING_KEY_LENGTH, SQLITE_STATIC);
        } else {
            int32_t number;
            std::memcpy(&number, key.data(), 4);
            sqlite3_bind_int(statement, 1, number);
        }
    }
    // One change: it must touch exactly one row.
    bool change(sqlite3_stmt* statement, const std::string& key, const std::string* record) {
        bind_key(statement, key);
        if (record) sqlite3_bind_blob(statement, 2, record->data(), RECORD_LENGTH, SQLITE_STATIC);
        const bool done = sqlite3_step(statement) == SQLITE_DONE && sqlite3_changes(db_) == 1;
        sqlite3_reset(statement);
        return done;
    }
    static bool copy_row(sqlite3_stmt* select, RecordBuffer& record) {
        if (sqlite3_column_bytes(select, 0) != RECORD_LENGTH) return false;
        std::memcpy(record, sqlite3_column_blob(select, 0), RECORD_LENGTH);
        return true;
    }

    sqlite3* db_;
    KeyKind kind_;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* update_ = nullptr;
    sqlite3_stmt* delete_ = nullptr;
    sqlite3_stmt* eq_ = nullptr;
    sqlite3_stmt* ge_ = nullptr;
    sqlite3_stmt* scan_ = nullptr;
};

// With syncing off: no journal at all, or (the rollback engine below) its rollback journal kept, as
// the library keeps its own, without syncing.
std::unique_ptr<Store> open_sqlite_as(const std::string& path, const StoreOptions& o, bool rollback) {
    if (o.create) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
    sqlite3* db = nullptr;
    const int flags = o.writable || o.create ? SQLITE_OPEN_READWRITE | (o.create ? SQLITE_OPEN_CREATE : 0)
                                             : SQLITE_OPEN_READONLY;
    // Its default is a rollback journal deleted at each commit, and full syncing; stated here so
    // that a build with other defaults is still measured the same way.
    const char* settings = o.sync     ? "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;"
                           : rollback ? "PRAGMA journal_mode=DELETE; PRAGMA synchronous=OFF;"
                                      : "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;";
    const char* table = o.kind == KeyKind::string20 ? "CREATE TABLE r (k TEXT PRIMARY KEY, rec BLOB NOT NULL)"
                                                    : "CREATE TABLE r (k INTEGER PRIMARY KEY, rec BLOB NOT NULL)";
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, settings, nullptr, nullptr, nullptr) != SQLITE_OK ||
        (o.create && sqlite3_exec(db, table, nullptr, nullptr, nullptr) != SQLITE_OK)) {
        std::fprintf(stderr, "kfile_bench: sqlite: %s: %s\n", path.c_str(), db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return nullptr;
    }
    auto store = std::make_unique<SqliteStore>(db, o.kind);
    if (!store->prepare()) return nullptr;
    return store;
}

std::unique_ptr<Store> open_sqlite(const std::string& path, const StoreOptions& o) { return open_sqlite_as(path, o, false); }
std::unique_ptr<Store> open_sqlite_rollback(const std::string& path, const StoreOptions& o) {
    return open_sqlite_as(path, o, true);
}

[[maybe_unused]] const bool registered =
    add_engine({1, "SQLite", sqlite3_libversion(), true, "its default: rollback journal, synchronous=FULL",
                "journal_mode=OFF, synchronous=OFF", open_sqlite}) &&
    add_engine({1, "SQLite rollback", sqlite3_libversion(), true, "(as SQLite's default)",
                "journal_mode=DELETE, synchronous=OFF", open_sqlite_rollback, true});

}  // namespace
}  // namespace bench
