#include "opcua/log.h"

#include <atomic>

namespace opcua {

namespace {
std::atomic<bool (*)(LogLevel, std::string_view)> g_enabled{nullptr};
std::atomic<void (*)(LogLevel, std::string_view, std::string_view)> g_write{nullptr};
}  // namespace

void set_log_hook(LogHook hook) {
  // Clear `enabled` first so that no call site sees a new `enabled` with an
  // old `write` while the hook is being replaced.
  g_enabled.store(nullptr, std::memory_order_release);
  g_write.store(hook.write, std::memory_order_release);
  if (hook.write) g_enabled.store(hook.enabled, std::memory_order_release);
}

bool log_enabled(LogLevel level, std::string_view target) {
  auto enabled = g_enabled.load(std::memory_order_acquire);
  return enabled != nullptr && enabled(level, target);
}

void log_write(LogLevel level, std::string_view target, std::string_view message) {
  if (auto write = g_write.load(std::memory_order_acquire)) write(level, target, message);
}

}  // namespace opcua
