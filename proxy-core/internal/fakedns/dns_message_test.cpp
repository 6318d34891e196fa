/*
 * Checks the DNS codec against messages written out as raw bytes, so that a mistake shared by the
 * parser and the encoder cannot cancel itself out. Wire bytes go through Parse and the fields are
 * compared, or a parsed query goes on through MakeReply and Encode and the whole result is
 * compared byte for byte. Names are also taken from wire form to text and back with NameToWire.
 * The tests share only constant byte strings and two small builders.
 */
#include "internal/fakedns/dns_message.h"

#include <gtest/gtest.h>

#include "internal/fakedns/dns_test_util.h"

namespace fakedns::dns {
namespace {

using testutil::Bytes;

// Six 16-bit fields, 12 bytes in all, which is why the first name of a message sits at offset 12.
// The counts are written as given and not derived from a body, so a case can announce records that
// never follow.
Bytes header(unsigned id, unsigned flags, unsigned qd, unsigned an, unsigned ns, unsigned ar) {
  Bytes b;
  for (unsigned v : {id, flags, qd, an, ns, ar}) testutil::put16(b, v);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kExampleCom = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0};
const Bytes kTypeAIn = {0, 1, 0, 1};

// Flags 0x0130 are RD (0x0100), AD (0x0020) and CD (0x0010), with QR clear.
TEST(DnsMessageTest, ParsesQueryWithPointersAndOpt) {
  // Second question: "www" + pointer to offset 12 (the first name); an EDNS OPT record follows.
  Bytes wire = cat({header(0xabcd, 0x0130, 2, 0, 0, 1), kExampleCom, kTypeAIn,
                    {3, 'w', 'w', 'w', 0xC0, 12, 0, 28, 0, 1},
                    {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0}});
  auto m = Parse(wire);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->header.id, 0xabcd);
  EXPECT_TRUE(m->header.rd);
  EXPECT_TRUE(m->header.ad);
  EXPECT_TRUE(m->header.cd);
  EXPECT_FALSE(m->header.qr);
  ASSERT_EQ(m->questions.size(), 2u);
  EXPECT_EQ(m->questions[0].name, "example.com.");
  EXPECT_EQ(m->questions[0].type, kTypeA);
  EXPECT_EQ(m->questions[1].name, "www.example.com.");
  EXPECT_EQ(m->questions[1].type, kTypeAAAA);
}

// The cases cover cut-off fields, pointers that do not lead back to an earlier name, oversized
// labels and names, and counts larger than the content. In the loop case the label "a" is followed
// by a pointer to its own start, so following it would yield a.a.a. without end.
TEST(DnsMessageTest, RejectsMalformed) {
  Bytes label63(1, 63), label64(1, 64);
  label63.insert(label63.end(), 63, 'a');
  label64.insert(label64.end(), 64, 'a');
  Bytes longName;  // five 63-byte labels: 320 bytes
  for (int i = 0; i < 5; ++i) longName.insert(longName.end(), label63.begin(), label63.end());
  longName.push_back(0);
  struct Case {
    const char* what;
    Bytes wire;
  } cases[] = {
      {"short header", {0x12, 0x34, 0x01, 0x00, 0x00}},
      {"question missing", header(1, 0, 1, 0, 0, 0)},
      {"name cut short", cat({header(1, 0, 1, 0, 0, 0), {7, 'e', 'x'}})},
      {"type cut short", cat({header(1, 0, 1, 0, 0, 0), kExampleCom, {0, 1}})},
      {"pointer to itself", cat({header(1, 0, 1, 0, 0, 0), {0xC0, 12}, kTypeAIn})},
      {"pointer forward", cat({header(1, 0, 1, 0, 0, 0), {0xC0, 14, 0}, kTypeAIn})},
      {"pointer loop", cat({header(1, 0, 2, 0, 0, 0), {1, 'a', 0xC0, 12}, kTypeAIn,
                            {1, 'b', 0xC0, 12}, kTypeAIn})},
      {"pointer cut short", cat({header(1, 0, 1, 0, 0, 0), {0xC0}})},
      {"label over 63", cat({header(1, 0, 1, 0, 0, 0), label64, {0}, kTypeAIn})},
      {"name over 255", cat({header(1, 0, 1, 0, 0, 0), longName, kTypeAIn})},
      {"extended label", cat({header(1, 0, 1, 0, 0, 0), {0x41, 0, 0}, kTypeAIn})},
      {"answer cut short", cat({header(1, 0, 1, 1, 0, 0), kExampleCom, kTypeAIn,
                                {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 1, 2}})},
      {"additional missing", cat({header(1, 0, 1, 0, 0, 1), kExampleCom, kTypeAIn})},
  };
  for (const auto& c : cases) EXPECT_FALSE(Parse(c.wire)) << c.what;
  // The counterpart to the 64-byte case: a label of exactly 63 bytes must still parse, which pins
  // the limit from both sides.
  EXPECT_TRUE(Parse(cat({header(1, 0, 1, 0, 0, 0), label63, {0}, kTypeAIn})));
}

TEST(DnsMessageTest, ReplyFlagsAndLayout) {
  struct Case {
    unsigned queryFlags;
    unsigned replyFlags;
  } cases[] = {
      {0x0100, 0x8580},  // RD copied; QR, AA, RA set
      {0x0130, 0x8590},  // RD and CD copied, AD not
      {0x0000, 0x8480},
      {0x1100, 0x9480},  // opcode 2 kept, RD not copied for it
      {0x0010, 0x8490},
  };
  for (const auto& c : cases) {
    auto q = Parse(cat({header(0x0102, c.queryFlags, 1, 0, 0, 0), kExampleCom, kTypeAIn}));
    ASSERT_TRUE(q);
    Message r = MakeReply(*q);
    r.answers.push_back(MakeA("example.com.", 3600, Bytes{198, 18, 0, 1}));
    auto wire = Encode(r);
    ASSERT_TRUE(wire);
    // The owner name is repeated in full because replies are not compressed; 0x0e10 is the TTL of
    // 3600, and the 4 before the address is its length.
    Bytes want = cat({header(0x0102, c.replyFlags, 1, 1, 0, 0), kExampleCom, kTypeAIn,
                      kExampleCom, {0, 1, 0, 1, 0, 0, 0x0e, 0x10, 0, 4, 198, 18, 0, 1}});
    EXPECT_EQ(*wire, want) << std::hex << c.queryFlags;
  }
}

TEST(DnsMessageTest, NamesRoundTripWithEscapes) {
  // Three labels: "a.b" with a dot inside it, a zero byte followed by a backslash, and "test".
  // Without escaping, the inner dot would read back as a label boundary.
  Bytes odd = {3, 'a', '.', 'b', 2, 0, '\\', 4, 't', 'e', 's', 't', 0};
  auto m = Parse(cat({header(1, 0, 1, 0, 0, 0), odd, kTypeAIn}));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->questions[0].name, "a\\.b.\\000\\\\.test.");
  EXPECT_EQ(NameToWire(m->questions[0].name), odd);
  EXPECT_EQ(NameToWire("."), Bytes{0});
  EXPECT_EQ(NameToWire("example.com"), kExampleCom);
  EXPECT_FALSE(NameToWire("a..b"));
  EXPECT_FALSE(NameToWire(""));
  // A numeric escape takes three digits, so one that ends after two is refused.
  EXPECT_FALSE(NameToWire("bad\\25"));
  EXPECT_FALSE(NameToWire(std::string(64, 'a') + ".test"));
}

// A query without questions still gets a well-formed reply, a bare header with all counts zero.
TEST(DnsMessageTest, NoQuestionGivesEmptyQuestionSection) {
  auto q = Parse(header(7, 0x0100, 0, 0, 0, 0));
  ASSERT_TRUE(q);
  auto wire = Encode(MakeReply(*q));
  EXPECT_EQ(*wire, header(7, 0x8580, 0, 0, 0, 0));
}

}  // namespace
}  // namespace fakedns::dns
