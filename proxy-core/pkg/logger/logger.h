#pragma once
// Levelled log lines on standard output, shared by every part of one tunnel client.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "pkg/strfmt/sprintf.h"

namespace logger {

// Longest text an argument puts into a line: outside texts (a server's refusal, a peer's error)
// can be of any size.
inline constexpr std::size_t kMaxArgText = 1024;

// text cut to kMaxArgText bytes at a character boundary and marked with its full size; shorter
// texts unchanged.
std::string CutText(std::string text);

using Level = int;
inline constexpr Level DEBUG = 0;
inline constexpr Level INFO = 1;
inline constexpr Level WARN = 2;
inline constexpr Level ERROR = 3;
inline constexpr Level FATAL = 4;

// Name of a level ("DEBUG" ... "FATAL"); out-of-range levels are named "UNKNOWN".
std::string_view LevelName(Level level);

// Threshold for a level name, case-insensitive; anything unknown (the empty name too) is INFO.
Level ParseLevel(std::string_view name);

class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Receives one complete line (newline included); called under the logger's lock.
  using Sink = std::function<void(std::string_view line)>;

  // A logger writing to standard output with the local wall clock.
  explicit Logger(Level threshold);
  // For tests: a fixed clock, a captured sink, and the time zone taken as UTC when utc is set.
  Logger(Level threshold, Clock clock, Sink sink, bool utc);

  Level threshold() const { return threshold_; }

  template <class... Args>
  void Debug(std::string_view format, const Args&... args) const { log(DEBUG, format, args...); }
  template <class... Args>
  void Info(std::string_view format, const Args&... args) const { log(INFO, format, args...); }
  template <class... Args>
  void Warn(std::string_view format, const Args&... args) const { log(WARN, format, args...); }
  template <class... Args>
  void Error(std::string_view format, const Args&... args) const { log(ERROR, format, args...); }

  bool Enabled(Level level) const { return level >= threshold_; }

 private:
  // Numbers go to the format as they are; every other argument as its text, cut to the bound.
  template <class T>
  static decltype(auto) bounded(const T& v) {
    if constexpr (std::is_arithmetic_v<T>) {
      return (v);
    } else {
      return CutText(strfmt::Sprintf("%v", v));
    }
  }
  template <class... Args>
  void log(Level level, std::string_view format, const Args&... args) const {
    if (!Enabled(level)) return;  // below the threshold nothing is even formatted
    write(level, strfmt::Sprintf(format, bounded(args)...));
  }
  void write(Level level, std::string_view message) const;

  const Level threshold_;
  const Clock clock_;
  const Sink sink_;
  const bool utc_;
  mutable std::mutex mu_;
};

// Builds the logger of a configuration document's log_level.
std::shared_ptr<Logger> New(std::string_view levelName);

}  // namespace logger
