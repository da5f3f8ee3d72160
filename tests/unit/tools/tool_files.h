// Files for the tool's tests, made through the library itself: project databases, and files of
// every key type grown by long random sequences of adds, deletes and replaces, with a model of
// what they must hold.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct FileShape {
    int32_t kind;
    int32_t key_type;
    int32_t key_offset;
    int32_t key_length;
    int32_t capacity;
    int32_t growth;
};

struct RandomFileOptions {
    int steps = 600;          // natively; a fraction of them where system calls are slow (test_step_divisor)
    bool duplicates = true;   // also try adds of keys already present (refused, frame left behind)
    bool binary = true;       // record bytes outside the key of every value, not only printable ones
    // Records as fixed fields of short texts make them: a little text after the key, then up to
    // 200 zero bytes, the last one sometimes 1. Replaced shorter, they leave tails of zeros.
    bool zero_padded = false;
};

// The live records of a file by key, in the file's key order.
struct FileModel {
    FileShape shape;
    std::map<std::string, std::string> live;  // sortable form of the key -> record bytes
};

// Makes the file at path by a seeded random sequence and returns what it must hold. Keys at the
// edges of each key type (the least and greatest values, 0, keys at or below a string of spaces)
// are among them. Fails the current test when the library answers otherwise than expected.
FileModel random_file(const std::string& path, const FileShape& shape, uint32_t seed, const RandomFileOptions& options = {});

// Every record of the model, looked up by its key in the file at path: empty when all are there
// with their bytes and the file holds no other, else what differs.
std::string differences(const std::string& path, const FileModel& model);

// A project database holding these names in this order of adding, each with the data "of NAME".
void project_db(const std::string& path, const std::vector<std::string>& names);
