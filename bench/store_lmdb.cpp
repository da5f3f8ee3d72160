// LMDB as the timing program's store: one environment in one file (its lock file beside it), the
// unnamed database (integer keys as native unsigned integers, in number order for the positive
// numbers stored), each change its own write transaction, each read a read transaction renewed
// for it, a scan one read transaction and a cursor.
#include <lmdb.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "bench/stores.h"

namespace bench {
namespace {

class LmdbStore : public Store {
public:
    LmdbStore(MDB_env* env, KeyKind kind) : env_(env), key_length_(kind == KeyKind::string20 ? STRING_KEY_LENGTH : 4) {}
    ~LmdbStore() override {
        if (cursor_) mdb_cursor_close(cursor_);
        if (read_) mdb_txn_abort(read_);
        if (env_) mdb_env_close(env_);
    }

    // The database, and the read transaction that every read renews. The database's handle
    // outlives the transaction that opened it only when that transaction commits.
    bool begin(const StoreOptions& o) {
        MDB_txn* txn = nullptr;
        const unsigned flags = (o.create ? MDB_CREATE : 0) | (o.kind == KeyKind::int32 ? MDB_INTEGERKEY : 0);
        int rc = mdb_txn_begin(env_, nullptr, o.writable || o.create ? 0 : MDB_RDONLY, &txn);
        if (rc == 0) rc = mdb_dbi_open(txn, nullptr, flags, &dbi_);
        if (rc == 0) {
            rc = mdb_txn_commit(txn);
        } else if (txn) {
            mdb_txn_abort(txn);
        }
        if (rc == 0) rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &read_);
        if (rc == 0) rc = mdb_cursor_open(read_, dbi_, &cursor_);
        if (rc == 0) mdb_txn_reset(read_);
        return ok(rc);
    }

    bool add(const std::string& record) override { return write_each({record}, MDB_NOOVERWRITE); }
    bool load(const std::vector<std::string>& records) override { return write_each(records, MDB_NOOVERWRITE); }
    bool replace(const std::string& record) override { return write_each({record}, 0); }
    bool remove(const std::string& key) override {
        MDB_txn* txn = nullptr;
        MDB_val k = key_of(key);
        int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
        if (rc == 0) rc = mdb_del(txn, dbi_, &k, nullptr);
        if (rc == 0) return ok(mdb_txn_commit(txn));
        if (txn) mdb_txn_abort(txn);
        return rc == MDB_NOTFOUND ? false : ok(rc);
    }
    bool read(const std::string& key, bool ge, RecordBuffer& record) override {
        if (!ok(mdb_txn_renew(read_)) || !ok(mdb_cursor_renew(read_, cursor_))) return false;
        MDB_val k = key_of(key);
        MDB_val v;
        const bool found = mdb_cursor_get(cursor_, &k, &v, ge ? MDB_SET_RANGE : MDB_SET_KEY) == 0 && copy(v, record);
        mdb_txn_reset(read_);
        return found;
    }
    bool next(RecordBuffer& record) override {
        if (!scanning_ && (!ok(mdb_txn_renew(read_)) || !ok(mdb_cursor_renew(read_, cursor_)))) return false;
        MDB_val k;
        MDB_val v;
        const bool found = mdb_cursor_get(cursor_, &k, &v, scanning_ ? MDB_NEXT : MDB_FIRST) == 0 && copy(v, record);
        scanning_ = found;
        if (!found) mdb_txn_reset(read_);
        return found;
    }
    bool close() override {
        mdb_cursor_close(cursor_);
        cursor_ = nullptr;
        mdb_txn_abort(read_);
        read_ = nullptr;
        mdb_env_close(env_);
        env_ = nullptr;
        return true;
    }

private:
    static bool ok(int rc) {
        if (rc == 0) return true;
        std::fprintf(stderr, "kfile_bench: lmdb: %s\n", mdb_strerror(rc));
        return false;
    }
    MDB_val key_of(const std::string& key) const {
        return {key_length_, const_cast<char*>(key.data())};
    }
    static bool copy(const MDB_val& v, RecordBuffer& record) {
        if (v.mv_size != static_cast<size_t>(RECORD_LENGTH)) return false;
        std::memcpy(record, v.mv_data, RECORD_LENGTH);
        return true;
    }
    // The records in one write transaction: one each for the timed changes.
    bool write_each(const std::vector<std::string>& records, unsigned flags) {
        MDB_txn* txn = nullptr;
        int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
        for (size_t i = 0; rc == 0 && i < records.size(); ++i) {
            MDB_val k = key_of(records[i]);
            MDB_val v{static_cast<size_t>(RECORD_LENGTH), const_cast<char*>(records[i].data())};
            rc = mdb_put(txn, dbi_, &k, &v, flags);
        }
        if (rc == 0) return ok(mdb_txn_commit(txn));
        if (txn) mdb_txn_abort(txn);
        return rc == MDB_KEYEXIST ? false : ok(rc);
    }

    MDB_env* env_;
    size_t key_length_;
    MDB_dbi dbi_ = 0;
    MDB_txn* read_ = nullptr;
    MDB_cursor* cursor_ = nullptr;
    bool scanning_ = false;
};

std::unique_ptr<Store> open_lmdb(const std::string& path, const StoreOptions& o) {
    if (o.create) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        std::filesystem::remove(path + "-lock", ec);
    }
    MDB_env* env = nullptr;
    const unsigned flags = MDB_NOSUBDIR | (o.sync ? 0 : MDB_NOSYNC) | (o.writable || o.create ? 0 : MDB_RDONLY);
    int rc = mdb_env_create(&env);
    if (rc == 0) rc = mdb_env_set_mapsize(env, size_t{1} << 30);
    if (rc == 0) rc = mdb_env_open(env, path.c_str(), flags, 0644);
    if (rc != 0) {
        std::fprintf(stderr, "kfile_bench: lmdb: %s: %s\n", path.c_str(), mdb_strerror(rc));
        if (env) mdb_env_close(env);
        return nullptr;
    }
    auto store = std::make_unique<LmdbStore>(env, o.kind);
    if (!store->begin(o)) return nullptr;
    return store;
}

std::string version() {
    int major = 0;
    int minor = 0;
    int patch = 0;
    mdb_version(&major, &minor, &patch);
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

[[maybe_unused]] const bool registered =
    add_engine({2, "LMDB", version(), true, "its default: each commit synced", "MDB_NOSYNC", open_lmdb});

}  // namespace
}  // namespace bench
