#include "pkg/jsonread/jsonread.h"

#include <limits>

namespace jsonread {

Json Parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    throw Error(e.what());
  }
}

std::string_view TypeName(const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer";
    case nlohmann::json::value_t::number_float: return "number";
    default: return "value";
  }
}

Object::Object(const Json& value, std::string path) : obj_(nullptr), path_(std::move(path)) {
  if (value.is_null()) return;
  if (!value.is_object()) {
    throw Error("cannot read " + std::string(TypeName(value)) + " as object" +
                (path_.empty() ? std::string() : " " + path_));
  }
  obj_ = &value;
}

std::string Object::Path(std::string_view key) const {
  if (path_.empty()) return std::string(key);
  if (!key.empty() && key.front() == '[') return path_ + std::string(key);
  return path_ + "." + std::string(key);
}

void Object::wrongType(std::string_view key, const Json& got, std::string_view want) const {
  std::string got_name(TypeName(got));
  if (got.is_number_float()) got_name = "number " + got.dump();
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
  if (v->type() == Json::value_t::number_integer) {  // signed storage: always fits
    out = v->get<std::int64_t>();
    return true;
  }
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
  if (v->type() == Json::value_t::number_integer && v->get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(v->get<std::int64_t>());
    return true;
  }
  wrongType(key, *v, "unsigned integer");
}

std::string DumpEscaped(const Json& v) {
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
