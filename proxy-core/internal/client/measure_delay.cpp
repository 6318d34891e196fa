#include "internal/client/client.h"

namespace client {

// Seam for the latency probe: the HEAD request through the SOCKS5 proxy comes with the tunnel
// path. Until then every measurement fails with this text, which the control API's ping reports.
boost::asio::awaitable<Delay> MeasureDelay(std::int64_t, std::string, std::string) {
  co_return Delay{0, errs::New("not available yet")};
}

}  // namespace client
