// Long random sequences of add, delete, replace and every read mode, on files of the three key
// types with small capacities and growth increments so that growth happens often. After every
// operation the result, the record read and the cursor are compared with an in-memory model, and
// the integrity check must find nothing; now and then the file is closed and opened again, and a
// second handle reads the whole file back. Seeds are fixed; a failure names its seed and step.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "test_sys.h"
#include "write_support.h"

namespace {

constexpr int STEPS = 2500;
const uint32_t SEEDS[] = {1, 2, 3};

int pick(std::mt19937& rng, int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); }

std::string le_bytes(uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}

// The three key types: how a key is drawn, how a record's key field holds it, and the key a scan
// starts after.
struct Int32Keys {
    using Key = int32_t;
    static constexpr int32_t type = KEY_INT32;
    static constexpr int32_t length = 4;
    static Key draw(std::mt19937& rng) {
        if (pick(rng, 50) == 0) return pick(rng, 2) ? INT32_MAX : INT32_MIN;
        return pick(rng, 120) - 30;
    }
    static std::string field(Key k) { return le_bytes(static_cast<uint32_t>(k), 4); }
    static Key scan_start() { return 0; }
    static bool exact_hit_moves_cursor() { return true; }
};

struct Int16Keys {
    using Key = int32_t;  // as the library widens it
    static constexpr int32_t type = KEY_INT16;
    static constexpr int32_t length = 2;
    static Key draw(std::mt19937& rng) {
        static const Key extremes[] = {0, 32767, 32768, 65535};
        if (pick(rng, 20) == 0) return extremes[pick(rng, 4)];
        return pick(rng, 100);
    }
    static std::string field(Key k) { return le_bytes(static_cast<uint32_t>(k), 2); }
    static Key scan_start() { return 0; }
    static bool exact_hit_moves_cursor() { return true; }
};

struct StringKeys {
    using Key = std::string;
    static constexpr int32_t type = KEY_STRING;
    static constexpr int32_t length = 3;
    // Spaces, a byte below them and one above 0x7F: keys at or below the scan's start of three
    // spaces, and keys that only differ by a trailing space or their length.
    static Key draw(std::mt19937& rng) {
        static const char alphabet[] = {' ', 'A', 'B', 'M', 'z', '\x01', '\xE9'};
        Key k;
        const int n = pick(rng, length + 1);
        for (int i = 0; i < n; ++i) k.push_back(alphabet[pick(rng, sizeof alphabet)]);
        return k;
    }
    static std::string field(const Key& k) {
        std::string f = k;
        f.resize(static_cast<size_t>(length), '\0');
        return f;
    }
    static Key scan_start() { return std::string(static_cast<size_t>(length), ' '); }
    static bool exact_hit_moves_cursor() { return false; }
};

template <class Kind>
class ModelRun {
public:
    using Key = typename Kind::Key;

    ModelRun(uint32_t seed, const std::string& path) : rng_(seed), path_(path) {}

    // Runs the steps; returns an empty text or what went wrong first.
    std::string run(int steps) {
        const int32_t capacities[] = {0, 1, 2, 3, 5, 8};
        capacity_ = capacities[pick(rng_, 6)];
        growth_ = 1 + pick(rng_, 3);
        key_offset_ = pick(rng_, 2) ? 3 : 0;
        h_ = KFILE_create(path_.c_str(), 7, Kind::type, key_offset_, Kind::length, capacity_, growth_);
        if (!h_) return "create failed: " + std::to_string(kf_errno);
        cursor_ = Kind::scan_start();
        for (step_ = 0; step_ < steps; ++step_) {
            const int op = pick(rng_, 100);
            std::string failure;
            if (op < 35) failure = add();
            else if (op < 55) failure = remove();
            else if (op < 75) failure = replace();
            else if (op < 97) failure = read();
            else failure = reopen();
            if (failure.empty()) failure = sound();
            if (failure.empty() && step_ % 100 == 99) failure = read_back();
            if (!failure.empty()) return at() + failure;
        }
        std::string failure = reopen();
        if (failure.empty()) failure = read_back();
        if (KFILE_close(h_) != 1 && failure.empty()) failure = "close failed";
        h_ = nullptr;
        return failure.empty() ? failure : at() + failure;
    }

