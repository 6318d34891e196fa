#pragma once
// For tests: a lookup that answers only once it is released, by the test or by the number of
// lookups that have started; a wait that would never end is ended by the test's own bound.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include <boost/asio/error.hpp>

#include "internal/resolve/resolve.h"

namespace resolve {

class GatedLookup {
 public:
  // answer gives the reply for a host once the gate is open. openAt: the gate opens when that
  // many lookups have started (0: only Release opens it).
  GatedLookup(std::function<Answer(const std::string&)> answer, int openAt)
      : answer_(std::move(answer)), openAt_(openAt) {}
  // Opens the gate and waits until no lookup is inside it any more.
  ~GatedLookup() {
    std::unique_lock lock(mu_);
    open_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return inside_ == 0; });
  }

  LookupFunc Func() {
    return [this](const std::string& host) {
      std::unique_lock lock(mu_);
      ++inside_;
      if (++started_ == openAt_) open_ = true;
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(60), [this] { return open_; });
      Answer out = open_ ? answer_(host) : Answer{{}, boost::asio::error::host_not_found};
      --inside_;
      cv_.notify_all();
      return out;
    };
  }
  void Release() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int Started() {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  const std::function<Answer(const std::string&)> answer_;
  const int openAt_;
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  int inside_ = 0;
  bool open_ = false;
};

// Every name answers with 127.0.0.1.
inline Answer Loopback(const std::string&) {
  return Answer{{boost::asio::ip::address_v4::loopback()}, {}};
}

}  // namespace resolve
