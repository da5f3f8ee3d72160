// salvage: a new, sound file from what a damaged one still holds. The damaged file is only read,
// through the integrity check's walks. NEWFILE takes exactly the records the index vouches for:
// every key of the tree whose frame is sound gives its record as the index gives it. The records
// the forensics find in the record area that the index cannot vouch for (KF_AREA_LOST,
// KF_AREA_UNREACHED, KF_AREA_DOUBTFUL) go to a lost-and-found dump beside it, NEWFILE.lost, where
// a user sees them as such and can load or put them back; leftovers of ordinary operations go
// nowhere. The header's key words and capacity shape NEWFILE only where the file does not
// contradict them; an option gives each one instead. One record is held at a time, and NEWFILE
// is written without a sync per record and made durable once, when it is closed.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kfile/kfile.h"
#include "kfile/kfile_check.h"
#include "kfile/kfile_inspect.h"
#include "tools/commands.h"
#include "tools/dump_text.h"
#include "tools/file_open.h"
#include "tools/key_scan.h"
#include "tools/text.h"

namespace {

// The frames salvage puts in the lost-and-found dump.
bool for_lost_and_found(KfFrameVerdict v) { return v == KF_AREA_LOST || v == KF_AREA_UNREACHED || v == KF_AREA_DOUBTFUL; }

const char* why_lost(const KfAreaFrame& f) {
    if (f.verdict == KF_AREA_LOST) return "the index has lost it";
    if (f.verdict == KF_AREA_UNREACHED) return "the damaged index cannot say whether it holds the key";
    return f.related >= 0 ? "doubtful: the damaged index lacks the key and an earlier frame has it (a refused duplicate, or a record added again)"
                          : "doubtful: the damaged index lacks the key, and the frame may be the bytes of a record shortened in place";
}

// What the first walk learns: whether the key words fit the index, and what the second will keep.
struct Survey {
    int64_t sound_keys = 0;   // keys whose frames are sound: the records of NEWFILE
    int64_t judged_keys = 0;  // keys whose frames are sound or do not hold the key
    int64_t fitting_keys = 0; // of those, the keys the key words fit: the record holds the key
    int64_t lost_and_found = 0;
};

void survey_key(const KfKey& key, void* context) {
    auto& s = *static_cast<Survey*>(context);
    const bool fits = !key.problem || std::strcmp(key.problem, "frame-too-long") == 0;
    if (fits || std::strcmp(key.problem, "frame-key") == 0 || key.unterminated) ++s.judged_keys;
    if (fits && !key.unterminated) ++s.fitting_keys;
    if (!key.problem) ++s.sound_keys;
}

void survey_frame(const KfAreaFrame& frame, void* context) {
    // A record longer than the tool loads is named and left out, not dumped.
    if (for_lost_and_found(frame.verdict) && frame.record_length <= TOOL_RECORD_LIMIT) ++static_cast<Survey*>(context)->lost_and_found;
}

struct Salvage {
    KeyedFile* h = nullptr;
    FILE* lost = nullptr;
    std::string lost_name;
    LibraryFailure failure;   // of a search or an add that failed: the salvage stops
    std::string failed_doing;
    int32_t from_index = 0;
    int32_t to_lost = 0;
    int32_t deleted = 0;
    int32_t leftovers = 0;
    int32_t unsure = 0;
    int32_t too_short = 0;
    int32_t too_long = 0;
    int32_t index_damaged = 0;
    int32_t same_key = 0;
    int64_t unframed_bytes = 0;
    bool write_failed = false;

    void skip_too_long(int32_t at, int32_t length) {
        ++too_long;
        std::printf("skipped %d: a record of %d bytes, longer than the %s the tool loads\n", at, length,
                    std::to_string(TOOL_RECORD_LIMIT).c_str());
    }