    ~ModelRun() {
        if (h_) KFILE_close(h_);
    }

    size_t largest = 0;
    int growths = 0;

private:
    std::string at() const {
        return "step " + std::to_string(step_) + " (capacity " + std::to_string(capacity_) + ", growth " +
               std::to_string(growth_) + ", key offset " + std::to_string(key_offset_) + "): ";
    }

    std::string record_for(const Key& k) {
        std::string r(static_cast<size_t>(key_offset_), '#');
        r += Kind::field(k);
        r += "v" + std::to_string(++version_);
        r.append(static_cast<size_t>(pick(rng_, 24)), static_cast<char>('a' + pick(rng_, 26)));
        return r;
    }

    // A key from the model half of the time, when it has any.
    Key some_key() {
        if (!model_.empty() && pick(rng_, 2)) {
            auto it = model_.begin();
            std::advance(it, pick(rng_, static_cast<int>(model_.size())));
            return it->first;
        }
        return Kind::draw(rng_);
    }

    std::string add() {
        const Key k = Kind::draw(rng_);
        const std::string r = record_for(k);
        const int32_t capacity = h_->capacity;
        const int got = KFILE_add(h_, r.data(), static_cast<int32_t>(r.size()));
        const int expected = model_.count(k) ? KF_E_DUPLICATE : 1;
        if (got != expected) return "add gave " + std::to_string(got) + " (kf_errno " + std::to_string(kf_errno) + "), expected " + std::to_string(expected);
        if (h_->capacity != capacity) ++growths;
        if (got == 1) model_[k] = r;
        largest = std::max(largest, model_.size());
        return "";
    }

    std::string remove() {
        const Key k = some_key();
        const std::string field = Kind::field(k);
        const int got = KFILE_delete(h_, field.data());
        const bool present = model_.count(k) > 0;
        if (got != (present ? 1 : KF_E_NOTFOUND)) return "delete gave " + std::to_string(got);
        if (present && Kind::exact_hit_moves_cursor()) cursor_ = k;
        model_.erase(k);
        return "";
    }

    std::string replace() {
        const Key k = some_key();
        const std::string r = record_for(k);
        kf_errno = 4711;
        const int got = KFILE_replace(h_, r.data(), static_cast<int32_t>(r.size()));
        const bool present = model_.count(k) > 0;
        if (got != (present ? 1 : KF_E_FAIL)) return "replace gave " + std::to_string(got) + " (kf_errno " + std::to_string(kf_errno) + ")";
        if (!present && kf_errno != 4711) return "a replace of a missing key changed kf_errno";
        if (present) {
            model_[k] = r;
            if (Kind::exact_hit_moves_cursor()) cursor_ = k;
        }
        return "";
    }

    std::optional<Key> above(const Key& k) const {
        auto it = model_.upper_bound(k);
        if (it == model_.end()) return std::nullopt;
        return it->first;
    }

    std::string read() {
        static const char* const modes[] = {"eq", "gt", "ge", "sq"};
        const char* mode = modes[pick(rng_, 4)];
        const Key k = some_key();
        const std::string field = Kind::field(k);
        char buf[128];
        int32_t len = -1;
        const int got = KFILE_read(h_, std::string(mode) == "sq" ? nullptr : field.data(), buf, sizeof buf, &len, mode);

        std::optional<Key> found;
        int expected = 1;
        if (model_.empty()) {
            expected = KF_E_EMPTY;
        } else if (std::string(mode) == "eq") {
            if (model_.count(k)) found = k;
            else expected = KF_E_NOTFOUND;
        } else if (std::string(mode) == "ge" && model_.count(k)) {
            found = k;
        } else {
            found = above(std::string(mode) == "sq" ? cursor_ : k);
            if (!found) expected = KF_E_FAIL;
        }
        if (got != expected) return std::string(mode) + " gave " + std::to_string(got) + ", expected " + std::to_string(expected);
        if (found) {
            if (std::string(buf, static_cast<size_t>(len)) != model_.at(*found)) return std::string(mode) + " read the wrong record";
            const bool exact = *found == k && std::string(mode) != "gt" && std::string(mode) != "sq";
            if (!exact || Kind::exact_hit_moves_cursor()) cursor_ = *found;
        }
        return "";
    }

