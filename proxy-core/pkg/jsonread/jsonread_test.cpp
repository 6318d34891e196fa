#include "pkg/jsonread/jsonread.h"

#include <gtest/gtest.h>

namespace {

using jsonread::Json;
using jsonread::Object;

TEST(JsonRead, IntegersByRange) {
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
  const Json array = jsonread::Parse("[1]"), null = jsonread::Parse("null");
  EXPECT_THROW(Object(array, ""), jsonread::Error);
  EXPECT_NO_THROW(Object(null, ""));
}

TEST(JsonRead, ParseErrorsAndEscapedDump) {
  EXPECT_THROW(jsonread::Parse(""), jsonread::Error);
  EXPECT_THROW(jsonread::Parse("{\"a\":1} x"), jsonread::Error);
  EXPECT_THROW(jsonread::Parse("{\"a\":"), jsonread::Error);
  Json j = jsonread::Parse(R"({"z":"<a href='x'>&</a>","a":"\u4e2d"})");
  EXPECT_EQ(jsonread::DumpEscaped(j),
            "{\"z\":\"\\u003ca href='x'\\u003e\\u0026\\u003c/a\\u003e\",\"a\":\"\xe4\xb8\xad\"}");
}

}  // namespace
