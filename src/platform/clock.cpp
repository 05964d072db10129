#include "platform/clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace penvik {
namespace {
std::atomic<bool> g_fixed{false};
std::atomic<std::int64_t> g_wall{0};
std::atomic<std::int64_t> g_mono{0};
// Sleepers on the fixed clock wake when a test moves it.
std::mutex g_moved_mutex;
std::condition_variable g_moved;

void wake_sleepers() {
  std::lock_guard lock(g_moved_mutex);
  g_moved.notify_all();
}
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

void sleep_until_monotonic(std::int64_t deadline_ms) {
  for (;;) {
    if (g_fixed.load()) {
      std::unique_lock lock(g_moved_mutex);
      // A test that lets the clock run again ends the wait: the deadline
      // belongs to the fixed clock.
      g_moved.wait(lock, [&] { return !g_fixed.load() || g_mono.load() >= deadline_ms; });
      return;
    }
    const std::int64_t left = deadline_ms - monotonic_ms();
    if (left <= 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::int64_t>(left, 50)));
  }
}

void set_clock_for_testing(std::int64_t wall, std::int64_t monotonic) {
  g_wall = wall;
  g_mono = monotonic;
  g_fixed = true;
  wake_sleepers();
}

void advance_clock_for_testing(std::int64_t ms) {
  g_wall += ms;
  g_mono += ms;
  wake_sleepers();
}

void clear_clock_for_testing() {
  g_fixed = false;
  wake_sleepers();
}

}  // namespace penvik
