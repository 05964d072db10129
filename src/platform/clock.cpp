#include "platform/clock.h"

#include <atomic>
#include <chrono>

namespace penvik {
namespace {
std::atomic<bool> g_fixed{false};
std::atomic<std::int64_t> g_wall{0};
std::atomic<std::int64_t> g_mono{0};
}  // namespace

std::int64_t wall_ms() {
  if (g_fixed.load()) return g_wall.load();
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t monotonic_ms() {
  if (g_fixed.load()) return g_mono.load();
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void set_clock_for_testing(std::int64_t wall, std::int64_t monotonic) {
  g_wall = wall;
  g_mono = monotonic;
  g_fixed = true;
}

void advance_clock_for_testing(std::int64_t ms) {
  g_wall += ms;
  g_mono += ms;
}

void clear_clock_for_testing() { g_fixed = false; }

}  // namespace penvik
