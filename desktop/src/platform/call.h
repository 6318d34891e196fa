#pragma once
// A page call as the shell hands it on: the command name, the argument object and the responder.
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/responder.h"

namespace platform {

class Shell;

// The argument object of a call. Each top-level member keeps its raw JSON text, so that a reader
// sees exactly what the page sent (records that refuse a key given twice need that).
class Args {
 public:
  enum class Presence { kAbsent, kPresent, kDuplicate };
  struct Lookup {
    Presence presence;
    std::string_view raw;  // the member's JSON text when present
  };

  Args() = default;
  // Nullopt unless `text` is one valid JSON object.
  static std::optional<Args> Parse(std::string text);

  Lookup Find(std::string_view key) const;
  const std::string& text() const { return text_; }

 private:
  struct Member {
    std::string key;
    std::size_t offset;
    std::size_t size;
  };
  std::string text_ = "{}";
  std::vector<Member> members_;
};

// The shell's texts for an argument that cannot be read: "invalid args `key` for command
// `name`: " + reason; a missing required key has the reason "command name missing required key key".
std::string InvalidArgsText(std::string_view key, std::string_view command, std::string_view reason);
std::string MissingKeyReason(std::string_view command, std::string_view key);

struct Call {
  std::string name;
  Args args;
  Responder responder;
  Shell* shell = nullptr;  // the application that received the call
};

// A bridge message, the text that the page posts: {"cmd": name, "args": {...}}; "args" may be
// left out. Nullopt for anything else.
struct Message {
  std::string cmd;
  Args args;
};
std::optional<Message> ParseMessage(std::string_view text);

}  // namespace platform
