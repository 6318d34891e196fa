#pragma once
// Typed records read from JSON. A record type T declares its layout once:
//
//   template <> struct records::Schema<LoginResponse> {
//     static constexpr std::string_view kName = "LoginResponse";
//     static constexpr auto kFields = std::make_tuple(
//         records::required("success", &LoginResponse::success),
//         records::optional("token", &LoginResponse::token), ...);
//   };
//
// Reading rules, shared by the back end's replies and the page's argument records:
// - an object is read by key (unknown keys skipped whatever they hold, keys matched exactly); the
//   first value of the wrong type ends the reading; then the first absent required field, in
//   declaration order, is reported; absent optional and defaulted fields keep the value the
//   default-constructed record gives them;
// - an array is read by position in declaration order; it may end early only where every field
//   after its end is defaulted; a longer array than the record is refused;
// - anything else is a type error naming "struct " + kName.
// A Node parsed with its duplicates kept (Duplicates::kKept) has a known key given twice refused.
//
// Reading mode of a record read from text (read_text without a mode): as a JSON value
// (Duplicates::kLastWins: members in ascending byte order of their keys, the last of duplicate
// keys wins), unless its Schema declares
//     static constexpr records::Duplicates kDuplicates = records::Duplicates::kKept;
// to be read in text order with a known key given twice refused (nested records included).
//
// Field kinds: required (must be there, null refused); optional (member is std::optional: absent
// or null gives none; in an array it still takes its position); defaulted (may be absent, also at
// the end of an array; null is refused unless the member is a std::optional).
//
// Error texts: "invalid type: <found>, expected <what>", "invalid value: integer `N`, expected
// i32", "missing field `k`", "duplicate field `k`", "invalid length N, expected struct X with M
// elements" and "invalid length N, expected fewer elements in array".
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "records/node.h"

namespace records {

template <class T>
struct Schema;  // specialised per record

template <class T>
using Result = common::Result<T>;

enum class FieldKind : uint8_t { kRequired, kOptional, kDefaulted };

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  FieldKind kind;
};

template <class R, class M>
constexpr Field<R, M> required(std::string_view key, M R::*m) {
  return {key, m, FieldKind::kRequired};
}
template <class R, class M>
constexpr Field<R, std::optional<M>> optional(std::string_view key, std::optional<M> R::*m) {
  return {key, m, FieldKind::kOptional};
}
template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view key, M R::*m) {
  return {key, m, FieldKind::kDefaulted};
}

namespace detail {

// "string \"x\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null", "sequence",
// "map": what was found, in the reader's words.
std::string unexpected(const Node& n);
std::string invalid_type(const Node& n, std::string_view expected);
std::string invalid_value_integer(const Node& n, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_length(size_t n, std::string_view expected);
std::string struct_with_elements(std::string_view name, size_t count);

template <class T, class = void>
struct declares_mode : std::false_type {};
template <class T>
struct declares_mode<T, std::void_t<decltype(Schema<T>::kDuplicates)>> : std::true_type {};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T, class = void>
struct has_schema : std::false_type {};
template <class T>
struct has_schema<T, std::void_t<decltype(Schema<T>::kName)>> : std::true_type {};

template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, int64_t>) return "i64";
  else if constexpr (std::is_same_v<T, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  else return "u64";
}

template <class T>
std::optional<std::string> read_value(const Node& n, T& out);

template <class T>
std::optional<std::string> read_record(const Node& n, T& out);

template <class T>
std::optional<std::string> read_int(const Node& n, T& out) {
  constexpr auto name = int_name<T>();
  if (n.kind == Node::Kind::kUnsigned) {
    if (n.uint > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return invalid_value_integer(n, name);
    }
    out = static_cast<T>(n.uint);
    return std::nullopt;
  }
  if (n.kind == Node::Kind::kSigned) {
    if constexpr (std::is_unsigned_v<T>) {
      return invalid_value_integer(n, name);
    } else {
      if (n.sint < static_cast<int64_t>(std::numeric_limits<T>::min())) {
        return invalid_value_integer(n, name);
      }
      out = static_cast<T>(n.sint);
      return std::nullopt;
    }
  }
  return invalid_type(n, name);
}

template <class T>
std::optional<std::string> read_value(const Node& n, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (n.kind != Node::Kind::kString) return invalid_type(n, "a string");
    out = n.text;
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (n.kind != Node::Kind::kBool) return invalid_type(n, "a boolean");
    out = n.boolean;
    return std::nullopt;
  } else if constexpr (std::is_integral_v<T>) {
    return read_int(n, out);
  } else if constexpr (std::is_same_v<T, double>) {
    switch (n.kind) {
      case Node::Kind::kFloat: out = n.real; return std::nullopt;
      case Node::Kind::kUnsigned: out = static_cast<double>(n.uint); return std::nullopt;
      case Node::Kind::kSigned: out = static_cast<double>(n.sint); return std::nullopt;
      default: return invalid_type(n, "f64");
    }
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = to_json(n);
    return std::nullopt;
  } else if constexpr (is_optional<T>::value) {
    if (n.kind == Node::Kind::kNull) {
      out.reset();
      return std::nullopt;
    }
    typename T::value_type inner{};
    if (auto e = read_value(n, inner)) return e;
    out = std::move(inner);
    return std::nullopt;
  } else if constexpr (has_schema<T>::value) {
    return read_record(n, out);
  } else {
    // std::vector<E>
    if (n.kind != Node::Kind::kArray) return invalid_type(n, "a sequence");
    T list;
    list.reserve(n.items.size());
    for (const auto& item : n.items) {
      typename T::value_type e{};
      if (auto err = read_value(item, e)) return err;
      list.push_back(std::move(e));
    }
    out = std::move(list);
    return std::nullopt;
  }
}