    // The record's key as a person reads it.
    std::string key_of(const unsigned char* record) const { return shown_key(*h, KFILE_field_key(*h, record + h->key_offset)); }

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

void from_frame(const KfAreaFrame& f, void* context) {
    auto& s = *static_cast<Salvage*>(context);
    if (s.failure.code) return;
    switch (f.verdict) {
    case KF_AREA_UNFRAMED: s.unframed_bytes += f.size; return;
    case KF_AREA_DELETED: ++s.deleted; return;
    case KF_AREA_SHORT: ++s.too_short; return;
    case KF_AREA_INDEXED: return;
    default: break;
    }
    if (!f.record) {
        if (f.verdict != KF_AREA_LEFTOVER && f.verdict != KF_AREA_UNSURE) s.skip_too_long(f.offset, f.record_length);
        return;
    }
    const std::string key = s.key_of(f.record);
    if (f.verdict == KF_AREA_LEFTOVER) {
        ++s.leftovers;
        std::printf("skipped %d: a live frame of %d bytes with the key %s, left by ordinary operations (the frame at %d has its key "
                    "before it: a refused duplicate)\n",
                    f.offset, f.record_length, key.c_str(), f.related);
        return;
    }
    if (f.verdict == KF_AREA_UNSURE) {
        ++s.unsure;
        std::printf("skipped %d: a live frame of %d bytes with the key %s, which the sound index does not hold, where a frame does "
                    "not certainly begin: the bytes of a record shortened in place, as a rule\n",
                    f.offset, f.record_length, key.c_str());
        return;
    }
    const std::string line = dump_record_line(std::span<const unsigned char>(f.record, static_cast<size_t>(f.record_length)));
    if (std::fputs(line.c_str(), s.lost) == EOF) s.write_failed = true;
    ++s.to_lost;
    std::printf("lost and found %d: a record of %d bytes with the key %s from its frame alone: %s\n", f.offset, f.record_length,
                key.c_str(), why_lost(f));
}

int verify(const std::string& file) {
    KfCheckOptions options;
    options.max_problems = 0;
    KfCheckReport report;
    LibraryFailure code;
    const int found = call_library(&code, [&] { return KFILE_check_file(file.c_str(), options, &report); });
    if (found < 0) return library_failure(file, "cannot check the new file", code);
    if (found != 0) return tool_failure(file, "the new file does not check ok: " + std::to_string(found) + " problems; see check");
    std::printf("%s: check ok\n", shown_path(file).c_str());
    return TOOL_OK;
}

// A header word the command line gives instead: true with *given false when it is not there.
bool word_option(const Invocation& inv, const char* name, int32_t* value, bool* given, int* result) {
    const std::string* text = option_value(inv, name);
    *given = text != nullptr;
    if (!text) return true;
    if (std::strcmp(name, "--key-type") == 0) {
        for (int32_t t : {KEY_INT32, KEY_STRING, KEY_INT16}) {
            if (*text == key_type_name(t) || *text == std::to_string(t)) {
                *value = t;
                return true;
            }
        }
        *result = usage_error(inv.command, "--key-type needs int32, string or int16 (or 1, 2 or 3)");
        return false;
    }
    if (!parse_int32(*text, value) || *value < 0) {
        *result = usage_error(inv.command, std::string(name) + " needs a number of 0 or more");
        return false;
    }
    return true;
}

// The words NEWFILE is made with and FILE read with.
struct Words {
    int32_t key_type, key_offset, key_length, capacity;
    bool key_given = false;
};

// Why the key words cannot be right on their own, or empty.
std::string key_words_wrong(const Words& w, uint32_t flaws) {
    if (flaws & KF_FLAW_KEY_TYPE) return "its key_type " + std::to_string(w.key_type) + " is none of 1, 2 and 3";
    if (flaws & KF_FLAW_STRING_KEY_LENGTH) return "its key_length " + std::to_string(w.key_length) + " is not 1 to 50";
    if (flaws & KF_FLAW_KEY_OFFSET) return "its key_offset " + std::to_string(w.key_offset) + " is negative";
    return "";
}

// The file's size, or -1 when it cannot be had. (The C run-time's, not std::filesystem's, whose
// Windows build needs functions Windows XP lacks.)
int64_t size_of(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return -1;
    const long size = std::fseek(f, 0, SEEK_END) == 0 ? std::ftell(f) : -1;
    std::fclose(f);
    return size;
}

bool exists(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f) std::fclose(f);
    return f != nullptr;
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
    Words w{header.key_type, header.key_offset, header.key_length, header.capacity};
    bool given[4] = {};
    if (!word_option(inv, "--key-type", &w.key_type, &given[0], &result) ||
        !word_option(inv, "--key-offset", &w.key_offset, &given[1], &result) ||
        !word_option(inv, "--key-length", &w.key_length, &given[2], &result) ||
        !word_option(inv, "--capacity", &w.capacity, &given[3], &result)) {
        return result;
    }
    w.key_given = given[0] || given[1] || given[2];
    if (w.key_type != KEY_STRING && (given[0] || !given[2])) w.key_length = 50;
    // The record area is read as a walk without the index reads it: the key words, as given, must
    // let a record hold its key, and the capacity, unless given, must be the file's own: its node
    // area ends where data_start says, inside the file.
    KeyedFileHeader read_as = header;
    read_as.key_type = w.key_type;
    read_as.key_offset = w.key_offset;
    read_as.key_length = w.key_length;
    const int64_t size = size_of(file);
    const KfHeaderVerdict verdict = KFILE_judge_header(read_as, size, KfHeaderSource::FROM_FILE);
    const std::string overrides = "; give the right ones with --key-type, --key-offset and --key-length";
    if (const std::string wrong = key_words_wrong(w, verdict.flaws); !wrong.empty()) {
        return tool_failure(file, "the header cannot be trusted: " + wrong + overrides);
    }
    if (!given[3] && (verdict.flaws & KF_AREA_FLAWS)) {
        // -1: a capacity whose record area no file offset reaches puts it nowhere.
        const int64_t area = verdict.flaws & (KF_FLAW_CAPACITY | KF_FLAW_CAPACITY_RANGE) ? -1 : verdict.derived_data_start;
        return tool_failure(file, "the header cannot be trusted: its capacity " + std::to_string(w.capacity) +
                                      " puts the record area at " + std::to_string(area) + ", its data_start word says " +
                                      std::to_string(header.data_start) + ", the file is " + std::to_string(size) +
                                      " bytes long; give the capacity with --capacity (data_start is 44 + 244 * "
                                      "(capacity / 2 + 2))");
    }

