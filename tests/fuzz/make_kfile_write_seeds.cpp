// Writes the seed corpora of kfile_write_fuzz and kfile_damage_fuzz.
// Usage: make_kfile_write_seeds <kfile_write_fuzz directory> <kfile_damage_fuzz directory>
//
// kfile_write_fuzz seeds are sound files that the library itself built, with operation bytes at
// their end (four per operation, read from the end). kfile_damage_fuzz seeds are the operation
// lists and damage masks that its input layout describes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kfile/sys.h"
#include "kfile/tree.h"

namespace {

void write_file(const std::string& path, const std::vector<unsigned char>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

std::vector<unsigned char> read_file(const std::string& path) {
    std::vector<unsigned char> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) std::abort();
    int c;
    while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<unsigned char>(c));
    std::fclose(f);
    return bytes;
}

std::string int_field(int32_t v, int width) {
    std::string f;
    for (int i = 0; i < width; ++i) f.push_back(static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF));
    return f;
}

// A file built by the library: keys added, a few deleted and replaced, closed.
std::vector<unsigned char> built(const std::string& scratch, int32_t kind, int32_t key_type, int32_t key_length,
                                 int32_t capacity, int32_t growth, const std::vector<std::string>& keys) {
    std::remove(scratch.c_str());
    KeyedFile* h = KFILE_create(scratch.c_str(), kind, key_type, 0, key_length, capacity, growth);
    if (!h) std::abort();
    for (size_t i = 0; i < keys.size(); ++i) {
        const std::string record = keys[i] + std::string(i % 7 + 1, static_cast<char>('a' + i % 26));
        if (KFILE_add(h, record.data(), static_cast<int32_t>(record.size())) != 1) std::abort();
    }
    for (size_t i = 1; i < keys.size(); i += 4) KFILE_delete(h, keys[i].data());
    for (size_t i = 2; i < keys.size(); i += 5) {
        const std::string longer = keys[i] + std::string(12, 'R');
        KFILE_replace(h, longer.data(), static_cast<int32_t>(longer.size()));
    }
    if (KFILE_close(h) != 1) std::abort();
    return read_file(scratch);
}

// The damage fuzzer's first byte for a key type, capacity and growth increment.
unsigned char config(int32_t key_type, int32_t capacity, int32_t growth) {
    for (int b = 0; b < 256; ++b) {
        if (1 + b % 3 == key_type && (b >> 2) % 6 == capacity && 1 + (b >> 5) % 3 == growth) return static_cast<unsigned char>(b);
    }
    std::abort();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <kfile_write_fuzz dir> <kfile_damage_fuzz dir>\n", argv[0]);
        return 2;
    }
    const std::string write_dir = std::string(argv[1]) + "/";
    const std::string damage_dir = std::string(argv[2]) + "/";
    char tmp[] = "/tmp/kfile_seeds_XXXXXX";
    if (!mkdtemp(tmp)) return 1;
    setenv("TEMP", tmp, 1);
    const std::string scratch = std::string(tmp) + "/f";

    // Operation tails: add, delete, replace, read, with keys the files hold and keys they do not.
    const std::vector<unsigned char> tail = {0, 10, 0, 5, 1, 20, 0, 3, 2, 30, 1, 30, 3, 10, 0, 0, 0, 200, 1, 9,
                                             2, 255, 0, 33, 1, 0, 1, 0, 0, 7, 2, 12, 4, 5, 0, 0, 2, 15, 0, 39};
    const auto with_tail = [&](std::vector<unsigned char> file) {
        file.insert(file.end(), tail.begin(), tail.end());
        return file;
    };

    std::vector<std::string> ints;
    for (int32_t v : {10, 20, 30, -5, 15, 25, 35, 5, 0, 40, 12, 22, 33, 7}) ints.push_back(int_field(v, 4));
    write_file(write_dir + "int32_grown", with_tail(built(scratch, 1, KEY_INT32, 4, 2, 1, ints)));
    std::vector<std::string> shorts;
    for (int32_t v : {1, 2, 3, 0xFF, 0xFF00 | 5, 200, 100, 7, 9, 11}) shorts.push_back(int_field(v, 2));
    write_file(write_dir + "int16_full", with_tail(built(scratch, 3, KEY_INT16, 2, 10, 3, shorts)));
    std::vector<std::string> texts;
    for (const char* t : {"A", "M", "C", "P", "A C", "MMM", "B", "  A", "xA", "CA", "AP", "PM"}) {
        std::string field = t;
        field.resize(3, '\0');
        texts.push_back(field);
    }
    write_file(write_dir + "string_three", with_tail(built(scratch, 7, KEY_STRING, 3, 4, 2, texts)));
    // A file that cannot grow: full, with an increment of 0.
    write_file(write_dir + "full_no_growth", with_tail(built(scratch, 1, KEY_INT32, 4, 4, 0, {ints[0], ints[1], ints[2], ints[3]})));
    // An empty file: the first add grows it from capacity 0.
    write_file(write_dir + "empty_capacity0", with_tail(built(scratch, 1, KEY_INT32, 4, 0, 2, {})));

    // Damage seeds: operations only (a sound file), then the same with damage in the header, a
    // node and the record area.
    std::vector<unsigned char> ops;
    for (int i = 0; i < 40; ++i) {
        ops.push_back(static_cast<unsigned char>(i % 9 == 4 ? 1 : (i % 7 == 3 ? 2 : 0)));
        ops.push_back(static_cast<unsigned char>((i * 37) % 64));
        ops.push_back(static_cast<unsigned char>(i % 24));
    }
    const auto damage_seed = [&](int32_t key_type, int32_t capacity, int32_t growth, const std::vector<unsigned char>& masks) {
        std::vector<unsigned char> seed = {config(key_type, capacity, growth), 40};
        seed.insert(seed.end(), ops.begin(), ops.end());
        seed.insert(seed.end(), masks.begin(), masks.end());
        return seed;
    };
    write_file(damage_dir + "int32_sound", damage_seed(KEY_INT32, 1, 1, {}));
    write_file(damage_dir + "string_sound", damage_seed(KEY_STRING, 3, 2, {}));
    write_file(damage_dir + "int16_sound", damage_seed(KEY_INT16, 5, 3, {}));
    write_file(damage_dir + "int32_header", damage_seed(KEY_INT32, 2, 1, {16, 0, 0x03, 36, 0, 0x01, 40, 0, 0x80}));
    write_file(damage_dir + "string_node", damage_seed(KEY_STRING, 0, 2, {44, 0, 0x02, 64, 0, 0x01, 84, 0, 0xF0, 0x20, 0x01, 0x41}));
    write_file(damage_dir + "int32_frames", damage_seed(KEY_INT32, 4, 1, {0x00, 0x10, 0x01, 0x40, 0x10, 0x7F, 0x88, 0x10, 0x10}));
    std::remove(scratch.c_str());
    rmdir(tmp);
    return 0;
}
