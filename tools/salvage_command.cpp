// salvage: a new, sound file from what a damaged one still holds. The damaged file is only read,
// through the integrity check's walks: first every key of the index whose frame is sound gives
// its record as the index gives it; then the record area gives, frame by frame, the records of
// keys the index has lost or cannot answer for, the first live frame of a key winning. A deleted
// frame, a refused duplicate (a live frame whose key the index gives elsewhere, or that an
// earlier frame of its key explains) and the tail of a record shortened in place never become
// records. One record is held at a time.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kfile/kfile.h"
#include "kfile/kfile_check.h"
#include "kfile/kfile_inspect.h"
#include "tools/commands.h"
#include "tools/file_open.h"
#include "tools/text.h"

namespace {

struct Salvage {
    const std::string& new_file;
    KeyedFile* h = nullptr;
    LibraryFailure failure;   // of a search or an add that failed: the salvage stops
    std::string failed_doing;
    int32_t from_index = 0;
    int32_t from_frames = 0;
    int32_t deleted = 0;
    int32_t leftovers = 0;
    int32_t too_short = 0;
    int32_t too_long = 0;
    int32_t index_damaged = 0;
    int32_t same_key = 0;
    int32_t doubtful = 0;
    int64_t unframed_bytes = 0;

    void skip_too_long(int32_t at, int32_t length) {
        ++too_long;
        std::printf("skipped %d: a record of %d bytes, longer than the %s the tool loads\n", at, length,
                    std::to_string(TOOL_RECORD_LIMIT).c_str());
    }

    // The record's key as a person reads it.
    std::string key_of(const unsigned char* record) const {
        const unsigned char* k = record + h->key_offset;
        if (h->key_type == KEY_STRING) return quoted(std::string(reinterpret_cast<const char*>(k), strnlen(reinterpret_cast<const char*>(k), static_cast<size_t>(h->key_length))));
        int32_t v = k[0] | k[1] << 8;
        if (h->key_type == KEY_INT32) v = static_cast<int32_t>(static_cast<uint32_t>(k[0]) | static_cast<uint32_t>(k[1]) << 8 | static_cast<uint32_t>(k[2]) << 16 | static_cast<uint32_t>(k[3]) << 24);
        return std::to_string(v);
    }

    // Whether the new file already holds a record with the key of `record`: 1 yes, 0 no, or -1
    // when it cannot be searched (the failure in *found).
    int holds(const unsigned char* record, LibraryFailure* found) {
        unsigned char probe[1];
        int32_t length = 0;
        const int r = call_library(found, [&] { return KFILE_read(h, record + h->key_offset, probe, 0, &length, "eq"); });
        if (r == KF_E_NOTFOUND || r == KF_E_EMPTY) return 0;
        return r == 1 || r == KF_E_TOOLONG ? 1 : -1;
    }

    // Adds the record unless its key is there already; false when it was there.
    bool keep(const unsigned char* record, int32_t length, int32_t at) {
        if (failure.code) return false;
        LibraryFailure searched;
        const int present = holds(record, &searched);
        if (present < 0) {
            failure = searched;
            failed_doing = "cannot search the new file for the key of the record at " + std::to_string(at);
            return false;
        }
        if (present == 1) {
            ++same_key;
            return false;
        }
        LibraryFailure added;
        if (call_library(&added, [&] { return KFILE_add(h, record, length); }) != 1) {
            failure = added;
            failed_doing = "cannot add the record at " + std::to_string(at);
            return false;
        }
        return true;
    }
};

void from_index(const KfKey& key, void* context) {
    auto& s = *static_cast<Salvage*>(context);
    if (s.failure.code) return;
    if (!key.problem) {
        if (s.keep(key.record, key.record_length, key.frame)) {
            ++s.from_index;
        } else if (!s.failure.code) {
            std::printf("skipped %d: a record of %d bytes with the key of a record kept before (the index holds its key twice)\n",
                        key.frame, key.record_length);
        }
        return;
    }
    if (std::strcmp(key.problem, "frame-too-long") == 0) {
        s.skip_too_long(key.frame, key.record_length);
        return;
    }
    ++s.index_damaged;
    std::printf("skipped the index's key at %d: the frame it points to, %d, is damaged (%s)\n", key.word_at, key.frame, key.problem);
}

void from_frame(const KfSpan& span, void* context) {
    auto& s = *static_cast<Salvage*>(context);
    if (s.failure.code) return;
    if (span.kind == KF_SPAN_UNFRAMED) {
        s.unframed_bytes += span.size;
        return;
    }
    if (span.kind == KF_SPAN_DELETED) {
        ++s.deleted;
        return;
    }
    if (!span.holds_key) {
        ++s.too_short;
        return;
    }
    if (span.key == KF_KEY_INDEXED || span.key == KF_KEY_ABSENT) return;  // the index's record, or decided later
    if (!span.record) {
        s.skip_too_long(span.offset, span.record_length);
        return;
    }
    if (span.key == KF_KEY_ELSEWHERE) {
        ++s.leftovers;
        std::printf("skipped %d: a live record of %d bytes with the key %s, whose record the index gives at %d\n", span.offset,
                    span.record_length, s.key_of(span.record).c_str(), span.elsewhere);
        return;
    }
    if (s.keep(span.record, span.record_length, span.offset)) {
        ++s.from_frames;
        std::printf("kept %d: a record of %d bytes with the key %s from its frame alone: the damaged index cannot say "
                    "whether it holds the key\n",
                    span.offset, span.record_length, s.key_of(span.record).c_str());
    }
}

void from_lost_frame(const KfSpan& span, int32_t explained_by, void* context) {
    auto& s = *static_cast<Salvage*>(context);
    if (s.failure.code) return;
    if (!span.record) {
        s.skip_too_long(span.offset, span.record_length);
        return;
    }
    if (span.key == KF_KEY_DOUBTFUL) {
        ++s.doubtful;
        std::printf("skipped %d: a live frame of %d bytes with the key %s, which the index does not hold, and no frame "
                    "follows it: it may lie in the leftover bytes of a record shortened in place\n",
                    span.offset, span.record_length, s.key_of(span.record).c_str());
        return;
    }
    if (explained_by != KF_NO_OFFSET) {
        ++s.leftovers;
        std::printf("skipped %d: a live record of %d bytes with the key %s, which the index does not hold; the frame at %d has "
                    "its key before it (a refused duplicate left behind, or a newer version whose key the index lost)\n",
                    span.offset, span.record_length, s.key_of(span.record).c_str(), explained_by);
        return;
    }
    if (s.keep(span.record, span.record_length, span.offset)) {
        ++s.from_frames;
        std::printf("kept %d: a record of %d bytes with the key %s, which the index has lost\n", span.offset, span.record_length,
                    s.key_of(span.record).c_str());
    }
}

int verify(const std::string& file) {
    KfCheckOptions options;
    options.max_problems = 0;
    options.report_lost = true;
    KfCheckReport report;
    LibraryFailure code;
    const int found = call_library(&code, [&] { return KFILE_check_file(file.c_str(), options, &report); });
    if (found < 0) return library_failure(file, "cannot check the new file", code);
    if (found != 0) return tool_failure(file, "the new file does not check ok: " + std::to_string(found) + " problems; see check");
    std::printf("%s: check ok\n", shown_path(file).c_str());
    return TOOL_OK;
}

// The records the new file must have room for, so that the salvage never grows it: the keys of
// the index whose frames are sound, and the live frames the index lacks or cannot answer for.
void count_key(const KfKey& key, void* context) {
    if (!key.problem) ++*static_cast<int64_t*>(context);
}

}  // namespace

