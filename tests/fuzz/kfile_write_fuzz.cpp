// Opens arbitrary bytes as a keyed record file for update, runs the integrity check, and then
// adds, deletes, replaces and reads records chosen by the input's last bytes. Besides the
// sanitizers it checks what no input may break: the check's report keeps to its limit, close
// succeeds or leaves a valid handle, and a file that the check finds sound stays sound after
// every operation, whatever the operation's outcome.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kfile/kfile_check.h"
#include "kfile/sys.h"
#include "kfile/tree.h"
#include "tests/fuzz/kfile_fuzz_support.h"

namespace {

constexpr size_t MAX_PROBLEMS = 16;
constexpr int MAX_OPERATIONS = 12;
constexpr int32_t MAX_KEY_OFFSET = 64;
// A foreign header may ask for a growth to a node area of gigabytes. Such a growth is valid, but
// copying gigabytes is not what this target is for: files whose next growth would pass this size
// are only checked.
constexpr int64_t MAX_GROWN_DATA_START = 1 << 22;

using fuzz::require;

const std::string& scratch_dir() { return fuzz::scratch_dir("kfile_write_fuzz"); }
int problems_of(const KeyedFile* h) { return fuzz::problems_of(h, MAX_PROBLEMS); }
bool only_the_working_file_left() { return fuzz::only_the_working_file_left(scratch_dir()); }

// The key field of an operation: a small integer, or a short text of a few letters, so that the
// operations meet the keys that the file already holds.
std::string key_field(const KeyedFile& h, uint8_t a, uint8_t b) {
    const int32_t width = key_field_width(h);
    std::string field(static_cast<size_t>(width), '\0');
    if (h.key_type == KEY_STRING) {
        static const char letters[] = {'A', ' ', 'C', 'M', 'P', 'B', '\xE9', 'x'};
        const int n = b % (width + 1);
        for (int i = 0; i < n; ++i) field[static_cast<size_t>(i)] = letters[(a >> (i % 3)) % sizeof letters];
    } else {
        // Small signed values, and for 16-bit keys also values with the high byte set (up to 65535).
        const int32_t value = h.key_type == KEY_INT16 ? (a | (b & 1 ? 0xFF00 : 0)) : static_cast<int8_t>(a);
        for (int i = 0; i < width; ++i) field[static_cast<size_t>(i)] = static_cast<char>((static_cast<uint32_t>(value) >> (8 * i)) & 0xFF);
    }
    return field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The fuzzer tests what a change does, not that it is durable: syncing off keeps it fast.
    static const int sync_was = KFILE_set_sync(0);
    (void)sync_was;
    const std::string path = scratch_dir() + "/f";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    const int32_t kind = size >= 4 ? get_le32(data) : 0;
    KeyedFile* h = KFILE_open(path.c_str(), kind, KF_MODE_UPDATE);
    if (!h) return 0;

    const bool sound = problems_of(h) == 0;
    const bool small_growth = data_start_for(static_cast<int64_t>(h->capacity) + std::max(h->growth_increment, 0)) <= MAX_GROWN_DATA_START;
    if (h->key_offset >= 0 && h->key_offset <= MAX_KEY_OFFSET && small_growth) {
        // The operations come from the input's end, four bytes each: what, two key bytes, length.
        const size_t count = std::min<size_t>(size / 4, MAX_OPERATIONS);
        for (size_t i = 0; i < count && h->fd >= 0; ++i) {
            const uint8_t* op = data + size - 4 * (i + 1);
            const std::string field = key_field(*h, op[1], op[2]);
            std::string record(static_cast<size_t>(h->key_offset), '#');
            record += field;
            record.append(op[3] % 40, static_cast<char>('a' + i));
            const auto length = static_cast<int32_t>(record.size());
            char buffer[512];
            int32_t got = 0;
            switch (op[0] % 4) {
            case 0: KFILE_add(h, record.data(), length); break;
            case 1: KFILE_delete(h, field.data()); break;
            case 2: KFILE_replace(h, record.data(), length); break;
            default: KFILE_read(h, field.data(), buffer, sizeof buffer, &got, (op[0] & 4) ? "ge" : "eq"); break;
            }
            if (h->fd < 0) break;
            if (sound) require(problems_of(h) == 0, "a sound file stays sound");
        }
    }
    // A handle without a descriptor (a growth failed after closing the old file) is released by
    // close whatever it returns; any other failed close keeps the handle, which is released here.
    const bool lost = h->fd < 0;
    const int closed = KFILE_close(h);
    if (sound) require(closed == 1, "a sound file closes");
    if (closed != 1 && !lost) {
        kf_sys_close(h->fd);
        delete h;
    }
    require(only_the_working_file_left(), "growth removes its temporary file");
    return 0;
}
