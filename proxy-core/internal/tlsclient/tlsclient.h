#pragma once
// The one TLS client set-up of the proxy core: the peer is always verified, against the system's
// roots (OpenSSL's default paths) or, for tests, against the roots of one CA file. Pulls in
// Asio's TLS: include it from .cpp files only.
#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "pkg/errs/errs.h"

namespace tlsclient {

struct ContextResult {
  std::shared_ptr<boost::asio::ssl::context> ctx;  // null on failure
  errs::Error err;
};

// A client context that verifies every peer. caFile empty: OpenSSL's default paths; otherwise
// the roots of that PEM file alone. Made once per user (a transport, a resolver), not per dial.
ContextResult NewContext(const std::string& caFile);

// Names the peer of one connection before its handshake: a host name goes into SNI and is
// checked against the certificate's names; an IP literal (bracketed or not) is checked against
// its IP addresses and sends no SNI.
errs::Error SetPeerName(SSL* ssl, const std::string& host);

}  // namespace tlsclient
