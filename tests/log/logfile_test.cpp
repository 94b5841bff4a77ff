/*
 * Tests the file side of logging. format_log_line and format_log_time render an event with a UTC
 * timestamp to the microsecond. log_file_name and is_log_file_name tie file names to the rotation
 * period. RollingFile writes into the current period's file, switches files when its injected
 * clock crosses a boundary, and deletes its own oldest files under the keep count.
 * LogGuard::Writer takes lines from push and writes them to a LineOutput on its own thread through
 * a bounded queue, and GatedOutput holds that thread inside write so the tests can fill the queue
 * or leave the thread stuck. The last test checks that LogDispatcher filters each sink separately.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "log/sink.h"
#include "support.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;
using test::names_in;
using test::read_file;
using test::utc;
using test::write_file;

TEST(LogLine, FormatWithFixedClock) {
  const auto t = utc(2026, 3, 1, 9, 5, 7, 42);
  struct Case {
    LogEvent event;
    bool colour;
    std::string line;
  };
  // Without colour a line is the time, the level right-aligned to five characters, the message,
  // then space-separated key=value fields; the target is never printed. With colour, ANSI escape
  // sequences wrap the time, the level, each key and each equals sign. In the quoting case, the
  // space, the empty value and the embedded "=" each force quotes, and the backslash is doubled.
  const Case cases[] = {
      {{LogLevel::Info, "korvo::ua", "listening", {}},
       false,
       "2026-03-01T09:05:07.000042Z  INFO listening\n"},
      {{LogLevel::Error, "korvo", "m", log_fields("a", 1, "b", "x", "ok", true, "f", 2.5)},
       false,
       "2026-03-01T09:05:07.000042Z ERROR m a=1 b=x ok=true f=2.5\n"},
      // Text values are quoted only when they would be ambiguous.
      {{LogLevel::Warn, "korvo", "", log_fields("path", "C:\\x y", "e", "", "q", "a=b")},
       false,
       "2026-03-01T09:05:07.000042Z  WARN path=\"C:\\\\x y\" e=\"\" q=\"a=b\"\n"},
      {{LogLevel::Trace, "korvo", "m", log_fields("n", "1")},
       true,
       "\x1b[2m2026-03-01T09:05:07.000042Z\x1b[0m \x1b[35mTRACE\x1b[0m m "
       "\x1b[3mn\x1b[0m\x1b[2m=\x1b[0m1\n"},
      {{LogLevel::Debug, "korvo", "m", {}},
       true,
       "\x1b[2m2026-03-01T09:05:07.000042Z\x1b[0m \x1b[34mDEBUG\x1b[0m m\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_log_line(c.event, t, c.colour), c.line);
  }
}

TEST(LogLine, TimeIsUtcWithSixFractionDigits) {
  using namespace std::chrono;
  // 999999 microseconds keeps all six digits without carrying into the next second.
  EXPECT_EQ(format_log_time(utc(1999, 12, 31, 23, 59, 59, 999999)), "1999-12-31T23:59:59.999999Z");
  // Below a microsecond is cut, not rounded up into the next second.
  EXPECT_EQ(format_log_time(utc(2026, 3, 1, 0, 0, 0) - nanoseconds(1)),
            "2026-02-28T23:59:59.999999Z");
}

TEST(LogFileNames, NamesFollowTheUtcPeriod) {
  const auto t = utc(2026, 3, 1, 7, 30);
  EXPECT_EQ(log_file_name(LogRotation::Daily, t), "korvo.2026-03-01.log");
  EXPECT_EQ(log_file_name(LogRotation::Hourly, t), "korvo.2026-03-01-07.log");
  EXPECT_EQ(log_file_name(LogRotation::Never, t), "korvo.log");
  EXPECT_EQ(log_rotation_from("never"), LogRotation::Never);
  EXPECT_EQ(log_rotation_from("hourly"), LogRotation::Hourly);
  EXPECT_EQ(log_rotation_from("daily"), LogRotation::Daily);
  // Unrecognised text such as "Hourly" falls back to Daily, so the match is case-sensitive.
  EXPECT_EQ(log_rotation_from("Hourly"), LogRotation::Daily);

  // Only names shaped like log_file_name's output are accepted. The rejected list covers unpadded
  // digits, other separators, extra suffixes and prefixes.
  for (const char* name : {"korvo.log", "korvo.2026-03-01.log", "korvo.2026-03-01-23.log"}) {
    EXPECT_TRUE(is_log_file_name(name)) << name;
  }
  for (const char* name :
       {"korvo-service.log", "korvo.session.log", "korvo.2026-3-01.log", "korvo.2026-03-01.log.bak",
        "korvo.2026-03-01-7.log", "korvolog", "korvo.2026-03-01_07.log", "xkorvo.log"}) {
    EXPECT_FALSE(is_log_file_name(name)) << name;
  }
}

TEST(RollingFile, RotatesAtUtcDayAndHourBoundaries) {
  struct Case {
    LogRotation rotation;
    std::vector<std::string> files;  // in order of the writes below
  };
  const Case cases[] = {
      {LogRotation::Daily,
       {"korvo.2026-02-28.log", "korvo.2026-02-28.log", "korvo.2026-03-01.log",
        "korvo.2026-03-01.log"}},
      {LogRotation::Hourly,
       {"korvo.2026-02-28-22.log", "korvo.2026-02-28-23.log", "korvo.2026-03-01-00.log",
        "korvo.2026-03-01-00.log"}},
      {LogRotation::Never, {"korvo.log", "korvo.log", "korvo.log", "korvo.log"}},
  };
  // The first two times differ by one microsecond across 23:00, the third is midnight of the next
  // day, and the fourth is inside that hour. So Daily switches once, at midnight, and Hourly
  // switches at 23:00 and again at midnight.
  const std::chrono::system_clock::time_point times[] = {
      utc(2026, 2, 28, 22, 59, 59, 999999), utc(2026, 2, 28, 23, 0, 0), utc(2026, 3, 1, 0, 0, 0),
      utc(2026, 3, 1, 0, 59, 59)};
  for (const auto& c : cases) {
    test::TempDir dir;
    auto now = times[0];
    std::string error;
    // The clock lambda reads now by reference, so setting now before each write moves the writer's
    // time. A keep of 0 keeps every file.
    auto file = RollingFile::open(
        dir.path(), c.rotation, 0, [&] { return now; }, error);
    ASSERT_TRUE(file) << error;
    std::map<std::string, std::string> expected;
    for (int i = 0; i < 4; ++i) {
      now = times[i];
      const auto line = "line " + std::to_string(i) + "\n";
      file->write(line);
      expected[c.files[i]] += line;
      EXPECT_EQ(file->current_path().filename(), c.files[i]);
    }
    // Closing the file first makes its whole content readable.
    file.reset();
    std::vector<std::string> names;
    for (const auto& [name, text] : expected) {
      names.push_back(name);
      EXPECT_EQ(read_file(dir.path() / name), text) << name;
    }
    // The map yields its names sorted, so this also checks that no extra file was created.
    EXPECT_EQ(names_in(dir.path()), names);
  }
}

TEST(RollingFile, AppendsToTheCurrentPeriodsFile) {
  test::TempDir dir;
  write_file(dir.path() / "korvo.2026-03-01.log", "earlier\n");
  std::string error;
  auto file = RollingFile::open(
      dir.path(), LogRotation::Daily, 0, [] { return utc(2026, 3, 1, 12); }, error);
  ASSERT_TRUE(file) << error;
  file->write("later\n");
  file.reset();
  // An existing file for the current period is appended to, not truncated.
  EXPECT_EQ(read_file(dir.path() / "korvo.2026-03-01.log"), "earlier\nlater\n");
}

TEST(RollingFile, KeepRuleDeletesOnlyThisWritersOldestFiles) {
  // Existing files, oldest first; the writer opens korvo.2026-03-05.log.
  const std::vector<std::string> existing = {"korvo.2026-03-01.log", "korvo.2026-03-02-10.log",
                                             "korvo.2026-03-03.log", "korvo.2026-03-04.log"};
  const std::vector<std::string> foreign = {"korvo-service.log", "korvo.tui-session.log",
                                            "notes.txt"};
  struct Case {
    std::uint64_t keep;
    std::vector<std::string> kept_after_open;    // of `existing` plus the new file
    std::vector<std::string> kept_after_rotate;  // after moving to 2026-03-06
  };
  // keep counts this writer's files including the one it writes, and 0 keeps all of them. With
  // keep 3, opening on 03-05 deletes 03-01 and the hourly-named 03-02-10, and rotating to 03-06
  // then deletes 03-03, so pruning runs at open and again at rotation.
  const Case cases[] = {
      {0,
       {"korvo.2026-03-01.log", "korvo.2026-03-02-10.log", "korvo.2026-03-03.log",
        "korvo.2026-03-04.log", "korvo.2026-03-05.log"},
       {"korvo.2026-03-01.log", "korvo.2026-03-02-10.log", "korvo.2026-03-03.log",
        "korvo.2026-03-04.log", "korvo.2026-03-05.log", "korvo.2026-03-06.log"}},
      {1, {"korvo.2026-03-05.log"}, {"korvo.2026-03-06.log"}},
      {3,
       {"korvo.2026-03-03.log", "korvo.2026-03-04.log", "korvo.2026-03-05.log"},
       {"korvo.2026-03-04.log", "korvo.2026-03-05.log", "korvo.2026-03-06.log"}},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    for (const auto& n : existing) write_file(dir.path() / n, n + "\n");
    for (const auto& n : foreign) write_file(dir.path() / n, n + "\n");
    // This directory has a log-file name yet must survive every case, so only regular files are
    // pruned.
    fs::create_directory(dir.path() / "korvo.2026-01-01.log");  // not a regular file

    auto with_foreign = [&](std::vector<std::string> names) {
      names.insert(names.end(), foreign.begin(), foreign.end());
      names.push_back("korvo.2026-01-01.log");
      std::sort(names.begin(), names.end());
      return names;
    };
    auto now = utc(2026, 3, 5, 8);
    std::string error;
    auto file = RollingFile::open(
        dir.path(), LogRotation::Daily, c.keep, [&] { return now; }, error);
    ASSERT_TRUE(file) << error;
    EXPECT_EQ(names_in(dir.path()), with_foreign(c.kept_after_open)) << "keep " << c.keep;
    file->write("a\n");
    now = utc(2026, 3, 6, 0);
    file->write("b\n");
    EXPECT_EQ(names_in(dir.path()), with_foreign(c.kept_after_rotate)) << "keep " << c.keep;
    // Foreign files are neither deleted nor changed.
    for (const auto& n : foreign) EXPECT_EQ(read_file(dir.path() / n), n + "\n");
  }
}

TEST(RollingFile, NeverWithKeepOneStartsEmpty) {
  test::TempDir dir;
  write_file(dir.path() / "korvo.log", "old run\n");
  write_file(dir.path() / "korvo.2026-02-01.log", "older\n");
  std::string error;
  auto file = RollingFile::open(
      dir.path(), LogRotation::Never, 1, [] { return utc(2026, 3, 1); }, error);
  ASSERT_TRUE(file) << error;
  file->write("new\n");
  file.reset();
  // With Never the only name is korvo.log, and keep 1 removes the dated file; the earlier
  // korvo.log content is gone too, so the new run's file holds only its own line.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"korvo.log"});
  EXPECT_EQ(read_file(dir.path() / "korvo.log"), "new\n");
}

TEST(RollingFile, OpenFailureCarriesTheSystemError) {
  test::TempDir dir;
  std::string error;
  auto file =
      RollingFile::open(dir.path() / "missing", LogRotation::Daily, 0, system_log_clock(), error);
  EXPECT_FALSE(file);
  // open does not create the missing directory here, and its error text is the generic message for
  // ENOENT.
  EXPECT_EQ(error, std::generic_category().message(ENOENT));
}

// A line output that blocks inside write until released, and records lines.
struct GatedOutput : LineOutput {
  // State shared by the test and the writer thread, guarded by m. open releases blocked writes,
  // entered records that a write has started, and destroyed records that the output object has
  // been destroyed.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    bool entered = false;
    bool destroyed = false;
    std::vector<std::string> lines;
    int flushes = 0;
  };
  explicit GatedOutput(std::shared_ptr<Shared> s) : s(std::move(s)) {}
  // Signalling on destruction lets a test wait until an abandoned writer thread has let go of its
  // output.
  ~GatedOutput() override {
    std::lock_guard l(s->m);
    s->destroyed = true;
    s->cv.notify_all();
  }
  void write(std::string_view line) override {
    std::unique_lock l(s->m);
    s->entered = true;
    s->cv.notify_all();
    // The line is recorded only after open is set, so the writer thread stays inside write while
    // the test fills the queue.
    s->cv.wait(l, [&] { return s->open; });
    s->lines.emplace_back(line);
  }
  void flush() override {
    std::lock_guard l(s->m);
    ++s->flushes;
  }
  std::shared_ptr<Shared> s;
};

TEST(BackgroundWriter, FullQueueDropsNewLinesWithoutWaiting) {
  auto shared = std::make_shared<GatedOutput::Shared>();
  {
    LogGuard::Writer writer(std::make_unique<GatedOutput>(shared), 4);
    ASSERT_TRUE(writer.push("a"));
    {
      std::unique_lock l(shared->m);
      // Waiting for entered makes sure "a" is already inside write before the pushes below, so the
      // counts do not depend on timing.
      shared->cv.wait(l, [&] { return shared->entered; });  // the writer holds "a"
    }
    // "a" is still unwritten, so three more fit.
    EXPECT_TRUE(writer.push("b"));
    EXPECT_TRUE(writer.push("c"));
    EXPECT_TRUE(writer.push("d"));
    // When the queue is full, push returns false at once and counts the line as dropped instead of
    // blocking the caller.
    EXPECT_FALSE(writer.push("e"));
    EXPECT_FALSE(writer.push("f"));
    EXPECT_EQ(writer.dropped(), 2u);
    {
      std::lock_guard l(shared->m);
      shared->open = true;
      shared->cv.notify_all();
    }
    // open is already set, so stop can let the queued lines finish; pushes after it are refused.
    writer.stop();
    EXPECT_FALSE(writer.push("g"));  // stopped
  }
  // Lines arrive in push order, and the dropped e and f never appear.
  EXPECT_EQ(shared->lines, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(BackgroundWriter, DroppingTheGuardWritesOutQueuedLines) {
  test::TempDir dir;
  std::string error;
  auto file = RollingFile::open(
      dir.path(), LogRotation::Never, 0, [] { return utc(2026, 3, 1); }, error);
  ASSERT_TRUE(file) << error;
  auto writer = std::make_shared<LogGuard::Writer>(std::move(file));
  // FileSink stamps each line with its own clock and pushes it to the shared writer; the file's
  // clock only picks the file name.
  FileSink sink(writer, [] { return utc(2026, 3, 1, 1, 2, 3); });
  {
    LogGuard guard(writer);
    EXPECT_TRUE(guard);
    for (int i = 0; i < 1000; ++i) {
      sink.write(LogEvent{LogLevel::Info, "korvo", "line " + std::to_string(i), {}});
    }
  }
  // Everything is on disk once the guard is gone, and later lines are refused.
  const auto text = read_file(dir.path() / "korvo.log");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1000);
  EXPECT_TRUE(text.starts_with("2026-03-01T01:02:03.000000Z  INFO line 0\n"));
  EXPECT_TRUE(text.ends_with(" INFO line 999\n"));
  sink.write(LogEvent{LogLevel::Info, "korvo", "late", {}});
  // A line refused after the guard shut the writer down is counted as dropped.
  EXPECT_EQ(writer->dropped(), 1u);
}

TEST(BackgroundWriter, GuardWaitsOnlyBoundedForAStuckWriter) {
  auto shared = std::make_shared<GatedOutput::Shared>();
  // The 20 ms bound is how long the guard waits for the writer to drain before returning without
  // it.
  auto writer = std::make_shared<LogGuard::Writer>(std::make_unique<GatedOutput>(shared),
                                                   LogGuard::Writer::kCapacity,
                                                   std::chrono::milliseconds(20));
  writer->push("a");
  writer->push("b");
  { LogGuard guard(std::move(writer)); }  // returns although the writer never finishes
  // Let the abandoned thread finish and wait until it has let go of its output.
  std::unique_lock l(shared->m);
  shared->open = true;
  shared->cv.notify_all();
  shared->cv.wait(l, [&] { return shared->destroyed; });
  // Both queued lines still arrive after the release, so returning from the guard did not discard
  // them.
  EXPECT_EQ(shared->lines, (std::vector<std::string>{"a", "b"}));
}

// Records the level and target of each event it receives, showing what passed that sink's filter.
struct RecordingSink : LogSink {
  explicit RecordingSink(std::vector<std::string>& seen) : seen(seen) {}
  void write(const LogEvent& e) override {
    seen.push_back(std::string(level_name(e.level)) + " " + std::string(e.target));
  }
  std::vector<std::string>& seen;
};

TEST(LogDispatcher, EachSinkHasItsOwnFilter) {
  std::vector<std::string> all, warn_only;
  std::vector<std::string> skipped;
  LogDispatcher d;
  d.add(LogFilter::parse_lenient("info,korvo::req=debug", skipped),
        std::make_unique<RecordingSink>(all));
  d.add(LogFilter::parse_lenient("korvo=warn", skipped),
        std::make_unique<RecordingSink>(warn_only));
  // most_verbose is the loosest level across all filters, here Debug from korvo::req=debug.
  // enabled is true when either sink's filter would take the event.
  EXPECT_EQ(d.most_verbose(), LevelFilter::Debug);
  EXPECT_TRUE(d.enabled(LogLevel::Debug, "korvo::req"));
  EXPECT_FALSE(d.enabled(LogLevel::Debug, "korvo::ua"));
  for (auto [level, target] :
       {std::pair{LogLevel::Debug, "korvo::req"}, std::pair{LogLevel::Info, "korvo::ua"},
        std::pair{LogLevel::Warn, "korvo::ua"}, std::pair{LogLevel::Trace, "korvo::req"}}) {
    d.dispatch(LogEvent{level, target, "m", {}});
  }
  EXPECT_EQ(all,
            (std::vector<std::string>{"DEBUG korvo::req", "INFO korvo::ua", "WARN korvo::ua"}));
  // Trace korvo::req reaches neither sink, and korvo=warn passes only the Warn event.
  EXPECT_EQ(warn_only, (std::vector<std::string>{"WARN korvo::ua"}));
}

}  // namespace
}  // namespace korvo
