// Helpers of the write-path tests: the integrity check's findings as text, and byte comparisons
// that name the header word, node field or record-area offset where two files first differ.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kfile_fixture.h"
#include "kfile/journal.h"
#include "kfile/kfile_check.h"
#include "kfile/sys.h"
#include "kfile/tree.h"

// "offset: name: text" for every problem the check finds.
// Files made by the library's operations from ordinary records hold no lost frame either.
inline std::vector<std::string> check_problems(const KeyedFile* h, KfCheckStats* stats = nullptr) {
    KfCheckOptions options;
    options.report_lost = true;
    KfCheckReport report;
    const int r = KFILE_check(h, options, &report);
    std::vector<std::string> lines;
    if (r < 0) lines.push_back("check failed: " + std::to_string(r));
    for (const KfProblem& p : report.problems) lines.push_back(std::to_string(p.offset) + ": " + p.name + ": " + p.text);
    if (stats) *stats = report.stats;
    return lines;
}

#define EXPECT_SOUND(h) EXPECT_EQ(check_problems(h), std::vector<std::string>{})

inline std::string where(size_t offset, int32_t data_start) {
    if (offset < 44) return "header word at " + std::to_string(offset / 4 * 4);
    if (static_cast<int64_t>(offset) < data_start) {
        const size_t slot = 44 + (offset - 44) / 244 * 244;
        const size_t in = offset - slot;
        std::string field = in < 4 ? "key_count" : in < 20 ? "record_offset[" + std::to_string((in - 4) / 4) + "]"
                          : in < 40 ? "child_offset[" + std::to_string((in - 20) / 4) + "]"
                                    : "key_slot[" + std::to_string((in - 40) / 51) + "] byte " + std::to_string((in - 40) % 51);
        return "node " + std::to_string(slot) + " " + field;
    }
    return "record area offset " + std::to_string(offset);
}

// Compares two files byte for byte and names the first difference.
inline ::testing::AssertionResult same_bytes(const std::vector<unsigned char>& actual,
                                             const std::vector<unsigned char>& expected, int32_t data_start) {
    const size_t n = actual.size() < expected.size() ? actual.size() : expected.size();
    for (size_t i = 0; i < n; ++i) {
        if (actual[i] != expected[i]) {
            return ::testing::AssertionFailure() << "first difference at " << i << " (" << where(i, data_start) << "): "
                                                 << int(actual[i]) << " instead of " << int(expected[i]);
        }
    }
    if (actual.size() != expected.size()) {
        return ::testing::AssertionFailure() << "the file is " << actual.size() << " bytes long instead of " << expected.size();
    }
    return ::testing::AssertionSuccess();
}

// A record of an integer file: the 4-byte key at offset 0, then the text.
inline std::string int_record(int32_t key, const std::string& text) {
    std::string r(4, '\0');
    for (int i = 0; i < 4; ++i) r[static_cast<size_t>(i)] = static_cast<char>((static_cast<uint32_t>(key) >> (8 * i)) & 0xFF);
    return r + text;
}

// The header words a file that create made and nothing closed yet holds: the placeholder 0 of
// data_start, and the byte that extended the file to its node area.
inline void as_created(FixtureFile& f) {
    const int32_t data_start = fx_word(f, 32);
    fx_set_word(f, 32, 0);
    f.bytes.at(static_cast<size_t>(data_start - 1)) = static_cast<unsigned char>((data_start - 1) & 0xFF);
}

// An integer file of kind 1 (50-byte records) whose one leaf holds the keys 10, 20 and 30, each
// record its key and " rec <key>".
inline FxTree lay_out_three_records(FixtureFile& f, int32_t capacity) {
    f = fx_file(1, KEY_INT32, 50, capacity);
    return fx_tree(f, FxNode{{ikey(10), ikey(20), ikey(30)}, {}},
                   [](const FxKey& k) { return k.slot.substr(0, 4) + " rec " + k.label; });
}

// Whether the side file of the file at path holds anything: one of no bytes, or a spent journal,
// is a writer's journal kept between its commits, which undoes nothing.
inline bool side_file_left(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path + ".journal", ec);
    if (ec || size == 0) return false;
    const std::vector<unsigned char> bytes = fx_read_file(path + ".journal");
    return !journal_spent(bytes.data(), static_cast<int64_t>(bytes.size()));
}

// The record an exact lookup of `key` gives, or "(none)".
inline std::string read_int_record(KeyedFile* h, int32_t key) {
    char buf[64];
    int32_t len = 0;
    if (KFILE_read(h, &key, buf, sizeof buf, &len, "eq") != 1) return "(none)";
    return std::string(buf, static_cast<size_t>(len));
}

// Growth shifts the tree in memory for a head of at most `limit` bytes while this lives (0: node
// by node in the rebuilt file).
struct HeadLimit {
    int32_t saved = kf_grow_head_in_memory;
    explicit HeadLimit(int32_t limit) { kf_grow_head_in_memory = limit; }
    ~HeadLimit() { kf_grow_head_in_memory = saved; }
};
