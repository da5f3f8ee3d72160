// Every record of an open file in key order, read through the library's own searches as any
// program reads them, with a verdict on whether the answer is whole: a scan that stops on
// damage, or skips a record it cannot read, says so instead of passing for the whole file.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "kfile/kfile.h"
#include "kfile/kfile_check.h"
#include "tools/cli.h"

struct KeyScan {
    int32_t read = 0;          // records handed to the caller
    int32_t unreadable = 0;    // keys found whose record could not be read
    int32_t too_long = 0;      // records longer than the limit, not loaded
    std::string incomplete;    // why the answer is not whole; empty when it is
};

// Reads every record of the file in key order, at most record_limit bytes each, and calls
// on_record for each; a record that cannot be read, or is too long, is reported on standard
// error with its key and skipped. Then compares what was met with what the index holds (the
// integrity check's walk of the tree) and, when they differ or the walk met damage, says why in
// the result's `incomplete`.
KeyScan scan_in_key_order(const std::string& file, KeyedFile* h, int64_t record_limit,
                          void (*on_record)(std::span<const unsigned char> record, void* context), void* context);

// What a dump past damage met: records of the index, frames the index cannot vouch for, and the
// problems of the file.
struct Recovery {
    int32_t records = 0;
    int32_t lost = 0;
    int32_t problems = 0;
};

// Every record the index still reaches, past any damage, in the order of the tree's walk (key
// order where the tree is sound), then every frame of the record area that the index cannot
// vouch for (the check's frame-unindexed, frame-unreached and frame-doubtful), each record at
// most record_limit bytes. Returns 1, or the library's code with the failure in *failure.
int recover_records(const std::string& file, bool check_kind, int32_t kind, int64_t record_limit,
                    void (*on_record)(std::span<const unsigned char> record, void* context),
                    void (*on_lost)(const KfAreaFrame& frame, void* context), void* context, Recovery* recovery,
                    LibraryFailure* failure);

// A key as the tool shows it: the library's text of it (KFILE_field_key, KFILE_slot_key), a
// string key in quotes and escaped as a dump escapes record bytes.
std::string shown_key(const KeyedFile& h, const std::string& key);
// The key at the handle's cursor as the tool shows it.
std::string cursor_key_text(const KeyedFile& h);
