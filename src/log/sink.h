#pragma once

// What init_logging is built from: sinks, the dispatcher that routes events to
// them, the line format, the rolling log file and its background writer.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/log_filter.h"
#include "log/logging.h"

namespace korvo {

using LogClock = std::function<std::chrono::system_clock::time_point()>;
LogClock system_log_clock();

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Called from any thread for each event the sink's filter lets through.
  virtual void write(const LogEvent& event) = 0;
};

class LogDispatcher {
 public:
  void add(LogFilter filter, std::unique_ptr<LogSink> sink);
  bool enabled(LogLevel level, std::string_view target) const noexcept;
  void dispatch(const LogEvent& event) const noexcept;
  LevelFilter most_verbose() const noexcept { return most_verbose_; }
  bool empty() const noexcept { return sinks_.empty(); }

 private:
  std::vector<std::pair<LogFilter, std::unique_ptr<LogSink>>> sinks_;
  LevelFilter most_verbose_ = LevelFilter::Off;
};

// Makes `dispatcher` the process-wide logger (and routes the OPC UA stack's
// lines through it). When one is installed already, nothing changes and the
// given dispatcher is destroyed; returns whether it was installed.
bool install_log_dispatcher(std::unique_ptr<LogDispatcher> dispatcher);

// "2026-03-01T12:00:00.123456Z"
std::string format_log_time(std::chrono::system_clock::time_point t);

// One line (with its line feed): the time, the level padded to five
// characters, the message and the fields as name=value; no target.
std::string format_log_line(const LogEvent& event, std::chrono::system_clock::time_point t,
                            bool colour);

// Writes each line on the emitting thread.
class ConsoleSink : public LogSink {
 public:
  ConsoleSink(std::FILE* out, bool colour, LogClock clock);
  void write(const LogEvent& event) override;

 private:
  std::FILE* out_;
  bool colour_;
  LogClock clock_;
};

// Where the background writer puts its lines.
class LineOutput {
 public:
  virtual ~LineOutput() = default;
  virtual void write(std::string_view line) = 0;
  virtual void flush() = 0;
};

enum class LogRotation { Never, Hourly, Daily };

// "never" and "hourly" exactly; anything else rotates daily.
LogRotation log_rotation_from(std::string_view text);

// korvo.log, korvo.YYYY-MM-DD.log or korvo.YYYY-MM-DD-HH.log for the period
// that contains `t` (UTC).
std::string log_file_name(LogRotation rotation, std::chrono::system_clock::time_point t);

// Whether `name` is one of the names this writer produces.
bool is_log_file_name(std::string_view name);

// The keep rule: with `keep` > 0, when `dir` holds `keep` or more log files,
// deletes the oldest (by creation time) until `keep` - 1 remain. Other files
// are never touched.
void prune_log_files(const std::filesystem::path& dir, std::uint64_t keep);

// Appends to the log file of the current UTC period, moving to a new file
// (and applying the keep rule) when the period changes.
class RollingFile : public LineOutput {
 public:
  // Applies the keep rule and opens the current file; null with `error` set
  // when the file cannot be opened.
  static std::unique_ptr<RollingFile> open(std::filesystem::path dir, LogRotation rotation,
                                           std::uint64_t keep, LogClock clock, std::string& error);
  ~RollingFile() override;

  void write(std::string_view line) override;
  void flush() override;
  const std::filesystem::path& current_path() const noexcept { return path_; }

 private:
  RollingFile(std::filesystem::path dir, LogRotation rotation, std::uint64_t keep, LogClock clock);
  bool open_for(std::chrono::system_clock::time_point t, std::string& error);
  void close() noexcept;

  std::filesystem::path dir_;
  LogRotation rotation_;
  std::uint64_t keep_;
  LogClock clock_;
  std::string name_;  // current period's file name; empty when none is open
  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
};

// The file's background writer: lines are queued by the logging threads and
// written by one thread. A full queue drops new lines; nobody waits.
class LogGuard::Writer {
 public:
  static constexpr std::size_t kCapacity = 128'000;
  static constexpr std::chrono::milliseconds kDrainWait{1000};

  explicit Writer(std::unique_ptr<LineOutput> out, std::size_t capacity = kCapacity,
                  std::chrono::milliseconds drain_wait = kDrainWait);
  ~Writer();

  // Queues one line; false when it was dropped (queue full or stopped).
  bool push(std::string_view line);
  std::uint64_t dropped() const noexcept;

  // Lets the thread write out what is queued, waits at most the drain wait,
  // and stops it. Called once, by the guard.
  void stop() noexcept;

 private:
  struct State;
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::thread thread_;
  std::chrono::milliseconds drain_wait_;
};

// Formats on the emitting thread and queues the line for the writer.
class FileSink : public LogSink {
 public:
  FileSink(std::shared_ptr<LogGuard::Writer> writer, LogClock clock);
  void write(const LogEvent& event) override;

 private:
  std::shared_ptr<LogGuard::Writer> writer_;
  LogClock clock_;
};

// What the process environment says about logging.
struct LogEnvironment {
  // KORVO_LOG, when set, not blank and valid as a whole.
  std::optional<LogFilter> filter;
  // NO_COLOR set and not empty.
  bool no_colour = false;
};
LogEnvironment read_log_environment();

// The filter text with the request and timing switches appended.
std::string effective_filter_text(std::string_view filter, const LogConfig& log);

struct LogStack {
  std::unique_ptr<LogDispatcher> dispatcher;
  LogGuard guard;
};

// Everything init_logging does short of installing: warnings go to `err`.
LogStack build_log_stack(std::string_view filter, const LogConfig& log, const LogEnvironment& env,
                         std::FILE* console, std::FILE* err, LogClock clock);

// The console-only stack of init_console_logging.
std::unique_ptr<LogDispatcher> build_console_stack(std::string_view default_filter,
                                                   const LogEnvironment& env, std::FILE* console,
                                                   std::FILE* err, LogClock clock);

// The terminal browser's session log: lines (without target and colour)
// appended to one file, whose missing parent directories are created, with no
// rotation, written by a background writer. The filter is the environment's,
// else "korvo=debug,info". An open failure is returned, not reported.
struct SessionLog {
  std::unique_ptr<LogDispatcher> dispatcher;
  LogGuard guard;
};
Result<SessionLog> build_session_log(const std::filesystem::path& path, const LogEnvironment& env,
                                     LogClock clock);

}  // namespace korvo
