/*
 * Checks the text helpers and the first-come-first-served lock. The Base64, UTF-8 and hex tests
 * mostly walk tables that pair an input with its exact result or exact error text, so a change of
 * wording or of the order of checks fails here. The lock test uses real threads and holds the lock
 * back until all of them are queued.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/base64.h"
#include "common/hex.h"
#include "common/utf8.h"

namespace {

struct DecodeCase {
  std::string text;
  std::string want;  // decoded bytes, or the reason when `fails`
  bool fails;
};

// Several inputs break more than one rule, and the reason expected shows which check comes first.
// "Zm 9v" has a space at offset 2, yet its five characters give the length reason, because only
// the last byte is looked at before that.
TEST(Base64, DecodesCanonicalTextAndNamesEachFault) {
  const DecodeCase cases[] = {
      {"", "", false},
      {"Zg==", "f", false},
      {"Zm8=", "fo", false},
      {"Zm9v", "foo", false},
      {"Zm9vYmFyYmF6cXV4", "foobarbazqux", false},
      {"Zm9vYmFyYg==", "foobarb", false},
      {"+/+/", "\xfb\xff\xbf", false},
      // missing padding
      {"Zg", "Invalid padding", true},
      {"Zm8", "Invalid padding", true},
      {"Zm9vYmFyYg", "Invalid padding", true},
      // one symbol over a multiple of four
      {"Zm9vY", "Encoded text cannot have a 6-bit remainder.", true},
      {"Zg===", "Encoded text cannot have a 6-bit remainder.", true},
      {"Zm9v\n", "Invalid byte 10, offset 4.", true},
      // characters outside the alphabet, white space and the URL-safe symbols included
      {"Zm 9vYm=", "Invalid byte 32, offset 2.", true},
      {"Zm 9v", "Encoded text cannot have a 6-bit remainder.", true},
      {"-_-_", "Invalid byte 45, offset 0.", true},
      {"Zm9v\nYm=", "Invalid byte 10, offset 4.", true},
      {"Zm9vYmFy\nZm9vYm=", "Invalid byte 10, offset 8.", true},
      // misplaced padding
      {"Z===", "Invalid byte 61, offset 1.", true},
      {"Zg=A", "Invalid byte 61, offset 2.", true},
      {"Zg==Zg==", "Invalid byte 61, offset 2.", true},
      {"Zm9v====", "Invalid byte 61, offset 4.", true},
      {"Zm9vYm==Zm9vYmFy", "Invalid byte 61, offset 6.", true},
      // unused bits of the last symbol set
      {"Zh==", "Invalid last symbol 104, offset 1.", true},
      {"Zm9=", "Invalid last symbol 57, offset 2.", true},
      {"Zm9vYmFyZm9=", "Invalid last symbol 57, offset 10.", true},
  };
  for (const auto& c : cases) {
    // Decoding once per case lets both branches look at the same result.
    auto r = common::base64::decode(c.text);
    if (c.fails) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.want) << c.text;
    } else {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a good result.
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
}

// The input grows by one byte per turn, so lengths 1 to 300 meet every remainder of division by
// three, and with it each form of padding.
TEST(Base64, EncodeRoundTripsEveryLengthAndByte) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    // 37 is odd, so 256 successive steps reach every byte value once; at i = 7 the sum 270 wraps
    // to 14.
    bytes.push_back(static_cast<char>(i * 37 + 11));
    std::string text = common::base64::encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    auto back = common::base64::decode(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, bytes);
  }
  // A fixed pair is needed as well, since a round trip would still pass if both directions shared
  // one mistake.
  EXPECT_EQ(common::base64::encode("foob"), "Zm9vYg==");
}

// Runs the strict check and the lossy decoder on the same bytes, so the reported length of a bad
// sequence can be compared with the number of replacement characters.
TEST(Utf8, ValidatesWithReasonsAndReplacesInvalidRuns) {
  struct Case {
    std::string bytes;
    std::string reason;  // empty: valid
    std::string lossy;
  };
  // The UTF-8 form of U+FFFD, which stands in for each invalid run.
  const std::string R = "\xEF\xBF\xBD";
  // A valid beginning of a sequence is replaced as a whole: E4 BD before "x" gives one mark. After
  // E0 the byte 80 is not allowed, so E0 80 80 gives three. The reason says "incomplete" when the
  // text ends inside a sequence that was valid so far.
  const Case cases[] = {
      {"", "", ""},
      {"plain \xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80", "", "plain \xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80"},
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2", "ab" + R},
      {"a\xC0\x80z", "invalid utf-8 sequence of 1 bytes from index 1", "a" + R + R + "z"},
      {"a\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 1", "a" + R + R + R},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0", R + R + R},
      {"\xE4\xBD" "x", "invalid utf-8 sequence of 2 bytes from index 0", R + "x"},
      {"\xF0\x9F\x98" "x", "invalid utf-8 sequence of 3 bytes from index 0", R + "x"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0", R + R + R + R},
      {"ok\xE4\xBD", "incomplete utf-8 byte sequence from index 2", "ok" + R},
      {"ok\xF0", "incomplete utf-8 byte sequence from index 2", "ok" + R},
  };
  for (const auto& c : cases) {
    auto r = common::utf8::validate(c.bytes);
    if (c.reason.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.reason);
    }
    EXPECT_EQ(common::utf8::decode_lossy(c.bytes), c.lossy);
  }
}

// Unicode white space leaves both ends, and nothing else does: not the characters beside it, not
// a zero-width space, not an invalid byte.
TEST(Utf8, TrimsUnicodeWhiteSpaceAtBothEnds) {
  // Some literals are split after a hex escape, because an escape takes in every hex digit that
  // follows: "\x85a" would be read as one number.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\xE3\x80\x80" "eyJ9\xE3\x80\x80", "eyJ9"},                     // U+3000
      {"\xC2\xA0\xC2\x85" "a b\xE2\x80\xA8\xE2\x80\xAF", "a b"},     // U+00A0 U+0085 / U+2028 U+202F
      {"\xE1\x9A\x80\xE2\x80\x8A\xE2\x81\x9F" "x", "x"},            // U+1680 U+200A U+205F
      {"\xE2\x80\x8B" "x\xE2\x80\x8B", "\xE2\x80\x8B" "x\xE2\x80\x8B"},  // U+200B is not white space
      {"\xEF\xBB\xBF" "x", "\xEF\xBB\xBF" "x"},                           // nor is a byte-order mark
      {" \xFF \x80", "\xFF \x80"},
      {" \xE3\x80", "\xE3\x80"},                                   // a cut-off U+3000
      {"\x80\x80\x80\x80 ", "\x80\x80\x80\x80"},
      {"\xE4\xBD\xA0 ", "\xE4\xBD\xA0"},
  };
  // The input is attached to the failure message, as the rows carry no names.
  for (const auto& [in, out] : cases) EXPECT_EQ(common::utf8::trim_white_space(in), out) << in;
}

TEST(Hex, DecodesEitherCaseAndNamesTheFault) {
  // The length is given explicitly because the first byte is zero and would otherwise end the
  // string at once.
  EXPECT_EQ(*common::hex::decode("00ffAbC9"), std::string("\x00\xff\xab\xc9", 4));
  // Positions count bytes. In the last row the bad byte C3 is named as the character U+00C3, which
  // is C3 83 in UTF-8, so the message itself stays valid text.
  const std::pair<std::string, std::string> faults[] = {
      {"abc", "Odd number of digits"},
      {"zz", "Invalid character 'z' at position 0"},
      {"0g", "Invalid character 'g' at position 1"},
      {"00 1", "Invalid character ' ' at position 2"},
      {"0\xC3\xA9" "0", "Invalid character '\xC3\x83' at position 1"},
  };
  for (const auto& [text, reason] : faults) {
    auto r = common::hex::decode(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), reason);
  }
  // Encoding gives lower-case digits and keeps the leading zero of a small byte.
  EXPECT_EQ(common::hex::encode(std::string("\x01\xfe", 2)), "01fe");
}

}  // namespace

#include <thread>
#include <vector>

#include "common/fifo_mutex.h"

namespace {

// Threads that queue up one after another behind a held lock get it in that order.
TEST(FifoMutex, WaitersAreServedInArrivalOrder) {
  common::FifoLocked<std::vector<int>> order;
  // Held until waiting() has counted all eight threads, so none can get in early. Moving it into a
  // block's local variable then releases it when that block ends.
  auto first = order.lock();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The guard returned by lock() lives to the end of the statement, so the push happens under
    // the lock. i is captured by value because the loop goes on changing it.
    threads.emplace_back([&order, i] { order.lock()->push_back(i); });
    // Let thread i take its ticket before thread i + 1 starts.
    while (order.waiting() < static_cast<size_t>(i + 1)) std::this_thread::yield();
  }
  { auto released = std::move(first); }
  // After the joins no thread can still append, so the comparison sees the complete order.
  for (auto& t : threads) t.join();
  EXPECT_EQ(*order.lock(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

}  // namespace
