#include "internal/client/io_pool.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace client {

namespace {

namespace asio = boost::asio;

class IoPool {
 public:
  explicit IoPool(unsigned n) {
    // Every context first: if one cannot be made, nothing runs yet and all are released.
    for (unsigned i = 0; i < n; ++i) {
      contexts_.push_back(std::make_unique<asio::io_context>(1));
      // The socket and timer services open their descriptors (epoll, eventfd, timerfd) when first
      // used: use them now, not on the first connection, which may come with the table full.
      asio::ip::tcp::socket socket(*contexts_.back());
      asio::steady_timer timer(*contexts_.back());
    }
    for (auto& ctx : contexts_) {
      guards_.push_back(asio::make_work_guard(*ctx));
      std::thread([c = ctx.get()] { c->run(); }).detach();
    }
  }
  asio::io_context& Next() { return *contexts_[next_++ % contexts_.size()]; }
  std::vector<asio::io_context*> All() const {
    std::vector<asio::io_context*> out;
    for (const auto& c : contexts_) out.push_back(c.get());
    return out;
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::atomic<unsigned> next_{0};
};

IoPool& pool() {
  // Leaked on purpose: its threads run until the process ends.
  static IoPool* p = new IoPool(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  return *p;
}

}  // namespace

void MakeConnectionContexts() { pool(); }

asio::io_context& NextConnectionContext() { return pool().Next(); }

std::vector<asio::io_context*> ConnectionContexts() { return pool().All(); }

}  // namespace client
