#pragma once
// The bench tunnel server's session steps, shared by its TCP and WebSocket front ends.
#include <optional>
#include <string>
#include <vector>

#include "internal/crypto/cipher.h"

namespace relaybench {

// The cipher of a handshake frame's payload that carries exactly this token, or none.
std::optional<crypto::Cipher> AcceptHandshake(const std::vector<std::uint8_t>& payload, const std::string& token);
// The enciphered payload of the accepting verdict.
std::vector<std::uint8_t> Verdict(const crypto::Cipher& cipher);
// The port of a deciphered target record (the bench relays to 127.0.0.1 at it), or 0.
int TargetPort(const std::vector<std::uint8_t>& record);

// The tunnel server behind a WebSocket front end (TLS when certDir is given); runs for ever.
int WSTunnel(const char* portFile, const std::string& token, const std::string& certDir);

// The tunnel server behind a QUIC listener serving certDir's pinned.pem and pinned.key (the
// test certificate that the proxy core's test build pins); runs for ever.
int QUICTunnel(const char* portFile, const std::string& token, const std::string& certDir);

}  // namespace relaybench
