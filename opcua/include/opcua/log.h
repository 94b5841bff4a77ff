#pragma once

// The stack's logging hook. The stack logs under its own targets
// ("opcua::tcp", "opcua::session", ...) through whatever the application
// installs here; with no hook installed nothing is logged. Checking whether a
// line would pass costs two atomic loads and no allocation, so call sites test
// `log_enabled` (or use OPCUA_LOG) before formatting anything.

#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace opcua {

enum class LogLevel : std::uint8_t { Trace, Debug, Info, Warn, Error };

struct LogHook {
  // Whether a line of this level and target would be written.
  bool (*enabled)(LogLevel level, std::string_view target) = nullptr;
  // Writes one line; only called after `enabled` said yes.
  void (*write)(LogLevel level, std::string_view target, std::string_view message) = nullptr;
};

// Installs (or, with an empty hook, removes) the process-wide hook.
void set_log_hook(LogHook hook);

bool log_enabled(LogLevel level, std::string_view target);
void log_write(LogLevel level, std::string_view target, std::string_view message);

template <class... Args>
void log(LogLevel level, std::string_view target, fmt::format_string<Args...> format,
         Args&&... args) {
  if (log_enabled(level, target)) {
    log_write(level, target, fmt::format(format, std::forward<Args>(args)...));
  }
}

}  // namespace opcua
