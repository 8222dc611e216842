// The end's clock set by hand, for tests of the end's deadline.
#pragma once
#include <atomic>

#include "client/process/end_deadline.h"

namespace end_clock_test {

inline std::atomic<long long> g_end_now{0};
inline long long end_now() { return g_end_now.load(); }

// The end's clock, set by hand; the end itself is forgotten afterwards.
struct EndClock {
  explicit EndClock(long long at = 0) {
    g_end_now = at;
    end_deadline_reset_for_test();
    set_end_clock_hook(end_now);
  }
  ~EndClock() {
    set_end_clock_hook(nullptr);
    end_deadline_reset_for_test();
  }
  void at(long long ms) { g_end_now = ms; }
};

}  // namespace end_clock_test
