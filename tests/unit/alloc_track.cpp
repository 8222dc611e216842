// The unit tests' allocation tracker: every operator new of the test binary
// goes through here, so a test can see the largest single allocation a piece
// of code made.
#include "tests/unit/alloc_track.h"

#include <atomic>
#include <cstdlib>
#include <new>

// Largest single allocation made while tracking is on: a receiver that sized
// a buffer by a length from the wire shows up here.
namespace {
std::atomic<bool> g_track{false};
std::atomic<std::size_t> g_max_alloc{0};
void note_alloc(std::size_t n) {
  if (!g_track.load(std::memory_order_relaxed)) return;
  std::size_t cur = g_max_alloc.load(std::memory_order_relaxed);
  while (n > cur && !g_max_alloc.compare_exchange_weak(cur, n)) {
  }
}
void* alloc_or_throw(std::size_t n) {
  note_alloc(n);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return alloc_or_throw(n); }
void* operator new[](std::size_t n) { return alloc_or_throw(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// The nothrow forms too: other modules allocate with them, and their memory
// comes back through the delete above.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  note_alloc(n);
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  note_alloc(n);
  return std::malloc(n ? n : 1);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

void alloc_track_begin() {
  g_max_alloc = 0;
  g_track = true;
}
std::size_t alloc_track_end() {
  g_track = false;
  return g_max_alloc.load();
}
