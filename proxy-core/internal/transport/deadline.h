#pragma once
// Go-style deadlines for one direction of a connection, for the .cpp files of the transports
// (this header pulls in Asio). The deadline is an absolute time that may move while an operation
// waits; when it passes, the waiting operation is cancelled and reports a time-out, which the
// transport turns into errs::Timeout(). Everything here runs on the connection's executor.
#include <memory>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/transport/transport.h"

namespace transport {

class Deadline {
 public:
  explicit Deadline(const asio::any_io_executor& ex) : timer_(ex), st_(std::make_shared<State>()) {}
  ~Deadline() { timer_.cancel(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Sets or clears (TimePoint{}) the deadline; a waiting operation is re-timed at once.
  void Set(TimePoint t) {
    st_->deadline = t;
    if (st_->pending) arm();
  }

  // Cancels the waiting operation, if any, as a time-out would but without the time-out mark
  // (Close uses the socket's own cancellation instead; this is for transports whose
  // operations have no socket to close).
  void Cancel() {
    if (st_->pending) st_->sig.emit(asio::cancellation_type::terminal);
  }

  // What Run returns: the operation's error code and its results, and whether the deadline
  // cut it short.
  template <class... R>
  struct Outcome {
    std::tuple<R...> result;
    bool timedOut = false;
  };

  // Runs start(token), an initiating function of an asynchronous operation, under the deadline.
  // A deadline already passed fails at once with timedOut and nothing started. Cancellation of
  // the awaiting coroutine is passed on to the operation.
  template <class... R, class Start>
  asio::awaitable<Outcome<R...>> Run(Start start) {
    Outcome<R...> out;
    if (st_->deadline != TimePoint{} && st_->deadline <= Clock::now()) {
      std::get<0>(out.result) = asio::error::timed_out;
      out.timedOut = true;
      co_return out;
    }
    auto st = st_;
    st->pending = true;
    st->timedOut = false;
    arm();
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    auto outer = cs.slot();
    if (outer.is_connected()) {
      outer.assign([st](asio::cancellation_type t) { st->sig.emit(t); });
    }
    out.result = co_await start(
        asio::bind_cancellation_slot(st->sig.slot(), asio::as_tuple(asio::use_awaitable)));
    if (outer.is_connected()) outer.clear();
    st->pending = false;
    ++st->gen;
    timer_.cancel();
    out.timedOut = st->timedOut;
    co_return out;
  }

 private:
  struct State {
    TimePoint deadline{};
    asio::cancellation_signal sig;
    bool pending = false;
    bool timedOut = false;
    std::uint64_t gen = 0;
  };

  void arm() {
    auto st = st_;
    const auto gen = ++st->gen;
    timer_.cancel();
    if (st->deadline == TimePoint{}) return;
    timer_.expires_at(st->deadline);
    // The handler owns the state: it may run after the connection is gone.
    timer_.async_wait([st, gen](const boost::system::error_code& ec) {
      if (ec || gen != st->gen || !st->pending) return;
      st->timedOut = true;
      st->sig.emit(asio::cancellation_type::terminal);
    });
  }

  asio::steady_timer timer_;
  std::shared_ptr<State> st_;
};

}  // namespace transport

namespace transport {

// An Asio error as an errs::Error: the end of a stream becomes errs::EndOfStream(); any other
// code keeps its system text.
inline errs::Error FromAsio(const boost::system::error_code& ec) {
  if (!ec) return {};
  if (ec == asio::error::eof) return errs::EndOfStream();
  return errs::FromCode(static_cast<std::error_code>(ec), ec.message());
}

}  // namespace transport