    std::string reopen() {
        if (KFILE_close(h_) != 1) return "close failed";
        h_ = KFILE_open(path_.c_str(), 7, KF_MODE_UPDATE);
        if (!h_) return "open failed: " + std::to_string(kf_errno);
        cursor_ = Kind::scan_start();
        return "";
    }

    std::string sound() {
        KfCheckStats stats{};
        const std::vector<std::string> problems = check_problems(h_, &stats);
        if (!problems.empty()) return "the check found " + problems[0];
        if (stats.keys != static_cast<int32_t>(model_.size()) || h_->record_count != stats.keys) {
            return "the tree holds " + std::to_string(stats.keys) + " keys, the model " + std::to_string(model_.size());
        }
        return "";
    }

    // A second handle reads the file as it stands: a whole scan from its fresh cursor, then every
    // record by key (which, on integer files, moves that cursor).
    std::string read_back() {
        KeyedFile* r = KFILE_open(path_.c_str(), 7, KF_MODE_READ);
        if (!r) return "a reader cannot open the file: " + std::to_string(kf_errno);
        const std::vector<std::string> problems = check_problems(r);
        std::string failure = problems.empty() ? "" : "the reader's check found " + problems[0];
        char buf[128];
        int32_t len = 0;
        std::vector<std::string> scanned;
        while (failure.empty() && KFILE_read(r, nullptr, buf, sizeof buf, &len, "sq") == 1) scanned.emplace_back(buf, static_cast<size_t>(len));
        std::vector<std::string> expected;
        for (auto it = model_.upper_bound(Kind::scan_start()); it != model_.end(); ++it) expected.push_back(it->second);
        if (failure.empty() && scanned != expected) failure = "the reader's scan differs from the model";
        for (const auto& [k, record] : model_) {
            if (!failure.empty()) break;
            const std::string field = Kind::field(k);
            if (KFILE_read(r, field.data(), buf, sizeof buf, &len, "eq") != 1 || std::string(buf, static_cast<size_t>(len)) != record) {
                failure = "the reader does not find a record of the model";
            }
        }
        KFILE_close(r);
        return failure;
    }

    std::mt19937 rng_;
    std::string path_;
    KeyedFile* h_ = nullptr;
    std::map<Key, std::string> model_;
    Key cursor_{};
    int32_t capacity_ = 0, growth_ = 0, key_offset_ = 0;
    int step_ = 0;
    int version_ = 0;
};

template <class Kind>
void run_seeds() {
    const ScratchDir dir = scratch_dir();
    const std::string temp = dir.path("tmp");
    std::filesystem::create_directory(temp);
    test_set_env("TEMP", temp.c_str());
    const int steps = STEPS / test_step_divisor;
    for (uint32_t seed : SEEDS) {
        ModelRun<Kind> run(seed, dir.path("m" + std::to_string(seed)));
        const std::string failure = run.run(steps);
        EXPECT_EQ(failure, "") << "seed " << seed;
        // The runs must reach trees of several levels and grow many times to prove anything.
        EXPECT_GE(run.largest, 20u) << "seed " << seed;
        EXPECT_GE(run.growths, 5) << "seed " << seed;
        std::printf("seed %u: %zu keys at most, %d growths\n", seed, run.largest, run.growths);
    }
    EXPECT_TRUE(std::filesystem::is_empty(temp)) << "growth left a temporary file";
}

}  // namespace

TEST(Model, Int32Keys) { run_seeds<Int32Keys>(); }
TEST(Model, Int16Keys) { run_seeds<Int16Keys>(); }
TEST(Model, StringKeys) { run_seeds<StringKeys>(); }
