// One clock for the program, so tests can move time instead of sleeping.
#pragma once

#include <cstdint>

namespace penvik {

// Milliseconds since 1970-01-01 UTC.
std::int64_t wall_ms();
// Milliseconds on a monotonic clock (origin unspecified).
std::int64_t monotonic_ms();

// Waits until the monotonic clock reads `deadline_ms`. While a test holds
// the clock fixed, the wait ends when the test has moved the clock that far,
// or lets it run again.
void sleep_until_monotonic(std::int64_t deadline_ms);

// Tests only: fixes both clocks at the given values; advance moves both.
void set_clock_for_testing(std::int64_t wall, std::int64_t monotonic);
void advance_clock_for_testing(std::int64_t ms);
void clear_clock_for_testing();

}  // namespace penvik
