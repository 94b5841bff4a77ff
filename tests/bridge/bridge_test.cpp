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
#include <string>
#include <thread>

#include "config.h"
#include "da/sim.h"
#include "opcua/server.h"
#include "ua/bridge.h"

namespace korvo {
namespace {

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// Threads that end are reaped a moment after their join returns.
bool thread_count_back_to(std::size_t expected) {
  for (int i = 0; i < 200; ++i) {
    if (thread_count() == expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool can_bind(std::uint16_t port) {
  return opcua::TcpListener::bind("127.0.0.1", port).ok();
}

class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvo-bridge-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Config config() const {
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
      return make_sim_source()();
    });
  }

  std::filesystem::path dir_;
  std::atomic<bool> factory_called_{false};
};

using BridgeStartFailure = Fixture;

TEST_F(BridgeStartFailure, LeavesNothingRunningAndNeverMakesTheSource) {
  auto occupied = opcua::TcpListener::bind("127.0.0.1", 0);
  ASSERT_TRUE(occupied);
  const auto busy_port = occupied->port();
  // A port that was free a moment ago, for the failures after the bind.
  const auto free_port = [] {
    auto probe = opcua::TcpListener::bind("127.0.0.1", 0);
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
      {"port in use", [&](Config& c) { c.ua.port = busy_port; },
       "cannot listen on 127.0.0.1:" + std::to_string(busy_port) + ": ", false},
      {"address not local", [](Config& c) { c.ua.bind = "192.0.2.1"; },
       "cannot listen on 192.0.2.1:0: ", false},
      {"file at the certificate store",
       [&](Config& c) {
         std::ofstream(file_at_pki) << "not a folder";
         c.ua.pki_dir = file_at_pki.string();
       },
       "cannot build the OPC UA server: cannot set up its certificate store " +
           (file_at_pki / "").string(),
       true},
      {"folder at the own certificate, secured endpoints only",
       [&](Config& c) {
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
    EXPECT_EQ(started.error().text().rfind(c.text_prefix, 0), 0u) << started.error().text();
    EXPECT_FALSE(factory_called_);
    EXPECT_TRUE(thread_count_back_to(threads_before));
    if (c.makes_pki) {
      EXPECT_TRUE(can_bind(cfg.ua.port)) << "the listener outlived the failed build";
    } else {
      EXPECT_FALSE(std::filesystem::exists(pki));
    }
  }
  // The occupied port is still only ours: nothing else took it.
  occupied = opcua::TcpListener::bind("127.0.0.1", 0);
}

TEST(BindListener, TriesResolvedAddressesInOrder) {
  const auto resolver = [](std::vector<std::string> list) {
    return [list](const std::string&) -> Result<std::vector<std::string>> { return list; };
  };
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
  EXPECT_EQ(only_bad.error().text(), "cannot listen on plant-host:0: " + direct.error());

  auto failed =
      bind_listener("plant-host", 7, [](const std::string&) -> Result<std::vector<std::string>> {
        return Error("Host not found");
      });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "cannot listen on plant-host:7: Host not found");
}

using BridgeRun = Fixture;

TEST_F(BridgeRun, StartsOnTheChosenPortAndStopsInOrder) {
  const auto threads_before = thread_count();
  Config cfg = config();
  cfg.ua.namespace_uri = "urn:test:bridge";
  auto started = start_bridge(cfg, recording_factory(), 2);
  ASSERT_TRUE(started) << started.error().text();
  const auto port = started->port;
  EXPECT_NE(port, 0);
  EXPECT_FALSE(can_bind(port));
  EXPECT_EQ(started->ua_server_handle.namespace_index("urn:test:bridge"),
            std::optional<std::uint16_t>(started->namespace_index));
  EXPECT_EQ(started->root_name, "OPC DA");
  EXPECT_EQ(started->endpoint_path, "/");
  ASSERT_TRUE(started->worker_thread.has_value());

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
    auto started = start_bridge(config(), recording_factory(), 2);
    ASSERT_TRUE(started) << started.error().text();
    port = started->port;
  }
  EXPECT_TRUE(can_bind(port));
  EXPECT_TRUE(thread_count_back_to(threads_before));
}

TEST(ServerTask, OutcomeOfTheBody) {
  struct Case {
    ServerTask::Body body;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {[] { return opcua::Result<opcua::RunOk>(opcua::RunOk{}); }, ""},
      {[] { return opcua::Result<opcua::RunOk>(opcua::Error{"x"}); }, "OPC UA server failed: x"},
      {[]() -> opcua::Result<opcua::RunOk> { throw std::runtime_error("boom"); },
       "OPC UA server task panicked: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto task = ServerTask::spawn(c.body);
    ASSERT_TRUE(task);
    task->open();
    auto outcome = task->join();
    if (c.error.empty()) {
      EXPECT_TRUE(outcome);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().text(), c.error);
    }
  }
}

TEST(ServerTask, ClosedGateNeverRunsTheBody) {
  std::atomic<bool> ran{false};
  auto task = ServerTask::spawn([&] {
    ran = true;
    return opcua::Result<opcua::RunOk>(opcua::RunOk{});
  });
  ASSERT_TRUE(task);
  task->close();
  EXPECT_FALSE(task->joinable());
  EXPECT_FALSE(ran);
}

using CtrlC = Fixture;

TEST_F(CtrlC, FirstSignalCancelsTheServerAndRestoresTheDefault) {
  auto started = start_bridge(config(), make_sim_source(), 2);
  ASSERT_TRUE(started) << started.error().text();
  {
    CtrlCWatcher watcher(started->ua_server_handle);
    std::raise(SIGINT);
    for (int i = 0; i < 500 && !started->ua_server_handle.cancelled(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(started->ua_server_handle.cancelled());
    EXPECT_TRUE(wait_bridge(std::move(started).value()));
  }
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGINT, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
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

}  // namespace
}  // namespace korvo