    KfCheckOptions options;
    options.max_problems = 0;
    options.record_limit = TOOL_RECORD_LIMIT;
    options.key_type = w.key_type;
    options.key_offset = w.key_offset;
    options.key_length = w.key_length;
    options.capacity = w.capacity;
    Survey survey;
    options.on_key = survey_key;
    options.on_frame = survey_frame;
    options.context = &survey;
    KfCheckReport report;
    if (call_library(&code, [&] { return KFILE_check_file(file.c_str(), options, &report); }) < 0) {
        return library_failure(file, "cannot read the file", code);
    }
    // Key words that most keys of the index contradict (their records do not hold them where the
    // words say) would shape a file whose searches find the wrong records.
    if (!w.key_given && survey.judged_keys > 0 && 2 * survey.fitting_keys < survey.judged_keys) {
        return tool_failure(file, "the header cannot be trusted: with key_type " + std::to_string(w.key_type) + ", key_offset " +
                                      std::to_string(w.key_offset) + " and key_length " + std::to_string(w.key_length) + ", " +
                                      std::to_string(survey.judged_keys - survey.fitting_keys) + " of the " +
                                      std::to_string(survey.judged_keys) + " keys of the index are longer than the key field or "
                                      "not held by the records they point to (dump --tree shows the keys)" + overrides);
    }
    const int64_t capacity = std::max<int64_t>(w.capacity, survey.sound_keys);
    if (capacity > INT32_MAX) return tool_failure(file, "more records than a file can hold");
    const std::string lost_name = new_file + ".lost";
    if (survey.lost_and_found > 0 && exists(lost_name)) {
        return tool_failure(lost_name, "the lost-and-found dump exists already; remove it or salvage into another file");
    }

