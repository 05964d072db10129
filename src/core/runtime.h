// The task runtime: a small worker pool for short work that must leave the
// main thread, a growing pool of blocking threads for disk, database,
// child-process and network work, and the way back to the main thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace penvik {

using Job = std::function<void()>;

class Runtime {
 public:
  struct Limits {
    std::size_t workers = 2;
    // A task that waits must never hold up a later one, so the blocking pool
    // grows up to this many threads before jobs queue.
    std::size_t max_blocking = 512;
    // Idle threads end after this long.
    std::chrono::milliseconds keep_alive{10'000};
  };

  Runtime();
  explicit Runtime(Limits limits);
  // Stops taking jobs, runs the queued ones and waits for every thread.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Short, non-blocking work off the main thread.
  void spawn(Job job);
  // Work that may block; runs at once on an idle or a new thread.
  void spawn_blocking(Job job);

  // Threads alive in the blocking pool (idle or busy).
  std::size_t blocking_threads() const;

  class Pool;

 private:
  std::shared_ptr<Pool> workers_;
  std::shared_ptr<Pool> blocking_;
};

// The process-wide runtime; created on first use and never torn down, so a
// task still running at exit does not hold the process.
Runtime& runtime();

// Runs `fn` on the thread that iterates GLib's default main context. Jobs
// posted from any thread run in the order they were posted.
void post_to_main(Job fn);

// Called with the text of an exception that ended a job on a pool thread. The
// thread goes on with its next job. By default the text goes to standard error.
using FailureHook = std::function<void(std::string_view message)>;
void set_task_failure_hook(FailureHook hook);
void report_task_failure(std::string_view message);

// Sets the allocator up for texts of many megabytes: buffers of a text's
// size stay in the heap between calls instead of being mapped, faulted in
// and handed back for every open and save. Called first thing in main.
void tune_allocator();

}  // namespace penvik
