#include "service/service.h"

#include <platform/service.h>
#include <platform/text.h>
#include <platform/win32.h>

#include <condition_variable>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/path_text.h"
#include "bridge/bridge.h"
#include "da/com.h"
#include "log/logging.h"
#include "log/sink.h"

namespace korvo {

namespace {

constexpr std::string_view kTarget = "korvo::service";
constexpr DWORD kStartWaitHintMs = 20000;
constexpr std::chrono::seconds kMainReturnWait{5};

struct ConfigPathCell {
  std::mutex mutex;
  std::optional<std::filesystem::path> path;
};

ConfigPathCell& config_path_cell() {
  static ConfigPathCell cell;
  return cell;
}

// Whether the service main has been entered and has returned, for the
// dispatcher's wait. Never destroyed: the service thread may still touch it
// while the process ends.
struct MainState {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool returned = false;
};

MainState& main_state() {
  static auto* state = new MainState;
  return *state;
}

// Windows cannot unregister a control handler, so a control may arrive while
// the service main ends or after: the handler's slot is kept for the life of
// the process.
void keep_for_handler(std::shared_ptr<StopSlot> slot) {
  static auto* mutex = new std::mutex;
  static auto* kept = new std::vector<std::shared_ptr<StopSlot>>;
  std::lock_guard lock(*mutex);
  kept->push_back(std::move(slot));
}

class ScmStatusReporter final : public ServiceStatusReporter {
 public:
  explicit ScmStatusReporter(SERVICE_STATUS_HANDLE handle) : handle_(handle) {}

 protected:
  Result<void> send(const ServiceReport& report) override {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = report.state;
    status.dwControlsAccepted = report.controls_accepted;
    status.dwWin32ExitCode = report.win32_exit_code;
    status.dwServiceSpecificExitCode = report.service_exit_code;
    status.dwCheckPoint = report.check_point;
    status.dwWaitHint = report.wait_hint;
    if (!SetServiceStatus(handle_, &status)) return Error(win32_error_text(GetLastError()));
    return {};
  }

 private:
  SERVICE_STATUS_HANDLE handle_;
};

// Everything between the START_PENDING report and the end of the run, with
// the reason a failure gives the SCM.
Result<void> run_configured_service(const std::shared_ptr<StopSlot>& slot,
                                    ServiceStatusReporter& reporter, LogGuard& log_guard,
                                    ServiceExit& exit) {
  exit = ServiceExit::Configuration;
  const auto path = service_config_path();
  if (!path) return Error("no config path was provided to the service");
  const std::string text = path_text(*path);
  auto loaded = load_config(text);
  if (!loaded) return std::move(loaded).error().context(fmt::format("loading {}", text));
  Config config = std::move(*loaded);
  complete_config(config);
  if (auto valid = validate_config(config); !valid) return valid;

  log_guard = init_logging(config.log_level, config.log);
  KORVO_INFO(kTarget, "korvo service starting with config {}", text);

  exit = ServiceExit::Setup;
  if (auto r = reporter.report({SERVICE_START_PENDING, 0, kStartWaitHintMs}); !r) {
    return std::move(r).error().context("reporting StartPending");
  }

  // The service always talks to a real DA server through COM.
  DaSourceFactory factory = make_com_source(DaConfig(config.da));
  auto run = run_service_bridge(std::move(config), std::move(factory), slot, reporter);
  if (!run) {
    exit = reporter.running_reported() ? ServiceExit::BridgeRun : ServiceExit::BridgeStart;
    const std::string chain = run.error().text();
    KORVO_ERROR(kTarget, "korvo service stopped with error: {}", chain);
    write_fallback_service_log("stopped with error: " + chain);
    return run;
  }
  exit = ServiceExit::Clean;
  KORVO_INFO(kTarget, "korvo service stopped");
  return {};
}

void serve() {
  // The handler goes first, so that every later failure can still end in a
  // SERVICE_STOPPED report.
  auto slot = std::make_shared<StopSlot>();
  keep_for_handler(slot);
  static constexpr WCHAR kName[] = PLATFORM_WTEXT("korvo");
  SERVICE_STATUS_HANDLE handle =
      RegisterServiceCtrlHandlerExW(kName, service_control_handler, slot.get());
  if (!handle) {
    Error error(win32_error_text(GetLastError()));
    error.context("cannot register the service control handler");
    write_fallback_service_log("korvo service failed: " + error.text());
    return;
  }
  ScmStatusReporter reporter(handle);

  std::optional<Error> failure;
  ServiceExit exit = ServiceExit::Clean;
  {
    LogGuard log_guard;
    auto outcome = run_configured_service(slot, reporter, log_guard, exit);
    if (!outcome) failure = std::move(outcome).error();
    slot.reset();
    // Dropping the guard writes out the log files.
  }
  if (failure) write_fallback_service_log("korvo service failed: " + failure->text());

  // Last: Windows may end the process as soon as this report is made.
  ServiceReport stopped{SERVICE_STOPPED, 0, 0};
  if (failure) {
    stopped.win32_exit_code = ERROR_SERVICE_SPECIFIC_ERROR;
    stopped.service_exit_code = static_cast<DWORD>(exit);
  }
  (void)reporter.report(stopped);
}

}  // namespace

std::string win32_error_text(DWORD code) {
  std::string text = system_message(static_cast<HRESULT>(code));
  if (text.empty()) return fmt::format("WIN32_ERROR({})", code);
  return text;
}

std::string fallback_log_time(std::chrono::system_clock::time_point t) {
  // The log's own time text, cut from microseconds to milliseconds.
  std::string text = format_log_time(std::chrono::floor<std::chrono::milliseconds>(t));
  text.erase(text.size() - 4, 3);
  return text;
}

Result<void> ServiceStatusReporter::report(const ServiceReport& report) {
  auto sent = send(report);
  if (sent && report.state == SERVICE_RUNNING) running_reported_ = true;
  return sent;
}

void store_service_config_path(const std::filesystem::path& path) {
  auto& cell = config_path_cell();
  std::lock_guard lock(cell.mutex);
  if (!cell.path) cell.path = path;
}

std::optional<std::filesystem::path> service_config_path() {
  auto& cell = config_path_cell();
  std::lock_guard lock(cell.mutex);
  return cell.path;
}

Result<std::filesystem::path> executable_path() {
  std::vector<WCHAR> buffer(260);
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return Error(win32_error_text(GetLastError()));
    // A full buffer means the path was cut (older systems do not set
    // ERROR_INSUFFICIENT_BUFFER).
    if (n < buffer.size()) {
#ifdef _WIN32
      return std::filesystem::path(std::wstring(buffer.data(), n));
#else
      return std::filesystem::path(platform::to_utf8(platform::wstring_view(buffer.data(), n)));
#endif
    }
    if (buffer.size() >= 65536) return Error(win32_error_text(ERROR_INSUFFICIENT_BUFFER));
    buffer.resize(buffer.size() * 2);
  }
}

