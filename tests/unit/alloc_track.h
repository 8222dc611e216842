// Largest single allocation made while tracking is on: code that sized a
// buffer by a length from the wire shows up there.
#pragma once
#include <cstddef>

void alloc_track_begin();
// Stops tracking; the largest allocation since alloc_track_begin.
std::size_t alloc_track_end();
