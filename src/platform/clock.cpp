#include "platform/clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <set>

namespace penvik {
namespace {
std::atomic<bool> g_fixed{false};
std::atomic<std::int64_t> g_wall{0};
std::atomic<std::int64_t> g_mono{0};
// Every wait sleeps on this; moving the fixed clock or a waiter's `ready`
// turning true wakes them all, and each looks at its own deadline again.
std::mutex g_moved_mutex;
std::condition_variable g_moved;
std::multiset<std::int64_t> g_waits;  // deadlines of the waits under way

std::int64_t steady_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

std::int64_t wall_ms() {
  if (g_fixed.load()) return g_wall.load();
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t monotonic_ms() {
  if (g_fixed.load()) return g_mono.load();
  return steady_now_ms();
}

bool wait_until_monotonic(std::int64_t deadline_ms, const std::function<bool()>& ready) {
  std::unique_lock lock(g_moved_mutex);
  const auto entry = g_waits.insert(deadline_ms);
  bool fixed_at_start = g_fixed.load();
  bool answer = false;
  for (;;) {
    if (ready()) {
      answer = true;
      break;
    }
    const bool fixed = g_fixed.load();
    // A test that lets the clock run again ends a wait begun on the fixed
    // clock: its deadline belongs to that clock.
    if (fixed_at_start && !fixed) break;
    fixed_at_start = fixed_at_start || fixed;
    if (fixed) {
      if (g_mono.load() >= deadline_ms) break;
      g_moved.wait(lock);
      continue;
    }
    const std::int64_t left = deadline_ms - steady_now_ms();
    if (left <= 0) break;
    g_moved.wait_for(lock, std::chrono::milliseconds(left));
  }
  g_waits.erase(entry);
  return answer;
}

void sleep_until_monotonic(std::int64_t deadline_ms) {
  wait_until_monotonic(deadline_ms, [] { return false; });
}

void wake_clock_waiters() {
  std::lock_guard lock(g_moved_mutex);
  g_moved.notify_all();
}

void set_clock_for_testing(std::int64_t wall, std::int64_t monotonic) {
  g_wall = wall;
  g_mono = monotonic;
  g_fixed = true;
  wake_clock_waiters();
}

void advance_clock_for_testing(std::int64_t ms) {
  g_wall += ms;
  g_mono += ms;
  wake_clock_waiters();
}

void clear_clock_for_testing() {
  g_fixed = false;
  wake_clock_waiters();
}

std::vector<std::int64_t> clock_waits_for_testing() {
  std::lock_guard lock(g_moved_mutex);
  return {g_waits.begin(), g_waits.end()};
}

}  // namespace penvik
