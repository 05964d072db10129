#include "synk/service.h"

#include <cstdio>
#include <ctime>

#include "platform/clock.h"

namespace penvik::synk {

std::string conflict_stamp() {
  const std::time_t secs = static_cast<std::time_t>(wall_ms() / 1000);
  struct tm local {};
  if (localtime_r(&secs, &local) == nullptr) return "0000-00-00 00.00";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d.%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min);
  return buf;
}

}  // namespace penvik::synk
