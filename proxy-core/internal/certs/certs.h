#pragma once
// TLS settings of the QUIC transport: trust exactly one pinned certificate, and check the
// server's certificate against one fixed name whatever address is dialled.
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errs/errs.h"

struct gnutls_certificate_credentials_st;

namespace certs {

struct TLSConfig {
  // GnuTLS credentials whose trust list holds the pinned certificate alone.
  std::shared_ptr<gnutls_certificate_credentials_st> credentials;
  // Sent as the server name (SNI) and verified against the server's certificate.
  std::string serverName;
};

// The settings for the deployment's pinned certificate and server name.
errs::Error GetTavroClientTLSConfig(TLSConfig& out);

// The same from a given PEM text and name. The first PEM block that decodes is taken, whatever
// its label; none gives "failed to decode server certificate", one that is no X.509 certificate
// "failed to parse server certificate: <reason>".
errs::Error NewTLSConfig(std::string_view pem, std::string_view serverName, TLSConfig& out);

}  // namespace certs
