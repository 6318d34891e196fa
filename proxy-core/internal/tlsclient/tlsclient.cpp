/*
 * Makes the shared client context, then ties each connection's SSL object to the name or address
 * that its certificate must carry. Failures come back as error values, and a context that failed
 * part-way is dropped.
 */
#include "internal/tlsclient/tlsclient.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

namespace tlsclient {

namespace ssl = boost::asio::ssl;

ContextResult NewContext(const std::string& caFile) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (!ec) {
    if (caFile.empty()) {
      ctx->set_default_verify_paths(ec);
    } else {
      ctx->load_verify_file(caFile, ec);
    }
  }
  if (ec) return {nullptr, errs::FromCode(ec, "TLS setup: " + ec.message())};
  return {std::move(ctx), {}};
}

errs::Error SetPeerName(SSL* ssl, const std::string& host) {
  std::string bare = host;
  // The size test keeps a lone "[" from counting as a pair; "[::1]" becomes "::1", which
  // make_address can parse.
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(bare, ec);
  if (!ec) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ip.to_string().c_str()) != 1) {
      return errs::New("TLS setup: cannot check address " + bare);
    }
    return {};
  }
  // An empty name must stop here: SSL_set1_host takes it as no name to check.
  if (bare.empty() || SSL_set_tlsext_host_name(ssl, bare.c_str()) != 1 || SSL_set1_host(ssl, bare.c_str()) != 1) {
    return errs::New("TLS setup: invalid server name \"" + bare + "\"");
  }
  return {};
}

}  // namespace tlsclient
