/*
 * Tests how log events become Windows Event Log entries. event_log_text renders a LogEvent as one
 * string, event_log_kind maps its level to an event type and id, and the sink from open_event_log
 * reports entries under the source korvo. Each sink test constructs a Winsim first; on non-Windows
 * builds it reads the entries back with standin::read_event_log and checks their type, id,
 * category and text. Further tests cover cutting entries at kEventLogMaxChars, a failed report
 * that leaves later writes working, an open failure handing back the system error, and how
 * build_log_stack chooses the event log filter or warns once.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../common/portable.h"
#include "../platform/winsim.h"
#ifndef _WIN32
#include "platform/standin.h"
#endif
#include "config/config.h"
#include "log/eventlog.h"
#include "support.h"

namespace korvo {
namespace {

// Each row traces one event to the text "[LEVEL] target: message", with any fields added after two
// spaces in brackets and joined by ", ". An empty message with fields leaves only the fields. Ids
// run Error 1, Warn 2, Info 3, Debug 4, Trace 5, while Debug and Trace still share the information
// type.
TEST(EventLogText, MessageFieldsTypeAndId) {
  struct Case {
    LogEvent event;
    std::string text;
    EventLogKind kind;
  };
  const Case cases[] = {
      {{LogLevel::Warn, "korvo::ua::worker", "m", log_fields("a", 1, "b", "x")},
       "[WARN] korvo::ua::worker: m  [a=1, b=x]",
       {EVENTLOG_WARNING_TYPE, 2}},
      {{LogLevel::Info, "korvo", "m", {}}, "[INFO] korvo: m", {EVENTLOG_INFORMATION_TYPE, 3}},
      {{LogLevel::Info, "korvo", "", log_fields("a", 1)},
       "[INFO] korvo: a=1",
       {EVENTLOG_INFORMATION_TYPE, 3}},
      // Text values go in without quotes, blanks and all.
      {{LogLevel::Error, "korvo::da::com", "read failed", log_fields("item", "a b", "ok", false)},
       "[ERROR] korvo::da::com: read failed  [item=a b, ok=false]",
       {EVENTLOG_ERROR_TYPE, 1}},
      {{LogLevel::Debug, "korvo::req", "r", {}},
       "[DEBUG] korvo::req: r",
       {EVENTLOG_INFORMATION_TYPE, 4}},
      {{LogLevel::Trace, "korvo", "t", {}}, "[TRACE] korvo: t", {EVENTLOG_INFORMATION_TYPE, 5}},
      // A field named "message" is the message.
      {{LogLevel::Info, "opcua::tcp", "", log_fields("message", "hello", "n", 2)},
       "[INFO] opcua::tcp: hello  [n=2]",
       {EVENTLOG_INFORMATION_TYPE, 3}},
      {{LogLevel::Warn, "korvo", "", {}}, "[WARN] korvo: ", {EVENTLOG_WARNING_TYPE, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(event_log_text(c.event), c.text);
    // The text is streamed with the kind check so a failure names its row.
    EXPECT_EQ(event_log_kind(c.event.level), c.kind) << c.text;
  }
}

TEST(EventLogSink, WritesEntriesOfTheSourceKorvo) {
  Winsim sim;
  auto sink = open_event_log();
  ASSERT_TRUE(sink);
  sink->write(LogEvent{LogLevel::Warn, "korvo::ua::worker", "m", log_fields("a", 1, "b", "x")});
  // The non-ASCII message must come back byte for byte in the read-back below.
  sink->write(LogEvent{LogLevel::Debug, "korvo::req", "Grüße", {}});
  STANDIN_ONLY("reading the entries back needs the simulated machine's log");
#ifndef _WIN32
  // Entries come back in write order, and the Debug event is present, so write itself does no
  // level filtering.
  const auto entries = standin::read_event_log();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].source, "korvo");
  EXPECT_EQ(entries[0].type, EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(entries[0].category, 0);
  EXPECT_EQ(entries[0].event_id, 2u);
  EXPECT_EQ(entries[0].strings,
            std::vector<std::string>{"[WARN] korvo::ua::worker: m  [a=1, b=x]"});
  EXPECT_EQ(entries[1].type, EVENTLOG_INFORMATION_TYPE);
  EXPECT_EQ(entries[1].event_id, 4u);
  EXPECT_EQ(entries[1].strings, std::vector<std::string>{"[DEBUG] korvo::req: Grüße"});
#endif
}

TEST(EventLogSink, LongEntriesAreCutNotDropped) {
  Winsim sim;
  auto sink = open_event_log();
  ASSERT_TRUE(sink);
  const std::string head = "[INFO] korvo: ";
  // Exactly at the limit; one over; and one over where the cut would split
  // a surrogate pair (U+1F600 is two UTF-16 units).
  const std::string at_limit(kEventLogMaxChars - head.size(), 'x');
  sink->write(LogEvent{LogLevel::Info, "korvo", at_limit, {}});
  sink->write(LogEvent{LogLevel::Info, "korvo", at_limit + "y", {}});
  // before_pair leaves room for one UTF-16 unit, so the two-unit character cannot fit and is left
  // out whole, giving head + before_pair, one unit under the limit.
  const std::string before_pair(kEventLogMaxChars - head.size() - 1, 'z');
  sink->write(LogEvent{LogLevel::Info, "korvo", before_pair + "\U0001F600tail", {}});
  STANDIN_ONLY("reading the entries back needs the simulated machine's log");
#ifndef _WIN32
  const auto entries = standin::read_event_log();
  ASSERT_EQ(entries.size(), 3u);
  // The exact-limit and one-over messages read back identically: the extra y is cut, but the entry
  // is still written.
  EXPECT_EQ(entries[0].strings.at(0), head + at_limit);
  EXPECT_EQ(entries[1].strings.at(0), head + at_limit);
  EXPECT_EQ(entries[2].strings.at(0), head + before_pair);
#endif
}

TEST(EventLogSink, FailedReportIsSilentAndLaterEntriesStillGo) {
  STANDIN_ONLY("injected failures");
#ifndef _WIN32
  Winsim sim;
  auto sink = open_event_log();
  ASSERT_TRUE(sink);
  // The injected failure hits only the next ReportEventW call, so only "lost" is missing, and
  // write reports nothing to the caller.
  standin::fail_next("ReportEventW", E_FAIL);
  sink->write(LogEvent{LogLevel::Error, "korvo", "lost", {}});
  sink->write(LogEvent{LogLevel::Error, "korvo", "kept", {}});
  standin::clear_failures();
  const auto entries = standin::read_event_log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].strings.at(0), "[ERROR] korvo: kept");
#endif
}

TEST(EventLogSink, OpenFailureCarriesTheSystemError) {
  STANDIN_ONLY("injected failures");
#ifndef _WIN32
  Winsim sim;
  standin::fail_next("RegisterEventSourceW", HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  // Starting at 0 shows that a failed open fills the out parameter.
  std::uint32_t error = 0;
  EXPECT_FALSE(open_event_log(&error));
  standin::clear_failures();
  // The expected value is the plain Win32 code, not the HRESULT that wraps it.
  EXPECT_EQ(error, ERROR_ACCESS_DENIED);
#endif
}

TEST(EventLogSink, StackUsesTheEventLogFilterOrWarnsOnce) {
  auto log = default_log_config();
  log.dir = "";
  log.eventlog = true;  // with the default filter "korvo=info,warn"
  auto run = [&](const LogEnvironment& env) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    // The console filter is "debug", but the event log sink keeps its own filter. Debug korvo::ua
    // fails korvo=info, Info opcua::tcp fails the default warn, and the other two events pass.
    auto stack = build_log_stack("debug", log, env, out, err, system_log_clock());
    for (auto [level, target] :
         {std::pair{LogLevel::Debug, "korvo::ua"}, std::pair{LogLevel::Info, "korvo::ua"},
          std::pair{LogLevel::Info, "opcua::tcp"}, std::pair{LogLevel::Warn, "opcua::tcp"}}) {
      stack.dispatcher->dispatch(LogEvent{level, target, "m", {}});
    }
    // Releasing the dispatcher destroys the sinks before err is read back.
    stack.dispatcher.reset();
    // Only the first 256 bytes of err are read, which is enough for the one expected warning.
    std::string text(256, '\0');
    std::rewind(err);
    text.resize(std::fread(text.data(), 1, text.size(), err));
    std::fclose(out);
    std::fclose(err);
    return text;
  };
  {
    Winsim sim;
    EXPECT_EQ(run({}), "");
#ifndef _WIN32
    std::vector<std::string> got;
    for (const auto& e : standin::read_event_log()) got.push_back(e.strings.at(0));
    EXPECT_EQ(got, (std::vector<std::string>{"[INFO] korvo::ua: m", "[WARN] opcua::tcp: m"}));
#endif
  }
  STANDIN_ONLY("reading the entries back needs the simulated machine's log");
#ifndef _WIN32
  {
    Winsim sim;
    LogEnvironment env;
    std::string error;
    env.filter.emplace();
    ASSERT_TRUE(LogFilter::parse_strict("debug", *env.filter, error));
    // The environment filter "debug" also replaces the event log's filter, so all four events are
    // written.
    EXPECT_EQ(run(env), "");
    EXPECT_EQ(standin::read_event_log().size(), 4u);
  }
  // No simulated machine: the source cannot be registered.
  EXPECT_EQ(run({}), "warning: cannot open the Windows Event Log; event logging disabled\n");
#endif
}

}  // namespace
}  // namespace korvo