    Salvage s;
    s.h = call_library(&code, [&] {
        return KFILE_create(new_file.c_str(), kind, w.key_type, w.key_offset, w.key_length, static_cast<int32_t>(capacity),
                            std::max(header.growth_increment, 0));
    });
    if (!s.h) return library_failure(new_file, "cannot create the new file", code);
    if (survey.lost_and_found > 0) {
        s.lost = std::fopen(lost_name.c_str(), "wb");
        if (!s.lost) {
            const std::string why = std::strerror(errno);
            return tool_failure(lost_name, "cannot create the lost-and-found dump: " + why + abandon_new_file(s.h, new_file));
        }
        s.lost_name = lost_name;
        const DumpParameters p{kind, w.key_type, w.key_offset, w.key_length,
                               static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(w.capacity, survey.lost_and_found), INT32_MAX)),
                               std::max(header.growth_increment, 0), static_cast<int32_t>(survey.lost_and_found)};
        if (std::fputs(dump_heading(p).c_str(), s.lost) == EOF) s.write_failed = true;
    }
    auto give_up = [&](const std::string& report_on, const std::string& doing, const LibraryFailure* failure) {
        if (s.lost) {
            std::fclose(s.lost);
            std::remove(lost_name.c_str());
        }
        const std::string removed = abandon_new_file(s.h, new_file);
        return failure ? library_failure(report_on, doing + removed, *failure) : tool_failure(report_on, doing + removed);
    };
    // The records are written without a sync each: NEWFILE is new, and the close makes it
    // durable at once.
    const int synced = KFILE_set_sync(0);
    options.on_key = from_index;
    options.on_frame = from_frame;
    options.want_records = true;
    options.context = &s;
    const int walked = call_library(&code, [&] { return KFILE_check_file(file.c_str(), options, &report); });
    KFILE_set_sync(synced);
    if (walked < 0) return give_up(file, "cannot read the file", &code);
    if (s.failure.code) return give_up(new_file, s.failed_doing, &s.failure);
    if (s.lost && (s.write_failed || std::fflush(s.lost) != 0 || s.to_lost != survey.lost_and_found)) {
        return give_up(lost_name, "cannot write the lost-and-found dump", nullptr);
    }
    if (call_library(&code, [&] { return KFILE_close(s.h); }) != 1) {
        return give_up(new_file, "cannot close the new file", &code);
    }
    if (s.lost && std::fclose(s.lost) != 0) {
        s.lost = nullptr;
        return tool_failure(lost_name, std::string("cannot write the lost-and-found dump: ") + std::strerror(errno));
    }
    std::printf("%d records kept from the index; %d records the index cannot vouch for put in %s; left out: %d deleted frames, "
                "%d live frames of keys kept otherwise, %d frames too short for a key, %s bytes without a frame, %d records longer "
                "than 16 MiB, %d keys of the index whose frames are damaged, %d frames that are bytes of shortened records as a rule\n",
                s.from_index, s.to_lost, s.to_lost > 0 ? shown_path(lost_name).c_str() : "lost and found", s.deleted,
                s.leftovers + s.same_key, s.too_short, std::to_string(s.unframed_bytes).c_str(), s.too_long, s.index_damaged, s.unsure);
    const int checked = verify(new_file);
    if (checked != TOOL_OK) return checked;
    // Exit 0 only when NEWFILE holds every record a reader of FILE can find and nothing is left
    // for a person to judge.
    const bool whole = report.stats.cut_branches == 0 && s.too_long + s.index_damaged + s.same_key + s.to_lost == 0;
    return whole ? TOOL_OK : TOOL_PROBLEMS;
}
