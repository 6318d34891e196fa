#include "pkg/async/mutex.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace async {

namespace asio = boost::asio;

Mutex::Guard& Mutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    Unlock();
    mu_ = o.mu_;
    o.mu_ = nullptr;
  }
  return *this;
}

void Mutex::Guard::Unlock() {
  if (mu_ != nullptr) {
    Mutex* mu = mu_;
    mu_ = nullptr;
    mu->unlock();
  }
}

namespace {

void resumeLater(const asio::any_io_executor& ex, asio::any_completion_handler<void()> resume) {
  // Never inline: the resumption must not run on the stack of the releasing coroutine.
  asio::post(ex, [resume = std::move(resume)]() mutable { std::move(resume)(); });
}

}  // namespace

asio::awaitable<Mutex::Guard> Mutex::Lock() {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto initiate = [this, ex](auto handler) {
        std::unique_lock lock(mu_);
        if (!locked_) {
          locked_ = true;
          lock.unlock();
          resumeLater(ex, std::move(handler));
          return;
        }
        waiters_.push_back(Waiter{ex, std::move(handler)});
  };
  // The initiation is a named object: g++ 12 may destroy temporaries of a co_await twice.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate, asio::use_awaitable);
  co_return Guard(this);
}

Mutex::Guard Mutex::TryLock() {
  std::lock_guard lock(mu_);
  if (locked_) return Guard();
  locked_ = true;
  return Guard(this);
}

void Mutex::unlock() {
  std::unique_lock lock(mu_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // The mutex passes straight to the first waiter; it never looks free in between.
  Waiter next = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  resumeLater(next.executor, std::move(next.resume));
}

}  // namespace async
