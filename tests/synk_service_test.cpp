// The sync service's stamp for conflict copies: local time from the program's
// clock.
#include <gtest/gtest.h>
#include <time.h>

#include "core_env.h"
#include "platform/clock.h"
#include "synk/service.h"

namespace penvik::synk {
namespace {

TEST(ConflictStamp, IsTheLocalDateAndTimeToTheMinute) {
  penvik::testing::ScopedEnv env;
  const struct {
    const char* tz;
    std::int64_t wall;
    const char* want;
  } cases[] = {
      {"UTC", 1'740'981'900'000, "2025-03-03 06.05"},                // 06:05:00 UTC
      {"Europe/Copenhagen", 1'741'007'159'999, "2025-03-03 14.05"},  // 13:05:59.999 UTC
      {"Europe/Copenhagen", 1'704'067'200'000, "2024-01-01 01.00"},  // new year in UTC
      {"America/New_York", 946'684'800'000, "1999-12-31 19.00"},
  };
  for (const auto& c : cases) {
    env.set("TZ", c.tz);
    ::tzset();
    set_clock_for_testing(c.wall, 0);
    EXPECT_EQ(conflict_stamp(), c.want) << c.tz << " " << c.wall;
  }
  clear_clock_for_testing();
  env.unset("TZ");
  ::tzset();
}

}  // namespace
}  // namespace penvik::synk
