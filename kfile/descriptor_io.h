// Whole-or-nothing reads on a descriptor, through its position: for the walks that read a file
// piece by piece without a handle (the integrity check, the frame walk, a look at a header). The
// operations reach their file through io_read and io_write (journal.h) instead, which see the
// change in hand.
#pragma once

#include <cstdint>

// Seeks to offset from the start: true when the position is offset (never for a negative one).
bool seek_to(int fd, int32_t offset);
// Reads count bytes at the descriptor's position: true only when all of them came.
bool read_exact(int fd, void* buffer, int32_t count);
