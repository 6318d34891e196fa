#pragma once
// A JSON document as the record reader sees it. Built either from a JSON value (members sorted by
// key, one per key: the last of duplicates in the text) or straight from JSON text with the
// members in text order and duplicates kept, so that a reader can refuse a key given twice.
//
// Text from outside may be nested arbitrarily deep, so nothing here recurses: parsing refuses any
// text nested deeper than kMaxDepth (arrays and objects counted together) anywhere in it, and
// conversion, copying and destruction walk the tree with a stack of their own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace records {

struct Member;

// Deepest nesting that parse accepts; one more level fails with kDepthError and nothing else.
inline constexpr std::size_t kMaxDepth = 128;
inline constexpr std::string_view kDepthError = "recursion limit exceeded";

struct Node {
  enum class Kind : uint8_t { kNull, kBool, kSigned, kUnsigned, kFloat, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  int64_t sint = 0;   // kSigned: always negative (non-negative integers are kUnsigned)
  uint64_t uint = 0;  // kUnsigned
  double real = 0;    // kFloat: a number written with fraction or exponent, or beyond 64 bits
  std::string text;
  std::vector<Node> items;
  std::vector<Member> members;

  Node() = default;
  Node(const Node& other);
  Node& operator=(const Node& other);
  Node(Node&& other) noexcept;
  Node& operator=(Node&& other) noexcept;
  ~Node();

  // The value of the last member with this key, or null when there is none.
  const Node* find(std::string_view key) const;
};

struct Member {
  std::string first;  // key
  Node second;        // value
};

enum class Duplicates {
  kLastWins,  // as a JSON value keeps them: one member per key, sorted by key
  kKept,      // text order, every occurrence kept (readers refuse a known key given twice)
};

// Parses one JSON document (white space around it allowed). The error is the parser's message,
// or kDepthError for a text nested deeper than kMaxDepth.
common::Result<Node> parse(std::string_view text, Duplicates mode);

Node from_json(const nlohmann::json& value);
nlohmann::json to_json(const Node& node);  // duplicates: the last one wins

}  // namespace records
