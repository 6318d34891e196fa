#pragma once
// The DNS messages the fake-address server needs: queries are parsed fully (compression
// pointers followed with a loop guard, label and name limits enforced, every section checked),
// replies are written without compression.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fakedns::dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePTR = 12;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::uint16_t kClassIN = 1;
inline constexpr std::uint8_t kRcodeSuccess = 0;
inline constexpr std::uint8_t kRcodeServFail = 2;
inline constexpr std::uint8_t kRcodeNXDomain = 3;
inline constexpr std::size_t kMaxNameWire = 255;
inline constexpr std::size_t kMaxLabel = 63;

struct Header {
  std::uint16_t id = 0;
  bool qr = false;
  std::uint8_t opcode = 0;
  bool aa = false, tc = false, rd = false, ra = false, z = false, ad = false, cd = false;
  std::uint8_t rcode = 0;
};

// Names are in presentation form with a final "." ("example.com.", the root is "."); a "." or
// "\" inside a label is written "\." / "\\" and bytes outside printable ASCII as "\DDD".
struct Question {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t qclass = 0;
};

struct Record {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t rclass = kClassIN;
  std::uint32_t ttl = 0;
  std::vector<std::uint8_t> rdata;
};

struct Message {
  Header header;
  std::vector<Question> questions;
  std::vector<Record> answers;  // only filled for replies we build
};

// Parses a whole message; nullopt when any part is malformed or truncated.
std::optional<Message> Parse(std::span<const std::uint8_t> wire);

// Encodes header, questions and answers (no authority or additional records, no compression);
// nullopt when a name cannot be encoded.
std::optional<std::vector<std::uint8_t>> Encode(const Message& msg);

// A reply to a query: its ID, QR, its opcode, RD and CD copied for opcode QUERY, AA and RA set,
// response code 0 and the query's first question only.
Message MakeReply(const Message& query);

// Record builders; the owner name is used as given.
Record MakeA(const std::string& owner, std::uint32_t ttl, std::span<const std::uint8_t> ip4);
Record MakeAAAA(const std::string& owner, std::uint32_t ttl, std::span<const std::uint8_t> ip6);
// nullopt when the target is not a valid name.
std::optional<Record> MakePTR(const std::string& owner, std::uint32_t ttl,
                              const std::string& target);

// Wire form of a presentation name ("." or "a.b." or "a.b"); nullopt when invalid.
std::optional<std::vector<std::uint8_t>> NameToWire(std::string_view name);

// Mnemonic of a record type ("A", "AAAA", "PTR", ... or "TYPE<n>").
std::string TypeName(std::uint16_t type);

}  // namespace fakedns::dns
