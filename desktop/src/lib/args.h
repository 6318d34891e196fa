#pragma once
// Readers of command arguments. Each reads one top-level key of the argument object and throws
// ArgError with the reason when the value cannot be read; the dispatcher turns that into
// "invalid args `key` for command `name`: reason".
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/call.h"
#include "records/reader.h"

namespace lib {

struct ArgError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using platform::InvalidArgsText;
using platform::MissingKeyReason;

// The raw JSON text of `key`, or nullopt when absent. Throws for a key given twice.
std::optional<std::string_view> RawArg(const platform::Args& args, std::string_view key);

// A required text.
struct Text {
  using Value = std::string;
  static constexpr std::string_view kReader = "text";
  std::string_view key;
  Value Read(const platform::Args& args, std::string_view command) const;
};

// A text that reads as absent when its key is missing or null.
struct OptText {
  using Value = std::optional<std::string>;
  static constexpr std::string_view kReader = "optional text";
  std::string_view key;
  Value Read(const platform::Args& args, std::string_view command) const;
};

// How record R is read from the raw JSON text of its argument: by the typed record reader, with
// its reasons, in R's own mode (records::text_mode: as a JSON value unless R's Schema declares
// kDuplicates = records::Duplicates::kKept, which reads in text order and refuses a key given twice).
template <class R>
struct RecordReader {
  static R Read(std::string_view json) {
    auto read = records::read_text<R>(json);
    if (!read) throw ArgError(read.error());
    return std::move(read).value();
  }
};

// A structured argument record under the one key "params".
template <class R>
struct Record {
  using Value = R;
  static constexpr std::string_view kReader = "record";
  std::string_view key = "params";
  Value Read(const platform::Args& args, std::string_view command) const {
    auto raw = RawArg(args, key);
    if (!raw) throw ArgError(MissingKeyReason(command, key));
    return RecordReader<R>::Read(*raw);
  }
};

}  // namespace lib
