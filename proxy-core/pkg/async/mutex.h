#pragma once
// A mutex for coroutines. Waiting for it suspends the coroutine instead of blocking its thread, so
// it may be held across co_await (a client start holds it through its 2 s wait). Waiters are
// served first come, first served.
#include <deque>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace async {

class Mutex {
 public:
  // Ownership of the mutex; releases it when destroyed.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : mu_(o.mu_) { o.mu_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { Unlock(); }
    void Unlock();
    bool owns() const { return mu_ != nullptr; }

   private:
    friend class Mutex;
    explicit Guard(Mutex* mu) : mu_(mu) {}
    Mutex* mu_ = nullptr;
  };

  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Resumes the calling coroutine, on its own executor, once the mutex is its.
  boost::asio::awaitable<Guard> Lock();
  // Takes the mutex only when it is free at once.
  Guard TryLock();

 private:
  void unlock();

  std::mutex mu_;  // guards the two members below, never held while a waiter runs
  bool locked_ = false;
  struct Waiter {
    boost::asio::any_io_executor executor;  // the waiting coroutine's, where it resumes
    boost::asio::any_completion_handler<void()> resume;
  };
  std::deque<Waiter> waiters_;
};

}  // namespace async
