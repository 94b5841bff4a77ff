// The bridge's start, stop and Ctrl-C watcher over the simulated source and a
// real server on 127.0.0.1.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../common/log_lines.h"
#include "bridge/bridge.h"
#include "config/config.h"
#include "config/log_filter.h"
#include "da/sim.h"
#include "log/logging.h"
#include "log/sink.h"
#include "opcua/server.h"
#include "slow_source.h"
#include "worker/queue.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;

// The bridge's lines and the worker's request lines.
struct LogLines : test::LogLines {
  // Returns the lines captured since the last call, filtered to korvo::ua at info and above and
  // korvo::req at debug and above. Tests call it first to throw away older lines.
  static std::vector<std::string> take() {
    return test::LogLines::take("korvo::ua=info,korvo::req=debug");
  }
};

bool good(const opcua::DataValue& value) {
  // A value with no status counts as good.
  return !value.status || value.status->is_good();
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Counts the entries under /proc/self/task, which has one entry for each thread of this process.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// Threads that end are reaped a moment after their join returns.
bool thread_count_back_to(std::size_t expected) {
  // Up to 200 tries, 10 ms apart, so about two seconds.
  for (int i = 0; i < 200; ++i) {
    if (thread_count() == expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool can_bind(std::uint16_t port) {
  // The probe listener is dropped at once, so this only tells whether something else still holds
  // the port.
  return opcua::TcpListener::bind("127.0.0.1", port).ok();
}

class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvo-bridge-XXXXXX").string();
    // mkdtemp writes the unique name into tmpl's buffer in place, and that name becomes the
    // directory this test removes in TearDown.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Config config() const {
    // Loopback with port 0 lets the system choose a free port. The single unsecured, anonymous
    // endpoint avoids certificates, and the store sits in the temporary directory so the tests can
    // check whether it was ever created.
    Config c = default_config();
    c.ua.bind = "127.0.0.1";
    c.ua.host = "127.0.0.1";
    c.ua.port = 0;
    c.ua.security = {SecurityProfile::None};
    c.ua.anonymous = true;
    c.ua.pki_dir = (dir_ / "pki").string();
    return c;
  }

  // A simulated source that records whether it was ever made.
  DaSourceFactory recording_factory() {
    return DaSourceFactory([called = &factory_called_] {
      *called = true;
      // make_sim_source() returns a factory, and the second call makes the source.
      return make_sim_source()();
    });
  }

  std::filesystem::path dir_;
  std::atomic<bool> factory_called_{false};
};

using BridgeStartFailure = Fixture;

TEST_F(BridgeStartFailure, LeavesNothingRunningAndNeverMakesTheSource) {
  // Holding this listener keeps busy_port taken for the port-in-use case.
  auto occupied = opcua::TcpListener::bind("127.0.0.1", 0);
  ASSERT_TRUE(occupied);
  const auto busy_port = occupied->port();
  // A port that was free a moment ago, for the failures after the bind.
  const auto free_port = [] {
    auto probe = opcua::TcpListener::bind("127.0.0.1", 0);
    // Gives 0 if even the probe fails.
    return probe ? probe->port() : std::uint16_t{0};
  };
  const auto file_at_pki = dir_ / "pki-file";
  const auto pki = dir_ / "pki";

  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string text_prefix;
    bool makes_pki;  // the certificate store rows fail after the bind
  };
  const std::vector<Case> cases = {
      {"validation", [](Config& c) { c.ua.security.clear(); },
       "ua.security must list at least one endpoint profile", false},
      {"namespace URI of the standard",
       [](Config& c) { c.ua.namespace_uri = "http://opcfoundation.org/UA/"; },
       "ua.namespace_uri \"http://opcfoundation.org/UA/\" is already in the server's namespace "
       "table (index 0); the bridge's nodes need a namespace URI of their own",
       false},
      {"namespace URI of the server itself",
       [](Config& c) { c.ua.namespace_uri = c.ua.application_uri = "urn:plant-01:korvo"; },
       "ua.namespace_uri \"urn:plant-01:korvo\" is already in the server's namespace table "
       "(index 1)",
       false},
      {"port in use", [&](Config& c) { c.ua.port = busy_port; },
       "cannot listen on 127.0.0.1:" + std::to_string(busy_port) + ": ", false},
      {"address not local", [](Config& c) { c.ua.bind = "192.0.2.1"; },
       "cannot listen on 192.0.2.1:0: ", false},
      {"file at the certificate store",
       [&](Config& c) {
         // A regular file where the store's directory should be.
         std::ofstream(file_at_pki) << "not a folder";
         c.ua.pki_dir = file_at_pki.string();
       },
       "cannot build the OPC UA server: cannot set up its certificate store " +
           (file_at_pki / "").string(),
       true},
      {"folder at the own certificate, secured endpoints only",
       [&](Config& c) {
         // A directory where the server's own certificate file should be. The secured profiles
         // need that certificate, so the build fails.
         std::filesystem::create_directories(pki / "own" / "cert.der");
         c.ua.security = {SecurityProfile::Basic256Sha256SignEncrypt,
                          SecurityProfile::Aes256Sha256RsaPssSignEncrypt};
       },
       "cannot build the OPC UA server: the server certificate is not available (", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    factory_called_ = false;
    const auto threads_before = thread_count();
    Config cfg = config();
    if (c.makes_pki) cfg.ua.port = free_port();
    c.change(cfg);
    auto started = start_bridge(cfg, recording_factory());
    ASSERT_FALSE(started);
    // rfind(prefix, 0) == 0 is a starts-with test, because the texts end with a reason that
    // depends on the system.
    EXPECT_EQ(started.error().text().rfind(c.text_prefix, 0), 0u) << started.error().text();
    EXPECT_FALSE(factory_called_);
    EXPECT_TRUE(thread_count_back_to(threads_before));
    if (c.makes_pki) {
      EXPECT_TRUE(can_bind(cfg.ua.port)) << "the listener outlived the failed build";
    } else {
      // Failures before the build must never create the certificate store.
      EXPECT_FALSE(std::filesystem::exists(pki));
    }
  }
  // The occupied port is still only ours: nothing else took it.
  occupied = opcua::TcpListener::bind("127.0.0.1", 0);
}

TEST(BindListener, TriesResolvedAddressesInOrder) {
  const auto resolver = [](std::vector<std::string> list) {
    // The resolver ignores the host name and returns the fixed list.
    return [list](const std::string&) -> Result<std::vector<std::string>> { return list; };
  };
  // The first address is not local (see the "address not local" case), so binding goes on to
  // 127.0.0.1.
  auto second = bind_listener("plant-host", 0, resolver({"192.0.2.1", "127.0.0.1"}));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_NE(second->port(), 0);

  auto none = bind_listener("plant-host", 0, resolver({}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "cannot listen on plant-host:0: could not resolve to any address");

  auto only_bad = bind_listener("plant-host", 0, resolver({"192.0.2.1"}));
  auto direct = opcua::TcpListener::bind("192.0.2.1", 0);
  ASSERT_FALSE(only_bad);
  ASSERT_FALSE(direct);
  // With every address failing, the text ends with the error that a direct bind of the last
  // address gives.
  EXPECT_EQ(only_bad.error().text(), "cannot listen on plant-host:0: " + direct.error());

  auto failed =
      bind_listener("plant-host", 7, [](const std::string&) -> Result<std::vector<std::string>> {
        return Error("Host not found");
      });
  ASSERT_FALSE(failed);
  // A resolver error is appended after host:port unchanged.
  EXPECT_EQ(failed.error().text(), "cannot listen on plant-host:7: Host not found");
}

using BridgeRun = Fixture;

TEST_F(BridgeRun, StartsOnTheChosenPortAndStopsInOrder) {
  const auto threads_before = thread_count();
  Config cfg = config();
  cfg.ua.namespace_uri = "urn:test:bridge";
  // Throws away earlier lines so that only this start's lines are checked.
  LogLines::take();
  auto started = start_bridge(cfg, recording_factory(), 2);
  ASSERT_TRUE(started) << started.error().text();
  const auto port = started->port;
  EXPECT_NE(port, 0);
  const auto listening = fmt::format(
      "INFO korvo::ua: OPC UA server listening on 127.0.0.1:{0} -> opc.tcp://127.0.0.1:{0}/ (DA: "
      "simulator)",
      port);
  // Exactly one korvo::ua info line, which holds the chosen port twice: as the bind address and in
  // the endpoint URL.
  EXPECT_EQ(LogLines::starting(LogLines::take(), "INFO korvo::ua: "),
            std::vector<std::string>{listening});
  // The running bridge holds its port.
  EXPECT_FALSE(can_bind(port));
  EXPECT_EQ(started->ua_server_handle.namespace_index("urn:test:bridge"),
            std::optional<std::uint16_t>(started->namespace_index));
  EXPECT_EQ(started->root_name, "OPC DA");
  EXPECT_EQ(started->endpoint_path, "/");
  ASSERT_TRUE(started->worker_thread.has_value());

  // Cancel and then wait is the ordered stop. Afterwards the source has been made, the port is
  // free and the extra threads are gone.
  started->ua_server_handle.cancel();
  auto stopped = wait_bridge(std::move(started).value());
  EXPECT_TRUE(stopped) << stopped.error().text();
  EXPECT_TRUE(factory_called_);
  EXPECT_TRUE(can_bind(port));
  EXPECT_TRUE(thread_count_back_to(threads_before));
}

TEST_F(BridgeRun, DroppedHandlesStillStopEverything) {
  const auto threads_before = thread_count();
  std::uint16_t port = 0;
  {
    // The handles are dropped without cancel or wait; their destruction alone must stop the server
    // and the worker.
    auto started = start_bridge(config(), recording_factory(), 2);
    ASSERT_TRUE(started) << started.error().text();
    port = started->port;
  }
  EXPECT_TRUE(can_bind(port));
  EXPECT_TRUE(thread_count_back_to(threads_before));
}

// What a server task's body may end with, and what the task makes of it.
struct OutcomeCase {
  ServerTask::Body body;
  std::string error;  // empty: success
};

// One case for each way a body can end: success, an error result, or an exception. Each has the
// text the task reports.
const std::vector<OutcomeCase>& outcome_cases() {
  static const std::vector<OutcomeCase> cases = {
      {[] { return opcua::Result<opcua::RunOk>(opcua::RunOk{}); }, ""},
      {[] { return opcua::Result<opcua::RunOk>(opcua::Error{"x"}); }, "OPC UA server failed: x"},
      {[]() -> opcua::Result<opcua::RunOk> { throw std::runtime_error("boom"); },
       "OPC UA server task panicked: boom"},
  };
  return cases;
}

void expect_outcome(const Result<void>& outcome, const std::string& error) {
  // An empty expected error means the outcome must succeed.
  if (error.empty()) {
    EXPECT_TRUE(outcome) << outcome.error().text();
  } else {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), error);
  }
}

TEST(ServerTask, OutcomeOfTheBody) {
  for (const auto& c : outcome_cases()) {
    SCOPED_TRACE(c.error);
    auto task = ServerTask::spawn(c.body);
    ASSERT_TRUE(task);
    // The body only runs once the gate is opened; join then returns its outcome.
    task->open();
    expect_outcome(task->join(), c.error);
  }
}

TEST(ServerTask, ClosedGateNeverRunsTheBody) {
  std::atomic<bool> ran{false};
  auto task = ServerTask::spawn([&] {
    ran = true;
    return opcua::Result<opcua::RunOk>(opcua::RunOk{});
  });
  ASSERT_TRUE(task);
  // Closing a gate that was never opened ends the task without running the body and leaves nothing
  // to join.
  task->close();
  EXPECT_FALSE(task->joinable());
  EXPECT_FALSE(ran);
}

using CtrlC = Fixture;

TEST_F(CtrlC, FirstSignalCancelsTheServerAndRestoresTheDefault) {
  auto started = start_bridge(config(), make_sim_source(), 2);
  ASSERT_TRUE(started) << started.error().text();
  {
    LogLines::take();
    CtrlCWatcher watcher(started->ua_server_handle);
    // std::raise delivers the signal within this process; the watcher then cancels the server. The
    // loop waits up to five seconds for that.
    std::raise(SIGINT);
    for (int i = 0; i < 500 && !started->ua_server_handle.cancelled(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(started->ua_server_handle.cancelled());
    // wait_bridge is done while the watcher still exists, so the shutdown line is captured before
    // the watcher goes.
    EXPECT_TRUE(wait_bridge(std::move(started).value()));
    EXPECT_EQ(LogLines::starting(LogLines::take(), "INFO korvo::ua: "),
              std::vector<std::string>{"INFO korvo::ua: Ctrl-C received, shutting down"});
  }
  // With a null new action, sigaction only reads the current handler, which must be back to the
  // default once the watcher is gone.
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGINT, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

// A signal during the start, before the server is known, is kept: the
// server is cancelled the moment the watcher is given it.
TEST_F(CtrlC, SignalBeforeTheServerIsKnownCancelsItOnceGiven) {
  // The watcher is made with no server, so the signal must be kept until watch() gives it one.
  LogLines::take();
  CtrlCWatcher watcher;
  std::raise(SIGTERM);
  std::vector<std::string> lines;
  for (int i = 0; i < 500 && lines.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lines = LogLines::starting(LogLines::take(), "INFO korvo::ua: ");
  }
  EXPECT_EQ(lines, std::vector<std::string>{"INFO korvo::ua: SIGTERM received, shutting down"});
  auto started = start_bridge(config(), make_sim_source(), 2);
  ASSERT_TRUE(started) << started.error().text();
  // The start itself does not consume the kept signal; only watch() applies it.
  EXPECT_FALSE(started->ua_server_handle.cancelled());
  watcher.watch(started->ua_server_handle);
  EXPECT_TRUE(started->ua_server_handle.cancelled());
  EXPECT_TRUE(wait_bridge(std::move(started).value()));
}

TEST_F(CtrlC, WatcherDroppedBeforeAnySignalChangesNothing) {
  auto started = start_bridge(config(), make_sim_source(), 2);
  ASSERT_TRUE(started) << started.error().text();
  { CtrlCWatcher watcher(started->ua_server_handle); }
  EXPECT_FALSE(started->ua_server_handle.cancelled());
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGINT, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

// What the start logs about the alias file and about writes, and whether it
// queues a prefetch list: an alias file that cannot be used is one warning,
// blanks are no file at all.
TEST_F(BridgeRun, AliasAndWriteLinesAtTheStart) {
  const auto not_utf8 = dir_ / "latin1.csv";
  // The single byte 0xE9 is not valid UTF-8, so the file cannot be read as aliases.
  std::ofstream(not_utf8, std::ios::binary) << "alias,item_id\nT\xe9mp,Static.Double\n";
  const auto missing = dir_ / "missing.csv";
  const std::string listening = "INFO korvo::ua: OPC UA server listening on 127.0.0.1:";
  const std::string writes =
      "WARN korvo::ua: UA writes to DA items are ENABLED (da.allow_writes = true)";
  struct Case {
    std::string name;
    std::optional<std::string> aliases_csv;
    bool allow_writes;
    std::vector<std::string> expected;  // prefixes of the korvo::ua lines, in order
  };
  const std::vector<Case> cases = {
      {"missing file",
       missing.string(),
       false,
       {"WARN korvo::ua: aliases disabled: cannot open aliases CSV " + missing.string() + ": ",
        listening}},
      {"not UTF-8",
       not_utf8.string(),
       false,
       {"WARN korvo::ua: aliases disabled: aliases CSV " + not_utf8.string() + ": ", listening}},
      {"blanks only", " \t ", false, {listening}},
      {"writes off", std::nullopt, false, {listening}},
      {"writes on", std::nullopt, true, {listening, writes}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines::take();
    Config cfg = config();
    cfg.ua.aliases_csv = c.aliases_csv;
    cfg.da.allow_writes = c.allow_writes;
    auto started = start_bridge(cfg, make_sim_source(), 2);
    ASSERT_TRUE(started) << started.error().text();
    started->ua_server_handle.cancel();
    ASSERT_TRUE(wait_bridge(std::move(started).value()));
    const auto lines = LogLines::take();
    std::vector<std::string> ordered;
    for (const auto& line : lines) {
      // The prefix ends in ": ", so lines of sub-targets such as korvo::ua::worker are left out.
      if (line.rfind("INFO korvo::ua: ", 0) == 0 || line.rfind("WARN korvo::ua: ", 0) == 0)
        ordered.push_back(line);
    }
    ASSERT_EQ(ordered.size(), c.expected.size()) << ::testing::PrintToString(ordered);
    for (std::size_t i = 0; i < ordered.size(); ++i) {
      // Only prefixes are compared, because the listening line goes on with the port and the
      // warnings go on with a reason.
      EXPECT_EQ(ordered[i].rfind(c.expected[i], 0), 0u) << ordered[i];
    }
    // None of these cases leaves a usable alias, so nothing is queued for prefetch.
    for (const auto& line : lines) EXPECT_FALSE(contains(line, "prefetch")) << line;
  }
}

// An alias file naming B, A, B: the worker's first request is one prefetch
// list [A, B], and the source is asked for exactly those items.
TEST_F(BridgeRun, AliasItemsArePrefetchedFirst) {
  const auto file = dir_ / "aliases.csv";
  // Two aliases name Static.Double, so the list has two distinct items.
  std::ofstream(file) << "alias,item_id\nb1,Static.Double\na,Dynamic.Counter\nb2,Static.Double\n";
  std::mutex mutex;
  std::vector<std::vector<std::string>> added;
  // The wrapper adds no delays and records, under the mutex, each list of IDs that is passed to
  // its callback.
  DaSourceFactory factory([&] {
    return std::unique_ptr<DaSource>(std::make_unique<harness::SlowDaSource>(
        make_sim_source()(), std::map<std::string, std::chrono::milliseconds>{},
        [&](std::span<const std::string> ids) {
          std::lock_guard lock(mutex);
          added.emplace_back(ids.begin(), ids.end());
        }));
  });
  Config cfg = config();
  cfg.ua.aliases_csv = file.string();
  LogLines::take();
  auto started = start_bridge(cfg, std::move(factory), 2);
  ASSERT_TRUE(started) << started.error().text();
  started->ua_server_handle.cancel();
  ASSERT_TRUE(wait_bridge(std::move(started).value()));

  // The worker's first request must be the prefetch list, and it must be the only one.
  const auto requests = LogLines::starting(LogLines::take(), "DEBUG korvo::req: ");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().rfind("DEBUG korvo::req: DA worker: prefetch list set (2 items)", 0),
            0u)
      << requests.front();
  std::size_t prefetches = 0;
  for (const auto& line : requests) prefetches += contains(line, "prefetch list set");
  EXPECT_EQ(prefetches, 1u);
  // The callback may have run on the worker's thread, so the lock is taken before reading.
  std::lock_guard lock(mutex);
  ASSERT_FALSE(added.empty());
  // The source gets Dynamic.Counter before Static.Double, which is not the order the file first
  // names them.
  EXPECT_EQ(added.front(), (std::vector<std::string>{"Dynamic.Counter", "Static.Double"}));
}

// wait_bridge over a stand-in server task and a stand-in worker: the outcome
// text, and Shutdown reaches the worker only once the server task has ended.
using WaitBridge = Fixture;

TEST_F(WaitBridge, StopsTheWorkerOnlyAfterTheServer) {
  // Builds a server only to get a real ServerHandle for the handles; that server is never run.
  opcua::ServerBuilder builder;
  builder.pki_dir(dir_ / "pki")
      .add_endpoint("none", opcua::Endpoint{"/",
                                            opcua::SecurityPolicy::None,
                                            opcua::MessageSecurityMode::None,
                                            0,
                                            {opcua::kAnonymousTokenId}});
  auto built = std::move(builder).build();
  ASSERT_TRUE(built) << built.error();
  const opcua::ServerHandle handle = built->second;

  for (const auto& c : outcome_cases()) {
    SCOPED_TRACE(c.error);
    std::atomic<bool> server_ended{false}, ended_before_shutdown{false}, worker_ended{false};
    auto [sender, receiver] = request_channel();
    BridgeHandles handles(sender, handle);
    handles.worker_thread.emplace([&, receiver = std::move(receiver)]() mutable {
      for (;;) {
        auto got = receiver.recv_timeout(10s);
        // Closed ends the loop as well, so the worker thread always finishes.
        if (got.status == Receive::Closed) break;
        if (got.request && got.request->request.is<WorkerRequest::Shutdown>()) {
          // Records whether the server task had already ended by the time Shutdown arrived.
          ended_before_shutdown = server_ended.load();
          break;
        }
      }
      // The worker lingers 100 ms, so worker_ended shows that wait_bridge joined it instead of
      // only signalling it.
      std::this_thread::sleep_for(100ms);
      worker_ended = true;
    });
    auto task = ServerTask::spawn([&, end = c.body] {
      // The server task outlives the worker's first wait by 200 ms, so sending Shutdown too early
      // would be caught.
      std::this_thread::sleep_for(200ms);
      server_ended = true;
      return end();
    });
    ASSERT_TRUE(task);
    handles.server_task = std::move(*task);
    handles.server_task.open();

    auto outcome = wait_bridge(std::move(handles));
    EXPECT_TRUE(worker_ended);
    EXPECT_TRUE(ended_before_shutdown);
    expect_outcome(outcome, c.error);
  }
}

// A worker 1 s into a DA read when the server goes: the stop waits for it,
// and a request queued behind it is still served before Shutdown.
TEST_F(BridgeRun, StopWaitsForABusyWorker) {
  DaSourceFactory factory([] {
    return std::unique_ptr<DaSource>(std::make_unique<harness::SlowDaSource>(
        make_sim_source()(),
        std::map<std::string, std::chrono::milliseconds>{{"Static.Double", 1000ms}}));
  });
  auto started = start_bridge(config(), std::move(factory), 2);
  ASSERT_TRUE(started) << started.error().text();
  const auto read = [&](std::string id) {
    auto [tx, rx] = reply_channel<std::vector<opcua::DataValue>>();
    // submit_request gives nothing back when the request is queued.
    EXPECT_FALSE(submit_request(started->request_sender,
                                WorkerRequest::Read{{std::move(id)}, std::move(tx)}));
    return std::move(rx);
  };
  // Until the worker has connected, reads answer at once.
  bool connected = false;
  // Until the worker has connected, reads come back at once with a bad status. The loop polls up
  // to 100 times, 50 ms apart.
  for (int i = 0; i < 100 && !connected; ++i) {
    auto answer = read("Dynamic.Counter").wait_for(5s);
    connected = answer.value && good(answer.value->at(0));
    if (!connected) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(connected);

  LogLines::take();
  const auto begin = std::chrono::steady_clock::now();
  auto slow = read("Static.Double");
  // Queued behind the slow read, before the cancel, so the stop must still serve it.
  auto behind = read("Dynamic.Counter");
  std::this_thread::sleep_for(100ms);  // the worker is inside the slow read
  started->ua_server_handle.cancel();
  ASSERT_TRUE(wait_bridge(std::move(started).value()));
  // 1000 ms less some slack for timing: the stop waited for the slow read.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 900ms);

  // Both answers were there when the stop returned, and so was the end of
  // the worker's thread.
  auto first = slow.wait_for(0ms);
  auto second = behind.wait_for(0ms);
  ASSERT_TRUE(first.value);
  ASSERT_TRUE(second.value);
  EXPECT_TRUE(good(first.value->at(0)));
  EXPECT_TRUE(good(second.value->at(0)));
  const auto lines = LogLines::take();
  // The worker logs that it stopped exactly once.
  EXPECT_EQ(LogLines::starting(lines, "INFO korvo::ua::worker: DA worker stopped").size(), 1u);
}

}  // namespace
}  // namespace korvo
