// The prefs.js line readers of client/proxy/proxy_getset.cpp, which the
// Firefox profile code shares.
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>

// The last whole line of `fp` that names a prefs.js (ends in "/prefs.js")
// into `out`, a buffer of `capacity` bytes (at most 1024). A line longer than
// the buffer holds is passed over, never taken in pieces; so is one that
// `accept` (when given) refuses. False, `out` as it was, when none is taken.
// The same over a tool's whole output.
bool last_prefs_js_line_of(const std::string& text, char* out, std::size_t capacity,
                           bool (*accept)(const char* path, std::size_t len) = nullptr);
bool last_prefs_js_line(std::FILE* fp, char* out, std::size_t capacity,
                        bool (*accept)(const char* path, std::size_t len) = nullptr);
