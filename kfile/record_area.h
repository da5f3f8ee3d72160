// Inside the keyed record file library: the record-area forensics, which tell from the bytes of
// the record area and the few facts the index gives which frames are records, which are
// leftovers of ordinary operations and which are records the index has lost. The integrity
// check (kfile/kfile_check.cpp) runs them after its walk of the tree; the rules and why they
// hold are the plan at the head of kfile/record_area.cpp.
#pragma once

#include <cstdint>
#include <span>

#include "kfile/kfile_check.h"

// Where the record area is and how a record holds its key: the header words the caller trusts.
struct AreaLayout {
    int fd;
    int64_t file_size;
    int32_t data_start;
    int32_t key_type;  // 1 to 3; any other type makes every frame too short to hold a key
    int32_t key_offset;
    int32_t key_length;
};

// What the walk of the tree learnt, all the forensics take from the index.
struct AreaIndex {
    // Sorted and unique: the frames the keys of the tree point to whose heads fit in the file,
    // that are live, and that hold the key that points to them.
    std::span<const int32_t> anchors;
    // The walk followed every branch of the tree: a key it did not meet is not in the index.
    bool complete;
    // The header, the tree and the free list showed no problem: the index is what ordinary
    // operations left.
    bool sound;
};

// One piece of the record area, in file order, with its verdict: the frame the check hands its
// caller (its record left null: the forensics read keys, never records) and what only the check
// reads.
struct AreaFinding : KfAreaFrame {
    bool certain;            // it begins where a frame certainly begins (R2 of the plan)
};

struct AreaSink {
    void (*on_finding)(const AreaFinding& finding, void* context);
    void* context;
};

// Walks the record area from data_start to the end of the file and hands every piece to the
// sink in file order. Reads the file only through its descriptor, never outside it.
void walk_record_area(const AreaLayout& layout, const AreaIndex& index, const AreaSink& sink);
