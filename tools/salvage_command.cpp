// salvage: a new, sound file from the live record frames of a damaged one. The damaged file is
// only read, and its index not at all: its record area is walked frame by frame, and every live
// record is added to the new file in file order, the first of several with one key winning.
#include <algorithm>
#include <cstdio>
#include <map>

#include "kfile/kfile.h"
#include "kfile/kfile_check.h"
#include "kfile/kfile_inspect.h"
#include "tools/commands.h"

namespace {

// What the walk met, in file order.
struct Piece {
    int32_t offset;
    int32_t size;           // record bytes of a frame; bytes of an unframed stretch
    bool framed;
    bool deleted;
    bool holds_key;
    std::string record;     // the bytes of a live record that holds its key
};

void on_frame(const KfFrame& frame, void* context) {
    auto& pieces = *static_cast<std::vector<Piece>*>(context);
    Piece p{frame.offset, frame.record_length, true, frame.deleted_flag != 0, frame.holds_key, {}};
    if (!p.deleted && p.holds_key) p.record.assign(reinterpret_cast<const char*>(frame.record), static_cast<size_t>(frame.record_length));
    pieces.push_back(std::move(p));
}

void on_unframed(int32_t offset, int32_t size, void* context) {
    static_cast<std::vector<Piece>*>(context)->push_back(Piece{offset, size, false, false, false, {}});
}

struct Tally {
    int kept = 0;
    int deleted = 0;
    int same_key = 0;
    int too_short = 0;
    int64_t unframed_bytes = 0;
};

// Whether the new file already holds a record with the key of `record`: 1 yes (its bytes in
// *found), 0 no, or a negative code.
int key_present(KeyedFile* h, const std::string& record, std::string* found, size_t longest) {
    found->assign(longest, '\0');
    int32_t length = 0;
    const int r = KFILE_read(h, record.data() + h->key_offset, found->data(), found->size(), &length, "eq");
    if (r == KF_E_NOTFOUND || r == KF_E_EMPTY) return 0;
    if (r != 1) return r;
    found->resize(static_cast<size_t>(length));
    return 1;
}

int verify(const std::string& file, int32_t kind) {
    kf_errno = 0;
    KeyedFile* h = KFILE_open(file.c_str(), kind, KF_MODE_READ);
    if (!h) return library_failure(file, "cannot open the new file to check it", library_code());
    KfCheckOptions options;
    options.max_problems = 0;
    KfCheckReport report;
    const int found = KFILE_check(h, options, &report);
    KFILE_close(h);
    if (found != 0) return tool_failure(file, "the new file does not check ok: " + std::to_string(found) + " problems; see check");
    std::printf("%s: check ok\n", file.c_str());
    return TOOL_OK;
}

}  // namespace

int run_salvage(const Invocation& inv) {
    const std::string& file = inv.args[0];
    const std::string& new_file = inv.args[1];
    int32_t kind = 0;
    const std::string* given = option_value(inv, "--kind");
    if (given && !parse_int32(*given, &kind)) return usage_error(inv.command, "--kind needs a whole number");
    KeyedFileHeader header{};
    kf_errno = 0;
    if (KFILE_read_header(file.c_str(), &header) != 1) return library_failure(file, "cannot read the header", library_code());
    if (given) header.file_kind = kind;

    std::vector<Piece> pieces;
    KfWalkOptions walk;
    walk.on_frame = on_frame;
    walk.on_unframed = on_unframed;
    walk.context = &pieces;
    kf_errno = 0;
    if (KFILE_walk_frames(file.c_str(), walk) != 1) return library_failure(file, "cannot walk the record area", library_code());

    int32_t live = 0;
    size_t longest = 0;
    for (const Piece& p : pieces) {
        if (!p.framed || p.deleted || !p.holds_key) continue;
        ++live;
        longest = std::max(longest, p.record.size());
    }
    // Room for every live record from the start, so that the salvage never has to grow the file.
    kf_errno = 0;
    KeyedFile* h = KFILE_create(new_file.c_str(), header.file_kind, header.key_type, header.key_offset, header.key_length,
                                std::max(header.capacity, live), header.growth_increment);
    if (!h) return library_failure(new_file, "cannot create the new file", library_code());

    auto give_up = [&](const std::string& doing, int code) {
        KFILE_close(h);
        std::remove(new_file.c_str());
        return library_failure(new_file, doing + "; the new file is removed", code);
    };
    Tally tally;
    std::map<std::string, int32_t> kept_from;  // a kept record's bytes -> its frame in the old file
    for (const Piece& p : pieces) {
        if (!p.framed) {
            std::printf("skipped %d: %d bytes that hold no frame\n", p.offset, p.size);
            tally.unframed_bytes += p.size;
        } else if (p.deleted) {
            std::printf("skipped %d: a deleted record of %d bytes\n", p.offset, p.size);
            ++tally.deleted;
        } else if (!p.holds_key) {
            std::printf("skipped %d: a record of %d bytes, too short for its key field\n", p.offset, p.size);
            ++tally.too_short;
        } else {
            std::string found;
            const int present = key_present(h, p.record, &found, std::max<size_t>(longest, 1));
            if (present < 0) return give_up("cannot search it for the key of the record at " + std::to_string(p.offset), present);
            if (present == 1) {
                const auto earlier = kept_from.find(found);
                std::printf("skipped %d: a record of %d bytes with the key of the record kept from %d\n", p.offset, p.size,
                            earlier == kept_from.end() ? -1 : earlier->second);
                ++tally.same_key;
                continue;
            }
            kf_errno = 0;
            if (KFILE_add(h, p.record.data(), p.size) != 1) {
                return give_up("cannot add the record at " + std::to_string(p.offset), library_code());
            }
            kept_from.emplace(p.record, p.offset);
            std::printf("kept %d: a record of %d bytes\n", p.offset, p.size);
            ++tally.kept;
        }
    }
    kf_errno = 0;
    if (KFILE_close(h) != 1) {
        const int code = library_code();
        std::remove(new_file.c_str());
        return library_failure(new_file, "cannot close the new file; it is removed", code);
    }
    std::printf("%d records kept; skipped %d deleted, %d with a key kept before, %d too short for a key, %s bytes "
                "without a frame\n",
                tally.kept, tally.deleted, tally.same_key, tally.too_short, std::to_string(tally.unframed_bytes).c_str());
    return verify(new_file, header.file_kind);
}
