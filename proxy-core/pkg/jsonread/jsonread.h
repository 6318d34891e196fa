#pragma once
// Strict typed reading of JSON request records: a member that is absent or null keeps its zero
// value, a member of the wrong JSON type makes the whole record unreadable (jsonread::Error).
// Members the record does not read are ignored.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace jsonread {

// Member order of parsed documents is kept, so raw members can be echoed as they were given.
using Json = nlohmann::ordered_json;

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Deepest nesting of arrays and objects accepted from outside. Copying and writing a value
// recurses once per level, so the bound keeps every later use of a parsed value shallow.
inline constexpr int kMaxDepth = 128;

// Parses one complete JSON value nested at most kMaxDepth levels; a syntax error (an empty text
// included) or deeper nesting throws Error with the parser's own message.
Json Parse(std::string_view text);

// The text of member key of the object that text holds (the last one when the key repeats, as
// Parse keeps it); nullopt when text is no object or has no such member. text must be one valid
// JSON value (one that Parse accepted).
std::optional<std::string_view> RawMember(std::string_view text, std::string_view key);

// A valid JSON text as it was given, without the white space between its tokens and with < > &
// inside its strings written as \u003c \u003e \u0026; numbers and escapes stay as they stand.
std::string CompactRaw(std::string_view text);

// A record view over a JSON object. null reads as an object without members.
class Object {
 public:
  // path names the record in error texts ("" for the top level, "client", "servers[2]" ...).
  // The view keeps a pointer to value, which must outlive it.
  Object(const Json& value, std::string path);
  Object(Json&&, std::string) = delete;

  // Each getter leaves out untouched when the member is absent or null and returns whether it
  // was present.
  bool Text(std::string_view key, std::string& out) const;
  bool Bool(std::string_view key, bool& out) const;
  bool Int(std::string_view key, std::int64_t& out) const;   // whole numbers only, 64-bit range
  bool Uint(std::string_view key, std::uint64_t& out) const;  // whole numbers >= 0 only
  // The member whatever its type, null included; nullptr when absent.
  const Json* Raw(std::string_view key) const;
  // A non-null member, nullptr when absent or null.
  const Json* Member(std::string_view key) const;

  // Name of a member or element for nested records.
  std::string Path(std::string_view key) const;

 private:
  [[noreturn]] void wrongType(std::string_view key, const Json& got, std::string_view want) const;

  const Json* obj_;  // nullptr for null
  std::string path_;
};

// The JSON type name used in error texts ("string", "number", "object", ...).
std::string_view TypeName(const Json& v);

// Compact text of a value for replies: UTF-8 kept, invalid bytes replaced, and < > & written as
// \u003c \u003e \u0026 so a reply can never be read as markup.
std::string DumpEscaped(const Json& v);

}  // namespace jsonread
