// Opening a keyed record file of any kind for reading: the kind comes from --kind, or else from
// the file's own header.
#pragma once

#include <string>

#include "kfile/kfile.h"
#include "tools/cli.h"

// The handle, or null with *result set to the exit code after the failure was reported (not
// reported when quiet; a usage error always is). *kind, when given, receives the kind used.
KeyedFile* open_for_reading(const Invocation& inv, const std::string& file, bool quiet, int* result,
                            int32_t* kind = nullptr);
