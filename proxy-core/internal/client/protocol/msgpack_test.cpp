/*
 * Checks the MessagePack codec byte by byte. Encoder tests compare against records assembled by
 * hand with Cat and Str, so a changed field order or number width fails. Decoder tests feed
 * complete, truncated and wrongly typed verdicts and compare the fields or the exact error text.
 * TargetRecord comes from the handshake code and is checked here because its output is an encoded
 * record.
 */
#include "internal/client/protocol/msgpack.h"

#include <gtest/gtest.h>

#include "internal/client/protocol/handshake.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Characters only, without a head byte; the expected records spell out each head themselves, so a
// wrong one from AppendString cannot hide.
Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(MsgPack, StringForms) {
  struct Case {
    std::size_t len;
    Bytes head;
  };
  // Lengths sit on both sides of each change of form: 31 still fits the fixstr head (0xa0 | 31 =
  // 0xbf), while 32 needs 0xd9 and a length byte.
  const Case cases[] = {
      {0, {0xa0}},
      {31, {0xbf}},
      {32, {0xd9, 0x20}},
      {255, {0xd9, 0xff}},
      {256, {0xda, 0x01, 0x00}},
      {65535, {0xda, 0xff, 0xff}},
      {65536, {0xdb, 0x00, 0x01, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    Bytes out;
    protocol::AppendString(out, std::string(c.len, 'x'));
    // An ASSERT, because the next line slices out by the head size and needs that many bytes to
    // exist.
    ASSERT_EQ(out.size(), c.head.size() + c.len) << c.len;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(c.head.size())), c.head) << c.len;
  }
}

TEST(MsgPack, HandshakeRecord) {
  const std::string key = "AAECAwQFBgcICQoLDA0ODw==";
  // An empty token is still written, as the lone byte 0xa0. The key has 24 characters, hence 0xa0
  // | 24 = 0xb8.
  EXPECT_EQ(protocol::EncodeHandshake("", key),
            Cat({{0x82, 0xa5}, Str("token"), {0xa0}, {0xaa}, Str("random_key"), {0xb8}, Str(key)}));
  // 40 characters are past the fixstr limit of 31, so the head becomes 0xd9 0x28.
  const std::string token40(40, 't');
  EXPECT_EQ(protocol::EncodeHandshake(token40, key),
            Cat({{0x82, 0xa5}, Str("token"), {0xd9, 0x28}, Str(token40), {0xaa}, Str("random_key"),
                 {0xb8}, Str(key)}));
}

TEST(MsgPack, TargetRecord) {
  socks5::Request connect{5, socks5::kCmdConnect, socks5::kAtypIPv4, "192.0.2.10", 443};
  // Port 443 is 0x01bb, high byte first, and 0xad heads the 13 characters of "protocol_type".
  const Bytes golden = Cat({{0x84, 0xa7}, Str("address"), {0xaa}, Str("192.0.2.10"),
                            {0xa4}, Str("port"), {0xcd, 0x01, 0xbb},
                            {0xa7}, Str("command"), {0xcc, 0x01},
                            {0xad}, Str("protocol_type"), {0xcc, 0x00}});
  EXPECT_EQ(golden.size(), 54u);
  EXPECT_EQ(protocol::TargetRecord(connect), golden);

  // Small numbers keep their fixed widths; UDP ASSOCIATE carries protocol type 1.
  socks5::Request udp{5, socks5::kCmdUdpAssociate, socks5::kAtypDomain, "example.com", 80};
  EXPECT_EQ(protocol::TargetRecord(udp),
            Cat({{0x84, 0xa7}, Str("address"), {0xab}, Str("example.com"),
                 {0xa4}, Str("port"), {0xcd, 0x00, 0x50},
                 {0xa7}, Str("command"), {0xcc, 0x03},
                 {0xad}, Str("protocol_type"), {0xcc, 0x01}}));
}