void write_fallback_service_log(std::string_view message) {
  auto exe = executable_path();
  if (!exe) return;
  const auto dir = exe->parent_path();
  if (dir.empty()) return;
  write_fallback_service_log(message, dir, [] { return std::chrono::system_clock::now(); });
}

void write_fallback_service_log(std::string_view message, const std::filesystem::path& dir,
                                const FallbackClock& now) {
  std::ofstream file(dir / "korvo-service.log", std::ios::app | std::ios::binary);
  if (!file) return;
  file << fallback_log_time(now()) << ' ' << message << '\n';
}

DWORD WINAPI service_control_handler(DWORD control, DWORD /*event_type*/, LPVOID /*event_data*/,
                                     LPVOID context) {
  auto* slot = static_cast<StopSlot*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      if (slot != nullptr) {
        slot->stop_requested.store(true, std::memory_order_seq_cst);
        std::lock_guard lock(slot->mutex);
        if (slot->handle) slot->handle->cancel();
      }
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

Result<void> run_service_bridge(Config config, DaSourceFactory factory,
                                std::shared_ptr<StopSlot> slot, ServiceStatusReporter& reporter,
                                std::chrono::milliseconds stop_limit) {
  auto started = start_bridge(std::move(config), std::move(factory));
  if (!started) return std::move(started).error();
  {
    std::lock_guard lock(slot->mutex);
    slot->handle.reset();
    slot->handle = started->ua_server_handle;
  }
  // A stop that came while the bridge was starting found no handle.
  if (slot->stop_requested.load(std::memory_order_seq_cst)) started->ua_server_handle.cancel();

  if (auto r = reporter.report({SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0});
      !r) {
    // Dropping the handles stops the bridge in order.
    return Error(fmt::format("reporting Running: {}", r.error().text()));
  }
  KORVO_INFO(kTarget, "korvo service running");

  // The SCM sees the stop move on; a wait that outlasts the wait hint says
  // in the log what holds it, once per wait hint.
  StopWatch watch;
  watch.limit = stop_limit;
  DWORD check_point = 0;
  std::string waiting_for;
  long long hints_logged = 0;
  watch.progress = [&](std::string_view what, std::chrono::milliseconds waited) {
    (void)reporter.report({SERVICE_STOP_PENDING, 0, kStopWaitHintMs, 0, 0, ++check_point});
    if (what != waiting_for) {
      waiting_for = what;
      hints_logged = 0;
    }
    const long long hints = waited.count() / kStopWaitHintMs;
    if (hints > hints_logged) {
      hints_logged = hints;
      KORVO_WARN(kTarget, "stopping: still waiting for {} after {} s", what,
                 std::chrono::duration_cast<std::chrono::seconds>(waited).count());
    }
  };
  return wait_bridge(std::move(started).value(), watch);
}

Result<void> run_service_dispatcher(const std::filesystem::path& config) {
  store_service_config_path(config);
  static WCHAR name[] = PLATFORM_WTEXT("korvo");
  SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    std::string text = win32_error_text(GetLastError());
    if (!text.empty() && text.back() == '.') text.pop_back();
    return Error(fmt::format(
        "could not connect to the Service Control Manager: {}. `korvo service` is launched by "
        "Windows; use `sc start {}` instead.",
        text, kServiceName));
  }
  // The dispatcher returns once STOPPED is reported; the service main may
  // still be on its way out.
  auto& state = main_state();
  std::unique_lock lock(state.mutex);
  state.changed.wait_for(lock, kMainReturnWait, [&] { return !state.entered || state.returned; });
  return {};
}

void WINAPI service_main(DWORD /*argc*/, LPWSTR* /*argv*/) {
  auto& state = main_state();
  {
    std::lock_guard lock(state.mutex);
    state.entered = true;
  }
  serve();
  {
    std::lock_guard lock(state.mutex);
    state.returned = true;
  }
  state.changed.notify_all();
}

}  // namespace korvo
