/*
 * Exercises the main-loop queue, the blocking pool, the reporting of failed jobs and the mutex
 * that a failing holder leaves poisoned. Jobs capture the tests' locals by reference, and
 * destroying a Runtime waits for its jobs, so several tests close an inner scope first and then
 * read plain variables without a lock. Where threads must overlap, a gate holds them in place
 * instead of relying on sleeps. Waits on other threads mostly carry a 20 second limit, so a broken
 * pool shows up as a failed check.
 */
#include "core/runtime.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/lock.h"
#include "main_loop.h"

namespace penvik {
namespace {

using penvik::testing::run_until;

using namespace std::chrono_literals;

// Counts arrivals and lets a test wait for a number of them, or hold the
// arrivals until it opens the gate.
struct Rendezvous {
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  bool open = false;

  void arrive_and_wait() {
    std::unique_lock l(m);
    ++arrived;
    cv.notify_all();
    // The gate stays open once released, so an arrival after that passes straight through.
    cv.wait(l, [&] { return open; });
  }
  bool wait_for_arrivals(int n) {
    std::unique_lock l(m);
    // Returns false when the time runs out, which lets the caller report a failure.
    return cv.wait_for(l, 20s, [&] { return arrived >= n; });
  }
  void release() {
    std::lock_guard l(m);
    open = true;
    cv.notify_all();
  }
};

TEST(MainQueue, RunsPostedJobsOnTheMainLoopInOrder) {
  constexpr int kThreads = 4;
  constexpr int kEach = 300;
  std::vector<std::pair<int, int>> ran;  // (thread, sequence)
  // Needs no atomic, and neither does the vector: the jobs touch them on the thread that turns the
  // loop, which is this one.
  bool off_main = false;
  {
    // The jthreads join at the end of this scope, so all 1200 posts are made before the emptiness
    // check.
    std::vector<std::jthread> posters;
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          post_to_main([&, t, i] {
            off_main |= !g_main_context_is_owner(g_main_context_default());
            ran.emplace_back(t, i);
          });
        }
      });
    }
  }
  // Nothing runs before the loop turns.
  EXPECT_TRUE(ran.empty());
  ASSERT_TRUE(run_until([&] { return ran.size() == kThreads * kEach; }));
  EXPECT_FALSE(off_main);
  std::vector<int> next(kThreads, 0);
  // Order is promised per posting thread only; jobs of different threads may interleave freely.
  for (auto [t, i] : ran) ASSERT_EQ(i, next[t]++) << "thread " << t;
}

TEST(BlockingPool, GrowsSoThatBlockedJobsNeverHoldUpNewOnes) {
  constexpr int kJobs = 40;
  Rendezvous all;
  {
    Runtime rt;
    for (int i = 0; i < kJobs; ++i) rt.spawn_blocking([&] { all.arrive_and_wait(); });
    // Every job is running at once: none waits for another to end.
    EXPECT_TRUE(all.wait_for_arrivals(kJobs));
    // The closed gate still holds all 40 jobs, each on a thread of its own, so the count cannot
    // have dropped yet.
    EXPECT_GE(rt.blocking_threads(), static_cast<std::size_t>(kJobs));
    all.release();
  }  // the destructor waits for every job
  EXPECT_EQ(all.arrived, kJobs);
}

