// Locks that remember a failed holder. std::mutex does not: a thread that
// fails while holding one simply releases it, and the next user would carry
// on with half-changed state. A guard released by unwinding marks the lock
// poisoned; from then on `lock()` answers empty at once, and the caller
// answers its own message or skips its bookkeeping.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace penvik {

class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : mutex_(std::exchange(other.mutex_, nullptr)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (!mutex_) return;
      // Released while an exception leaves the holder's scope: the holder failed.
      if (std::uncaught_exceptions() > exceptions_) mutex_->poisoned_.store(true);
      mutex_->mutex_.unlock();
    }
    // For a holder that detects a broken state without throwing.
    void poison() { mutex_->poisoned_.store(true); }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex* m) : mutex_(m), exceptions_(std::uncaught_exceptions()) {}
    PoisonableMutex* mutex_;
    int exceptions_;
  };

  PoisonableMutex() = default;
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  // Empty when a holder failed; never waits on a poisoned lock.
  std::optional<Guard> lock() {
    if (poisoned_.load()) return std::nullopt;
    mutex_.lock();
    if (poisoned_.load()) {  // poisoned while this caller waited
      mutex_.unlock();
      return std::nullopt;
    }
    return Guard(this);
  }

  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

// A value that is only reached through a PoisonableMutex.
template <typename T>
class Poisonable {
 public:
  class Ref {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    void poison() { guard_.poison(); }

   private:
    friend class Poisonable;
    Ref(PoisonableMutex::Guard g, T* v) : guard_(std::move(g)), value_(v) {}
    PoisonableMutex::Guard guard_;
    T* value_;
  };

  Poisonable() = default;
  explicit Poisonable(T value) : value_(std::move(value)) {}

  std::optional<Ref> lock() {
    auto g = mutex_.lock();
    if (!g) return std::nullopt;
    return Ref(std::move(*g), &value_);
  }
  bool poisoned() const { return mutex_.poisoned(); }

 private:
  PoisonableMutex mutex_;
  T value_{};
};

}  // namespace penvik
