/*
 * Turns a PEM text into GnuTLS client credentials. The text is scanned for the first block whose
 * base64 decodes, the resulting DER bytes are parsed as an X.509 certificate, and that certificate
 * goes into the trust list of freshly allocated credentials owned by a shared_ptr. A failing step
 * returns its error at once, and the caller's TLSConfig is written only after the last step has
 * succeeded.
 */
#include "internal/certs/certs.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <optional>

#include "common/base64.h"
#include "internal/certs/pinned.h"

namespace certs {

namespace {

// The trailing space is part of the marker, so the label starts right after it.
constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kDashes = "-----";

std::string_view trimLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The body of one PEM block starting at `from` (just past "-----BEGIN "), or nullopt when the
// block is malformed. Header lines ("Key: value") before the body are skipped.
std::optional<std::string> decodeBlock(std::string_view text, std::size_t from) {
  const std::size_t eol = text.find('\n', from);
  if (eol == std::string_view::npos) return std::nullopt;
  std::string_view typeLine = trimLineEnd(text.substr(from, eol - from));
  if (typeLine.size() < kDashes.size() || !typeLine.ends_with(kDashes)) return std::nullopt;
  const std::string_view label = typeLine.substr(0, typeLine.size() - kDashes.size());
  // The END line must repeat the label: a block opened as CERTIFICATE is not closed by an END line
  // with another label.
  const std::string endLine = "-----END " + std::string(label) + "-----";
  std::size_t end = text.find(endLine, eol + 1);
  if (end == std::string_view::npos) return std::nullopt;
  // The END line must begin a line.
  if (end > 0 && text[end - 1] != '\n') return std::nullopt;
  std::string_view body = text.substr(eol + 1, end - eol - 1);
  std::string b64;
  // Base64 has no colon, so one anywhere in the body means header lines come first.
  bool headers = body.find(':') != std::string_view::npos;
  while (!body.empty()) {
    std::size_t nl = body.find('\n');
    std::string_view line = trimLineEnd(body.substr(0, nl));
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    if (headers) {
      if (line.find(':') != std::string_view::npos) continue;
      // The first line without a colon ends the headers. A blank one is the separator and is
      // dropped; any other is already data and falls through to be collected.
      headers = false;
      if (line.empty()) continue;
    }
    for (char c : line) {
      if (c != ' ' && c != '\t') b64 += c;
    }
  }
  auto decoded = common::base64::decode(b64);
  if (!decoded) return std::nullopt;
  return std::move(decoded).value();
}

// DER bytes of the first PEM block that decodes, as the usual PEM reader finds it.
std::optional<std::string> firstPEMBlock(std::string_view text) {
  std::size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    // "-----BEGIN " starts the text or a line.
    if (pos == 0 || text[pos - 1] == '\n') {
      if (auto der = decodeBlock(text, pos + kBegin.size())) return der;
    }
    // After a rejected block the search resumes just past its BEGIN marker, not past its END line,
    // so a later block is still found when the END line is missing.
    pos += kBegin.size();
  }
  return std::nullopt;
}

}  // namespace

errs::Error NewTLSConfig(std::string_view pem, std::string_view serverName, TLSConfig& out) {
  const auto der = firstPEMBlock(pem);
  if (!der) return errs::New("failed to decode server certificate");

  gnutls_x509_crt_t crt = nullptr;
  if (int rv = gnutls_x509_crt_init(&crt); rv < 0) {
    return errs::New(std::string("failed to parse server certificate: ") + gnutls_strerror(rv));
  }
  // The datum only points into der's buffer, so der has to stay alive until the import returns.
  const gnutls_datum_t datum{reinterpret_cast<unsigned char*>(const_cast<char*>(der->data())),
                             static_cast<unsigned>(der->size())};
  if (int rv = gnutls_x509_crt_import(crt, &datum, GNUTLS_X509_FMT_DER); rv < 0) {
    gnutls_x509_crt_deinit(crt);
    return errs::Wrap("failed to parse server certificate: ", errs::New(gnutls_strerror(rv)));
  }

  gnutls_certificate_credentials_t cred = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&cred); rv < 0) {
    gnutls_x509_crt_deinit(crt);
    return errs::New(gnutls_strerror(rv));
  }
  // From here each return path releases the credentials; the certificate handle still needs its
  // own deinit.
  std::shared_ptr<gnutls_certificate_credentials_st> owned(cred, gnutls_certificate_free_credentials);
  // The trust list copies the certificate.
  const int added = gnutls_certificate_set_x509_trust(cred, &crt, 1);
  gnutls_x509_crt_deinit(crt);
  if (added < 0) return errs::New(gnutls_strerror(added));

  out.credentials = std::move(owned);
  out.serverName = std::string(serverName);
  return {};
}

errs::Error GetTavroClientTLSConfig(TLSConfig& out) {
  return NewTLSConfig(pinned::kCertificate, pinned::kServerName, out);
}

}  // namespace certs
