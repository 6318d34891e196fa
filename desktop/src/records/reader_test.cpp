/*
 * Checks the typed record reader against two sample records: which inputs it accepts, the exact
 * wording of its refusals, and which of several faults is reported. Some tests start from a JSON
 * value, others from text with a chosen handling of duplicates, so both orders of visiting members
 * are covered. The later tests build very deep nestings to check the depth limit of the text
 * parser, and to check that trees beyond that limit can still be converted, copied and destroyed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/reader.h"
#include "records/test_support.h"

namespace {

using records::testing::ErrorCase;

// A record in the shape of the page's argument records: strict texts, optional and unsigned
// fields, a nested record list.
struct Inner {
  std::string name;
  std::optional<uint64_t> limit;
};
struct Outer {
  std::string domain;
  std::optional<std::string> extra;
  std::optional<uint64_t> speed;
  std::vector<Inner> inner;
  // The default differs from the zero of a plain integer, so a test can tell a kept default from a
  // zeroed field.
  int32_t port = 7;
};

}  // namespace

// A specialisation must stand in a namespace that encloses records, which an unnamed one does not;
// that is why the unnamed namespace is closed before the schemas and opened again after them.
template <>
struct records::Schema<Inner> {
  static constexpr std::string_view kName = "Inner";
  static constexpr auto kFields =
      std::make_tuple(required("name", &Inner::name), optional("limit", &Inner::limit));
};
// The order of the fields is also their position in an array. The last two are defaulted, so an
// array may end after the third item, but not earlier: extra and speed are optional and still need
// an item, if only null.
template <>
struct records::Schema<Outer> {
  static constexpr std::string_view kName = "Outer";
  static constexpr auto kFields = std::make_tuple(
      required("domain", &Outer::domain), optional("extra", &Outer::extra),
      optional("speed", &Outer::speed), defaulted("inner", &Outer::inner),
      defaulted("port", &Outer::port));
};

namespace {

TEST(RecordReader, TypeValueAndShapeErrorsUseTheReadersWords) {
  // The inputs paired with an empty text are ones the reader accepts. Floating point values are
  // refused for integer fields even when whole, as with 3600.0. 18446744073709551616 is one beyond
  // the 64-bit range and so becomes a double, whose shortest 17 digits are padded with three
  // zeros, hence the changed ending in the message. -1.5e-3 has digits 15 and two zeros after the
  // point, giving -0.0015.
  records::testing::expect_cases<Outer>({
      {R"({"domain":"a"})", ""},
      {R"(["a",null,null])", ""},
      {R"(["a",null,null,[],1])", ""},
      {R"(["a",null])", "invalid length 2, expected struct Outer with 5 elements"},
      {R"(["a",null,null,[],1,2])", "invalid length 6, expected fewer elements in array"},
      {R"([])", "invalid length 0, expected struct Outer with 5 elements"},
      {R"({})", "missing field `domain`"},
      {R"(null)", "invalid type: null, expected struct Outer"},
      {R"(true)", "invalid type: boolean `true`, expected struct Outer"},
      {R"("x")", "invalid type: string \"x\", expected struct Outer"},
      {R"(12)", "invalid type: integer `12`, expected struct Outer"},
      {R"({"domain":5})", "invalid type: integer `5`, expected a string"},
      {R"({"domain":-5})", "invalid type: integer `-5`, expected a string"},
      {R"({"domain":"a\"b\\c\nd\u0001"})", ""},
      {R"({"domain":[1]})", "invalid type: sequence, expected a string"},
      {R"({"domain":{}})", "invalid type: map, expected a string"},
      {R"({"domain":null})", "invalid type: null, expected a string"},
      {R"({"domain":"a","extra":false})", "invalid type: boolean `false`, expected a string"},
      {R"({"domain":"a","speed":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"domain":"a","speed":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"domain":"a","speed":18446744073709551615})", ""},
      {R"({"domain":"a","speed":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"({"domain":"a","port":3600.0})", "invalid type: floating point `3600.0`, expected i32"},
      {R"({"domain":"a","port":1e3})", "invalid type: floating point `1000.0`, expected i32"},
      {R"({"domain":"a","port":1e-7})", "invalid type: floating point `0.0000001`, expected i32"},
      {R"({"domain":"a","port":1e20})", "invalid type: floating point `100000000000000000000.0`, expected i32"},
      {R"({"domain":"a","port":-1.5e-3})", "invalid type: floating point `-0.0015`, expected i32"},
      {R"({"domain":"a","port":123.456})", "invalid type: floating point `123.456`, expected i32"},
      {R"({"domain":"a","port":-0})", ""},
      {R"({"domain":"a","port":0.00012})", "invalid type: floating point `0.00012`, expected i32"},
      {R"({"domain":"a","port":-0.0})", "invalid type: floating point `-0.0`, expected i32"},
      {R"({"domain":"a","port":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"domain":"a","port":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
      {R"({"domain":"a","port":null})", "invalid type: null, expected i32"},
      {R"({"domain":"a","inner":null})", "invalid type: null, expected a sequence"},
      {R"({"domain":"a","inner":[{"name":"n"},["m",3]]})", ""},
      {R"({"domain":"a","inner":[{"name":"n"},{}]})", "missing field `name`"},
      {R"({"domain":"a","inner":[["m"]]})", "invalid length 1, expected struct Inner with 2 elements"},
      {R"({"domain":"a","inner":["m"]})", "invalid type: string \"m\", expected struct Inner"},
  });
}

TEST(RecordReader, QuotesFoundTextsWithEscapes) {
  auto r = records::testing::from_value_text<Outer>(R"({"domain":"a\"b\\c\nd\u0001\u007f"})");
  ASSERT_TRUE(r.ok());
  // Reading the text as a boolean forces a type error, the only way to see the quoted form; the
  // error of a list item comes back without its position.
  auto e = records::read<std::vector<bool>>(nlohmann::json::parse(R"(["a\"b\\c\nd\u0001\u007f"])"));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), R"(invalid type: string "a\"b\\c\nd\u{1}\u{7f}", expected a boolean)");
}

TEST(RecordReader, ObjectMembersAreVisitedInByteOrderOfTheirKeys) {
  // Two wrong values: the one whose key sorts first is reported, whatever the text order.
  auto r = records::testing::from_value_text<Outer>(R"({"speed":"x","extra":1,"domain":"a"})");
  ASSERT_FALSE(r.ok());
  // Sorted, the keys are domain, extra, speed: domain reads well, then the integer in extra ends
  // the reading before speed is looked at.
  EXPECT_EQ(r.error(), "invalid type: integer `1`, expected a string");
  // A type error wins over a missing field.
  r = records::testing::from_value_text<Outer>(R"({"port":"7"})");
  ASSERT_FALSE(r.ok());
  // The required domain is absent too, but missing fields are looked for only after all members
  // have been read, so the wrong port is met first.
  EXPECT_EQ(r.error(), "invalid type: string \"7\", expected i32");
}

TEST(RecordReader, ReadsValuesAndDefaults) {
  // Keys match exactly, so Domain counts as unknown and its number is not checked against the text
  // type of domain; the nested value under unknown is skipped in the same way.
  auto r = records::testing::from_value_text<Outer>(
      R"({"domain":"d","Domain":5,"unknown":{"x":[1,{}]},"inner":[{"name":"n","limit":9}]})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->domain, "d");
  EXPECT_FALSE(r->extra);
  EXPECT_FALSE(r->speed);
  EXPECT_EQ(r->port, 7);
  ASSERT_EQ(r->inner.size(), 1u);
  EXPECT_EQ(r->inner[0].limit, std::optional<uint64_t>(9));

  // The array stops after the third position, which is allowed because inner and port are
  // defaulted; the number is the largest that speed can hold.
  auto a = records::testing::from_value_text<Outer>(R"(["d","x",18446744073709551615])");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->extra, std::optional<std::string>("x"));
  EXPECT_EQ(a->speed, std::optional<uint64_t>(UINT64_MAX));
}

TEST(RecordReader, TextWithDuplicatesKeptRefusesAKnownKeyGivenTwice) {
  using records::Duplicates;
  // An error of "!" stands for some parser message whose exact wording is not fixed here. A
  // repeated x is accepted with duplicates kept because only keys in the schema are tracked, and a
  // wrong type in extra is reported before the second domain because it comes first in the text.
  const struct {
    std::string text;
    Duplicates mode;
    std::string error;  // empty: reads
    std::string domain;
  } cases[] = {
      {R"({"domain":"a","domain":"b"})", Duplicates::kKept, "duplicate field `domain`", ""},
      {R"({"domain":"a","domain":"b"})", Duplicates::kLastWins, "", "b"},
      {R"({"domain":"a","x":1,"x":2})", Duplicates::kKept, "", "a"},
      {R"({"domain":"a","inner":[{"name":"n","name":"m"}]})", Duplicates::kKept,
       "duplicate field `name`", ""},
      // Text order: the first faulty member in the text is reported.
      {R"({"speed":"x","extra":1,"domain":"a"})", Duplicates::kKept,
       "invalid type: string \"x\", expected u64", ""},
      {R"({"extra":1,"domain":"a","domain":"b"})", Duplicates::kKept,
       "invalid type: integer `1`, expected a string", ""},
      {R"({"domain":"a"} x)", Duplicates::kKept, "!", ""},
      {R"({"domain":"a"} x)", Duplicates::kLastWins, "!", ""},
      {R"( ["a",null,null] )", Duplicates::kKept, "", "a"},
  };
  for (const auto& c : cases) {
    auto r = records::read_text<Outer>(c.text, c.mode);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      EXPECT_EQ(r->domain, c.domain);
    } else if (c.error == "!") {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_NE(r.error().find("parse error"), std::string::npos) << r.error();
      // Checks that parse has cut the bracketed exception name off the front of the message.
      EXPECT_EQ(r.error().find("json.exception"), std::string::npos) << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

// Repeats the opening text, puts the inner text in the middle and repeats the closing text as
// often: Nested(2) gives [[]]. An opening such as [{"k": adds two levels for each repetition.
std::string Nested(std::size_t depth, std::string_view open = "[", std::string_view close = "]",
                   std::string_view inner = "") {
  std::string s;
  s.reserve(depth * (open.size() + close.size()) + inner.size());
  for (std::size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

// Arrays and objects count alike; the bound holds anywhere in the text, also inside members that
// the record skips, and in both modes; a deep text fails without exhausting the stack.
TEST(RecordReader, NestingBeyondTheBoundFailsWithOneText) {
  using records::Duplicates;
  const std::string deep = "recursion limit exceeded";
  // The outer object is itself one level, so 127 arrays inside it reach 128 and read, while 128
  // make 129 and fail. Pairs count double: 64 give 1 + 128 = 129, whereas 63 and one empty array
  // give 1 + 126 + 1 = 128. Under inner, the object and its list take two levels, which leaves
  // room for 126 records.
  const struct {
    std::string text;
    std::string error;  // empty: reads
  } cases[] = {
      {R"({"domain":"a","x":)" + Nested(127) + "}", ""},
      {R"({"domain":"a","x":)" + Nested(128) + "}", deep},
      {R"({"domain":"a","x":)" + Nested(64, "[{\"k\":", "}]", "1") + "}", deep},
      {R"({"domain":"a","x":)" + Nested(63, "[{\"k\":", "}]", "[]") + "}", ""},
      {R"({"domain":"a","inner":[)" + Nested(126, "{\"name\":\"n\",\"y\":", "}", "1") + "]}", ""},
      {R"({"domain":"a","inner":[)" + Nested(127, "{\"name\":\"n\",\"y\":", "}", "1") + "]}", deep},
      // The first fault in the text ends the parse: a syntax error before the deep part wins.
      {R"({"domain":"a",,"x":)" + Nested(200) + "}", "!"},
      {R"({"domain":"a","x":)" + Nested(200, "[", "]", "1") + ",}", deep},
      {Nested(100000), deep},
      {Nested(500000, "{\"a\":", "}", "0"), deep},
  };
  for (auto mode : {Duplicates::kKept, Duplicates::kLastWins}) {
    for (const auto& c : cases) {
      // Only the start of the text is shown on failure, since the longest cases run to millions of
      // characters.
      SCOPED_TRACE(c.text.substr(0, 60));
      auto r = records::read_text<Outer>(c.text, mode);
      if (c.error.empty()) {
        EXPECT_TRUE(r.ok()) << r.error();
      } else if (c.error == "!") {
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().find("parse error"), std::string::npos) << r.error();
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
      }
    }
  }
  // A JSON value member keeps what was read, 128 levels included.
  auto value = records::read_text<nlohmann::json>(Nested(128), Duplicates::kLastWins);
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_EQ(value->dump(), Nested(128));
}

// Trees made from values of any depth are converted, copied and destroyed without recursion.
TEST(RecordReader, DeepTreesFromValuesNeedNoStack) {
  // Together these make 300000 levels, far beyond kMaxDepth, which binds parse but not from_json.
  constexpr std::size_t kPairs = 150000;  // an array and an object each
  auto value = nlohmann::json::parse(Nested(kPairs, "[{\"k\":", "}]", "7"));  // built iteratively
  records::Node copy;
  {
    records::Node node = records::from_json(value);
    // The source dies at the end of this block, so the walk below also proves that the copy owns
    // all its nodes.
    copy = node;
  }
  std::size_t depth = 0;
  const records::Node* n = &copy;
  // Goes down one level a step until it meets the number, which is kUnsigned because 7 is not
  // negative; a lost key would end the loop with null.
  while (n != nullptr && n->kind != records::Node::Kind::kUnsigned) {
    n = n->kind == records::Node::Kind::kArray ? &n->items.at(0) : n->find("k");
    ++depth;
  }
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(depth, 2 * kPairs);
  EXPECT_EQ(n->uint, 7u);

  nlohmann::json back = records::to_json(copy);
  depth = 0;
  const nlohmann::json* j = &back;
  while (j->is_array() || j->is_object()) {
    j = j->is_array() ? &j->at(0) : &j->at("k");
    ++depth;
  }
  // The way back to a JSON value must keep both the number of levels and the innermost 7.
  EXPECT_EQ(depth, 2 * kPairs);
  EXPECT_EQ(*j, 7);
}

TEST(RecordReader, NodeKeepsTextOrderAndConvertsBackToAValue) {
  auto n = records::parse(R"({"b":1,"a":[true,-2,2.5,"s",null],"b":3})", records::Duplicates::kKept);
  ASSERT_TRUE(n.ok());
  // Both b members are kept, one on each side of a, which the object form below cannot show.
  ASSERT_EQ(n->members.size(), 3u);
  EXPECT_EQ(n->members[0].first, "b");
  // Of the values 1 and 3 the later one is found, and to_json makes the same choice while its
  // object puts a before b.
  EXPECT_EQ(n->find("b")->uint, 3u);
  EXPECT_EQ(records::to_json(*n).dump(), R"({"a":[true,-2,2.5,"s",null],"b":3})");
  EXPECT_EQ(n->find("zz"), nullptr);
}

}  // namespace
