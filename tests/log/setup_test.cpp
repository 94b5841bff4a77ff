/*
 * Tests how the logging stack is set up. The configured filter text is extended by the requests
 * and timing switches, KORVO_LOG and NO_COLOR are read into a LogEnvironment, and build_log_stack
 * sends each event to a coloured console and an uncoloured rolling file under one shared filter.
 * Each test passes tmpfile-backed Capture objects as standard output and error, plus a fixed
 * clock, so whole outputs can be compared as text. Setup failures and bad directives become single
 * warning lines on the error stream while logging carries on. The last test installs the
 * process-wide dispatcher once and drives it through the logging macros and opcua::log.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <opcua/log.h>

#include "config/config.h"
#include "log/logging.h"
#include "log/sink.h"
#include "support.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::utc;

// Sets (or with nullopt unsets) a variable for one test.
class ScopedEnv {
 public:
  // The old value is saved first, so the destructor can restore it, or unset the variable if it
  // was unset before.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      portable::set_env(name, *value);
    } else {
      portable::unset_env(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      portable::set_env(name_, *old_);
    } else {
      portable::unset_env(name_);
    }
  }

 private:
  // name_ is only borrowed, so the caller's string must outlive this object.
  const char* name_;
  std::optional<std::string> old_;
};

// A FILE* standing in for standard output or error.
class Capture {
 public:
  Capture() : f_(std::tmpfile()) {}
  ~Capture() { std::fclose(f_); }
  std::FILE* file() const { return f_; }
  // Flushes pending writes, then rereads from the start, returning everything written so far.
  std::string text() const {
    std::fflush(f_);
    std::string out;
    std::rewind(f_);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* f_;
};

LogClock fixed_clock() {
  // Every line stamped by this clock shows 2026-03-01T12:00:00.000000Z.
  return [] { return utc(2026, 3, 1, 12, 0, 0); };
}

LogConfig file_config(const fs::path& dir) {
  auto log = default_log_config();
  log.dir = dir.string();
  return log;
}

void emit(const LogDispatcher& d, LogLevel level, std::string_view target, std::string msg) {
  d.dispatch(LogEvent{level, target, std::move(msg), {}});
}

TEST(LogSetup, SwitchesAppendRequestAndTimingTargets) {
  struct Case {
    bool requests, timing;
    const char* text;
  };
  const Case cases[] = {
      {false, false, "info"},
      {true, false, "info,korvo::req=debug"},
      {false, true, "info,korvo::timing=debug"},
      {true, true, "info,korvo::req=debug,korvo::timing=debug"},
  };
  for (const auto& c : cases) {
    auto log = default_log_config();
    log.requests = c.requests;
    log.timing = c.timing;
    // Each switch appends a debug directive for its own target to the given text, requests before
    // timing.
    EXPECT_EQ(effective_filter_text("info", log), c.text);
  }
}

TEST(LogSetup, EnvironmentFilterAndNoColour) {
  struct Case {
    std::optional<std::string> korvo_log;
    std::optional<std::string> no_color;
    bool has_filter;
    bool no_colour;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, false},
      {"debug", "1", true, true},
      {"  ", "", false, false},                // blank: as if unset; empty NO_COLOR keeps colour
      {"debug,korvo=loud", "0", false, true},  // one bad directive: ignored entirely
      {"", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    ScopedEnv a("KORVO_LOG", c.korvo_log);
    ScopedEnv b("NO_COLOR", c.no_color);
    // A non-empty NO_COLOR turns colour off whatever its value, even "0". KORVO_LOG is kept only
    // when every directive parses, unlike the lenient parse of configured text.
    const auto env = read_log_environment();
    EXPECT_EQ(env.filter.has_value(), c.has_filter) << c.korvo_log.value_or("(unset)");
    EXPECT_EQ(env.no_colour, c.no_colour) << c.no_color.value_or("(unset)");
  }
}

TEST(LogSetup, ConsoleAndFileShareTheFilterAndFilesHaveNoColour) {
  test::TempDir dir;
  Capture out, err;
  // A non-ASCII directory is created and used under its UTF-8 name.
  const fs::path nested = dir.path() / "a" / "K\xc3\xbchlung";
  auto log = file_config(nested);
  log.rotation = "never";
  log.timing = true;
  {
    // Base "warn" plus timing gives warn,korvo::timing=debug. Info korvo::ua and Debug korvo::req
    // are hidden, while the timing Debug and the Warn pass to both console and file.
    auto stack = build_log_stack("warn", log, {}, out.file(), err.file(), fixed_clock());
    ASSERT_TRUE(stack.guard);
    emit(*stack.dispatcher, LogLevel::Info, "korvo::ua", "hidden");
    emit(*stack.dispatcher, LogLevel::Debug, "korvo::timing", "poll");
    emit(*stack.dispatcher, LogLevel::Debug, "korvo::req", "hidden");
    emit(*stack.dispatcher, LogLevel::Warn, "korvo::ua", "shown");
  }
  // The console is coloured because env is empty; the file gets the same lines without escape
  // sequences.
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(out.text(),
            "\x1b[2m2026-03-01T12:00:00.000000Z\x1b[0m \x1b[34mDEBUG\x1b[0m poll\n"
            "\x1b[2m2026-03-01T12:00:00.000000Z\x1b[0m \x1b[33m WARN\x1b[0m shown\n");
  EXPECT_EQ(test::names_in(dir.path() / "a"), std::vector<std::string>{"K\xc3\xbchlung"});
  EXPECT_EQ(read_file(nested / "korvo.log"),
            "2026-03-01T12:00:00.000000Z DEBUG poll\n"
            "2026-03-01T12:00:00.000000Z  WARN shown\n");
}

TEST(LogSetup, EnvironmentFilterReplacesTheConfiguredOne) {
  test::TempDir dir;
  Capture out, err;
  LogEnvironment env;
  std::string error;
  env.filter.emplace();
  ASSERT_TRUE(LogFilter::parse_strict("debug", *env.filter, error));
  env.no_colour = true;
  auto log = file_config(dir.path());
  log.rotation = "never";
  {
    // The environment's "debug" overrides the configured "error", so Debug passes and Trace does
    // not. no_colour makes the console line equal the file line.
    auto stack = build_log_stack("error", log, env, out.file(), err.file(), fixed_clock());
    emit(*stack.dispatcher, LogLevel::Debug, "korvo::ua", "seen");
    emit(*stack.dispatcher, LogLevel::Trace, "korvo::ua", "hidden");
  }
  const std::string line = "2026-03-01T12:00:00.000000Z DEBUG seen\n";
  EXPECT_EQ(out.text(), line);
  EXPECT_EQ(read_file(dir.path() / "korvo.log"), line);
}

TEST(LogSetup, SinksThatCannotOpenAreLeftOutWithOneWarning) {
  test::TempDir dir;
  test::write_file(dir.path() / "file", "x");
  fs::create_directory(dir.path() / "d");
  fs::create_directory(dir.path() / "d" / "korvo.log");  // a directory where the file would be
  struct Case {
    std::string dir;
    std::string rotation;
    std::string warning;
  };
  // blocked puts a directory path under a regular file, so creating it fails. d holds a directory
  // named korvo.log, so Never rotation cannot open its only file.
  const auto blocked = (dir.path() / "file" / "logs").string();
  const auto d = (dir.path() / "d").string();
  const Case cases[] = {
      {"", "daily", ""},
      {"   ", "daily", ""},
      {blocked, "daily",
       "warning: cannot create log directory " + blocked +
           ": Not a directory; file logging disabled\n"},
      {d, "never",
       "warning: cannot open a log file in " + d + ": Is a directory; file logging disabled\n"},
  };
  // An empty or blank dir turns file logging off with no warning. In every case the guard is empty
  // and the console still prints.
  for (const auto& c : cases) {
    Capture out, err;
    auto log = default_log_config();
    log.dir = c.dir;
    log.rotation = c.rotation;
    auto stack =
        build_log_stack("info", log, LogEnvironment{}, out.file(), err.file(), fixed_clock());
    EXPECT_FALSE(stack.guard) << c.dir;
    EXPECT_EQ(err.text(), c.warning);
    emit(*stack.dispatcher, LogLevel::Info, "korvo", "still here");
    EXPECT_NE(out.text().find("still here"), std::string::npos);
  }
}

TEST(LogSetup, SkippedDirectivesAreReportedAndTheRestApplies) {
  Capture out, err;
  LogEnvironment env;
  env.no_colour = true;
  auto log = default_log_config();
  log.dir = "";
  auto stack = build_log_stack("warn,korvo=loud,korvo::ua=debug", log, env, out.file(), err.file(),
                               fixed_clock());
  // The lenient parse reports the bad directive once and keeps the rest. Debug for korvo::ua is
  // shown, and Info for korvo::da::com fails warn.
  EXPECT_EQ(err.text(),
            "warning: log filter directive skipped: invalid level \"loud\" in directive "
            "\"korvo=loud\"\n");
  emit(*stack.dispatcher, LogLevel::Debug, "korvo::ua", "a");
  emit(*stack.dispatcher, LogLevel::Info, "korvo::da::com", "b");
  EXPECT_EQ(out.text(), "2026-03-01T12:00:00.000000Z DEBUG a\n");
}

TEST(LogSetup, ConsoleOnlyLoggingWithWarnHidesInfo) {
  Capture out, err;
  LogEnvironment env;
  env.no_colour = true;
  // build_console_stack returns just a dispatcher pointer, with no file sink and no guard.
  auto d = build_console_stack("warn", env, out.file(), err.file(), fixed_clock());
  emit(*d, LogLevel::Info, "korvo", "info");
  emit(*d, LogLevel::Warn, "korvo", "warn");
  EXPECT_EQ(out.text(), "2026-03-01T12:00:00.000000Z  WARN warn\n");
}

// Records level, target, message and field count, so a test can see what arrived and whether
// fields came through.
struct Recorder : LogSink {
  explicit Recorder(std::vector<std::string>& seen) : seen(seen) {}
  void write(const LogEvent& e) override {
    seen.push_back(
        fmt::format("{} {} {} {}", level_name(e.level), e.target, e.message, e.fields.size()));
  }
  std::vector<std::string>& seen;
};

// The only test that installs the process-wide logger.
TEST(LogSetup, InstalledOnceAndCarriesTheStacksLines) {
  std::vector<std::string> first, second;
  std::vector<std::string> skipped;
  EXPECT_FALSE(log_enabled(LogLevel::Error, "korvo"));  // nothing installed yet
  auto d = std::make_unique<LogDispatcher>();
  d->add(LogFilter::parse_lenient("info,korvo::timing=debug,opcua=warn", skipped),
         std::make_unique<Recorder>(first));
  ASSERT_TRUE(install_log_dispatcher(std::move(d)));
  auto again = std::make_unique<LogDispatcher>();
  again->add(LogFilter::parse_lenient("trace", skipped), std::make_unique<Recorder>(second));
  // The second install is refused and the first dispatcher stays, so second receives nothing
  // despite its trace filter.
  EXPECT_FALSE(install_log_dispatcher(std::move(again)));

  int formatted = 0;
  auto count = [&] { return ++formatted; };
  // count() runs only for an enabled event. Debug korvo::ua is filtered before its arguments are
  // evaluated, so formatted ends at 1 and the timing line shows that 1.
  KORVO_DEBUG("korvo::ua", "not formatted {}", count());
  KORVO_DEBUG("korvo::timing", "poll {}", count());
  // Fields passed separately arrive as two fields, and the message stays "m".
  KORVO_LOG_FIELDS(LogLevel::Info, "korvo::ua", log_fields("a", 1, "b", "x"), "m");
  // opcua::log feeds the same dispatcher under its target, so opcua=warn hides the Info and passes
  // the Warn.
  opcua::log(opcua::LogLevel::Info, "opcua::tcp", "hidden");
  opcua::log(opcua::LogLevel::Warn, "opcua::tcp", "closed");
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(first, (std::vector<std::string>{"DEBUG korvo::timing poll 1 0", "INFO korvo::ua m 2",
                                             "WARN opcua::tcp closed 0"}));
  EXPECT_TRUE(second.empty());
}

}  // namespace
}  // namespace korvo
