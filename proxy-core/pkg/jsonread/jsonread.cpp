/*
 * Turns JSON text into checked fields and writes JSON back out for replies. Parse caps nesting
 * while the parser runs, and an Object then views the parsed value: its typed getters go through
 * Member and that through Raw, so absent and null are settled before a type is looked at, and a
 * mismatch ends in wrongType. RawMember and CompactRaw work on the original text instead, using
 * skip helpers that check no syntax and so need text that Parse has accepted.
 */
#include "pkg/jsonread/jsonread.h"

#include <limits>
#include <string>

namespace jsonread {

Json Parse(std::string_view text) {
  // depth counts the containers around the one that starts: 0 for the outermost.
  const Json::parser_callback_t bound = [](int depth, Json::parse_event_t event, Json&) {
    // Depth starts at 0, so with kMaxDepth at 128 the starts at depths 0 to 127 pass and the 129th
    // level throws while the text is still being read.
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxDepth) {
      throw Error("syntax error: nested deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), bound);
  } catch (const nlohmann::json::exception& e) {
    // The depth error thrown by the callback is no nlohmann exception, so it passes this handler
    // with its own text.
    throw Error(e.what());
  }
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view t, std::size_t i) {
  while (i < t.size() && isSpace(t[i])) ++i;
  return i;
}

// Just past the string that opens at t[i].
std::size_t skipString(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      // Steps over the escaped character as well, so the quote in "a\"b" does not end the string.
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// Just past the valid value that starts at t[i]; containers by counting, never by recursion.
std::size_t skipValue(std::string_view t, std::size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return skipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    // Both bracket kinds share one counter, which is enough because valid text pairs them. Strings
    // are jumped whole, so in [1, {"c": "}"}] the depth runs 1, 2, 1, 0 and the quoted brace is
    // not counted.
    std::size_t depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = skipString(t, i);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < t.size() && !isSpace(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
  return i;
}

bool keyIs(std::string_view quoted, std::string_view key) {
  const std::string_view inner = quoted.substr(1, quoted.size() >= 2 ? quoted.size() - 2 : 0);
  if (inner.find('\\') == std::string_view::npos) return inner == key;
  try {
    return Json::parse(quoted).get_ref<const std::string&>() == key;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

// Walks the members of the outermost object only, since skipValue passes nested containers whole.
// The result is a view into text and lives no longer than its storage.
std::optional<std::string_view> RawMember(std::string_view text, std::string_view key) {
  std::size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  std::optional<std::string_view> found;
  for (++i;;) {
    i = skipSpace(text, i);
    if (i >= text.size() || text[i] != '"') break;
    const std::size_t keyEnd = skipString(text, i);
    const std::string_view quoted = text.substr(i, keyEnd - i);
    i = skipSpace(text, keyEnd);
    if (i >= text.size() || text[i] != ':') break;
    i = skipSpace(text, i + 1);
    const std::size_t valueEnd = skipValue(text, i);
    // No early return on a match: a later duplicate must replace the earlier one to agree with
    // Parse.
    if (keyIs(quoted, key)) found = text.substr(i, valueEnd - i);
    i = skipSpace(text, valueEnd);
    if (i >= text.size() || text[i] != ',') break;
    ++i;
  }
  return found;
}

std::string CompactRaw(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '"') {
      if (!isSpace(text[i])) out += text[i];
      ++i;
      continue;
    }
    // The whole string is copied here, quotes included, so white space inside it survives while
    // that between tokens is dropped above.
    const std::size_t end = skipString(text, i);
    for (; i < end; ++i) {
      switch (text[i]) {
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default: out += text[i];
      }
    }
  }
  return out;
}

std::string_view TypeName(const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "boolean";
    // The parser stores whole numbers from 0 up as unsigned and negative ones as signed; error
    // texts use one name for both.
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer";
    case nlohmann::json::value_t::number_float: return "number";
    default: return "value";
  }
}

Object::Object(const Json& value, std::string path) : obj_(nullptr), path_(std::move(path)) {
  // obj_ stays null, so Raw finds no member and the getters report every field as absent.
  if (value.is_null()) return;
  if (!value.is_object()) {
    throw Error("cannot read " + std::string(TypeName(value)) + " as object" +
                (path_.empty() ? std::string() : " " + path_));
  }
  obj_ = &value;
}

std::string Object::Path(std::string_view key) const {
  if (path_.empty()) return std::string(key);
  // An element index joins without a dot: "servers" and "[2]" give "servers[2]", while "client"
  // and "port" give "client.port".
  if (!key.empty() && key.front() == '[') return path_ + std::string(key);
  return path_ + "." + std::string(key);
}

void Object::wrongType(std::string_view key, const Json& got, std::string_view want) const {
  std::string got_name(TypeName(got));
  if (got.is_number_float()) got_name = "number " + got.dump();
  // TypeName would call -1 an integer, which explains little when an unsigned integer was wanted,
  // so the text shows the value: "number -1".
  if (got.type() == Json::value_t::number_integer && got.get<std::int64_t>() < 0 &&
      want == "unsigned integer") {
    got_name = "number " + got.dump();
  }
  throw Error("cannot read " + got_name + " into field " + Path(key) + " of type " +
              std::string(want));
}

const Json* Object::Raw(std::string_view key) const {
  if (obj_ == nullptr) return nullptr;
  auto it = obj_->find(key);
  return it == obj_->end() ? nullptr : &*it;
}

const Json* Object::Member(std::string_view key) const {
  const Json* v = Raw(key);
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

bool Object::Text(std::string_view key, std::string& out) const {
  const Json* v = Member(key);
  if (v == nullptr) return false;
  if (!v->is_string()) wrongType(key, *v, "string");
  out = v->get_ref<const std::string&>();
  return true;
}

bool Object::Bool(std::string_view key, bool& out) const {
  const Json* v = Member(key);
  if (v == nullptr) return false;
  if (!v->is_boolean()) wrongType(key, *v, "boolean");
  out = v->get<bool>();
  return true;
}

bool Object::Int(std::string_view key, std::int64_t& out) const {
  const Json* v = Member(key);
  if (v == nullptr) return false;
  // Compares the exact type because is_number_integer() is also true for unsigned storage, whose
  // upper half does not fit int64.
  if (v->type() == Json::value_t::number_integer) {  // signed storage: always fits
    out = v->get<std::int64_t>();
    return true;
  }
  // The range is tested before the cast: 9223372036854775807 is accepted, and one more falls
  // through to wrongType instead of wrapping negative.
  if (v->is_number_unsigned() &&
      v->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v->get<std::uint64_t>());
    return true;
  }
  wrongType(key, *v, "integer");
}

bool Object::Uint(std::string_view key, std::uint64_t& out) const {
  const Json* v = Member(key);
  if (v == nullptr) return false;
  if (v->is_number_unsigned()) {
    out = v->get<std::uint64_t>();
    return true;
  }
  // Parsed numbers from 0 up are already unsigned; this branch serves values built in code from
  // signed integers.
  if (v->type() == Json::value_t::number_integer && v->get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(v->get<std::int64_t>());
    return true;
  }
  wrongType(key, *v, "unsigned integer");
}

std::string DumpEscaped(const Json& v) {
  // Indent -1 gives one compact line, false keeps non-ASCII characters as UTF-8, and the replace
  // handler stops dump from throwing on invalid bytes.
  const std::string raw = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 16);
  // These bytes can only stand inside strings of the dumped text, so a byte-wise pass is exact.
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace jsonread