int run_salvage(const Invocation& inv) {
    const std::string& file = inv.args[0];
    const std::string& new_file = inv.args[1];
    int32_t kind = 0;
    bool kind_given = false;
    int result = TOOL_FAILED;
    if (!kind_option(inv, &kind, &kind_given, &result)) return result;
    KeyedFileHeader header{};
    LibraryFailure code;
    if (call_library(&code, [&] { return KFILE_read_header(file.c_str(), &header); }) != 1) {
        return library_failure(file, "cannot read the header", code);
    }
    if (!kind_given) kind = header.file_kind;

    KfCheckOptions options;
    options.max_problems = 0;
    options.record_limit = TOOL_RECORD_LIMIT;
    int64_t records = 0;
    options.on_key = count_key;
    options.context = &records;
    KfCheckReport report;
    if (call_library(&code, [&] { return KFILE_check_file(file.c_str(), options, &report); }) < 0) {
        return library_failure(file, "cannot read the file", code);
    }
    records += report.stats.lost_frames + report.stats.unanswered_frames;
    const int64_t capacity = std::max<int64_t>(header.capacity, records);
    if (capacity > INT32_MAX) return tool_failure(file, "more records than a file can hold");

    Salvage s{new_file, nullptr, {}, {}};
    s.h = call_library(&code, [&] {
        return KFILE_create(new_file.c_str(), kind, header.key_type, header.key_offset, header.key_length,
                            static_cast<int32_t>(capacity), std::max(header.growth_increment, 0));
    });
    if (!s.h) return library_failure(new_file, "cannot create the new file", code);
    options = KfCheckOptions{};
    options.max_problems = 0;
    options.record_limit = TOOL_RECORD_LIMIT;
    options.want_records = true;
    options.on_key = from_index;
    options.on_span = from_frame;
    options.on_absent = from_lost_frame;
    options.context = &s;
    const int walked = call_library(&code, [&] { return KFILE_check_file(file.c_str(), options, &report); });
    if (walked < 0 || s.failure.code) {
        const std::string removed = abandon_new_file(s.h, new_file);
        if (walked < 0) return library_failure(file, "cannot read the file" + removed, code);
        return library_failure(new_file, s.failed_doing + removed, s.failure);
    }
    if (call_library(&code, [&] { return KFILE_close(s.h); }) != 1) {
        return library_failure(new_file, "cannot close the new file" + abandon_new_file(s.h, new_file), code);
    }
    std::printf("%d records kept: %d from the index, %d from frames alone; left out: %d deleted frames, %d live frames of "
                "keys kept otherwise, %d frames too short for a key, %s bytes without a frame, %d records longer than 16 MiB, "
                "%d keys of the index whose frames are damaged, %d frames that may be leftovers of shortened records\n",
                s.from_index + s.from_frames, s.from_index, s.from_frames, s.deleted, s.leftovers + s.same_key, s.too_short,
                std::to_string(s.unframed_bytes).c_str(), s.too_long, s.index_damaged, s.doubtful);
    const int checked = verify(new_file);
    if (checked != TOOL_OK) return checked;
    return s.too_long + s.index_damaged > 0 ? TOOL_PROBLEMS : TOOL_OK;
}
