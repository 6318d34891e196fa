#include "internal/resolve/resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/threads/threads.h"

namespace resolve {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The codes Asio's own resolver gives for getaddrinfo's failures, so error texts stay the same.
error_code fromGai(int rc) {
  switch (rc) {
    case EAI_AGAIN: return asio::error::host_not_found_try_again;
    case EAI_BADFLAGS: return asio::error::invalid_argument;
    case EAI_FAIL: return asio::error::no_recovery;
    case EAI_FAMILY: return asio::error::address_family_not_supported;
    case EAI_MEMORY: return asio::error::no_memory;
    case EAI_NONAME:
#if defined(EAI_ADDRFAMILY)
    case EAI_ADDRFAMILY:
#endif
#if defined(EAI_NODATA) && (EAI_NODATA != EAI_NONAME)
    case EAI_NODATA:
#endif
      return asio::error::host_not_found;
    case EAI_SERVICE: return asio::error::service_not_found;
    case EAI_SOCKTYPE: return asio::error::socket_type_not_supported;
    default: return error_code(errno, boost::system::system_category());
  }
}

// Lookup threads: an idle one takes the next lookup, and one more is made whenever none is idle.
// Threads idle for a while end.
class Workers : public std::enable_shared_from_this<Workers> {
 public:
  using Job = std::function<void(bool started)>;  // started false: no thread could run it

  void Submit(Job job) {
    std::unique_lock lock(mu_);
    jobs_.push_back(std::move(job));
    if (idle_ >= jobs_.size()) {
      cv_.notify_one();
      return;
    }
    ++threads_;
    lock.unlock();
    try {
      threads::Start([self = shared_from_this()] { self->run(); }).detach();
    } catch (const std::system_error&) {
      lock.lock();
      --threads_;
      // With no thread left to take it later, the newest lookup fails now.
      if (threads_ > 0 || jobs_.empty()) return;
      Job failed = std::move(jobs_.back());
      jobs_.pop_back();
      lock.unlock();
      failed(false);
    }
  }

 private:
  static constexpr auto kIdleEnd = std::chrono::seconds(10);

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!jobs_.empty()) {
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job(true);
        lock.lock();
        continue;
      }
      ++idle_;
      const bool woken = cv_.wait_for(lock, kIdleEnd, [this] { return !jobs_.empty(); });
      --idle_;
      if (!woken) {
        --threads_;
        return;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
};

// One waiting caller. The timer lives in the caller's frame and is touched only on its
// executor; the lookup thread reaches it through here while the caller still waits.
struct Waiter {
  std::mutex mu;
  asio::steady_timer* timer = nullptr;  // null once the caller stopped waiting
  asio::any_io_executor ex;
  std::optional<Answer> answer;
};

struct Detach {
  std::shared_ptr<Waiter> w;
  ~Detach() {
    std::lock_guard lock(w->mu);
    w->timer = nullptr;
  }
};

}  // namespace

LookupFunc SystemLookup() {
  return [](const std::string& host) {
    Answer out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    errno = 0;
    if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
      out.error = fromGai(rc);
      return out;
    }
    for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
      if (p->ai_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &a->sin_addr, 4);
        out.addresses.emplace_back(asio::ip::address_v4(b));
      } else if (p->ai_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &a->sin6_addr, 16);
        out.addresses.emplace_back(asio::ip::address_v6(b, a->sin6_scope_id));
      }
    }
    ::freeaddrinfo(res);
    if (out.addresses.empty()) out.error = asio::error::host_not_found;
    return out;
  };
}

std::optional<asio::ip::address> Literal(const std::string& host) {
  error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return ip;
}

struct Service::Impl {
  std::mutex mu;
  LookupFunc lookup;
  std::shared_ptr<Workers> workers = std::make_shared<Workers>();

  LookupFunc current() {
    std::lock_guard lock(mu);
    return lookup;
  }
};

Service::Service(LookupFunc lookup) : impl_(std::make_shared<Impl>()) {
  SetLookup(std::move(lookup));
}

Service::~Service() = default;

void Service::SetLookup(LookupFunc lookup) {
  std::lock_guard lock(impl_->mu);
  impl_->lookup = lookup ? std::move(lookup) : SystemLookup();
}

asio::awaitable<Answer> Service::Lookup(std::string host, std::optional<Clock::time_point> deadline) {
  if (auto ip = Literal(host)) co_return Answer{{*ip}, {}};
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline.value_or(Clock::time_point::max()));
  auto w = std::make_shared<Waiter>();
  w->timer = &timer;
  w->ex = ex;
  const Detach detach{w};  // before the timer goes, also when the frame is destroyed unresumed

  auto finish = [w](Answer a) {
    std::lock_guard lock(w->mu);
    if (w->timer == nullptr) return;  // the caller stopped waiting: the answer is dropped
    w->answer = std::move(a);
    asio::post(w->ex, [w] {
      std::lock_guard lock(w->mu);
      if (w->timer != nullptr) w->timer->cancel();
    });
  };
  impl_->workers->Submit([lookup = impl_->current(), host, finish](bool started) {
    if (!started) {
      finish(Answer{{}, make_error_code(boost::system::errc::resource_unavailable_try_again)});
      return;
    }
    finish(lookup(host));
  });

  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(w->mu);
  w->timer = nullptr;
  if (w->answer) co_return std::move(*w->answer);
  // Cancelled from outside (the timer was not cancelled by an answer), or past the deadline.
  co_return Answer{{}, ec == asio::error::operation_aborted ? error_code(asio::error::operation_aborted)
                                                            : error_code(asio::error::timed_out)};
}

Service& Default() {
  static auto* service = new Service();
  return *service;
}

}  // namespace resolve
