/*
 * Pins down the reading rules with tables of small documents: which numbers fit which getter, what
 * the error texts say, where nesting stops, and how raw members are cut out of the text. Most rows
 * pass through Parse first, as RawMember and Object need a document that has been accepted.
 */
#include "pkg/jsonread/jsonread.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using jsonread::Json;
using jsonread::Object;

TEST(JsonRead, IntegersByRange) {
  // i is the value expected in v after a successful read; rows with ok false do not use it. The
  // preset 77 shows that null and absent members leave the output untouched.
  struct Row { const char* doc; bool ok; std::int64_t i; };
  for (const Row& r : {Row{R"({"v": 5})", true, 5}, Row{R"({"v": -5})", true, -5},
                       Row{R"({"v": 9223372036854775807})", true, INT64_MAX},
                       Row{R"({"v": 9223372036854775808})", false, 0},
                       Row{R"({"v": 1.0})", false, 0}, Row{R"({"v": 1e3})", false, 0},
                       Row{R"({"v": "1"})", false, 0}, Row{R"({"v": true})", false, 0},
                       Row{R"({"v": null})", true, 77}, Row{R"({})", true, 77}}) {
    Json j = jsonread::Parse(r.doc);
    std::int64_t v = 77;
    if (r.ok) {
      EXPECT_NO_THROW(Object(j, "").Int("v", v)) << r.doc;
      EXPECT_EQ(v, r.i) << r.doc;
    } else {
      EXPECT_THROW(Object(j, "").Int("v", v), jsonread::Error) << r.doc;
    }
  }
}

TEST(JsonRead, UnsignedRefusesNegativeAndFractions) {
  // The last document is one above UINT64_MAX, which the parser can only store as a floating-point
  // number, so Uint refuses it like any fraction.
  for (const char* bad : {R"({"v": -1})", R"({"v": 0.5})", R"({"v": "10"})", R"({"v": 18446744073709551616})"}) {
    std::uint64_t v = 0;
    const Json j = jsonread::Parse(bad);
    EXPECT_THROW(Object(j, "client").Uint("v", v), jsonread::Error) << bad;
  }
  std::uint64_t v = 0;
  const Json max = jsonread::Parse(R"({"v": 18446744073709551615})");
  Object(max, "").Uint("v", v);
  EXPECT_EQ(v, UINT64_MAX);
}

TEST(JsonRead, ErrorTextsNameTheField) {
  Json j = jsonread::Parse(R"({"speed_limit": -1, "port": "x"})");
  std::uint64_t u = 0;
  std::int64_t i = 0;
  try {
    Object(j, "client").Uint("speed_limit", u);
    // Reached only if Uint did not throw; FAIL then ends the test.
    FAIL();
  } catch (const jsonread::Error& e) {
    EXPECT_STREQ(e.what(), "cannot read number -1 into field client.speed_limit of type unsigned integer");
  }
  try {
    Object(j, "").Int("port", i);
    FAIL();
  } catch (const jsonread::Error& e) {
    EXPECT_STREQ(e.what(), "cannot read string into field port of type integer");
  }
  // Both values are named because Object keeps a pointer to its value and its constructor from a
  // Json rvalue is deleted.
  const Json array = jsonread::Parse("[1]"), null = jsonread::Parse("null");
  EXPECT_THROW(Object(array, ""), jsonread::Error);
  EXPECT_NO_THROW(Object(null, ""));
}

TEST(JsonRead, ParseErrorsAndEscapedDump) {
  EXPECT_THROW(jsonread::Parse(""), jsonread::Error);
  EXPECT_THROW(jsonread::Parse("{\"a\":1} x"), jsonread::Error);
  EXPECT_THROW(jsonread::Parse("{\"a\":"), jsonread::Error);
  // The input spells one character as an escape; the dump gives it back as three UTF-8 bytes,
  // while the markup characters come out escaped. Member z stays ahead of a because ordered_json
  // keeps the given order.
  Json j = jsonread::Parse(R"({"z":"<a href='x'>&</a>","a":"\u4e2d"})");
  EXPECT_EQ(jsonread::DumpEscaped(j),
            "{\"z\":\"\\u003ca href='x'\\u003e\\u0026\\u003c/a\\u003e\",\"a\":\"\xe4\xb8\xad\"}");
}

