/*
 * Collects named timings in two process-wide stores, one list for the process start and one list
 * per window label, each behind its own mutex. The mark functions append a step unless its name is
 * already there, and the take functions format the list as one line and close it. The start trace
 * closes for good, while a window's entry is erased, so its label can begin again. Start steps are
 * stored as milliseconds since the process began; window steps are raw monotonic readings, made
 * relative only when the line is built.
 */
#include "core/starttrace.h"

#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

namespace penvik {
namespace {

std::int64_t clock_ms(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// The boot-clock time of the process's start (field 22 of /proc/self/stat, in
// clock ticks); read once. Zero when it cannot be read.
std::int64_t start_boot_ms() {
  static const std::int64_t value = [] {
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold blanks and parentheses: fields count from the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::int64_t{0};
    // The ')' is followed by a blank and then field 3, hence the offset of 2 and the count from 3.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
      if (i == 22) {
        const long ticks = ::sysconf(_SC_CLK_TCK);
        // Multiplying first keeps the fraction of a second: at 100 ticks a second, 12345 ticks
        // give 123450 ms.
        return ticks > 0 ? static_cast<std::int64_t>(std::stoll(field) * 1000 / ticks)
                         : std::int64_t{0};
      }
    }
    return std::int64_t{0};
  }();
  return value;
}

struct Trace {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::int64_t>> steps;
  bool written = false;
};

Trace& trace() {
  // Never freed, so a thread that still marks steps during exit finds a live mutex.
  static auto* t = new Trace();
  return *t;
}

void add(std::string_view name, std::int64_t at) {
  auto& t = trace();
  std::lock_guard lock(t.mutex);
  if (t.written) return;
  for (const auto& [known, _] : t.steps) {
    if (known == name) return;
  }
  t.steps.emplace_back(std::string(name), at);
}

using Steps = std::vector<std::pair<std::string, std::int64_t>>;

struct WindowTraces {
  std::mutex mutex;
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, Steps, std::less<>> steps;
};

WindowTraces& window_traces() {
  static auto* t = new WindowTraces();
  return *t;
}

void add_window_step(std::string_view label, std::string_view name, std::int64_t at) {
  auto& t = window_traces();
  std::lock_guard lock(t.mutex);
  auto it = t.steps.find(label);
  if (it == t.steps.end()) return;
  for (const auto& [known, _] : it->second) {
    if (known == name) return;
  }
  it->second.emplace_back(std::string(name), at);
}

}  // namespace

std::int64_t ms_since_process_start() {
  const std::int64_t start = start_boot_ms();
  return start > 0 ? clock_ms(CLOCK_BOOTTIME) - start : 0;
}

void mark_start_step(std::string_view name) { add(name, ms_since_process_start()); }

void mark_start_step_at_wall(std::string_view name, double wall_ms) {
  // Written as a negation so that NaN is turned away too.
  if (!(wall_ms > 0)) return;
  // The wall time becomes an age, which is then taken from the process's own clock: 250 ms ago in
  // a process 900 ms old is step 650.
  const auto ago = clock_ms(CLOCK_REALTIME) - static_cast<std::int64_t>(wall_ms);
  add(name, ms_since_process_start() - ago);
}

std::string take_start_trace_line() {
  auto& t = trace();
  std::lock_guard lock(t.mutex);
  // Taking an empty trace does not close it, so steps marked later can still be written.
  if (t.written || t.steps.empty()) return {};
  t.written = true;
  std::string line = "opstart (ms fra processens start):";
  for (std::size_t i = 0; i < t.steps.size(); ++i) {
    line += (i ? ", " : " ") + t.steps[i].first + " " + std::to_string(t.steps[i].second);
  }
  return line;
}

void begin_window_trace(std::string_view label) {
  auto& t = window_traces();
  std::lock_guard lock(t.mutex);
  // Replaces what an earlier trace of this label held. The first step is the origin, and it keeps
  // the list from being empty, which front() relies on when the line is taken.
  t.steps[std::string(label)] = Steps{{"bestilt", clock_ms(CLOCK_MONOTONIC)}};
}

void mark_window_step(std::string_view label, std::string_view name) {
  add_window_step(label, name, clock_ms(CLOCK_MONOTONIC));
}

void mark_window_step_at_wall(std::string_view label, std::string_view name, double wall_ms) {
  if (!(wall_ms > 0)) return;
  const auto ago = clock_ms(CLOCK_REALTIME) - static_cast<std::int64_t>(wall_ms);
  add_window_step(label, name, clock_ms(CLOCK_MONOTONIC) - ago);
}

std::string take_window_trace_line(std::string_view label) {
  auto& t = window_traces();
  std::lock_guard lock(t.mutex);
  auto it = t.steps.find(label);
  if (it == t.steps.end()) return {};
  // Moved out first, because erase destroys the entry.
  const Steps steps = std::move(it->second);
  t.steps.erase(it);
  std::string line = "tekstvindue " + std::string(label) + " (ms fra bestillingen):";
  const std::int64_t origin = steps.front().second;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    line += (i ? ", " : " ") + steps[i].first + " " + std::to_string(steps[i].second - origin);
  }
  return line;
}

}  // namespace penvik
