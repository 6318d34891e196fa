#pragma once
// A fair lock: waiters get it in the order they asked for it. Meant for a lock held across slow
// work (network calls) by worker threads; never take it on a thread that must stay responsive.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace common {

class FifoMutex {
 public:
  void lock() {
    std::unique_lock l(mu_);
    const uint64_t ticket = next_++;
    cv_.wait(l, [&] { return serving_ == ticket; });
  }
  void unlock() {
    {
      std::lock_guard l(mu_);
      ++serving_;
    }
    cv_.notify_all();
  }
  // Threads queued behind the holder.
  size_t waiting() {
    std::lock_guard l(mu_);
    return static_cast<size_t>(next_ - serving_) - (next_ > serving_ ? 1 : 0);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;
  uint64_t serving_ = 0;
};

// Guards a value with a FifoMutex; access goes through the guard returned by lock().
template <class T>
class FifoLocked {
 public:
  template <class... A>
  explicit FifoLocked(A&&... args) : value_(std::forward<A>(args)...) {}

  class Guard {
   public:
    explicit Guard(FifoLocked& owner) : owner_(&owner) { owner_->mu_.lock(); }
    Guard(Guard&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->mu_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    FifoLocked* owner_;
  };

  Guard lock() { return Guard(*this); }
  size_t waiting() { return mu_.waiting(); }

 private:
  FifoMutex mu_;
  T value_;
};

}  // namespace common
