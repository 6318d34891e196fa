#pragma once
// The HTTP/1.1 server of the control API on 127.0.0.1.
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "cmd/api.h"
#include "pkg/errs/errs.h"

namespace cmd {

struct ServerTimeouts {
  // Reading one request, head and body, from the moment the server starts waiting for it.
  std::chrono::milliseconds read{30000};
  // From the end of the request head to the end of the reply; a reply due later is not sent.
  std::chrono::milliseconds write{30000};
};

class HttpServer {
 public:
  HttpServer(boost::asio::io_context& io, Api& api, ServerTimeouts timeouts = {});
  ~HttpServer();

  // Binds 127.0.0.1:port and tells the Api the port it got; the error names the address and the
  // system's reason.
  errs::Error Listen(std::int64_t port);
  // Accepts connections on the io_context until the process ends; each connection is served by
  // its own coroutine on its own strand.
  void Serve();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace cmd
