// Builds a sound keyed record file from operations the input chooses, damages it with byte masks
// the input chooses, and then searches and checks it. Input layout:
//   byte 0     key type (1 + b % 3), capacity ((b >> 2) % 6), growth increment (1 + (b >> 5) % 3)
//   byte 1     number of operations (b % 48)
//   then       3 bytes per operation: what (add, delete, replace), key, record length
//   the rest   3 bytes per damage: position (16 bits, little-endian, taken modulo the file size)
//              and the mask XORed into the byte there
// Properties besides the sanitizers: the file the library built is sound, before and after close;
// a file without damage is still sound; a damaged file is searched and scanned without a scan
// ever going backwards or on for ever; the check's report keeps to its limit; the frame walk,
// which reads no index, tiles the record area in file order and finds every record of a file
// without damage.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kfile/kfile_check.h"
#include "kfile/kfile_inspect.h"
#include "kfile/sys.h"
#include "kfile/tree.h"
#include "tests/fuzz/kfile_fuzz_support.h"

namespace {

constexpr int32_t KIND = 9;
constexpr size_t MAX_PROBLEMS = 16;

using fuzz::read_back;
using fuzz::require;

const std::string& scratch_dir() { return fuzz::scratch_dir("kfile_damage_fuzz"); }
int problems_of(const KeyedFile* h) { return fuzz::problems_of(h, MAX_PROBLEMS); }
bool only_the_working_file_left() { return fuzz::only_the_working_file_left(scratch_dir()); }

std::string key_field(int32_t key_type, uint8_t k) {
    if (key_type == KEY_STRING) {
        // Three bytes: up to three letters of a small alphabet, NUL-padded.
        static const char letters[] = {'A', 'B', ' ', 'M', 'z'};
        std::string f(3, '\0');
        for (int i = 0; i < k % 4; ++i) f[static_cast<size_t>(i)] = letters[(k >> (2 + i)) % sizeof letters];
        return f;
    }
    const int width = key_type == KEY_INT16 ? 2 : 4;
    const int32_t value = static_cast<int8_t>(k);
    std::string f(static_cast<size_t>(width), '\0');
    for (int i = 0; i < width; ++i) f[static_cast<size_t>(i)] = static_cast<char>((static_cast<uint32_t>(value) >> (8 * i)) & 0xFF);
    return f;
}

// Every search mode with each probe key, and a whole scan that must end.
void search_everything(KeyedFile* h, int32_t key_type) {
    static const char* const modes[] = {"eq", "gt", "ge", "sq"};
    unsigned char buffer[256];
    int32_t length = 0;
    for (int k = -3; k < 40; k += 7) {
        // Damage may have changed the key type or length: the key is read from a field as wide as
        // any key.
        unsigned char key[KF_KEY_SLOT_SIZE] = {};
        const std::string field = key_field(key_type, static_cast<uint8_t>(k));
        std::memcpy(key, field.data(), field.size());
        for (const char* mode : modes) KFILE_read(h, key, buffer, sizeof buffer, &length, mode);
    }
    const int64_t slots = (static_cast<int64_t>(h->data_start) - KF_HEADER_SIZE) / KF_NODE_SIZE;
    h->int_cursor.key = 0;
    if (key_type == KEY_STRING) std::strcpy(h->string_cursor.key.text, "   ");
    for (int64_t steps = 0;; ++steps) {
        const int32_t before_int = h->int_cursor.key;
        const std::string before_text = h->string_cursor.key.text;
        const int r = KFILE_read(h, nullptr, buffer, sizeof buffer, &length, "sq");
        const int moved = key_type == KEY_STRING ? std::strcmp(h->string_cursor.key.text, before_text.c_str())
                                                 : (h->int_cursor.key > before_int) - (h->int_cursor.key < before_int);
        if (moved == 0) {
            require(r != 1, "a found record moves the cursor");
            break;
        }
        require(moved > 0, "the cursor moves upwards only");
        require(steps < 4 * slots, "a scan returns each key slot at most once");
    }
}

// What the frame walk met: whether its pieces follow each other without gap or overlap.
struct Walked {
    int64_t next = -1;
    int64_t live = 0;
    bool tiled = true;
};

void walked(Walked& w, int64_t offset, int64_t size) {
    if ((w.next >= 0 && offset != w.next) || size <= 0) w.tiled = false;
    w.next = offset + size;
}

void walk_frames(const std::string& path, int32_t record_count, bool damaged, size_t file_size) {
    Walked w;
    KfWalkOptions options;
    options.on_frame = [](const KfFrame& frame, void* context) {
        auto& w = *static_cast<Walked*>(context);
        walked(w, frame.offset, KF_FRAME_HEAD_SIZE + static_cast<int64_t>(frame.record_length));
        if (frame.deleted_flag == 0) ++w.live;
    };
    options.on_unframed = [](int32_t offset, int32_t size, void* context) { walked(*static_cast<Walked*>(context), offset, size); };
    options.context = &w;
    const int r = KFILE_walk_frames(path.c_str(), options);
    if (!damaged) require(r == 1, "the frame walk reads a sound file");
    if (r != 1) return;
    require(w.tiled, "the walk's pieces follow each other");
    require(w.next < 0 || w.next == static_cast<int64_t>(file_size), "the walk ends at the end of the file");
    if (!damaged) require(w.live >= record_count, "the walk finds every live record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The fuzzer tests what a change does, not that it is durable: syncing off keeps it fast.
    static const int sync_was = KFILE_set_sync(0);
    (void)sync_was;
    if (size < 2) return 0;
    const std::string path = scratch_dir() + "/f";
    std::remove(path.c_str());
    const int32_t key_type = 1 + data[0] % 3;
    const int32_t capacity = (data[0] >> 2) % 6;
    const int32_t growth = 1 + (data[0] >> 5) % 3;
    const size_t operations = std::min<size_t>(data[1] % 48, (size - 2) / 3);

    KeyedFile* h = KFILE_create(path.c_str(), KIND, key_type, 0, 3, capacity, growth);
    require(h != nullptr, "create succeeds");
    for (size_t i = 0; i < operations; ++i) {
        const uint8_t* op = data + 2 + 3 * i;
        const std::string field = key_field(key_type, op[1]);
        std::string record = field + std::string(op[2] % 24, static_cast<char>('a' + i % 26));
        const auto length = static_cast<int32_t>(record.size());
        switch (op[0] % 3) {
        case 0: KFILE_add(h, record.data(), length); break;
        case 1: KFILE_delete(h, field.data()); break;
        default: KFILE_replace(h, record.data(), length); break;
        }
        require(h->fd >= 0, "growth keeps a descriptor");
    }
    require(problems_of(h) == 0, "the library builds sound files");
    const int32_t records = h->record_count;
    require(KFILE_close(h) == 1, "a sound file closes");
    require(only_the_working_file_left(), "growth removes its temporary file");

    std::vector<unsigned char> bytes = read_back(path);
    bool damaged = false;
    for (size_t at = 2 + 3 * operations; at + 3 <= size; at += 3) {
        const size_t position = (data[at] | static_cast<size_t>(data[at + 1]) << 8) % bytes.size();
        bytes[position] ^= data[at + 2];
        damaged = damaged || data[at + 2] != 0;
    }
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    walk_frames(path, records, damaged, bytes.size());

    h = KFILE_open(path.c_str(), KIND, KF_MODE_READ);
    if (!damaged) require(h != nullptr, "a sound file opens");
    if (!h) return 0;
    const int problems = problems_of(h);
    if (!damaged) require(problems == 0, "a file without damage stays sound");
    search_everything(h, h->key_type);
    require(KFILE_close(h) == 1, "a read-only close succeeds");
    return 0;
}
