#pragma once

// korvo as a Windows service: the run under the Service Control Manager
// (dispatcher, service main, control handler, the bridge run with its status
// reports and the fallback log beside the executable), and the install and
// uninstall commands with the Event Log source.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "da/source.h"
#include "opcua/server.h"
#include "platform/win32.h"

namespace korvo {

inline constexpr std::string_view kServiceName = "korvo";

// Where the control handler meets the running bridge. The handler sets the
// flag before it looks at the handle; the run stores the handle before it
// looks at the flag, so a stop that arrives at any moment of the start is
// seen by at least one side.
struct StopSlot {
  std::atomic<bool> stop_requested{false};
  std::mutex mutex;  // guards `handle` only
  std::optional<opcua::ServerHandle> handle;
};

// One service status report, for an own-process service. Only the
// STOP_PENDING reports count their check point up.
struct ServiceReport {
  DWORD state = 0;
  DWORD controls_accepted = 0;
  DWORD wait_hint = 0;
  DWORD win32_exit_code = 0;
  DWORD service_exit_code = 0;
  DWORD check_point = 0;
  bool operator==(const ServiceReport&) const = default;
};

// The stop's reports: STOP_PENDING every half second while it waits, with
// a check point that grows by one each time and this wait hint.
inline constexpr DWORD kStopWaitHintMs = 5000;

// Hands status reports to the Service Control Manager (or, in tests, to a
// recorder) and remembers whether RUNNING was reported.
class ServiceStatusReporter {
 public:
  virtual ~ServiceStatusReporter() = default;
  // Fails with the system's text.
  Result<void> report(const ServiceReport& report);
  bool running_reported() const { return running_reported_; }

 protected:
  virtual Result<void> send(const ServiceReport& report) = 0;

 private:
  bool running_reported_ = false;
};

// Why a failed service ended: the service-specific exit code reported with
// ERROR_SERVICE_SPECIFIC_ERROR, so that the SCM records a failure.
enum class ServiceExit : DWORD {
  Clean = 0,
  Configuration = 1,  // no path, cannot be loaded, invalid
  Setup = 2,          // the START_PENDING report
  BridgeStart = 3,    // start_bridge failed, or RUNNING could not be reported
  BridgeRun = 4,      // the bridge ended with an error
};

// The process-wide configuration path cell: the first store wins.
void store_service_config_path(const std::filesystem::path& path);
std::optional<std::filesystem::path> service_config_path();

// Connects the calling thread to the SCM as the dispatcher of `korvo` and
// returns when the service has stopped (and its service main has returned,
// waiting at most 5 s for that).
Result<void> run_service_dispatcher(const std::filesystem::path& config);

// The service entry the SCM calls on a thread of its own; its arguments are
// ignored.
void WINAPI service_main(DWORD argc, LPWSTR* argv);

// The control handler; `context` is the StopSlot. Stop and Shutdown cancel
// the server (0), Interrogate does nothing (0), anything else is 120.
DWORD WINAPI service_control_handler(DWORD control, DWORD event_type, LPVOID event_data,
                                     LPVOID context);

// Starts the bridge, reports RUNNING and waits for it to end. The stop
// reports STOP_PENDING while it waits; a wait that passes each further
// wait hint is logged with what it waits for, and one that passes
// `stop_limit` is given up (the run then fails).
Result<void> run_service_bridge(Config config, DaSourceFactory factory,
                                std::shared_ptr<StopSlot> slot, ServiceStatusReporter& reporter,
                                std::chrono::milliseconds stop_limit = std::chrono::seconds(60));

// Appends "{UTC time} {message}" to korvo-service.log beside the running
// executable. Never fails towards its caller: a line that cannot be written
// is lost.
void write_fallback_service_log(std::string_view message);
using FallbackClock = std::function<std::chrono::system_clock::time_point()>;
void write_fallback_service_log(std::string_view message, const std::filesystem::path& dir,
                                const FallbackClock& now);

// The system's text for a Win32 error code (final CR LF removed), or
// "WIN32_ERROR(n)" when the system has none.
std::string win32_error_text(DWORD code);

// "2025-03-01T12:00:00.250Z"
std::string fallback_log_time(std::chrono::system_clock::time_point t);

// ---- install and uninstall ----

// One argument of a Windows command line (UTF-8), quoted so that
// CommandLineToArgvW gives it back unchanged. The program name (argv[0]) is
// always quoted and never escaped: Windows reads it up to the next quote.
std::string quote_windows_arg(std::string_view arg, bool program_name = false);

// The command line the SCM runs: the quoted executable, then
// `service --config` and the quoted configuration path.
std::string service_command_line(const std::filesystem::path& exe,
                                 const std::filesystem::path& config);

// The full path of the running executable.
Result<std::filesystem::path> executable_path();

Result<void> install_service(const std::filesystem::path& config,
                             std::optional<std::string> account,
                             std::optional<std::string> password, std::FILE* out = stdout);
Result<void> uninstall_service(std::FILE* out = stdout);

// Declares the Event Log source `korvo` with the executable as its message
// file. Fails with "RegCreateKeyEx failed: WIN32_ERROR(n) (run as
// Administrator)" or "RegSetValueEx failed: WIN32_ERROR(n)".
Result<void> register_event_source(const std::string& exe_path);

}  // namespace korvo
