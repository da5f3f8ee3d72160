// The ordered reading of a whole file and its verdict.
#include "tools/key_scan.h"

#include <climits>
#include <cstring>
#include <vector>

#include "kfile/kfile_check.h"
#include "kfile/kfile_inspect.h"
#include "tools/cli.h"
#include "tools/text.h"

namespace {

// The key bytes of the cursor's key, as a search takes them.
std::vector<unsigned char> cursor_search_key(const KeyedFile& h) {
    std::vector<unsigned char> key(KF_KEY_SLOT_SIZE + 1, 0);
    if (h.key_type == KEY_STRING) {
        std::memcpy(key.data(), h.string_cursor.key.text, std::strlen(h.string_cursor.key.text));
    } else {
        KFILE_int_key_field(h, h.int_cursor.key, key.data());
    }
    return key;
}

}  // namespace

std::string shown_key(const KeyedFile& h, const std::string& key) { return h.key_type == KEY_STRING ? quoted(key) : key; }

std::string cursor_key_text(const KeyedFile& h) { return shown_key(h, KFILE_field_key(h, cursor_search_key(h).data())); }

KeyScan scan_in_key_order(const std::string& file, KeyedFile* h, int64_t record_limit,
                          void (*on_record)(std::span<const unsigned char> record, void* context), void* context) {
    KeyScan scan;
    std::vector<unsigned char> buffer(static_cast<size_t>(std::min<int64_t>(record_limit, 64 * 1024)));
    // One read by key: the record, or a report of why it cannot be had.
    LibraryFailure failure;
    auto take = [&](const void* key, int r, int32_t length) {
        if (r == KF_E_TOOLONG && length > 0 && length <= record_limit) {
            buffer.resize(static_cast<size_t>(length));
            r = call_library(&failure, [&] { return KFILE_read(h, key, buffer.data(), buffer.size(), &length, "eq"); });
        }
        if (r == 1) {
            on_record(std::span<const unsigned char>(buffer.data(), static_cast<size_t>(length)), context);
            ++scan.read;
        } else if (r == KF_E_TOOLONG) {
            ++scan.too_long;
            tool_failure(file, "the record of key " + cursor_key_text(*h) + " is " + std::to_string(length) +
                                   " bytes long, more than the " + std::to_string(record_limit) + " this command reads; it is left out");
        } else {
            ++scan.unreadable;
            library_failure(file, "cannot read the record of key " + cursor_key_text(*h), failure);
        }
    };

    // The least key of the key type first, by an exact search; then a scan from the cursor set to
    // it, which returns every greater key. The cursor is the handle's own field, which a scan
    // continues from.
    unsigned char least[KF_KEY_SLOT_SIZE + 1] = {};
    if (h->key_type != KEY_STRING) KFILE_int_key_field(*h, h->key_type == KEY_INT32 ? INT32_MIN : 0, least);
    h->string_cursor.key.text[0] = '\0';
    h->int_cursor.key = h->key_type == KEY_INT32 ? INT32_MIN : 0;
    int32_t length = 0;
    int r = call_library(&failure, [&] { return KFILE_read(h, least, buffer.data(), buffer.size(), &length, "eq"); });
    if (r != KF_E_NOTFOUND && r != KF_E_EMPTY) take(least, r, length);
    for (;;) {
        // Each key a scan step finds is above the last: a cursor that stays put found none.
        const std::vector<unsigned char> before = cursor_search_key(*h);
        length = 0;
        r = call_library(&failure, [&] { return KFILE_read(h, nullptr, buffer.data(), buffer.size(), &length, "sq"); });
        const std::vector<unsigned char> key = cursor_search_key(*h);
        if (key == before) break;
        take(key.data(), r, length);
    }

    // The answer is whole only when read from a sound file: the whole check, the record area too,
    // so that a record the index lost or a record that runs into the next one makes it partial.
    KfCheckOptions options;
    options.max_problems = 0;
    options.record_limit = record_limit;
    KfCheckReport report;
    const int found = KFILE_check(h, options, &report);
    const int32_t met = scan.read + scan.unreadable + scan.too_long;
    std::string why;
    if (found < 0) {
        why = "the index cannot be walked";
    } else {
        if (report.stats.cut_branches > 0) {
            why = "the index is damaged: " + std::to_string(report.stats.cut_branches) + " of its branches cannot be followed";
        }
        if (why.empty() && met != report.stats.keys) {
            why = std::to_string(met) + " of the " + std::to_string(report.stats.keys) + " keys of the index were reached";
        }
        if (why.empty() && h->record_count != report.stats.keys) {
            why = "the header counts " + std::to_string(h->record_count) + " records, the index holds " +
                  std::to_string(report.stats.keys) + " keys";
        }
    }
    if (why.empty() && scan.unreadable + scan.too_long > 0) {
        const int32_t unread = scan.unreadable + scan.too_long;
        why = counted(unread, "record") + " could not be read";
    }
    if (why.empty() && found > 0) {
        why = "the file has " + std::to_string(found) + " problems (--recover reads past them)";
    }
    scan.incomplete = why;
    return scan;
}

namespace {

struct RecoveryWalk {
    void (*on_record)(std::span<const unsigned char>, void*);
    void (*on_lost)(const KfAreaFrame&, void*);
    void* context;
    Recovery* recovery;
};

}  // namespace

int recover_records(const std::string& file, bool check_kind, int32_t kind, int64_t record_limit,
                    void (*on_record)(std::span<const unsigned char> record, void* context),
                    void (*on_lost)(const KfAreaFrame& frame, void* context), void* context, Recovery* recovery,
                    LibraryFailure* failure) {
    *recovery = Recovery{};
    RecoveryWalk walk{on_record, on_lost, context, recovery};
    KfCheckOptions options;
    options.max_problems = 0;
    options.check_kind = check_kind;
    options.file_kind = kind;
    options.record_limit = record_limit;
    options.want_records = true;
    options.on_key = [](const KfKey& key, void* self) {
        auto& w = *static_cast<RecoveryWalk*>(self);
        if (key.problem || !key.record) return;
        ++w.recovery->records;
        w.on_record(std::span<const unsigned char>(key.record, static_cast<size_t>(key.record_length)), w.context);
    };
    options.on_frame = [](const KfAreaFrame& frame, void* self) {
        auto& w = *static_cast<RecoveryWalk*>(self);
        if (frame.verdict != KF_AREA_LOST && frame.verdict != KF_AREA_UNREACHED && frame.verdict != KF_AREA_DOUBTFUL) return;
        if (!frame.record) return;
        ++w.recovery->lost;
        w.on_lost(frame, w.context);
    };
    options.context = &walk;
    KfCheckReport report;
    const int found = call_library(failure, [&] { return KFILE_check_file(file.c_str(), options, &report); });
    if (found < 0) return found;
    recovery->problems = found;
    return 1;
}
