// The service run in process: the control handler, the bridge run with its
// status reports (over the simulated DA source and a real server on
// 127.0.0.1), and the fallback log.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/log_lines.h"
#include "../common/portable.h"
#include "config/config.h"
#include "config/log_filter.h"
#include "da/sim.h"
#include "log/logging.h"
#include "log/sink.h"
#include "opcua/server.h"
#include "platform/service.h"
#include "service/service.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;

// Records every report; can refuse one state, and tells when RUNNING went
// out.
class RecordingReporter : public ServiceStatusReporter {
 public:
  std::vector<ServiceReport> reports;
  std::optional<DWORD> refuse_state;
  std::promise<void> running;

 protected:
  Result<void> send(const ServiceReport& report) override {
    reports.push_back(report);
    if (refuse_state == report.state) return Error("The handle is invalid.");
    if (report.state == SERVICE_RUNNING) running.set_value();
    return {};
  }
};

const ServiceReport kRunning{SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0};

// RUNNING, then the stop's STOP_PENDING reports, their check points 1, 2, ...
void expect_running_then_stop_pending(const std::vector<ServiceReport>& reports) {
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[0], kRunning);
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i], (ServiceReport{SERVICE_STOP_PENDING, 0, kStopWaitHintMs, 0, 0,
                                         static_cast<DWORD>(i)}))
        << "report " << i;
  }
}

// The service's and the worker's lines.
struct LogLines : test::LogLines {
  static std::vector<std::string> take() {
    return test::LogLines::take("korvo::service=info,korvo::ua=info");
  }
};

class ServiceRun : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = portable::make_temp_dir("korvo-service-"); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Config config(std::uint16_t port = 0) const {
    Config c = default_config();
    c.ua.bind = "127.0.0.1";
    c.ua.host = "127.0.0.1";
    c.ua.port = port;
    c.ua.security = {SecurityProfile::None};
    c.ua.anonymous = true;
    c.ua.pki_dir = (dir_ / "pki").string();
    return c;
  }

  fs::path dir_;
};

// A server that is built and never runs: its handle can be cancelled and
// tells whether it was.
opcua::ServerHandle idle_server_handle(const fs::path& pki) {
  opcua::ServerBuilder b;
  b.application_uri("urn:test:service").host("127.0.0.1").threads(1).pki_dir(pki);
  b.add_endpoint("none", opcua::Endpoint{"/",
                                         opcua::SecurityPolicy::None,
                                         opcua::MessageSecurityMode::None,
                                         0,
                                         {opcua::kAnonymousTokenId}});
  auto built = std::move(b).build();
  if (!built) throw std::runtime_error("cannot build the test server");
  return built->second;
}

using ServiceControlHandler = ServiceRun;

TEST_F(ServiceControlHandler, AnswersEachControl) {
  struct Case {
    DWORD control;
    DWORD result;
    bool stops;
  };
  const Case cases[] = {
      {SERVICE_CONTROL_STOP, NO_ERROR, true},
      {SERVICE_CONTROL_SHUTDOWN, NO_ERROR, true},
      {SERVICE_CONTROL_INTERROGATE, NO_ERROR, false},
      {SERVICE_CONTROL_PAUSE, ERROR_CALL_NOT_IMPLEMENTED, false},
      {SERVICE_CONTROL_CONTINUE, ERROR_CALL_NOT_IMPLEMENTED, false},
      {SERVICE_CONTROL_PARAMCHANGE, ERROR_CALL_NOT_IMPLEMENTED, false},
      {128, ERROR_CALL_NOT_IMPLEMENTED, false},
      {0xFFFFFFFFu, ERROR_CALL_NOT_IMPLEMENTED, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    StopSlot slot;
    const auto handle = idle_server_handle(dir_ / "pki");
    slot.handle = handle;
    EXPECT_EQ(service_control_handler(c.control, 0, nullptr, &slot), c.result);
    EXPECT_EQ(slot.stop_requested.load(), c.stops);
    EXPECT_EQ(handle.cancelled(), c.stops);
    ASSERT_TRUE(slot.handle.has_value());

    // Before the bridge has stored its handle, a stop is only remembered.
    StopSlot empty;
    EXPECT_EQ(service_control_handler(c.control, 0, nullptr, &empty), c.result);
    EXPECT_EQ(empty.stop_requested.load(), c.stops);
  }
}

TEST_F(ServiceRun, StopBeforeTheHandleIsStoredEndsTheRunAtOnce) {
  auto slot = std::make_shared<StopSlot>();
  ASSERT_EQ(service_control_handler(SERVICE_CONTROL_STOP, 0, nullptr, slot.get()), NO_ERROR);
  RecordingReporter reporter;
  const auto result = run_service_bridge(config(), make_sim_source(), slot, reporter);
  EXPECT_TRUE(result) << result.error().text();
  // RUNNING still goes out, so the SCM sees the usual order.
  expect_running_then_stop_pending(reporter.reports);
  ASSERT_TRUE(slot->handle.has_value());
  EXPECT_TRUE(slot->handle->cancelled());
}

TEST_F(ServiceRun, StopAfterRunningEndsTheRunWithSuccess) {
  auto slot = std::make_shared<StopSlot>();
  RecordingReporter reporter;
  auto running = reporter.running.get_future();
  auto run = std::async(std::launch::async, [&] {
    return run_service_bridge(config(), make_sim_source(), slot, reporter);
  });
  ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Still serving until the stop comes.
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(service_control_handler(SERVICE_CONTROL_SHUTDOWN, 0, nullptr, slot.get()), NO_ERROR);
  const auto result = run.get();
  EXPECT_TRUE(result) << result.error().text();
  expect_running_then_stop_pending(reporter.reports);
  EXPECT_TRUE(reporter.running_reported());
}

// A DA call that does not come back holds the worker: the stop keeps
// reporting, says in the log what it waits for once the wait hint has
// passed, and gives up at its bound instead of hanging the service.
TEST_F(ServiceRun, StopHeldByAStuckWorkerReportsSaysWhyAndGivesUp) {
  LogLines::take();
  std::promise<void> release;
  auto released = release.get_future().share();
  // The worker makes its DA source first: here that waits for the test.
  DaSourceFactory stuck([released] {
    released.wait();
    return make_sim_source()();
  });
  auto slot = std::make_shared<StopSlot>();
  ASSERT_EQ(service_control_handler(SERVICE_CONTROL_STOP, 0, nullptr, slot.get()), NO_ERROR);
  RecordingReporter reporter;
  const auto limit = std::chrono::milliseconds(kStopWaitHintMs + 500);
  const auto result = run_service_bridge(config(), std::move(stuck), slot, reporter, limit);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "the stop was abandoned: the DA worker did not end within 5 s");
  expect_running_then_stop_pending(reporter.reports);
  EXPECT_GE(reporter.reports.size(), 10u);  // every half second

  // Let the worker go and wait for its end, which nobody joins any more.
  release.set_value();
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; ++i) {
    for (auto& line : LogLines::take()) lines.push_back(std::move(line));
    if (std::find(lines.begin(), lines.end(), "INFO korvo::ua::worker: DA worker stopped") !=
        lines.end()) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::vector<std::string> expected{
      "WARN korvo::service: stopping: still waiting for the DA worker after 5 s"};
  std::vector<std::string> warnings;
  for (const auto& line : lines) {
    if (line.rfind("WARN korvo::service: ", 0) == 0) warnings.push_back(line);
  }
  EXPECT_EQ(warnings, expected);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO korvo::ua::worker: DA worker stopped"),
            lines.end());
}

