// Opening a keyed record file of any kind: the kind comes from --kind, or else from
// the file's own header.
#pragma once

#include <string>

#include "kfile/kfile.h"
#include "tools/cli.h"

// The kind --kind names: true with *given false when the option is not there; false with the
// usage error reported in *result when its value is no number.
bool kind_option(const Invocation& inv, int32_t* kind, bool* given, int* result);

// The handle, or null with *result set to the exit code after the failure was reported (not
// reported when quiet; a usage error always is). *kind, when given, receives the kind used.
KeyedFile* open_for_reading(const Invocation& inv, const std::string& file, bool quiet, int* result,
                            int32_t* kind = nullptr);
// The same in KF_MODE_READ or KF_MODE_UPDATE.
KeyedFile* open_keyed_file(const Invocation& inv, const std::string& file, int32_t mode, bool quiet, int* result,
                           int32_t* kind = nullptr);
