/*
 * Keeps a by-name table of transports and converts between address text and its host and port.
 * Register fills the table under the name a transport reports for itself, and Get and Names only
 * read it. SplitHostPort and JoinHostPort are independent of the table and work as inverses:
 * splitting drops the brackets of an IPv6 host, joining puts them back.
 */
#include "internal/transport/transport.h"

namespace transport {

void Factory::Register(std::shared_ptr<Transport> t) {
  // t is dereferenced here, so it must not be null; the name is taken before t is moved into the
  // map.
  auto name = t->Protocol();
  transports_[std::move(name)] = std::move(t);
}

std::shared_ptr<Transport> Factory::Get(std::string_view protocol) const {
  auto it = transports_.find(protocol);
  return it == transports_.end() ? nullptr : it->second;
}

std::vector<Protocol> Factory::Names() const {
  std::vector<Protocol> names;
  names.reserve(transports_.size());
  for (const auto& [name, t] : transports_) names.push_back(name);
  return names;
}

// hostport must not view into host or port, because both are written while it is still being read.
errs::Error SplitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  auto fail = [&](std::string_view why) {
    host.clear();
    port.clear();
    return errs::New("address " + std::string(hostport) + ": " + std::string(why));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const auto i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);
  std::size_t j = 0, k = 0;
  std::string_view h;
  if (hostport.front() == '[') {
    const auto end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    // The last colon must directly follow the bracket. In "[::1]x:80" the bracket is at 4 and the
    // colon at 6, so the 'x' at 5 gives a missing port.
    if (end + 1 != i) return fail(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    h = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    h = hostport.substr(0, i);
    if (h.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  // j and k start the searches past the brackets already accepted, so only stray ones are refused.
  if (hostport.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  host = std::string(h);
  port = std::string(hostport.substr(i + 1));
  return {};
}

// host must be bare: an already bracketed "[::1]" contains colons and would get a second pair.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

}  // namespace transport
