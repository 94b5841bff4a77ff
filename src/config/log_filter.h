#pragma once

// Directive filters: which events (level, target) a log sink lets through.
//
// A filter is a comma-separated list of directives, each `LEVEL`,
// `TARGET=LEVEL` or a bare `TARGET` (every level of that target). Levels are
// trace, debug, info, warn, error and off, in any case. An event's target
// matches a directive's target T when it equals T or starts with T + "::";
// the longest matching target decides (on a tie the later directive), else
// the last bare LEVEL, else the event is off. A filter without any usable
// directive lets ERROR events through only.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvo {

// The index (TRACE 0 ... ERROR 4) is used by the Event Log mapping.
enum class LogLevel : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view level_name(LogLevel level);

// The least severe level a directive lets through; Off lets nothing through.
enum class LevelFilter : std::uint8_t {
  Trace = 0,
  Debug = 1,
  Info = 2,
  Warn = 3,
  Error = 4,
  Off = 5
};

class LogFilter {
 public:
  // Lets ERROR events through only.
  LogFilter();

  // Parses every directive; the first invalid one makes the whole text
  // invalid (its description goes to `error`).
  static bool parse_strict(std::string_view directives, LogFilter& out, std::string& error);
  // Parses every directive, skipping invalid ones; each skipped directive's
  // description is appended to `skipped`.
  static LogFilter parse_lenient(std::string_view directives, std::vector<std::string>& skipped);

  // Cheap: no allocation, a few string comparisons.
  bool enabled(LogLevel level, std::string_view target) const noexcept {
    if (static_cast<std::uint8_t>(level) < static_cast<std::uint8_t>(most_verbose_)) return false;
    return static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(decide(target));
  }

  // The least severe level any target can get through this filter.
  LevelFilter most_verbose() const noexcept { return most_verbose_; }

 private:
  struct Directive {
    std::string target;
    LevelFilter level;
  };

  LevelFilter decide(std::string_view target) const noexcept;
  // Adds one trimmed, non-empty directive; returns false with `error` set
  // when it does not parse.
  bool add(std::string_view directive, std::string& error);
  void finish(bool any_directive);

  std::vector<Directive> targets_;
  LevelFilter default_ = LevelFilter::Error;
  LevelFilter most_verbose_ = LevelFilter::Error;
};

// Whether `directives` parses as a filter; when not, `error` receives the
// parser's description of the first invalid directive.
bool validate_filter(std::string_view directives, std::string& error);

}  // namespace korvo