// Calls fn(index, field) for each field in declaration order.
template <class Tuple, class F>
constexpr void for_each_field(const Tuple& fields, F&& fn) {
  std::apply([&](const auto&... f) {
    size_t i = 0;
    (fn(i++, f), ...);
  }, fields);
}

template <class T>
std::optional<std::string> read_record(const Node& n, T& out) {
  constexpr auto& fields = Schema<T>::kFields;
  constexpr size_t count = std::tuple_size_v<std::decay_t<decltype(fields)>>;
  const std::string_view name = Schema<T>::kName;
  T rec{};
  std::optional<std::string> err;

  if (n.kind == Node::Kind::kObject) {
    bool seen[count] = {};
    for (const auto& member : n.members) {
      const std::string& key = member.first;
      const Node& value = member.second;
      for_each_field(fields, [&](size_t i, const auto& f) {
        if (err || f.key != key) return;
        if (seen[i]) {
          err = duplicate_field(key);
          return;
        }
        seen[i] = true;
        err = read_value(value, rec.*(f.member));
      });
      if (err) return err;
    }
    for_each_field(fields, [&](size_t i, const auto& f) {
      if (!err && !seen[i] && f.kind == FieldKind::kRequired) err = missing_field(f.key);
    });
    if (err) return err;
    out = std::move(rec);
    return std::nullopt;
  }

  if (n.kind == Node::Kind::kArray) {
    const size_t found = n.items.size();
    for_each_field(fields, [&](size_t i, const auto& f) {
      if (err) return;
      if (i < found) {
        err = read_value(n.items[i], rec.*(f.member));
      } else if (f.kind != FieldKind::kDefaulted) {
        err = invalid_length(found, struct_with_elements(name, count));
      }
    });
    if (err) return err;
    if (found > count) return invalid_length(found, "fewer elements in array");
    out = std::move(rec);
    return std::nullopt;
  }

  return invalid_type(n, "struct " + std::string(name));
}

}  // namespace detail

// Reads a record (or any supported value type) from a parsed document.
template <class T>
Result<T> read(const Node& n) {
  T out{};
  if (auto err = detail::read_value(n, out)) return common::Err{std::move(*err)};
  return out;
}

// Reads from a JSON value (one member per key, visited in ascending byte order).
template <class T>
Result<T> read(const nlohmann::json& v) {
  return read<T>(from_json(v));
}

// Parses the text and reads it; a parse failure gives the parser's message.
template <class T>
Result<T> read_text(std::string_view text, Duplicates mode) {
  auto node = parse(text, mode);
  if (!node) return common::Err{node.error()};
  return read<T>(*node);
}

// The mode in which T is read from text: its Schema's kDuplicates, else as a JSON value.
template <class T>
constexpr Duplicates text_mode() {
  if constexpr (detail::declares_mode<T>::value) {
    return Schema<T>::kDuplicates;
  } else {
    return Duplicates::kLastWins;
  }
}

// Parses the text and reads it in T's own mode.
template <class T>
Result<T> read_text(std::string_view text) {
  return read_text<T>(text, text_mode<T>());
}

}  // namespace records