TEST(BlockingPool, QueuesInOrderAtItsCap) {
  Runtime::Limits one;
  // With a single thread the jobs cannot overlap, so they append to the vector without a lock.
  one.max_blocking = 1;
  std::vector<int> order;
  {
    Runtime rt(one);
    for (int i = 0; i < 50; ++i) rt.spawn_blocking([&order, i] { order.push_back(i); });
  }
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(BlockingPool, IdleThreadsEnd) {
  Runtime::Limits quick;
  quick.keep_alive = 20ms;
  Runtime rt(quick);
  std::atomic<bool> ran{false};
  rt.spawn_blocking([&] { ran = true; });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Waiting for the job as well as for a zero count matters: the count alone could be zero before
  // any thread has started.
  while ((!ran || rt.blocking_threads() != 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(ran);
  EXPECT_EQ(rt.blocking_threads(), 0u);
  // A later job starts a thread again.
  std::atomic<bool> again{false};
  rt.spawn_blocking([&] { again = true; });
  while (!again && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(again);
}

TEST(Runtime, AFailingJobIsReportedAndThePoolGoesOn) {
  std::mutex m;
  std::vector<std::string> reported;
  set_task_failure_hook([&](std::string_view msg) {
    // Reports can come from a worker and a blocking thread at the same time.
    std::lock_guard l(m);
    reported.emplace_back(msg);
  });
  std::atomic<int> after{0};
  {
    Runtime::Limits one;
    // One thread of each kind, so the job queued after a failing one depends on that pool
    // surviving the exception.
    one.max_blocking = 1;
    one.workers = 1;
    Runtime rt(one);
    rt.spawn_blocking([] { throw std::runtime_error("disk on fire"); });
    rt.spawn_blocking([&] { ++after; });
    // An int has no what(), so the report falls back to "unknown exception".
    rt.spawn([] { throw 42; });
    rt.spawn([&] { ++after; });
  }
  // Cleared only after the Runtime is gone, when no job can still call a hook that refers to these
  // locals.
  set_task_failure_hook(nullptr);
  EXPECT_EQ(after.load(), 2);
  // The two pools may fail in either order.
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<std::string>{"disk on fire", "unknown exception"}));
}

TEST(PoisonableMutex, AHolderThatFailsLeavesItPoisoned) {
  Poisonable<std::vector<int>> list;
  {
    auto ref = list.lock();
    ASSERT_TRUE(ref);
    (*ref)->push_back(1);
  }
  EXPECT_FALSE(list.poisoned()) << "a normal release does not poison";

  Runtime rt;
  Rendezvous holding;
  std::atomic<bool> failed{false};
  set_task_failure_hook([&](std::string_view) { failed = true; });
  rt.spawn_blocking([&] {
    auto ref = list.lock();
    (*ref)->push_back(2);
    // Keeps the lock held until the waiter has been started; the throw then releases it by
    // unwinding.
    holding.arrive_and_wait();
    throw std::runtime_error("half done");
  });
  ASSERT_TRUE(holding.wait_for_arrivals(1));
  // A second user that is already waiting when the holder fails is not left
  // blocked: it gets the empty answer.
  std::atomic<bool> waiter_got_lock{true};
  // Whether this thread blocks before the failure or arrives after it, the answer must be empty.
  std::jthread waiter([&] { waiter_got_lock = list.lock().has_value(); });
  holding.release();
  waiter.join();
  EXPECT_FALSE(waiter_got_lock);
  EXPECT_TRUE(list.poisoned());
  EXPECT_FALSE(list.lock().has_value()) << "later users get no lock either, at once";
  // The lock is released during unwinding, before the failure is reported, so wait for the hook to
  // run before removing it.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!failed && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  set_task_failure_hook(nullptr);
}

TEST(PoisonableMutex, AHolderCanPoisonItWithoutThrowing) {
  PoisonableMutex m;
  {
    auto g = m.lock();
    ASSERT_TRUE(g);
    g->poison();
  }
  EXPECT_TRUE(m.poisoned());
  EXPECT_FALSE(m.lock());
}

TEST(PoisonableMutex, ALockTakenWhileUnwindingIsNotPoisonedByThatUnwinding) {
  PoisonableMutex m;
  struct TakesLockOnCleanup {
    PoisonableMutex& m;
    // Runs while the exception is already in flight. Poisoning must therefore depend on an
    // exception that began after the lock was taken, not on whether one is active at release.
    ~TakesLockOnCleanup() { auto g = m.lock(); }
  };
  try {
    TakesLockOnCleanup cleanup{m};
    throw std::runtime_error("unrelated");
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(m.poisoned());
}

}  // namespace
}  // namespace penvik
