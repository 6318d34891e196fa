/*
 * Parses bridge messages and argument objects while keeping the raw JSON text of each top-level
 * member. The JSON library validates the text first; Members then walks it and notes each key with
 * the place of its value. ParseMessage picks the command and its arguments from those spans and
 * gives the arguments to Args::Parse, which repeats the walk on its own copy so that Find can
 * return slices of it.
 */
#include "platform/call.h"

#include <nlohmann/json.hpp>

namespace platform {
namespace {

using nlohmann::json;

// Walks text that json::accept has already validated, so the scanner only needs to find where
// each value ends.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  void SkipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool Eat(char c) {
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  char Peek() {
    SkipSpace();
    return pos_ < s_.size() ? s_[pos_] : '\0';
  }
  std::size_t pos() const { return pos_; }

  // Expects the position on the opening quote and leaves it after the closing one. A backslash
  // skips two characters, so an escaped quote does not end the string.
  void SkipString() {
    ++pos_;  // opening quote
    while (pos_ < s_.size() && s_[pos_] != '"') pos_ += s_[pos_] == '\\' ? 2 : 1;
    ++pos_;
  }
  void SkipValue() {
    SkipSpace();
    char c = s_[pos_];
    if (c == '"') return SkipString();
    if (c == '{' || c == '[') {
      // Braces and brackets share one count, which is enough because validated text nests them
      // correctly. For {"a":[1]} the depth goes 1, 2, 1, 0 and the loop stops after the last
      // brace.
      int depth = 0;
      do {
        char d = s_[pos_];
        if (d == '"') {
          SkipString();
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') --depth;
        ++pos_;
      } while (depth > 0);
      return;
    }
    while (pos_ < s_.size() && s_[pos_] != ',' && s_[pos_] != '}' && s_[pos_] != ']' &&
           s_[pos_] != ' ' && s_[pos_] != '\t' && s_[pos_] != '\n' && s_[pos_] != '\r') {
      ++pos_;
    }
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

struct Span {
  std::string key;
  // An offset rather than a view, because a short string changes its address when Args::Parse
  // moves it into the object.
  std::size_t offset;
  std::size_t size;
};

// The members of a validated JSON text, or nullopt when it is not an object.
std::optional<std::vector<Span>> Members(std::string_view text) {
  Scanner sc(text);
  if (!sc.Eat('{')) return std::nullopt;
  std::vector<Span> out;
  if (sc.Eat('}')) return out;
  do {
    sc.SkipSpace();
    std::size_t key_start = sc.pos();
    sc.SkipString();
    // Decoding the key makes one written with escapes compare equal to its plain spelling.
    std::string key = json::parse(text.substr(key_start, sc.pos() - key_start)).get<std::string>();
    sc.Eat(':');
    sc.SkipSpace();
    std::size_t start = sc.pos();
    sc.SkipValue();
    // For {"a": 12} this records key a, offset 6 and size 2.
    out.push_back({std::move(key), start, sc.pos() - start});
  } while (sc.Eat(','));
  return out;
}

}  // namespace

std::optional<Args> Args::Parse(std::string text) {
  if (!json::accept(text)) return std::nullopt;
  auto members = Members(text);
  if (!members) return std::nullopt;
  Args args;
  args.text_ = std::move(text);
  for (auto& m : *members) args.members_.push_back({std::move(m.key), m.offset, m.size});
  return args;
}

// The returned text is a view into this object and must not outlive it. A second match ends the
// search as a duplicate, without a value.
Args::Lookup Args::Find(std::string_view key) const {
  Lookup found{Presence::kAbsent, {}};
  for (const auto& m : members_) {
    if (m.key != key) continue;
    if (found.presence == Presence::kPresent) return {Presence::kDuplicate, {}};
    found = {Presence::kPresent, std::string_view(text_).substr(m.offset, m.size)};
  }
  return found;
}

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

std::optional<Message> ParseMessage(std::string_view text) {
  if (!json::accept(text)) return std::nullopt;
  auto members = Members(text);
  if (!members) return std::nullopt;
  std::optional<std::string> cmd;
  std::optional<Args> args;
  for (const auto& m : *members) {
    std::string_view raw = text.substr(m.offset, m.size);
    if (m.key == "cmd") {
      json name = json::parse(raw);
      // A repeated or non-string command refuses the whole message; members with other names are
      // ignored.
      if (cmd || !name.is_string()) return std::nullopt;
      cmd = name.get<std::string>();
    } else if (m.key == "args") {
      if (args) return std::nullopt;
      args = Args::Parse(std::string(raw));
      if (!args) return std::nullopt;
    }
  }
  if (!cmd) return std::nullopt;
  return Message{std::move(*cmd), args ? std::move(*args) : Args()};
}

}  // namespace platform
