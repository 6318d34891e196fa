/*
 * Turns JSON text or a JSON value into a tree of Node objects and back, and holds the copying,
 * moving and destruction of that tree. Text goes through parser events into a builder, which keeps
 * the path of open containers on a stack and writes each value straight into its place under the
 * root. The conversions and the deep copy share one pattern: a list of pending pairs of source and
 * target, where a container's children are sized before their addresses are put on the list.
 */
#include "records/node.h"

#include <algorithm>
#include <string_view>

namespace records {
namespace {

// Builds a Node tree from the parser's events. kKept keeps text order and every duplicate; kLastWins
// sorts each object's members by key as it closes and keeps only the last of each key, as a JSON
// value does.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TreeBuilder(Duplicates mode) : mode_(mode) {}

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
    // A minus sign alone does not make a number signed: -0 arrives here as 0 and is stored as
    // kUnsigned, which keeps kSigned for negative values.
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
  bool start_object(std::size_t) override { return open(Node::Kind::kObject); }
  bool key(string_t& k) override {
    // The value starts as null and is filled by the next event, for which slot returns the second
    // half of this last member.
    stack_.back()->members.push_back(Member{std::move(k), Node{}});
    return true;
  }
  bool end_object() override {
    // Sorting waits until the object closes: its members are complete by then, and the stack holds
    // no pointer into them any more.
    if (mode_ == Duplicates::kLastWins) keep_last_sorted(stack_.back()->members);
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Node::Kind::kArray); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  // Gives the place for the next value: the root when nothing is open, a new last item of an open
  // array, or the value of the member that key has just added.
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
  bool open(Node::Kind kind) {
    // The stack size is the number of containers already open, so the 128th opens with 127 on the
    // stack and the 129th is refused.
    if (stack_.size() >= kMaxDepth) {
      error = kDepthError;
      return false;  // the parser stops at once
    }
    Node* s = slot();
    s->kind = kind;
    stack_.push_back(s);
    return true;
  }
  static void keep_last_sorted(std::vector<Member>& members) {
    // The sort must be stable: equal keys then keep their text order, so the last of a run is the
    // last one in the text. For b:1, a:2, b:3 it gives a:2, b:1, b:3; the loop skips b:1 because
    // its neighbour has the same key, moves b:3 to index 1, and the erase leaves a:2, b:3.
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.first < b.first; });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
      if (kept != i) members[kept] = std::move(members[i]);
      ++kept;
    }
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
  }

  Duplicates mode_;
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

// Copies the scalar part of a node; containers get their children sized, not filled.
void copy_shallow(const Node& from, Node& to) {
  to.kind = from.kind;
  to.boolean = from.boolean;
  to.sint = from.sint;
  to.uint = from.uint;
  to.real = from.real;
  to.text = from.text;
  to.items.clear();
  to.members.clear();
  // Sized once, before copy_tree takes the children's addresses; growing the vectors later would
  // leave its pending pointers dangling.
  to.items.resize(from.items.size());
  to.members.resize(from.members.size());
  for (std::size_t i = 0; i < from.members.size(); ++i) to.members[i].first = from.members[i].first;
}

// Deep copy without recursion: every (source, target) pair waits on a stack of its own.
void copy_tree(const Node& from, Node& to) {
  std::vector<std::pair<const Node*, Node*>> pending{{&from, &to}};
  while (!pending.empty()) {
    auto [src, dst] = pending.back();
    pending.pop_back();
    copy_shallow(*src, *dst);
    for (std::size_t i = 0; i < src->items.size(); ++i) pending.emplace_back(&src->items[i], &dst->items[i]);
    for (std::size_t i = 0; i < src->members.size(); ++i) {
      pending.emplace_back(&src->members[i].second, &dst->members[i].second);
    }
  }
}

}  // namespace

Node::Node(const Node& other) { copy_tree(other, *this); }

