#pragma once

// The start-up of `run`: the configuration with its command-line overrides,
// logging, the DA server check, the console's QuickEdit mode and the DA
// source factory, then the call that runs the bridge until it stops.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "base/error.h"
#include "cli/parser.h"
#include "config/config.h"
#include "da/source.h"
#include "platform/win32.h"

namespace korvo {

// `--config` when given; else korvo.toml of the current directory when
// anything of that name exists (a directory too, which then fails to load);
// else the defaults.
Result<Config> load_config_or_default(const std::optional<std::filesystem::path>& path);

// Turns the console's QuickEdit mode off for the life of the guard (a click
// into the window would otherwise freeze the output) and restores the mode
// the guard changed when it is dropped.
class ConsoleModeGuard {
 public:
  // Reads the input mode and clears QuickEdit; leaves everything alone when
  // there is no console to change. `changed()` tells whether it did.
  static ConsoleModeGuard quick_edit_off();

  ConsoleModeGuard(ConsoleModeGuard&& o) noexcept;
  ConsoleModeGuard& operator=(ConsoleModeGuard&&) = delete;
  ~ConsoleModeGuard();

  bool changed() const { return changed_; }

 private:
  ConsoleModeGuard() = default;
  HANDLE handle_ = nullptr;
  DWORD saved_mode_ = 0;
  bool changed_ = false;
};

// What runs the bridge once the start-up is done; it blocks until the bridge
// has stopped.
using ConsoleRunner = std::function<Result<void>(Config, DaSourceFactory)>;

// The whole `run` command. Without a runner it does everything up to the
// factory, tears down and reports that the bridge is not available.
Result<void> run_command(const CliCommand::Run& args, const ConsoleRunner& run_console);

}  // namespace korvo
