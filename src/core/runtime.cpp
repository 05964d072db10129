#include "core/runtime.h"

#include <glib.h>
#include <malloc.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace penvik {

// A pool of threads that start on demand up to a cap and end when idle.
class Runtime::Pool {
 public:
  Pool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
      : max_threads_(max_threads == 0 ? 1 : max_threads), keep_alive_(keep_alive) {}

  static void submit(const std::shared_ptr<Pool>& pool, Job job) {
    std::unique_lock lock(pool->mutex_);
    pool->queue_.push_back(std::move(job));
    // Every queued job needs an idle thread of its own; otherwise start one,
    // so that a job never waits behind another that blocks.
    if (pool->queue_.size() <= pool->idle_) {
      pool->work_cv_.notify_one();
      return;
    }
    if (pool->threads_ < pool->max_threads_) {
      ++pool->threads_;
      std::thread([pool] { pool->run(); }).detach();
    }
  }

  void shutdown_and_wait() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    work_cv_.notify_all();
    done_cv_.wait(lock, [&] { return threads_ == 0; });
  }

  std::size_t threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!queue_.empty()) {
        Job job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        run_one(job);
        job = nullptr;  // captured state goes before the lock is taken again
        lock.lock();
        continue;
      }
      if (stopping_) break;
      ++idle_;
      const bool woken =
          work_cv_.wait_for(lock, keep_alive_, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woken) break;  // idle for keep_alive_ with nothing queued
    }
    --threads_;
    if (threads_ == 0) done_cv_.notify_all();
  }

  static void run_one(Job& job) {
    try {
      job();
    } catch (const std::exception& e) {
      report_task_failure(e.what());
    } catch (...) {
      report_task_failure("unknown exception");
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<Job> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
};

Runtime::Runtime() : Runtime(Limits{}) {}

Runtime::Runtime(Limits limits)
    : workers_(std::make_shared<Pool>(limits.workers, limits.keep_alive)),
      blocking_(std::make_shared<Pool>(limits.max_blocking, limits.keep_alive)) {}

Runtime::~Runtime() {
  workers_->shutdown_and_wait();
  blocking_->shutdown_and_wait();
}

void Runtime::spawn(Job job) { Pool::submit(workers_, std::move(job)); }

void Runtime::spawn_blocking(Job job) { Pool::submit(blocking_, std::move(job)); }

std::size_t Runtime::blocking_threads() const { return blocking_->threads(); }

Runtime& runtime() {
  static Runtime* rt = new Runtime();
  return *rt;
}

namespace {

// One queue for everything that goes back to the main thread, drained by one
// idle source at a time: answers and progress records keep the order in which
// they were posted, whatever threads posted them.
struct MainQueue {
  std::mutex mutex;
  std::deque<Job> jobs;
  bool scheduled = false;
};

MainQueue& main_queue() {
  static MainQueue* q = new MainQueue();
  return *q;
}

gboolean drain_main_queue(gpointer) {
  auto& q = main_queue();
  std::deque<Job> batch;
  {
    std::lock_guard lock(q.mutex);
    batch.swap(q.jobs);
  }
  for (auto& job : batch) job();
  std::lock_guard lock(q.mutex);
  if (q.jobs.empty()) {
    q.scheduled = false;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;  // more arrived meanwhile; let other sources run first
}

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
FailureHook& hook() {
  static FailureHook h;
  return h;
}

}  // namespace

void post_to_main(Job fn) {
  auto& q = main_queue();
  std::lock_guard lock(q.mutex);
  q.jobs.push_back(std::move(fn));
  if (q.scheduled) return;
  q.scheduled = true;
  // An idle source, not g_main_context_invoke: that one runs the function on
  // the calling thread whenever it can acquire the context.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, drain_main_queue, nullptr, nullptr);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

void set_task_failure_hook(FailureHook h) {
  std::lock_guard lock(hook_mutex());
  hook() = std::move(h);
}

void report_task_failure(std::string_view message) {
  FailureHook h;
  {
    std::lock_guard lock(hook_mutex());
    h = hook();
  }
  if (h) {
    h(message);
  } else {
    std::fprintf(stderr, "task failed: %.*s\n", static_cast<int>(message.size()), message.data());
  }
}

}  // namespace penvik

namespace penvik {

void tune_allocator() {
  // A 10 MB text passes through several buffers of its size per call; with
  // the default thresholds each is a fresh mapping whose pages fault in one
  // by one. Up to 128 MiB of freed heap is kept for the next call.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
}

}  // namespace penvik
