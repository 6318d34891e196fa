#pragma once
// Test support for code above the transports: a coroutine runner and a scripted in-memory
// connection whose reads return exactly the chunks a test gives and whose writes are recorded
// one by one.
#include <deque>
#include <exception>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "internal/transport/transport.h"

namespace transport::testutil {

// Runs one coroutine to its end on a fresh single-threaded io_context and rethrows what it threw.
template <class F>
void RunCoroutine(F body) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

using Bytes = std::vector<std::uint8_t>;
inline Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

class ScriptedConnection final : public Connection {
 public:
  struct Chunk {
    Bytes bytes;
    errs::Error err;
  };
  // Reads hand these out in order, each at most once and cut to the reader's buffer (the rest
  // of a chunk stays for the next read); when none is left a read gets errs::EndOfStream().
  std::deque<Chunk> reads;
  // Every Write's bytes, one entry per call.
  std::vector<Bytes> writes;
  // Makes write number failAt (0-based) accept failBytes of it and fail with failErr.
  int failAt = -1;
  std::size_t failBytes = 0;
  errs::Error failErr;
  int closes = 0;
  int readCalls = 0;

  Bytes Written() const {
    Bytes all;
    for (const auto& w : writes) all.insert(all.end(), w.begin(), w.end());
    return all;
  }

  errs::Error Close() override { return ++closes == 1 ? errs::Error() : errs::Closed(); }
  Addr LocalAddr() const override { return {"tcp", "127.0.0.1:1"}; }
  Addr RemoteAddr() const override { return {"tcp", "127.0.0.1:2"}; }
  errs::Error SetDeadline(TimePoint) override { return {}; }
  errs::Error SetReadDeadline(TimePoint) override { return {}; }
  errs::Error SetWriteDeadline(TimePoint) override { return {}; }

  asio::awaitable<IOResult> Read(std::span<std::uint8_t> buf) override {
    ++readCalls;
    if (closes) co_return IOResult{0, errs::Closed()};
    if (reads.empty()) co_return IOResult{0, errs::EndOfStream()};
    auto& c = reads.front();
    const std::size_t n = std::min(buf.size(), c.bytes.size());
    std::copy_n(c.bytes.begin(), n, buf.begin());
    c.bytes.erase(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(n));
    IOResult r{n, {}};
    if (c.bytes.empty()) {
      r.err = c.err;
      reads.pop_front();
    }
    co_return r;
  }

  asio::awaitable<IOResult> Write(std::span<const std::uint8_t> buf) override {
    if (closes) co_return IOResult{0, errs::Closed()};
    const int index = static_cast<int>(writes.size());
    if (index == failAt) {
      writes.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(failBytes));
      co_return IOResult{failBytes, failErr};
    }
    writes.emplace_back(buf.begin(), buf.end());
    co_return IOResult{buf.size(), {}};
  }
};

}  // namespace transport::testutil
