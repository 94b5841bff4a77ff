/*
 * Carries out the start-up of `run`. It loads the configuration from --config, from a korvo.toml
 * in the current directory, or from the defaults. It then applies the command-line overrides,
 * completes and validates the configuration, starts logging, requires a DA server unless
 * simulating, and turns off QuickEdit. Finally it picks a DA source factory and hands the
 * configuration and factory to the runner. The log guard and the console guard live until
 * run_command returns, so both span the runner's whole run.
 */
#include "cli/startup.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/path_text.h"
#include "config/internal.h"
#include "da/com.h"
#include "da/loadsim.h"
#include "da/loadsim_tree.h"
#include "da/sim.h"
#include "log/logging.h"
#include "platform/win32.h"

namespace korvo {

Result<Config> load_config_or_default(const std::optional<std::filesystem::path>& path) {
  // A given path is loaded as is, so a missing file there is an error and does not fall back to
  // the defaults.
  if (path) return load_config(path_text(*path));
  std::error_code ec;
  // With the error_code overload, a status that cannot be read falls back to the defaults instead
  // of throwing.
  const auto status = std::filesystem::status("korvo.toml", ec);
  if (ec || !std::filesystem::exists(status)) return default_config();
  return load_config("korvo.toml");
}

ConsoleModeGuard ConsoleModeGuard::quick_edit_off() {
  ConsoleModeGuard guard;
  HANDLE handle = GetStdHandle(STD_INPUT_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return guard;
  DWORD mode = 0;
  if (!GetConsoleMode(handle, &mode)) return guard;
  // QuickEdit is cleared and ENABLE_EXTENDED_FLAGS set, because the console ignores a QuickEdit
  // change without that flag.
  const DWORD wanted = (mode & ~DWORD{ENABLE_QUICK_EDIT_MODE | ENABLE_EXTENDED_FLAGS}) |
                       DWORD{ENABLE_EXTENDED_FLAGS};
  // When the mode already has QuickEdit off, there is nothing to restore, and changed_ stays
  // false.
  if (wanted == mode) return guard;
  if (!SetConsoleMode(handle, wanted)) return guard;
  guard.handle_ = handle;
  guard.saved_mode_ = mode;
  guard.changed_ = true;
  return guard;
}

// The source's changed_ is cleared so that only the new owner restores the mode, once;
// quick_edit_off returns by value and emplace moves the guard.
ConsoleModeGuard::ConsoleModeGuard(ConsoleModeGuard&& o) noexcept
    : handle_(o.handle_), saved_mode_(o.saved_mode_), changed_(std::exchange(o.changed_, false)) {}

ConsoleModeGuard::~ConsoleModeGuard() {
  if (changed_) SetConsoleMode(handle_, saved_mode_);
}

Result<void> run_command(const CliCommand::Run& args, const ConsoleRunner& run_console) {
  auto loaded = load_config_or_default(args.config);
  if (!loaded) return std::move(loaded).error();
  Config config = std::move(*loaded);

  // Overrides apply only when given, and --allow-writes can only turn writes on, never off.
  if (args.prog_id) config.da.prog_id = *args.prog_id;
  if (args.port) config.ua.port = *args.port;
  if (args.bind) config.ua.bind = *args.bind;
  if (args.allow_writes) config.da.allow_writes = true;
  if (args.log) config.log_level = *args.log;

  // Completion runs after the overrides, so the root name and namespace URI derive from an
  // overriding --prog-id.
  complete_config(config);
  if (auto r = validate_config(config); !r) return r;

  // Dropped last: the log file takes every line up to the end.
  LogGuard log_guard = init_logging(config.log_level, config.log);
  // A log folder or file that cannot be opened has already been reported
  // ("file logging disabled"); claiming to log there would contradict it.
  if (file_logging_enabled(config.log) && log_guard) {
    KORVO_INFO("korvo", "logging to {} (rotation: {}, keep: {})", config.log.dir,
               config.log.rotation, config.log.keep);
  }

  // A simulated run needs no server; otherwise a non-blank prog id or a CLSID is required.
  if (!args.sim && detail::is_blank(config.da.prog_id) && !config.da.clsid) {
    return Error(
        "no DA server configured: set da.prog_id in the config, pass --prog-id, or use --sim");
  }

  // The guard is held in the optional until this function returns, so QuickEdit stays off while
  // the runner blocks and is restored afterwards.
  std::optional<ConsoleModeGuard> console_mode;
  if (!args.keep_quickedit) {
    console_mode.emplace(ConsoleModeGuard::quick_edit_off());
    if (console_mode->changed()) {
      KORVO_INFO("korvo",
                 "turned off console QuickEdit mode so a click in the window will not freeze "
                 "output (use --keep-quickedit to keep it)");
    }
  }

  DaSourceFactory factory;
  // `--sim` with 0 tags selects the plain simulated source; a positive count selects the generated
  // tree.
  if (args.sim && args.sim_tags > 0) {
    // The load tree numbers its tags in 32 bits; refuse here rather than on
    // the DA worker's thread.
    if (args.sim_tags > LoadSimTree::kMaxTags) {
      return Error(fmt::format("--sim-tags {} is too large for the simulated source (at most {})",
                               args.sim_tags, LoadSimTree::kMaxTags));
    }
    KORVO_INFO("korvo",
               "simulated DA source: generated tree with {} tags, depth {}, ids up to {} chars",
               args.sim_tags, args.sim_depth, args.sim_path_len);
    factory = make_loadsim_source(args.sim_tags, args.sim_depth, args.sim_path_len);
  } else if (args.sim) {
    factory = make_sim_source();
  } else {
    factory = make_com_source(config.da);
  }

  // Without a runner, the guards still drop here and the error is returned after the whole
  // start-up.
  if (!run_console) return Error("korvo run is not available in this build yet");
  return run_console(std::move(config), std::move(factory));
}

}  // namespace korvo
