#pragma once
// Helpers for the record tables: read a record from JSON text as the back end's reply is read
// (a JSON value first) and give back either the record or the reader's message.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "records/reader.h"

namespace records::testing {

template <class T>
Result<T> from_value_text(std::string_view text) {
  return read<T>(nlohmann::json::parse(text));
}

struct ErrorCase {
  std::string json;
  std::string error;  // empty: reads
};

template <class T>
void expect_cases(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    auto r = from_value_text<T>(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.json << " -> " << (r.ok() ? "" : r.error());
    } else if (r.ok()) {
      ADD_FAILURE() << c.json << " read, expected: " << c.error;
    } else {
      EXPECT_EQ(r.error(), c.error) << c.json;
    }
  }
}

}  // namespace records::testing
