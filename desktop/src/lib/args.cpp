#include "lib/args.h"

#include <nlohmann/json.hpp>

namespace lib {
namespace {

using nlohmann::json;

// What a value is, in the words of the reasons: integer `5`, string "x", map, ...
std::string Unexpected(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array: return "sequence";
    default: return "map";
  }
}

std::string ReadString(std::string_view raw) {
  json v = json::parse(raw);
  if (!v.is_string()) throw ArgError("invalid type: " + Unexpected(v) + ", expected a string");
  return v.get<std::string>();
}

}  // namespace

std::string InvalidArgsText(std::string_view key, std::string_view command, std::string_view reason) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return text;
}

std::string MissingKeyReason(std::string_view command, std::string_view key) {
  std::string text = "command ";
  text.append(command).append(" missing required key ").append(key);
  return text;
}

std::optional<std::string_view> RawArg(const platform::Args& args, std::string_view key) {
  auto found = args.Find(key);
  switch (found.presence) {
    case platform::Args::Presence::kAbsent: return std::nullopt;
    case platform::Args::Presence::kDuplicate: throw ArgError("duplicate field `" + std::string(key) + "`");
    default: return found.raw;
  }
}

Text::Value Text::Read(const platform::Args& args, std::string_view command) const {
  auto raw = RawArg(args, key);
  if (!raw) throw ArgError(MissingKeyReason(command, key));
  return ReadString(*raw);
}

OptText::Value OptText::Read(const platform::Args& args, std::string_view command) const {
  (void)command;
  auto raw = RawArg(args, key);
  if (!raw || *raw == "null") return std::nullopt;
  return ReadString(*raw);
}

}  // namespace lib
