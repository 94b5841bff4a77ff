#pragma once

// The events every module logs: a level, a target ("korvo::ua::worker"), a
// message and named fields. Call sites use the macros, which test the
// installed filters before anything is formatted or allocated:
//
//   KORVO_INFO("korvo::ua", "listening on {}", endpoint);
//   KORVO_LOG_FIELDS(korvo::LogLevel::Debug, "korvo::req",
//                    korvo::log_fields("queue_us", q, "service_us", s), "read");

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/log_filter.h"

namespace korvo {

struct Config;
struct LogConfig;

struct LogField {
  std::string name;
  std::string value;
  // Text values are written as they are; other values were formatted.
  bool text = false;
};

using LogFields = std::vector<LogField>;

template <class T>
LogField log_field(std::string_view name, const T& value) {
  using V = std::decay_t<T>;
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return {std::string(name), std::string(std::string_view(value)), true};
  } else if constexpr (std::is_same_v<V, bool>) {
    return {std::string(name), value ? "true" : "false", false};
  } else {
    return {std::string(name), fmt::format("{}", value), false};
  }
}

namespace detail {
inline void add_fields(LogFields&) {}
template <class V, class... Rest>
void add_fields(LogFields& out, std::string_view name, const V& value, const Rest&... rest) {
  out.push_back(log_field(name, value));
  add_fields(out, rest...);
}
}  // namespace detail

// Fields from name/value pairs: log_fields("a", 1, "b", "x").
template <class... Args>
LogFields log_fields(const Args&... name_value_pairs) {
  static_assert(sizeof...(Args) % 2 == 0, "log_fields takes name/value pairs");
  LogFields out;
  out.reserve(sizeof...(Args) / 2);
  detail::add_fields(out, name_value_pairs...);
  return out;
}

struct LogEvent {
  LogLevel level = LogLevel::Info;
  std::string_view target;
  std::string message;
  LogFields fields;
};

namespace detail {
// The least severe level any installed sink can let through (LevelFilter
// values; Off until a logger is installed), for the cheap first test.
extern std::atomic<std::uint8_t> g_most_verbose;
bool log_enabled_slow(LogLevel level, std::string_view target) noexcept;
}  // namespace detail

// Whether an event of this level and target would reach any sink.
inline bool log_enabled(LogLevel level, std::string_view target) noexcept {
  if (static_cast<std::uint8_t>(level) < detail::g_most_verbose.load(std::memory_order_relaxed)) {
    return false;
  }
  return detail::log_enabled_slow(level, target);
}

// Hands the event to every installed sink whose filter lets it through.
void log_dispatch(const LogEvent& event) noexcept;

template <class... Args>
void log_emit(LogLevel level, std::string_view target, LogFields fields,
              fmt::format_string<Args...> format, Args&&... args) {
  log_dispatch(
      LogEvent{level, target, fmt::format(format, std::forward<Args>(args)...), std::move(fields)});
}

// Keeps the log file's background writer running. Dropping it writes out
// the lines still queued (waiting a bounded time) and stops the writer.
class LogGuard {
 public:
  class Writer;
  LogGuard() noexcept;
  explicit LogGuard(std::shared_ptr<Writer> writer) noexcept;
  LogGuard(LogGuard&&) noexcept;
  LogGuard& operator=(LogGuard&&) noexcept;
  ~LogGuard();

  // Whether there is a file writer behind this guard.
  explicit operator bool() const noexcept { return writer_ != nullptr; }

 private:
  void release() noexcept;
  std::shared_ptr<Writer> writer_;
};

// Installs the bridge's logger: console, rolling log files and, when
// configured, the Windows Event Log. Sinks that cannot be opened are left out
// with a warning on standard error. `filter` is the configured log_level text.
[[nodiscard]] LogGuard init_logging(std::string_view filter, const LogConfig& log);

// Installs a console-only logger for the one-shot commands.
void init_console_logging(std::string_view default_filter);

}  // namespace korvo

#define KORVO_LOG(level, target, ...)                                          \
  do {                                                                         \
    if (::korvo::log_enabled((level), (target))) {                             \
      ::korvo::log_emit((level), (target), ::korvo::LogFields{}, __VA_ARGS__); \
    }                                                                          \
  } while (false)

#define KORVO_LOG_FIELDS(level, target, fields, ...)               \
  do {                                                             \
    if (::korvo::log_enabled((level), (target))) {                 \
      ::korvo::log_emit((level), (target), (fields), __VA_ARGS__); \
    }                                                              \
  } while (false)

#define KORVO_TRACE(target, ...) KORVO_LOG(::korvo::LogLevel::Trace, target, __VA_ARGS__)
#define KORVO_DEBUG(target, ...) KORVO_LOG(::korvo::LogLevel::Debug, target, __VA_ARGS__)
#define KORVO_INFO(target, ...) KORVO_LOG(::korvo::LogLevel::Info, target, __VA_ARGS__)
#define KORVO_WARN(target, ...) KORVO_LOG(::korvo::LogLevel::Warn, target, __VA_ARGS__)
#define KORVO_ERROR(target, ...) KORVO_LOG(::korvo::LogLevel::Error, target, __VA_ARGS__)
