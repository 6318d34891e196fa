// Which texts yield TLS settings, and the exact errors of the others. The certificates come from
// the test CA script, made at test time.
#include "internal/certs/certs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/base64.h"
#include "peer_process.h"

namespace {

// A file that cannot be opened reads as an empty string, which the test catches by asserting that
// both texts are non-empty.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The DER bytes of a one-block PEM text.
std::string derOf(const std::string& pem) {
  std::string b64;
  std::istringstream lines(pem);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("-----", 0) != 0) b64 += line;
  }
  return common::base64::decode(b64).value();
}

// The base64 goes on a single line whatever its length, and both marker lines carry the same label
// because the decoder compares them.
std::string pemOf(const std::string& label, const std::string& der) {
  return "-----BEGIN " + label + "-----\n" + common::base64::encode(der) + "\n-----END " + label + "-----\n";
}

TEST(TLSConfig, FromTexts) {
  testpeer::TempDir dir;
  testpeer::PeerProcess ca({"/usr/bin/python3", testpeer::Script("testca.py"), dir.Path(), "--pinned", "pin.test"});
  // The files are read only after the script has printed a line, for which it gets up to 60
  // seconds.
  ASSERT_TRUE(ca.ReadLine(std::chrono::seconds(60)).has_value());
  const std::string cert = readFile(dir.File("pinned.pem"));
  const std::string key = readFile(dir.File("pinned.key"));
  ASSERT_FALSE(cert.empty());
  ASSERT_FALSE(key.empty());
  const std::string der = derOf(cert);

  const std::string kDecode = "failed to decode server certificate";
  const std::string kParse = "failed to parse server certificate: ASN1 parser: ";
  // A key block decodes like any other, so it is the one taken: its DER then fails the X.509
  // import, and the certificate behind it is not tried. A block with bad base64 is skipped
  // instead, so the good one after it still yields settings.
  struct Case {
    std::string name, text, wantErr;  // wantErr empty: settings are made
  } cases[] = {
      {"empty", "", kDecode},
      {"no PEM", "just some text\nwith lines\n", kDecode},
      {"block without end", "-----BEGIN CERTIFICATE-----\n" + common::base64::encode(der) + "\n", kDecode},
      {"bad block before a good one", "-----BEGIN CERTIFICATE-----\n!!not base64!!\n-----END CERTIFICATE-----\n" + cert,
       ""},
      {"key block first", key + cert, kParse + "Error in TAG."},
      {"truncated DER", pemOf("CERTIFICATE", der.substr(0, der.size() / 2)), kParse + "Error in DER parsing."},
      {"valid", cert, ""},
      {"valid after other text", "comment line\n" + cert, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh config for each case, so null credentials after an error show that the failed call
    // stored nothing.
    certs::TLSConfig cfg;
    const errs::Error err = certs::NewTLSConfig(c.text, "pin.test", cfg);
    EXPECT_EQ(err.Text(), c.wantErr);
    if (c.wantErr.empty()) {
      EXPECT_NE(cfg.credentials, nullptr);
      EXPECT_EQ(cfg.serverName, "pin.test");
    } else {
      EXPECT_EQ(cfg.credentials, nullptr);
    }
  }
}

// The deployment's settings: without a pinned certificate they cannot be made.
TEST(TLSConfig, DeploymentSettings) {
  certs::TLSConfig cfg;
  const errs::Error err = certs::GetTavroClientTLSConfig(cfg);
  // The flag picks the expected outcome; without a pin there is no PEM block to decode.
  if (ORV_DEPLOY_HAS_PIN) {
    EXPECT_FALSE(err) << err.Text();
  } else {
    EXPECT_EQ(err.Text(), "failed to decode server certificate");
  }
}

}  // namespace
