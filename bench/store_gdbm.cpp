// gdbm as the timing program's store: a hash file, so it keeps no key order (no "ge" lookup, no
// ordered scan); each change one call. With syncing on the file is opened with GDBM_SYNC and each
// change is followed by gdbm_sync: the library of Debian 12 (1.23) keeps its writes in its cache
// and in the mapped file until close even with GDBM_SYNC (no sync call between two stores, seen
// with strace), and so would be timed without any syncing at all.
#include <gdbm.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/stores.h"

namespace bench {
namespace {

class GdbmStore : public Store {
public:
    GdbmStore(GDBM_FILE db, KeyKind kind, bool sync)
        : db_(db), key_length_(kind == KeyKind::string20 ? STRING_KEY_LENGTH : 4), sync_(sync) {}
    ~GdbmStore() override {
        if (db_) gdbm_close(db_);
    }
    bool add(const std::string& record) override { return store(record, GDBM_INSERT); }
    bool replace(const std::string& record) override { return store(record, GDBM_REPLACE); }
    bool remove(const std::string& key) override {
        return gdbm_delete(db_, key_of(key)) == 0 && synced();
    }
    bool read(const std::string& key, bool ge, RecordBuffer& record) override {
        if (ge) return false;
        const datum v = gdbm_fetch(db_, key_of(key));
        const bool found = v.dptr && v.dsize == RECORD_LENGTH;
        if (found) std::memcpy(record, v.dptr, RECORD_LENGTH);
        std::free(v.dptr);
        return found;
    }
    bool next(RecordBuffer&) override { return false; }
    bool close() override {
        const bool closed = gdbm_close(db_) == 0;
        db_ = nullptr;
        return closed;
    }

private:
    datum key_of(const std::string& key) const {
        return {const_cast<char*>(key.data()), static_cast<int>(key_length_)};
    }
    bool store(const std::string& record, int how) {
        datum v{const_cast<char*>(record.data()), RECORD_LENGTH};
        return gdbm_store(db_, key_of(record), v, how) == 0 && synced();
    }
    bool synced() { return !sync_ || gdbm_sync(db_) == 0; }

    GDBM_FILE db_;
    size_t key_length_;
    bool sync_;
};

std::unique_ptr<Store> open_gdbm(const std::string& path, const StoreOptions& o) {
    const int mode = o.create ? GDBM_NEWDB : (o.writable ? GDBM_WRITER : GDBM_READER);
    GDBM_FILE db = gdbm_open(path.c_str(), 0, mode | (o.sync ? GDBM_SYNC : 0), 0644, nullptr);
    if (!db) {
        std::fprintf(stderr, "kfile_bench: gdbm: %s: %s\n", path.c_str(), gdbm_strerror(gdbm_errno));
        return nullptr;
    }
    return std::make_unique<GdbmStore>(db, o.kind, o.sync);
}

std::string version() {
    return std::to_string(gdbm_version_number[0]) + "." + std::to_string(gdbm_version_number[1]) + "." +
           std::to_string(gdbm_version_number[2]);
}

[[maybe_unused]] const bool registered =
    add_engine({3, "gdbm", version(), false, "GDBM_SYNC and gdbm_sync after each change", "without either", open_gdbm});

}  // namespace
}  // namespace bench
