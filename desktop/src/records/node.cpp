#include "records/node.h"

#include <string_view>

namespace records {
namespace {

// Builds a Node tree in text order, keeping duplicate keys.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  Node root;
  std::string error;

  bool null() override { return put(Node{}); }
  bool boolean(bool v) override {
    Node n;
    n.kind = Node::Kind::kBool;
    n.boolean = v;
    return put(std::move(n));
  }
  bool number_integer(number_integer_t v) override {
    Node n;
    if (v < 0) {
      n.kind = Node::Kind::kSigned;
      n.sint = v;
    } else {
      n.kind = Node::Kind::kUnsigned;
      n.uint = static_cast<uint64_t>(v);
    }
    return put(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Node n;
    n.kind = Node::Kind::kUnsigned;
    n.uint = v;
    return put(std::move(n));
  }
  bool number_float(number_float_t v, const string_t&) override {
    Node n;
    n.kind = Node::Kind::kFloat;
    n.real = v;
    return put(std::move(n));
  }
  bool string(string_t& v) override {
    Node n;
    n.kind = Node::Kind::kString;
    n.text = std::move(v);
    return put(std::move(n));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    Node n;
    n.kind = Node::Kind::kObject;
    return open(std::move(n));
  }
  bool key(string_t& k) override {
    stack_.back()->members.push_back(Member{std::move(k), Node{}});
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Node n;
    n.kind = Node::Kind::kArray;
    return open(std::move(n));
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  Node* slot() {
    if (stack_.empty()) return &root;
    Node* top = stack_.back();
    if (top->kind == Node::Kind::kArray) {
      top->items.emplace_back();
      return &top->items.back();
    }
    return &top->members.back().second;
  }
  bool put(Node n) {
    *slot() = std::move(n);
    return true;
  }
  bool open(Node n) {
    Node* s = slot();
    *s = std::move(n);
    stack_.push_back(s);
    return true;
  }
  // Pointers stay valid: a container only grows while it is the innermost open one.
  std::vector<Node*> stack_;
};

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
std::string strip_exception_id(std::string what) {
  if (!what.empty() && what[0] == '[') {
    auto close = what.find("] ");
    if (close != std::string::npos) what.erase(0, close + 2);
  }
  return what;
}

}  // namespace

const Node* Node::find(std::string_view key) const {
  const Node* found = nullptr;
  for (const auto& [k, v] : members) {
    if (k == key) found = &v;
  }
  return found;
}

common::Result<Node> parse(std::string_view text, Duplicates mode) {
  if (mode == Duplicates::kLastWins) {
    try {
      return from_json(nlohmann::json::parse(text));
    } catch (const nlohmann::json::exception& e) {
      return common::Err{strip_exception_id(e.what())};
    }
  }
  TreeBuilder b;
  bool ok = nlohmann::json::sax_parse(text, &b, nlohmann::json::input_format_t::json, true);
  if (!ok) return common::Err{strip_exception_id(b.error.empty() ? "parse error" : b.error)};
  return std::move(b.root);
}

Node from_json(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  Node n;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      break;
    case T::boolean:
      n.kind = Node::Kind::kBool;
      n.boolean = v.get<bool>();
      break;
    case T::number_integer: {
      auto i = v.get<int64_t>();
      if (i < 0) {
        n.kind = Node::Kind::kSigned;
        n.sint = i;
      } else {
        n.kind = Node::Kind::kUnsigned;
        n.uint = static_cast<uint64_t>(i);
      }
      break;
    }
    case T::number_unsigned:
      n.kind = Node::Kind::kUnsigned;
      n.uint = v.get<uint64_t>();
      break;
    case T::number_float:
      n.kind = Node::Kind::kFloat;
      n.real = v.get<double>();
      break;
    case T::string:
      n.kind = Node::Kind::kString;
      n.text = v.get_ref<const std::string&>();
      break;
    case T::binary:
      break;
    case T::array:
      n.kind = Node::Kind::kArray;
      n.items.reserve(v.size());
      for (const auto& e : v) n.items.push_back(from_json(e));
      break;
    case T::object:
      n.kind = Node::Kind::kObject;
      n.members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) n.members.push_back(Member{it.key(), from_json(*it)});
      break;
  }
  return n;
}

nlohmann::json to_json(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kNull:
      return nullptr;
    case Node::Kind::kBool:
      return n.boolean;
    case Node::Kind::kSigned:
      return n.sint;
    case Node::Kind::kUnsigned:
      return n.uint;
    case Node::Kind::kFloat:
      return n.real;
    case Node::Kind::kString:
      return n.text;
    case Node::Kind::kArray: {
      auto a = nlohmann::json::array();
      for (const auto& e : n.items) a.push_back(to_json(e));
      return a;
    }
    case Node::Kind::kObject: {
      auto o = nlohmann::json::object();
      for (const auto& [k, v] : n.members) o[k] = to_json(v);
      return o;
    }
  }
  return nullptr;
}

}  // namespace records