TEST(MsgPack, VerdictDecoding) {
  const Bytes kSuccess = Cat({{0xa7}, Str("success")});
  const Bytes kMessage = Cat({{0xa7}, Str("message")});
  struct Case {
    const char* name;
    Bytes in;
    bool success;
    std::string message;
    std::string err;  // empty: decodes
  };
  // In "other members skipped", x holds an array of 3: after 0x93 the pending count is 3, the
  // inner map adds 2 more, and the float64 with its 8 bytes brings it to 0. The ext8 of length 2
  // skips 3 bytes, type included. "huge array claimed" sets the count to 4294967295 but fails once
  // the input ends, as nothing is allocated for claimed elements.
  const Case cases[] = {
      {"accepted, no message", Cat({{0x81}, kSuccess, {0xc3}}), true, "", ""},
      {"refused with message", Cat({{0x82}, kSuccess, {0xc2}, kMessage, {0xa9}, Str("bad token")}), false, "bad token", ""},
      {"message first, str8", Cat({{0x82}, kMessage, {0xd9, 0x02}, Str("ok"), kSuccess, {0xc3}}), true, "ok", ""},
      {"nil members", Cat({{0x82}, kSuccess, {0xc0}, kMessage, {0xc0}}), false, "", ""},
      {"empty map", {0x80}, false, "", ""},
      {"map16", Cat({{0xde, 0x00, 0x01}, kSuccess, {0xc3}}), true, "", ""},
      {"other members skipped",
       Cat({{0x85, 0xa1, 'x', 0x93, 0x01, 0x81, 0xa1, 'y', 0xa1, 'z', 0xcb, 0, 0, 0, 0, 0, 0, 0, 0},
            {0xa1, 'b', 0xc4, 0x03, 1, 2, 3, 0xa1, 'e', 0xc7, 0x02, 0x05, 0xaa, 0xbb},
            kSuccess, {0xc3}, kMessage, {0xa2}, Str("hi")}),
       true, "hi", ""},
      {"non-string key skipped", Cat({{0x82, 0x92, 0x01, 0x02, 0xa1, 'v'}, kSuccess, {0xc3}}), true, "", ""},
      {"empty input", {}, false, "", "msgpack: unexpected end of data"},
      {"not a map", {0x93, 1, 2, 3}, false, "", "msgpack: verdict is not a map (type byte 0x93)"},
      {"entries missing", Cat({{0x82}, kSuccess, {0xc3}}), false, "", "msgpack: unexpected end of data"},
      {"success not boolean", Cat({{0x81}, kSuccess, {0x01}}), false, "", "msgpack: success is not a boolean (type byte 0x01)"},
      {"message not string", Cat({{0x81}, kMessage, {0x05}}), false, "", "msgpack: message is not a string (type byte 0x05)"},
      {"str32 longer than input", Cat({{0x81}, kMessage, {0xdb, 0xff, 0xff, 0xff, 0xff, 'a'}}), false, "", "msgpack: unexpected end of data"},
      {"huge array claimed", Cat({{0x81, 0xa1, 'x', 0xdd, 0xff, 0xff, 0xff, 0xff, 0xc0}}), false, "", "msgpack: unexpected end of data"},
      {"reserved byte", Cat({{0x81, 0xa1, 'x', 0xc1}}), false, "", "msgpack: invalid type byte 0xc1"},
  };
  for (const auto& c : cases) {
    // Starts from old values, so the empty map case passes only if DecodeVerdict resets both
    // fields.
    protocol::Verdict v{true, "stale"};
    auto err = protocol::DecodeVerdict(c.in, v);
    EXPECT_EQ(err.Text(), c.err) << c.name;
    // Fields are compared only after success: a failed decode may have filled some already.
    // "entries missing" sets success to true before it runs out of input, so a caller must look at
    // the error first.
    if (c.err.empty()) {
      EXPECT_EQ(v.success, c.success) << c.name;
      EXPECT_EQ(v.message, c.message) << c.name;
    }
  }
}

TEST(MsgPack, DeepNestingIsSkippedWithoutRecursion) {
  // {"x": [[[[ ... nil ... ]]]] (one million levels), "success": true}
  Bytes in = {0x82, 0xa1, 'x'};
  // Each 0x91 is an array of one element, so every level adds one pending value and takes one
  // away; the counter stays at 1 or below where recursion would need a million stack frames.
  in.insert(in.end(), 1'000'000, 0x91);
  in.push_back(0xc0);
  // This member is found only if skipping stops exactly after the innermost nil; one byte more or
  // less would lose the key.
  in.insert(in.end(), {0xa7, 's', 'u', 'c', 'c', 'e', 's', 's', 0xc3});
  protocol::Verdict v;
  EXPECT_FALSE(protocol::DecodeVerdict(in, v));
  EXPECT_TRUE(v.success);
}

}  // namespace
