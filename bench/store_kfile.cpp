// The keyed record file library as the timing program's store: one handle, each change one call.
#include <cstdio>
#include <filesystem>

#include "bench/stores.h"
#include "kfile/kfile.h"
#include "projdb/projdb.h"

namespace bench {
namespace {

// Files with string keys are project databases (their records are project records), so that the
// project database's own operations can work on them too.
int32_t kind_of(KeyKind kind) { return kind == KeyKind::string20 ? PROJECT_DB_KIND : FILE_KIND; }

class KfileStore : public Store {
public:
    explicit KfileStore(KeyedFile* h) : h_(h) {}
    ~KfileStore() override {
        if (h_) KFILE_close(h_);
    }
    bool add(const std::string& record) override { return KFILE_add(h_, record.data(), RECORD_LENGTH) == 1; }
    bool replace(const std::string& record) override {
        return KFILE_replace(h_, record.data(), RECORD_LENGTH) == 1;
    }
    bool remove(const std::string& key) override { return KFILE_delete(h_, key.data()) == 1; }
    bool read(const std::string& key, bool ge, RecordBuffer& record) override {
        int32_t length = 0;
        return KFILE_read(h_, key.data(), record, sizeof record, &length, ge ? "ge" : "eq") == 1 &&
               length == RECORD_LENGTH;
    }
    bool next(RecordBuffer& record) override {
        int32_t length = 0;
        return KFILE_read(h_, nullptr, record, sizeof record, &length, "sq") == 1 && length == RECORD_LENGTH;
    }
    bool close() override {
        const bool closed = KFILE_close(h_) == 1;
        if (closed) h_ = nullptr;
        return closed;
    }

private:
    KeyedFile* h_;
};

std::unique_ptr<Store> open_kfile(const std::string& path, const StoreOptions& o) {
    // The setting is the process's: every store sets it as it opens.
    KFILE_set_sync(o.sync ? 1 : 0);
    KeyedFile* h;
    if (o.create) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        h = KFILE_create(path.c_str(), kind_of(o.kind), o.kind == KeyKind::string20 ? KEY_STRING : KEY_INT32, 0,
                         o.kind == KeyKind::string20 ? STRING_KEY_LENGTH : 4, o.capacity, o.growth);
    } else {
        h = KFILE_open(path.c_str(), kind_of(o.kind), o.writable ? KF_MODE_UPDATE : KF_MODE_READ);
    }
    if (!h) {
        std::fprintf(stderr, "kfile_bench: cannot open %s (kf_errno %d)\n", path.c_str(), kf_errno);
        return nullptr;
    }
    return std::make_unique<KfileStore>(h);
}

[[maybe_unused]] const bool registered = add_engine({0, "kfile", "", true, "KFILE_set_sync(1), the default",
                                                     "KFILE_set_sync(0)", open_kfile});

}  // namespace
}  // namespace bench
