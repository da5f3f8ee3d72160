// Compiled into every test program that takes the library's test support with the shipped build:
// their changes are committed without syncing. What the syncs buy (changes that a crash of the
// system cannot tear) no test can show, and every other step of a commit runs all the same; the
// fault sweep and the call counts, on the probed build, run with syncing on and fail every sync.
#include "kfile/kfile.h"

namespace {
const int SYNC_BEFORE = KFILE_set_sync(0);
}  // namespace
