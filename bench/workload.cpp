#include "bench/workload.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <random>

namespace bench {

const char* key_kind_name(KeyKind kind) { return kind == KeyKind::string20 ? "string" : "int32"; }

int32_t stored_number(int64_t i) { return static_cast<int32_t>(2 * i + 2); }

std::string key_bytes(KeyKind kind, int32_t number) {
    if (kind == KeyKind::int32) {
        const auto v = static_cast<uint32_t>(number);
        return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF), static_cast<char>(v >> 16 & 0xFF),
                static_cast<char>(v >> 24 & 0xFF)};
    }
    char text[STRING_KEY_LENGTH + 1];
    std::snprintf(text, sizeof text, "PRJ%09d        ", static_cast<int>(number));
    return std::string(text, STRING_KEY_LENGTH);
}

std::string record_bytes(KeyKind kind, int32_t number, char filler) {
    std::string record(static_cast<size_t>(RECORD_LENGTH), filler);
    const std::string key = key_bytes(kind, number);
    record.replace(0, key.size(), key);
    if (kind == KeyKind::string20) record[STRING_KEY_LENGTH] = '\0';
    return record;
}

int32_t record_number(KeyKind kind, const void* record) {
    const auto* b = static_cast<const unsigned char*>(record);
    if (kind == KeyKind::int32) {
        return static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                                    static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
    }
    char digits[10] = {};
    std::memcpy(digits, b + 3, 9);
    return static_cast<int32_t>(std::atol(digits));
}

std::vector<int64_t> shuffled(int64_t n, uint32_t seed) {
    std::vector<int64_t> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), int64_t{0});
    std::mt19937 random(seed);
    std::shuffle(order.begin(), order.end(), random);
    return order;
}

std::vector<int64_t> draws(int64_t n, int64_t count, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int64_t> pick(0, n - 1);
    std::vector<int64_t> out(static_cast<size_t>(count));
    for (int64_t& i : out) i = pick(random);
    return out;
}

int32_t capacity_for(int64_t records) { return static_cast<int32_t>(records); }
int32_t growth_increment_for(int64_t records) { return static_cast<int32_t>(std::max<int64_t>(records / 10, 5)); }

std::string grouped(int64_t v) {
    const std::string digits = std::to_string(v < 0 ? -v : v);
    std::string out = v < 0 ? "-" : "";
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string make_work_dir(const char* program) {
    const char* base = std::getenv("KFILE_BENCH_DIR");
    const std::filesystem::path root = base && *base ? std::filesystem::path(base) : std::filesystem::temp_directory_path();
    const std::filesystem::path dir = root / (std::string(program) + "-" + std::to_string(::getpid()));
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "%s: cannot make %s: %s\n", program, dir.string().c_str(), ec.message().c_str());
        std::exit(1);
    }
    return dir.string();
}

void remove_work_dir(const std::string& dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace bench