Node& Node::operator=(const Node& other) {
  if (this != &other) {
    // The copy is complete before the old content is released, so the source may be a node inside
    // this very tree.
    Node copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Moving leaves the source's vectors empty, so its destructor returns at once, and noexcept lets a
// growing vector move its nodes rather than deep copy them.
Node::Node(Node&& other) noexcept = default;
Node& Node::operator=(Node&& other) noexcept = default;

// Children are moved onto a heap stack and emptied before they die, so no destructor recurses.
Node::~Node() {
  if (items.empty() && members.empty()) return;
  std::vector<Node> pending;
  auto take_children = [&pending](Node& n) {
    for (auto& item : n.items) pending.push_back(std::move(item));
    for (auto& member : n.members) pending.push_back(std::move(member.second));
    n.items.clear();
    n.members.clear();
  };
  take_children(*this);
  while (!pending.empty()) {
    // The node is moved out before the pop because take_children appends to pending; when last
    // dies at the end of the round it has no children left.
    Node last = std::move(pending.back());
    pending.pop_back();
    take_children(last);
  }
}

const Node* Node::find(std::string_view key) const {
  const Node* found = nullptr;
  for (const auto& [k, v] : members) {
    // There is no early exit, since a later member with the same key replaces an earlier match.
    if (k == key) found = &v;
  }
  return found;
}

common::Result<Node> parse(std::string_view text, Duplicates mode) {
  TreeBuilder b(mode);
  // The final true makes the parser refuse anything but white space after the document.
  bool ok = nlohmann::json::sax_parse(text, &b, nlohmann::json::input_format_t::json, true);
  if (!ok) return common::Err{strip_exception_id(b.error.empty() ? "parse error" : b.error)};
  return std::move(b.root);
}

Node from_json(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  Node root;
  std::vector<std::pair<const nlohmann::json*, Node*>> pending{{&value, &root}};
  while (!pending.empty()) {
    auto [v, n] = pending.back();
    pending.pop_back();
    switch (v->type()) {
      // The target was created as kNull, so nothing has to be written; a binary value thus turns
      // into null as well.
      case T::null:
      case T::discarded:
      case T::binary:
        break;
      case T::boolean:
        n->kind = Node::Kind::kBool;
        n->boolean = v->get<bool>();
        break;
      case T::number_integer: {
        auto i = v->get<int64_t>();
        // A JSON value built by code can hold a non-negative number under the signed type; it is
        // brought to kUnsigned, just as the builder does for text.
        if (i < 0) {
          n->kind = Node::Kind::kSigned;
          n->sint = i;
        } else {
          n->kind = Node::Kind::kUnsigned;
          n->uint = static_cast<uint64_t>(i);
        }
        break;
      }
      case T::number_unsigned:
        n->kind = Node::Kind::kUnsigned;
        n->uint = v->get<uint64_t>();
        break;
      case T::number_float:
        n->kind = Node::Kind::kFloat;
        n->real = v->get<double>();
        break;
      case T::string:
        n->kind = Node::Kind::kString;
        n->text = v->get_ref<const std::string&>();
        break;
      case T::array: {
        n->kind = Node::Kind::kArray;
        n->items.resize(v->size());  // sized once: the pointers below stay valid
        std::size_t i = 0;
        for (const auto& e : *v) pending.emplace_back(&e, &n->items[i++]);
        break;
      }
      case T::object: {
        n->kind = Node::Kind::kObject;
        n->members.resize(v->size());
        std::size_t i = 0;
        for (auto it = v->begin(); it != v->end(); ++it, ++i) {
          n->members[i].first = it.key();
          pending.emplace_back(&*it, &n->members[i].second);
        }
        break;
      }
    }
  }
  return root;
}

nlohmann::json to_json(const Node& node) {
  nlohmann::json root;
  std::vector<std::pair<const Node*, nlohmann::json*>> pending{{&node, &root}};
  while (!pending.empty()) {
    auto [n, out] = pending.back();
    pending.pop_back();
    switch (n->kind) {
      case Node::Kind::kNull: *out = nullptr; break;
      case Node::Kind::kBool: *out = n->boolean; break;
      case Node::Kind::kSigned: *out = n->sint; break;
      case Node::Kind::kUnsigned: *out = n->uint; break;
      case Node::Kind::kFloat: *out = n->real; break;
      case Node::Kind::kString: *out = n->text; break;
      case Node::Kind::kArray: {
        *out = nlohmann::json::array();
        auto& array = out->get_ref<nlohmann::json::array_t&>();
        array.resize(n->items.size());  // sized once: the pointers below stay valid
        for (std::size_t i = 0; i < n->items.size(); ++i) pending.emplace_back(&n->items[i], &array[i]);
        break;
      }
      case Node::Kind::kObject: {
        *out = nlohmann::json::object();
        auto& object = out->get_ref<nlohmann::json::object_t&>();
        // Walked from the end so that the last of duplicate keys is the one converted.
        for (auto it = n->members.rbegin(); it != n->members.rend(); ++it) {
          // Objects are maps, whose entries stay put on insertion, so the pointer to a value stays
          // valid. With b:1, a:2, b:3 the walk inserts b for 3, then a, and the second b finds its
          // slot taken and is dropped.
          auto [slot, fresh] = object.try_emplace(it->first);
          if (fresh) pending.emplace_back(&it->second, &slot->second);
        }
        break;
      }
    }
  }
  return root;
}

}  // namespace records
