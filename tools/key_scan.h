// Every record of an open file in key order, read through the library's own searches as any
// program reads them, with a verdict on whether the answer is whole: a scan that stops on
// damage, or skips a record it cannot read, says so instead of passing for the whole file.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "kfile/kfile.h"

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

// The key at the handle's cursor as a person reads it: a number, or the text in quotes.
std::string cursor_key_text(const KeyedFile& h);