TEST_F(ServiceRun, FailedStartReportsNothing) {
  auto occupied = opcua::TcpListener::bind("127.0.0.1", 0);
  ASSERT_TRUE(occupied.ok());
  const auto port = occupied->port();
  auto slot = std::make_shared<StopSlot>();
  RecordingReporter reporter;
  const auto result = run_service_bridge(config(port), make_sim_source(), slot, reporter);
  ASSERT_FALSE(result);
  EXPECT_EQ(
      result.error().text().rfind("cannot listen on 127.0.0.1:" + std::to_string(port) + ": ", 0),
      0u)
      << result.error().text();
  EXPECT_TRUE(reporter.reports.empty());
  EXPECT_FALSE(reporter.running_reported());
  EXPECT_FALSE(slot->handle.has_value());
}

TEST_F(ServiceRun, RunningThatCannotBeReportedStopsTheBridge) {
  std::uint16_t port = 0;
  {
    auto probe = opcua::TcpListener::bind("127.0.0.1", 0);
    ASSERT_TRUE(probe.ok());
    port = probe->port();
  }
  auto slot = std::make_shared<StopSlot>();
  RecordingReporter reporter;
  reporter.refuse_state = SERVICE_RUNNING;
  const auto result = run_service_bridge(config(port), make_sim_source(), slot, reporter);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "reporting Running: The handle is invalid.");
  EXPECT_FALSE(reporter.running_reported());
  // The bridge was taken down: its port is free again.
  ASSERT_TRUE(slot->handle.has_value());
  EXPECT_TRUE(slot->handle->cancelled());
  EXPECT_TRUE(opcua::TcpListener::bind("127.0.0.1", port).ok());
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(ServiceRun, FallbackLogAppendsTimedLines) {
  using namespace std::chrono;
  const auto t = sys_days{2025y / March / 1} + 12h + 250ms + 999us;
  write_fallback_service_log("stopped with error: a: b", dir_, [&] { return t; });
  write_fallback_service_log("korvo service failed: a: b", dir_,
                             [&] { return sys_days{1999y / December / 31} + 23h + 59min + 59s; });
  EXPECT_EQ(read_text(dir_ / "korvo-service.log"),
            "2025-03-01T12:00:00.250Z stopped with error: a: b\n"
            "1999-12-31T23:59:59.000Z korvo service failed: a: b\n");
}

TEST_F(ServiceRun, FallbackLinesThatCannotBeWrittenAreLost) {
  fs::create_directory(dir_ / "korvo-service.log");
  write_fallback_service_log("lost", dir_, [] { return std::chrono::system_clock::now(); });
  EXPECT_TRUE(fs::is_directory(dir_ / "korvo-service.log"));
  EXPECT_TRUE(fs::is_empty(dir_ / "korvo-service.log"));
  write_fallback_service_log("lost", dir_ / "missing",
                             [] { return std::chrono::system_clock::now(); });
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

}  // namespace
}  // namespace korvo
