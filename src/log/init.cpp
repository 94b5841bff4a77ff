// Setting up the process-wide logger: console, rolling files, Event Log.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "config/config.h"
#include "log/eventlog.h"
#include "log/logging.h"
#include "log/sink.h"

namespace korvo {

namespace {

// True for an empty string as well as a whitespace-only one, so a blank KORVO_LOG counts as unset.
bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// Flushes at once so the warning appears even when the stream is buffered.
void warn(std::FILE* err, std::string_view line) {
  fmt::print(err, "{}\n", line);
  std::fflush(err);
}

// Parses a configured filter, reporting each directive it has to skip.
LogFilter configured_filter(std::string_view text, std::FILE* err) {
  std::vector<std::string> skipped;
  auto filter = LogFilter::parse_lenient(text, skipped);
  for (const auto& s : skipped)
    warn(err, fmt::format("warning: log filter directive skipped: {}", s));
  return filter;
}

// One file, opened for appending, never rotated.
class AppendFile : public LineOutput {
 public:
  // Takes ownership of the FILE and closes it on destruction.
  explicit AppendFile(std::FILE* f) : file_(f) {}
  ~AppendFile() override { std::fclose(file_); }
  void write(std::string_view line) override { std::fwrite(line.data(), 1, line.size(), file_); }
  void flush() override { std::fflush(file_); }

 private:
  std::FILE* file_;
};

}  // namespace

// Logs one session, appended to a single file through a background writer whose guard the
// SessionLog holds. Missing parent directories are created, and a failure to create them or to
// open the file returns the system message. Without KORVO_LOG the filter is "korvo=debug,info",
// and directives it skips go unreported.
Result<SessionLog> build_session_log(const std::filesystem::path& path, const LogEnvironment& env,
                                     LogClock clock) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return Error(ec.message());
  }
#ifdef _WIN32
  std::FILE* f = _wfopen(path.c_str(), L"ab");
#else
  std::FILE* f = std::fopen(path.c_str(), "ab");
#endif
  if (f == nullptr) return Error(std::error_code(errno, std::generic_category()).message());
  auto writer = std::make_shared<LogGuard::Writer>(std::make_unique<AppendFile>(f));
  SessionLog log;
  log.dispatcher = std::make_unique<LogDispatcher>();
  std::vector<std::string> skipped;
  log.dispatcher->add(
      env.filter ? *env.filter : LogFilter::parse_lenient("korvo=debug,info", skipped),
      std::make_unique<FileSink>(writer, std::move(clock)));
  log.guard = LogGuard(std::move(writer));
  return log;
}

// KORVO_LOG must parse strictly; a blank or unparsable value leaves env.filter empty, so the
// configured filters apply. NO_COLOR disables colour only when it is set to a non-empty value.
LogEnvironment read_log_environment() {
  LogEnvironment env;
  if (const char* text = std::getenv("KORVO_LOG"); text != nullptr && !blank(text)) {
    LogFilter filter;
    std::string error;
    if (LogFilter::parse_strict(text, filter, error)) env.filter = std::move(filter);
  }
  const char* no_colour = std::getenv("NO_COLOR");
  env.no_colour = no_colour != nullptr && *no_colour != '\0';
  return env;
}

// Example: "info" with requests and timing on becomes "info,korvo::req=debug,korvo::timing=debug".
std::string effective_filter_text(std::string_view filter, const LogConfig& log) {
  std::string text(filter);
  if (log.requests) text += ",korvo::req=debug";
  if (log.timing) text += ",korvo::timing=debug";
  return text;
}

// A KORVO_LOG filter overrides every configured filter, including the Event Log's. Console and
// file share the main filter. The file sink, and a non-empty guard, exist only when the directory
// is created and the first file opens.
LogStack build_log_stack(std::string_view filter, const LogConfig& log, const LogEnvironment& env,
                         std::FILE* console, std::FILE* err, LogClock clock) {
  LogStack stack;
  stack.dispatcher = std::make_unique<LogDispatcher>();
  const auto main_filter =
      env.filter ? *env.filter : configured_filter(effective_filter_text(filter, log), err);

  stack.dispatcher->add(main_filter, std::make_unique<ConsoleSink>(console, !env.no_colour, clock));

  if (file_logging_enabled(log)) {
    std::error_code ec;
    // The configured text is UTF-8, which the narrow path constructor would
    // read in the ANSI code page on Windows.
    const std::filesystem::path dir = path_from_utf8(log.dir);
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      warn(err, fmt::format("warning: cannot create log directory {}: {}; file logging disabled",
                            log.dir, ec.message()));
    } else {
      std::string error;
      auto file = RollingFile::open(dir, log_rotation_from(log.rotation), log.keep, clock, error);
      if (!file) {
        warn(err, fmt::format("warning: cannot open a log file in {}: {}; file logging disabled",
                              log.dir, error));
      } else {
        auto writer = std::make_shared<LogGuard::Writer>(std::move(file));
        stack.dispatcher->add(main_filter, std::make_unique<FileSink>(writer, clock));
        stack.guard = LogGuard(std::move(writer));
      }
    }
  }

  if (log.eventlog) {
    if (auto sink = open_event_log()) {
      // The Event Log filters on its own level text, parsed leniently and reported like the main
      // filter.
      stack.dispatcher->add(env.filter ? *env.filter : configured_filter(log.eventlog_level, err),
                            std::move(sink));
    } else {
      warn(err, "warning: cannot open the Windows Event Log; event logging disabled");
    }
  }
  return stack;
}

std::unique_ptr<LogDispatcher> build_console_stack(std::string_view default_filter,
                                                   const LogEnvironment& env, std::FILE* console,
                                                   std::FILE* err, LogClock clock) {
  auto dispatcher = std::make_unique<LogDispatcher>();
  dispatcher->add(env.filter ? *env.filter : configured_filter(default_filter, err),
                  std::make_unique<ConsoleSink>(console, !env.no_colour, std::move(clock)));
  return dispatcher;
}

// The caller must keep the returned guard alive for as long as file lines should be written.
LogGuard init_logging(std::string_view filter, const LogConfig& log) {
  auto stack =
      build_log_stack(filter, log, read_log_environment(), stdout, stderr, system_log_clock());
  install_log_dispatcher(std::move(stack.dispatcher));
  return std::move(stack.guard);
}

// Console output only, so there is no writer and no guard to return.
void init_console_logging(std::string_view default_filter) {
  install_log_dispatcher(build_console_stack(default_filter, read_log_environment(), stdout, stderr,
                                             system_log_clock()));
}

}  // namespace korvo
