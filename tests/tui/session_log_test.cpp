// The session log file: appended to, directories made, plain lines without
// target, the default filter, and what cannot be opened.

#include <gmock/gmock.h>

#include "../log/support.h"
#include "log/sink.h"
#include "tui/session.h"

namespace {

using korvo::LogEvent;
using korvo::LogLevel;
using korvo::test::read_file;
using korvo::test::TempDir;

// The second run appends to the same file, so its contents appear twice; the missing directories
// are made on the first run, and s.log is the only file left in them.
TEST(SessionLog, AppendsPlainLinesThroughTheDefaultFilter) {
  TempDir dir;
  const auto path = dir.path() / "new" / "dir" / "s.log";
  const auto clock = [] { return korvo::test::utc(2026, 3, 1, 12, 0, 0, 5); };
  for (int run = 0; run < 2; ++run) {
    auto log = korvo::build_session_log(path, korvo::LogEnvironment{}, clock);
    ASSERT_TRUE(log.ok()) << log.error().text();
    // Checks enabled before dispatching, so the filter decides what reaches the file.
    const auto emit = [&](LogLevel level, std::string_view target, std::string message) {
      if (log->dispatcher->enabled(level, target)) {
        log->dispatcher->dispatch(LogEvent{level, target, std::move(message), {}});
      }
    };
    emit(LogLevel::Debug, "korvo::tui", "kept debug");
    emit(LogLevel::Debug, "korvo::da::com", "kept too");
    // By default debug passes for korvo::tui and korvo::da::com, while opcua passes from info up.
    emit(LogLevel::Debug, "opcua", "dropped debug");
    emit(LogLevel::Info, "opcua", "kept info");
    log->guard = korvo::LogGuard();  // stops the writer: everything is written
  }
  // The clock's five microseconds show as .000005Z, and INFO is padded to the width of DEBUG.
  const std::string lines =
      "2026-03-01T12:00:00.000005Z DEBUG kept debug\n"
      "2026-03-01T12:00:00.000005Z DEBUG kept too\n"
      "2026-03-01T12:00:00.000005Z  INFO kept info\n";
  EXPECT_EQ(read_file(path), lines + lines);
  EXPECT_EQ(korvo::test::names_in(dir.path() / "new" / "dir"), std::vector<std::string>{"s.log"});
}

// An environment filter replaces the default: with "warn", info from korvo::tui is off.
TEST(SessionLog, EnvironmentFilterWins) {
  TempDir dir;
  korvo::LogEnvironment env;
  std::string error;
  korvo::LogFilter filter;
  ASSERT_TRUE(korvo::LogFilter::parse_strict("warn", filter, error));
  env.filter = filter;
  auto log = korvo::build_session_log(dir.path() / "s.log", env, korvo::system_log_clock());
  ASSERT_TRUE(log.ok());
  EXPECT_FALSE(log->dispatcher->enabled(LogLevel::Info, "korvo::tui"));
  EXPECT_TRUE(log->dispatcher->enabled(LogLevel::Warn, "korvo::tui"));
}

TEST(SessionLog, PathsThatCannotBeOpenedOrNameNoFile) {
  TempDir dir;
  korvo::test::write_file(dir.path() / "file", "x");
  // A directory, and a path under a regular file, both fail to open.
  for (const auto& bad : {dir.path(), dir.path() / "file" / "s.log"}) {
    auto log = korvo::build_session_log(bad, korvo::LogEnvironment{}, korvo::system_log_clock());
    EXPECT_FALSE(log.ok()) << bad;
  }
  using korvo::tui::names_a_file;
  EXPECT_TRUE(names_a_file("korvo-browse.log"));
  EXPECT_TRUE(names_a_file("logs/s.log"));
  // A path names a file only when its last part is a name; empty, a trailing slash, "." or ".." do
  // not.
  for (const char* p : {"", "/", "logs/", "logs/.", "logs/..", "..", "."}) {
    EXPECT_FALSE(names_a_file(p)) << p;
  }
}

}  // namespace
