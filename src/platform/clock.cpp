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
// Counts the times a test fixed the clock or let it run again. A deadline
// belongs to the clock it was read from: once the clock has been replaced,
// a wait for it has nothing left to wait for.
std::atomic<std::uint64_t> g_era{0};
// The era of this thread's last reading of the clock, if it read it.
thread_local std::uint64_t t_era_read = 0;
thread_local bool t_has_read = false;
// Every wait sleeps on this; moving the fixed clock or a waiter's `ready`
// turning true wakes them all, and each looks at its own deadline again.
// Never destroyed: detached threads may still be waiting when the process
// exits.
struct Waits {
  std::mutex mutex;
  std::condition_variable moved;
  std::multiset<std::int64_t> deadlines;  // of the waits under way
  std::uint64_t wakes = 0;                // wake_clock_waiters calls so far
};
Waits& waits() {
  static Waits* w = new Waits;
  return *w;
}

std::int64_t steady_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

std::int64_t wall_ms() {
  t_era_read = g_era.load();
  t_has_read = true;
  if (g_fixed.load()) return g_wall.load();
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t monotonic_ms() {
  t_era_read = g_era.load();
  t_has_read = true;
  if (g_fixed.load()) return g_mono.load();
  return steady_now_ms();
}

bool wait_until_monotonic(std::int64_t deadline_ms, const std::function<bool()>& ready) {
  Waits& w = waits();
  std::unique_lock lock(w.mutex);
  const auto entry = w.deadlines.insert(deadline_ms);
  // The clock this thread read its deadline from (a thread handed its
  // deadline by another takes the clock as it stands). A test that fixes
  // the clock or lets it run again between that read and this wait, or
  // during it, ends the wait: the deadline was on a clock that is gone.
  const std::uint64_t era = t_has_read ? t_era_read : g_era.load();
  bool answer = false;
  for (;;) {
    // The caller's test runs without the clock's lock: it may take locks of
    // its own, and their holders wake this wait. A wake during the test is
    // seen by the count, so it is never missed.
    const std::uint64_t seen = w.wakes;
    lock.unlock();
    const bool is_ready = ready();
    lock.lock();
    if (is_ready) {
      answer = true;
      break;
    }
    if (w.wakes != seen) continue;
    if (g_era.load() != era) break;
    if (g_fixed.load()) {
      if (g_mono.load() >= deadline_ms) break;
      w.moved.wait(lock);
      continue;
    }
    const std::int64_t left = deadline_ms - steady_now_ms();
    if (left <= 0) break;
    w.moved.wait_for(lock, std::chrono::milliseconds(left));
  }
  w.deadlines.erase(entry);
  return answer;
}

void sleep_until_monotonic(std::int64_t deadline_ms) {
  wait_until_monotonic(deadline_ms, [] { return false; });
}

void wake_clock_waiters() {
  std::lock_guard lock(waits().mutex);
  ++waits().wakes;
  waits().moved.notify_all();
}

void set_clock_for_testing(std::int64_t wall, std::int64_t monotonic) {
  {
    // Under the waits' lock, so a wait either sees the new era before it
    // sleeps or is woken by the notify below.
    std::lock_guard lock(waits().mutex);
    g_wall = wall;
    g_mono = monotonic;
    g_fixed = true;
    ++g_era;
  }
  wake_clock_waiters();
}

void advance_clock_for_testing(std::int64_t ms) {
  {
    std::lock_guard lock(waits().mutex);
    g_wall += ms;
    g_mono += ms;
  }
  wake_clock_waiters();
}

void clear_clock_for_testing() {
  {
    std::lock_guard lock(waits().mutex);
    g_fixed = false;
    ++g_era;
  }
  wake_clock_waiters();
}

std::vector<std::int64_t> clock_waits_for_testing() {
  std::lock_guard lock(waits().mutex);
  return {waits().deadlines.begin(), waits().deadlines.end()};
}

}  // namespace penvik
