// The session's loop over a scripted terminal and a scripted source: start,
// frames, keys, refresh period, the end in every way, and its log lines.

#include <mutex>

#include <gmock/gmock.h>

#include "log/sink.h"
#include "support.h"
#include "tui/scripted_terminal.h"
#include "tui/session.h"

namespace {

using korvo::DaError;
using korvo::tui::InputEvent;
using korvo::tui::Key;
using korvo::tui::KeyEvent;
using korvo::tui::KeyKind;
using korvo::tui::ScriptedTerminal;
using korvo::tui::TermSize;
using namespace std::chrono_literals;

// Keeps the browser's log lines ("LEVEL message").
class Capture : public korvo::LogSink {
 public:
  // Appends under the same mutex that take holds, so a take never runs during an append.
  void write(const korvo::LogEvent& e) override {
    std::lock_guard lock(mutex);
    lines.push_back(std::string(korvo::level_name(e.level)) + " " + e.message);
  }
  // Hands back every line captured so far and leaves the store empty, so each call sees only the
  // lines since the previous one.
  static std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(lines, {});
  }
  static void install() {
    // A function-local static initializer runs once per process, so the dispatcher with its
    // Capture sink is installed only on the first call and later tests reuse it; the filter keeps
    // debug and above for the korvo::tui target, and any parts parse_lenient could not read go
    // into skipped, which is ignored.
    static const bool once = [] {
      std::vector<std::string> skipped;
      auto d = std::make_unique<korvo::LogDispatcher>();
      d->add(korvo::LogFilter::parse_lenient("korvo::tui=debug", skipped),
             std::make_unique<Capture>());
      return korvo::install_log_dispatcher(std::move(d));
    }();
    (void)once;
    // Drops lines left over from earlier tests, so each test's expectations start from an empty
    // store.
    take();
  }
  // Static, because the sink instance belongs to the dispatcher and the tests read what it wrote
  // through the class alone.
  static inline std::mutex mutex;
  static inline std::vector<std::string> lines;
};

// Folders: the root holds branch A; A holds branch B and three leaves with ids A.L0 to A.L2; A/B
// is empty.
struct LoopRig {
  tuitest::TestClock clock;
  ScriptedTerminal term{TermSize{80, 24}};
  // Points at the source inside owned; once run hands owned to the loop, alive turning false shows
  // the source was destroyed.
  tuitest::FakeSource* source = nullptr;
  bool alive = true;
  std::unique_ptr<tuitest::FakeSource> owned;

  LoopRig() {
    owned = std::make_unique<tuitest::FakeSource>(&clock);
    source = owned.get();
    source->alive = &alive;
    source->folders[""] = {{{"A", "A"}}, {}};
    source->folders["A"] = {{{"B", "A.B"}}, tuitest::leaves(3, "A").leaves};
    source->folders["A/B"] = {};
  }

  // The factory moves owned out, so only its first call yields the fake source; down is the branch
  // path the loop starts in.
  korvo::Result<void> run(std::vector<std::string> down = {}) {
    korvo::DaSourceFactory factory(
        [this]() -> std::unique_ptr<korvo::DaSource> { return std::move(owned); });
    return korvo::tui::browse_loop(std::move(factory), down, "unused.csv", term, clock.fn());
  }
};

struct Loop : ::testing::Test, LoopRig {};

TEST_F(Loop, StartFramesAndQuit) {
  Capture::install();
  term.key(Key::Down);  // the loop starts inside A: ".." then B
  term.key(Key::Enter);
  term.key(KeyEvent{Key::Backspace, 0, KeyKind::Repeat});  // dropped
  // The log below has no line for going up, so this release does not leave B either.
  term.key(KeyEvent{Key::Backspace, 0, KeyKind::Release});
  term.type("q");
  ASSERT_TRUE(run({"A"}).ok());
  EXPECT_FALSE(alive);  // released at the end
  EXPECT_EQ(term.enters(), 1);
  EXPECT_EQ(term.leaves(), 1);
  // Zero means the loop consumed every scripted step before it ended.
  EXPECT_EQ(term.steps_left(), 0u);
  // The first frame is a full repaint with the header; later frames only
  // what changed.
  ASSERT_EQ(term.writes().size(), 5u);
  // A full repaint: style reset, clear screen, cursor home, then the header style and the header
  // text with the path /A.
  EXPECT_THAT(term.output(), ::testing::StartsWith("\x1b[0m\x1b[2J\x1b[1;1H\x1b[0;30;46m"
                                                   "Fake.Server - Fake vendor (1.2.3)  :  /A "));
  // The last frame is under a third of the first one's size because only changed cells are
  // written.
  EXPECT_LT(term.writes()[4], term.writes()[0] / 3);
  EXPECT_EQ(Capture::take(), (std::vector<std::string>{
                                 "INFO interactive browse starting",
                                 "INFO connecting to Fake.Server",
                                 "INFO connected: Fake.Server - Fake vendor (1.2.3)",
                                 "INFO browsed [\"A\"]: 1 branches, 3 leaves",
                                 "INFO descend into B",
                                 "INFO browsed [\"A\", \"B\"]: 0 branches, 0 leaves",
                                 "INFO interactive browse ended",
                             }));
}

