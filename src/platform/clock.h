// One clock for the program, so tests can move time instead of sleeping.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace penvik {

// Milliseconds since 1970-01-01 UTC.
std::int64_t wall_ms();
// Milliseconds on a monotonic clock (origin unspecified).
std::int64_t monotonic_ms();

// Waits until the monotonic clock reads `deadline_ms`. While a test holds
// the clock fixed, the wait ends when the test has moved the clock that far.
// A deadline belongs to the clock this thread last read: when a test fixes
// the clock or lets it run again after that reading, before the wait or
// during it, the wait ends at once.
void sleep_until_monotonic(std::int64_t deadline_ms);

// Waits like sleep_until_monotonic, but also ends as soon as `ready` answers
// true; answers whether it did. `ready` is asked under the clock's own lock,
// so it must be short and must not use the clock. Whoever makes it true
// calls wake_clock_waiters() afterwards.
bool wait_until_monotonic(std::int64_t deadline_ms, const std::function<bool()>& ready);
void wake_clock_waiters();

// Tests only: fixes both clocks at the given values; advance moves both.
void set_clock_for_testing(std::int64_t wall, std::int64_t monotonic);
void advance_clock_for_testing(std::int64_t ms);
void clear_clock_for_testing();
// Tests only: the deadlines of the waits under way, in ascending order.
std::vector<std::int64_t> clock_waits_for_testing();

}  // namespace penvik
