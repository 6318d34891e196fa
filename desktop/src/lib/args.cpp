/*
 * Turns one key of a command's arguments into text, or throws ArgError with the reason. RawArg
 * finds the raw JSON and refuses a repeated key; the Read methods decide what absence means and
 * leave decoding to ReadString.
 */
#include "lib/args.h"

namespace lib {
namespace {

std::string ReadString(std::string_view raw) {
  auto read = records::read_text<std::string>(raw, records::Duplicates::kKept);
  if (!read) throw ArgError(read.error());
  return std::move(read).value();
}

}  // namespace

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
  // This compares raw JSON, so a bare null reads as absent while the quoted string "null" is still
  // text.
  if (!raw || *raw == "null") return std::nullopt;
  return ReadString(*raw);
}

}  // namespace lib
