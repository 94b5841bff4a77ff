/*
 * Parses comma-separated tracing-style directives into a LogFilter and answers which level a given
 * target may log at. Each entry is either "target=level", a bare level that sets the default, or a
 * bare target enabled at Trace. parse_strict stops at the first bad entry and leaves its output
 * untouched; parse_lenient keeps the good entries and collects a message for each bad one. Both
 * start from an Off default and must end with finish, which computes most_verbose_. decide chooses
 * the longest target that matches at a "::" boundary, else the default.
 */
#include "config/log_filter.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

namespace korvo {

namespace {

// ASCII blanks only, unlike the Unicode trim_space used elsewhere in the configuration.
constexpr std::string_view kBlanks = " \t\r\n\f\v";

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// Lowercases only the first argument, so the second must already be lowercase, as the level names
// are: "WARN" matches "warn".
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == y; });
}

std::optional<LevelFilter> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, LevelFilter> kLevels[] = {
      {"trace", LevelFilter::Trace}, {"debug", LevelFilter::Debug}, {"info", LevelFilter::Info},
      {"warn", LevelFilter::Warn},   {"error", LevelFilter::Error}, {"off", LevelFilter::Off},
  };
  for (const auto& [name, level] : kLevels) {
    if (iequals(s, name)) return level;
  }
  return std::nullopt;
}

// Rejects characters that would change how a directive splits, plus empty names.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::none_of(t.begin(), t.end(), [](char c) {
    return c == '=' || c == ',' || c == '[' || c == '{' ||
           kBlanks.find(c) != std::string_view::npos;
  });
}

// Splits at commas, trims each entry and skips empty ones.
template <class F>
void for_each_entry(std::string_view text, F f) {
  // Example "a, ,b" calls f with "a" and "b"; f returning false stops the walk.
  while (true) {
    const auto comma = text.find(',');
    const auto entry = trim(text.substr(0, comma));
    if (!entry.empty() && !f(entry)) return;
    if (comma == std::string_view::npos) return;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return "TRACE";
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
  }
  // Reached only for a value outside the named enumerators.
  return "ERROR";
}

LogFilter::LogFilter() = default;

// Example: with targets "korvo" and "korvo::da", "korvo::da::poll" matches both and takes the
// longer; "korvo_x" matches neither. Because the test is >=, a later directive for the same target
// wins.
LevelFilter LogFilter::decide(std::string_view target) const noexcept {
  bool matched = false;
  std::size_t best = 0;
  LevelFilter level = default_;
  for (const auto& d : targets_) {
    const std::string_view t = d.target;
    const bool match = target.size() == t.size()
                           ? target == t
                           : target.size() > t.size() + 1 && target.starts_with(t) &&
                                 target[t.size()] == ':' && target[t.size() + 1] == ':';
    if (match && (!matched || t.size() >= best)) {
      matched = true;
      best = t.size();
      level = d.level;
    }
  }
  return level;
}

// A bare entry is first tried as a level, so a target spelled like a level name can only be set
// with "=".
bool LogFilter::add(std::string_view d, std::string& error) {
  const auto eq = d.find('=');
  if (eq == std::string_view::npos) {
    if (auto level = parse_level(d)) {
      default_ = *level;
      return true;
    }
    if (!valid_target(d)) {
      error = fmt::format("invalid target \"{}\" in directive \"{}\"", d, d);
      return false;
    }
    targets_.push_back({std::string(d), LevelFilter::Trace});
    return true;
  }
  const auto target = trim(d.substr(0, eq));
  const auto level_text = trim(d.substr(eq + 1));
  if (!valid_target(target)) {
    error = fmt::format("invalid target \"{}\" in directive \"{}\"", target, d);
    return false;
  }
  const auto level = parse_level(level_text);
  if (!level) {
    error = fmt::format("invalid level \"{}\" in directive \"{}\"", level_text, d);
    return false;
  }
  targets_.push_back({std::string(target), *level});
  return true;
}

// With no valid directive the filter falls back to an Error default and drops any targets;
// most_verbose_ is the smallest LevelFilter among the default and every target.
void LogFilter::finish(bool any_directive) {
  if (!any_directive) {
    targets_.clear();
    default_ = LevelFilter::Error;
  }
  most_verbose_ = default_;
  for (const auto& d : targets_) most_verbose_ = std::min(most_verbose_, d.level);
}

bool LogFilter::parse_strict(std::string_view directives, LogFilter& out, std::string& error) {
  LogFilter f;
  // An Off default means that directives naming only targets, such as "korvo=info", let nothing
  // else through.
  f.default_ = LevelFilter::Off;
  bool ok = true;
  bool any = false;
  for_each_entry(directives, [&](std::string_view entry) {
    ok = f.add(entry, error);
    any = any || ok;
    return ok;
  });
  if (!ok) return false;
  f.finish(any);
  out = std::move(f);
  return true;
}

LogFilter LogFilter::parse_lenient(std::string_view directives, std::vector<std::string>& skipped) {
  LogFilter f;
  f.default_ = LevelFilter::Off;
  bool any = false;
  for_each_entry(directives, [&](std::string_view entry) {
    std::string error;
    if (f.add(entry, error)) {
      any = true;
    } else {
      skipped.push_back(std::move(error));
    }
    return true;
  });
  f.finish(any);
  return f;
}

// The filter is thrown away; only the verdict and the message matter.
bool validate_filter(std::string_view directives, std::string& error) {
  LogFilter unused;
  return LogFilter::parse_strict(directives, unused, error);
}

}  // namespace korvo
