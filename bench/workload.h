// The work both benchmark programs do: the keys, records and orders of the runs, and the files
// they are made in. The timing program and the call-counting program take them from here, so the
// two measure the same operations on the same files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

enum class KeyKind { string20, int32 };

// Every record is 104 bytes with its key at offset 0: for string keys the 20-character name and a
// NUL, as a project record holds it; for integer keys the 4 little-endian bytes.
constexpr int32_t RECORD_LENGTH = 104;
constexpr int32_t STRING_KEY_LENGTH = 20;
constexpr int32_t FILE_KIND = 7;

const char* key_kind_name(KeyKind kind);

// The stored keys are the even numbers 2, 4, ..., 2n (record i holds 2i + 2); an odd number is
// absent and its "ge" answer is the next even one. A string key is "PRJ", the number in 9 digits
// and 8 spaces, so that byte order is number order.
int32_t stored_number(int64_t i);
std::string key_bytes(KeyKind kind, int32_t number);  // 20 bytes or 4 bytes
std::string record_bytes(KeyKind kind, int32_t number, char filler = 'r');
// The number a record's key field holds.
int32_t record_number(KeyKind kind, const void* record);

// 0 .. n-1 in an order that is the same in every run.
std::vector<int64_t> shuffled(int64_t n, uint32_t seed);
// count indices below n, drawn the same way in every run.
std::vector<int64_t> draws(int64_t n, int64_t count, uint32_t seed);

// The node area of every benchmark file is sized for its records at creation, so no growth runs
// inside the timed operations; growth is measured on its own.
int32_t capacity_for(int64_t records);
int32_t growth_increment_for(int64_t records);

// v with its digits in groups of three: 100,000.
std::string grouped(int64_t v);

// A fresh directory for the run's files, removed by remove_work_dir. Under $KFILE_BENCH_DIR when
// set, else under the system's temporary directory.
std::string make_work_dir(const char* program);
void remove_work_dir(const std::string& dir);

}  // namespace bench