// The clock runs 600, 1200, 1800 and 2100 ms after the start; only 1200 is a second or more past
// the previous pass.
TEST_F(Loop, ValuesRefreshAboutOnceASecond) {
  term.idle([&] { clock.advance(600ms); });
  term.idle([&] { clock.advance(600ms); });  // 1.2 s since the start: a pass
  term.idle([&] { clock.advance(600ms); });
  term.idle([&] { clock.advance(300ms); });  // 0.9 s since that pass: none
  term.key(Key::Esc);
  int reads = 0;
  // Set before run, so the first browse's read is counted too.
  source->read_count = &reads;
  ASSERT_TRUE(run({"A"}).ok());
  // The first browse's pass, then one periodic pass; every poll redraws.
  EXPECT_EQ(reads, 2);
  // The first frame plus one per idle poll make five.
  EXPECT_EQ(term.writes().size(), 5u);
}

// run() with no path starts at the root; the first resize also shrinks the terminal to 60x15, and
// the stop request ends the loop.
TEST_F(Loop, ResizeAndStopRequest) {
  term.push({InputEvent::resize(), [&] { term.set_size({60, 15}); }});
  term.push({InputEvent::resize(), {}});  // same size again: still repainted
  term.push({InputEvent::stop(), {}});
  ASSERT_TRUE(run().ok());
  ASSERT_EQ(term.writes().size(), 3u);
  const std::string out = term.output();
  std::size_t clears = 0;
  for (auto p = out.find("\x1b[2J"); p != std::string::npos; p = out.find("\x1b[2J", p + 1))
    ++clears;
  // One clear for the first frame and one per resize: every write here is a full repaint.
  EXPECT_EQ(clears, 3u);
  EXPECT_EQ(term.leaves(), 1);
  EXPECT_FALSE(alive);
}

// enters is 1 only where the terminal was switched to raw mode before the failure; in every case
// it must be left again and the source released.
TEST_F(Loop, Failures) {
  struct Case {
    const char* name;
    std::function<void(LoopRig&)> arrange;
    std::string error;
    int enters;
  };
  const Case cases[] = {
      {"connect",
       [](LoopRig& l) {
         l.source->connect_error =
             DaError::com(0x80040154u, "CoCreateInstanceEx", "Class not registered");
       },
       "connecting to the DA server: CoCreateInstanceEx: HRESULT 0x80040154 Class not registered",
       0},
      {"group", [](LoopRig& l) { l.source->group_error = DaError::other("no more groups"); },
       "no more groups", 0},
      {"raw mode",
       [](LoopRig& l) { l.term.enter_error = "cannot switch the terminal to raw mode: x"; },
       "cannot start the full-screen browser: cannot switch the terminal to raw mode: x", 0},
      {"poll", [](LoopRig& l) { l.term.poll_error = "cannot read terminal input: gone"; },
       "cannot read terminal input: gone", 1},
      {"write", [](LoopRig& l) { l.term.write_error = "cannot write to the terminal: EIO"; },
       "cannot write to the terminal: EIO", 1},
  };
  for (const auto& c : cases) {
    LoopRig l;
    c.arrange(l);
    // Installed after arrange, so the captured lines come from this run alone.
    Capture::install();
    const auto r = l.run();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
    EXPECT_EQ(l.term.enters(), c.enters) << c.name;
    EXPECT_FALSE(l.term.entered()) << c.name;
    EXPECT_FALSE(l.alive) << c.name;
    const auto lines = Capture::take();
    // The connect failure is also logged at ERROR, with the server's text and without the
    // "connecting to the DA server" prefix.
    if (std::string(c.name) == "connect") {
      EXPECT_THAT(lines, ::testing::Contains("ERROR connect failed: CoCreateInstanceEx: HRESULT "
                                             "0x80040154 Class not registered"));
    }
    // Once the loop has started, its end line is logged last even when it ends with an error.
    if (c.enters == 1) {
      EXPECT_EQ(lines.back(), "INFO interactive browse ended") << c.name;
    }
  }
}

// Without a status the header shows only describe(), and the session still runs until q.
TEST_F(Loop, StatusFailureNamesTheServerByItsDescription) {
  source->status_error = DaError::not_connected();
  term.type("q");
  ASSERT_TRUE(run().ok());
  EXPECT_THAT(term.output(), ::testing::HasSubstr("Fake.Server  :  /"));
}

}  // namespace
