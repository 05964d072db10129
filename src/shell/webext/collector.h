// Runs in the web process. Every change to the page leaves garbage that
// holds native memory (removed nodes, their style and layout), and WebKit
// lets it pile up for half an hour or more: the script engine sees only its
// small heap, and caches and compiled code keep old garbage reachable. So
// the process's memory is watched, and once it has grown a clear step since
// the last release, WebKit's release for critical memory pressure is run at
// once while the writer pauses and no page is busy (the print view open).
// Apart from that, the C heap's free pages go back to the system once the
// page has settled: fonts, styles and the page's start leave megabytes free
// in it that the allocator would keep for good. Handing them back while a
// page is still at work (a long layout, a save) makes it take them again
// page by page, so that waits for quiet. A page out of sight gives
// everything back once, its compiled code too.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

namespace penvik::webext {

// When to collect; pure, so it is tested apart from WebKit. Times in
// seconds on one monotonic clock, memory in MB.
class CollectPolicy {
 public:
  static constexpr double kGrowthMb = 16;       // a step worth a collection
  static constexpr double kForceGrowthMb = 64;  // collected even mid-typing
  static constexpr double kIdleSeconds = 1;     // a pause in the typing
  static constexpr double kMinGapSeconds = 10;
  // A collection blocks the page; this keeps them to 1% of the time.
  static constexpr double kMaxShareOfTime = 0.01;

  // A reading of the process's memory and of the time since the last input.
  bool should_collect(double now, double memory_mb, double idle_seconds);
  // After a collection that took `took_ms`; `memory_mb` read right after
  // (some of the memory goes back to the system only seconds later).
  void collected(double now, double memory_mb, double took_ms);
  // The C heap's free pages handed back (TrimPolicy): growth is still
  // counted as if they were there, so that the releases bring collections
  // no sooner.
  void heap_released(double freed_mb) { released_mb_ += std::max(0.0, freed_mb); }

  std::optional<double> baseline() const { return baseline_; }

 private:
  std::optional<double> baseline_;  // the lowest reading since the last collection
  std::optional<double> last_;      // when the last collection ended
  double last_took_seconds_ = 0;
  double released_mb_ = 0;  // handed back since the last collection
};

// When to hand the C heap's free pages back; pure, as CollectPolicy. Only
// in a quiet page: no input for a while and its memory no longer moving
// between two readings (the poll also asks the pages whether they are busy:
// the print view open). Once per quiet spell: after a release, the next
// waits for a key, a page that loads or a step of growth.
class TrimPolicy {
 public:
  static constexpr double kIdleSeconds = 3;  // no key, click or wheel for this long
  static constexpr double kSteadyMb = 1;     // between two readings: not growing
  static constexpr double kRearmMb = 4;      // grown since the last release

  // A reading of the process's memory; called at every poll.
  bool should_trim(double memory_mb, double idle_seconds);
  // After a release (or a collection, which releases too), with the memory
  // read right after it.
  void trimmed(double after_mb);
  // A key, or a page that has loaded.
  void woke() { armed_ = true; }

 private:
  bool armed_ = true;
  std::optional<double> last_mb_;   // the previous reading
  std::optional<double> after_mb_;  // read after the last release
};

// Whether a quiet poll runs the full release (garbage, caches and compiled
// code) in place of handing back free pages; pure, as the others. Once per
// spell out of sight: every page of the process hidden (the tray's main
// window, a prepared text window) runs nothing until it is shown, and
// nothing else gives its memory back meanwhile. A page shown or hidden again
// starts a new spell.
class HiddenRelease {
 public:
  bool should_release(bool all_hidden) const { return all_hidden && !done_; }
  void released() { done_ = true; }
  void visibility_changed() { done_ = false; }

 private:
  bool done_ = false;
};

// Starts the watch for this web process: input listeners on each page's
// window and a poll on the main loop. Where this WebKit offers neither that
// release nor a synchronous collection, the poll only hands back free pages.
void start_collector();

}  // namespace penvik::webext
