/*
 * Builds each log line completely in memory and then hands it to a sink under a lock, so lines
 * from different threads do not mix. The templates in the header filter by level and cut long
 * arguments through CutText before write adds the time stamps and the level name. Clock and sink
 * are passed in, with the system clock and standard output as defaults.
 */
#include "pkg/logger/logger.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>

namespace logger {

namespace {

constexpr std::array<std::string_view, 5> kNames = {"DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

// Uses the _r variants, which fill a caller's buffer, because several threads may log at once.
std::tm brokenDown(std::chrono::system_clock::time_point t, bool utc) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (utc) {
    gmtime_r(&secs, &tm);
  } else {
    localtime_r(&secs, &tm);
  }
  return tm;
}

void writeStdout(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushes after each line so it shows up at once even when stdout is a buffered pipe.
  std::fflush(stdout);
}

}  // namespace

std::string CutText(std::string text) {
  if (text.size() <= kMaxArgText) return text;
  const std::size_t full = text.size();
  // text is longer than the bound here, so text[keep] is a valid index on the first test.
  std::size_t keep = kMaxArgText;
  // Back off UTF-8 continuation bytes so no character is split.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  text.resize(keep);
  text += "...[cut, " + std::to_string(full) + " bytes]";
  return text;
}

std::string_view LevelName(Level level) {
  if (level < 0 || level >= static_cast<Level>(kNames.size())) return "UNKNOWN";
  return kNames[static_cast<std::size_t>(level)];
}

Level ParseLevel(std::string_view name) {
  std::string upper(name);
  // The cast to unsigned char matters: toupper is undefined for negative values, which bytes above
  // 127 can be.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (upper == kNames[i]) return static_cast<Level>(i);
  }
  return INFO;
}

Logger::Logger(Level threshold)
    : Logger(threshold, [] { return std::chrono::system_clock::now(); }, writeStdout, false) {}

Logger::Logger(Level threshold, Clock clock, Sink sink, bool utc)
    : threshold_(threshold), clock_(std::move(clock)), sink_(std::move(sink)), utc_(utc) {}

void Logger::write(Level level, std::string_view message) const {
  const std::tm tm = brokenDown(clock_(), utc_);
  // The writer's own stamp "YYYY/MM/DD hh:mm:ss " precedes "[YYYY-MM-DD hh:mm:ss] [LEVEL] msg".
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d [%04d-%02d-%02d %02d:%02d:%02d] [",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line;
  line.reserve(sizeof stamp + message.size() + 12);
  line += stamp;
  line += LevelName(level);
  line += "] ";
  line += message;
  // Tests for empty first, as back() on an empty view is undefined.
  if (message.empty() || message.back() != '\n') line += '\n';
  std::lock_guard lock(mu_);
  sink_(line);
}

std::shared_ptr<Logger> New(std::string_view levelName) {
  return std::make_shared<Logger>(ParseLevel(levelName));
}

}  // namespace logger