// nested(3, '[', ']') gives "[[[]]]", three levels.
std::string nested(std::size_t levels, char open, char close) {
  return std::string(levels, open) + std::string(levels, close);
}

TEST(JsonRead, NestingIsBounded) {
  const std::size_t max = jsonread::kMaxDepth;
  struct Row { std::string doc; bool ok; };
  // The object around a counts as a level too: 1 + 127 arrays just fits the bound of 128, and 1 +
  // 128 does not. In the last row the brackets are never closed, yet the depth error comes first
  // because the check runs as each container starts.
  const Row rows[] = {
      {nested(max, '[', ']'), true},
      {"{\"a\":" + nested(max - 1, '[', ']') + "}", true},
      {nested(max + 1, '[', ']'), false},
      {"{\"a\":" + nested(max, '[', ']') + "}", false},
      // The shape that used to end the process: a member 50,000 levels deep, then another.
      {"{\"a\":" + nested(50000, '[', ']') + ",\"b\":1}", false},
      {"{\"a\":" + std::string(50000, '[') + "}", false},
  };
  for (const Row& r : rows) {
    if (r.ok) {
      EXPECT_NO_THROW(jsonread::Parse(r.doc)) << r.doc.size();
    } else {
      try {
        jsonread::Parse(r.doc);
        ADD_FAILURE() << r.doc.size();
      } catch (const jsonread::Error& e) {
        // Checks the text as well, since a plain syntax error would also be a jsonread::Error.
        EXPECT_NE(std::string(e.what()).find("nested deeper than 128 levels"), std::string::npos) << e.what();
      }
    }
  }
  // Brackets inside strings are text, not nesting.
  EXPECT_NO_THROW(jsonread::Parse("[\"" + std::string(1000, '[') + "\"]"));
}

TEST(JsonRead, RawMembersAsGiven) {
  // raw is the exact slice expected, with inner spaces and escapes kept, or nullopt when no
  // top-level member has the key.
  struct Row { const char* doc; const char* key; std::optional<std::string> raw; };
  const Row rows[] = {
      {R"({"a": 1e2, "b": [1, {"c": "}"}]})", "a", "1e2"},
      {R"({"a": 1e2, "b": [1, {"c": "}"}] })", "b", R"([1, {"c": "}"}])"},
      {R"({"x": "a\"b", "fakedns" : {"t": "<\u0041>"}})", "fakedns", R"({"t": "<\u0041>"})"},
      {R"({"a": 1, "a": true})", "a", "true"},  // the parser keeps the last one too
      {R"({"\u0061": null})", "a", "null"},
      {R"({"ab": 1})", "a", std::nullopt},
      {R"([{"a": 1}])", "a", std::nullopt},
      {R"({})", "a", std::nullopt},
  };
  for (const Row& r : rows) {
    ASSERT_NO_THROW(jsonread::Parse(r.doc)) << r.doc;
    const auto got = jsonread::RawMember(r.doc, r.key);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, r.raw) << r.doc;
  }
  // Confirms that the parser also keeps the last duplicate, the behaviour RawMember has to match.
  const Json dup = jsonread::Parse(R"({"a": 1, "a": true})");
  EXPECT_EQ(dup.at("a"), Json(true));

  // Parsing and dumping would rewrite 1e2 and lose digits of the long number; working on the text
  // keeps both. The space inside the key stays, and the escape already present is not escaped
  // again.
  EXPECT_EQ(jsonread::CompactRaw(" { \"a b\" : [ 1e2 , 123456789012345678901234567890 ,\n\"<&>\\\" \\u003c\" ] } "),
            R"({"a b":[1e2,123456789012345678901234567890,"\u003c\u0026\u003e\" \u003c"]})");
}

}  // namespace
