/*
 * Builds the [da] settings of the console commands from the code defaults, and wraps stdio writes
 * and flushes so that a stream failure becomes an Error carrying the system's text.
 */
#include "cli/commands.h"

#include <cerrno>
#include <system_error>
#include <utility>

namespace korvo {

namespace {

Error system_error(int code) {
  return Error(std::generic_category().message(code));
}

}  // namespace

DaConfig da_config_from_cli(std::string prog_id, std::optional<std::string> host) {
  DaConfig config = default_da_config();
  config.prog_id = std::move(prog_id);
  config.host = std::move(host);
  return config;
}

DaConfig browse_da_config(const CliCommand::Browse& args) {
  DaConfig config = da_config_from_cli(args.prog_id, args.host);
  if (args.filter) config.leaf_filter = *args.filter;
  return config;
}

// errno is cleared first so that a failure which sets no errno is reported as EIO instead of a
// stale code. A short fwrite and a failed line break are treated as the same failure.
Result<void> write_line(std::FILE* out, std::string_view text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() ||
      std::fputc('\n', out) == EOF) {
    return system_error(errno != 0 ? errno : EIO);
  }
  return {};
}

Result<void> flush_output(std::FILE* out) {
  errno = 0;
  if (std::fflush(out) != 0) return system_error(errno != 0 ? errno : EIO);
  return {};
}

}  // namespace korvo
