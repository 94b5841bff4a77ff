// `korvo install` and `korvo uninstall`: the service `korvo` in the Service
// Control Manager and the Event Log source `korvo` in the registry.

#include <platform/service.h>
#include <platform/text.h>
#include <platform/win32.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/path_text.h"
#include "service/service.h"

namespace korvo {

namespace {

// The same name is used to create, open, probe and delete the service, so the install and the
// uninstall always address one service.
constexpr WCHAR kServiceNameW[] = PLATFORM_WTEXT("korvo");
constexpr WCHAR kDisplayName[] = PLATFORM_WTEXT("korvo OPC DA to UA bridge");
constexpr WCHAR kDescription[] = PLATFORM_WTEXT(
    "Bridges a local OPC DA (COM) server to OPC UA. Configuration is in the "
    "korvo.toml referenced at install time.");
// The key the Event Log reads a source from. Install creates it and uninstall deletes it after
// DeleteService, ignoring that delete's result.
constexpr WCHAR kEventSourceKey[] =
    PLATFORM_WTEXT("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\korvo");

// 50 polls of 200 ms: uninstall waits about 10 s for a Stop to take effect before it deletes the
// service anyway.
constexpr int kStopPolls = 50;
constexpr std::chrono::milliseconds kStopPollInterval{200};
// After the deletion: until the service is gone, at most about 10 s.
constexpr int kGonePolls = 50;

// A service or service-manager handle, closed when dropped.
class ScHandle {
 public:
  // Takes ownership of a handle that may be null, so a failed Open or Create can be wrapped first
  // and tested afterwards through operator bool.
  explicit ScHandle(SC_HANDLE handle) : handle_(handle) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (handle_) CloseServiceHandle(handle_);
  }
  SC_HANDLE get() const { return handle_; }
  explicit operator bool() const { return static_cast<bool>(handle_); }
  // Releases the handle early and nulls it, so the destructor does not close it a second time.
  void close() {
    if (handle_) CloseServiceHandle(std::exchange(handle_, nullptr));
  }

 private:
  SC_HANDLE handle_;
};

// Reads GetLastError before anything else runs, so it must be called straight after the failing
// call, before any other Win32 call can overwrite the code.
Error last_error(std::string context) {
  return std::move(Error(win32_error_text(GetLastError())).context(std::move(context)));
}

void print_line(std::FILE* out, std::string_view text) {
  fmt::print(out, "{}\n", text);
}

}  // namespace

std::string quote_windows_arg(std::string_view arg, bool program_name) {
  if (program_name) return fmt::format("\"{}\"", arg);
  // An argument with no space, tab or quote is returned bare, because backslashes are only special
  // before a quote. An empty argument falls through and becomes "".
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  // Backslashes are counted rather than copied, because how many to write depends on what follows
  // them. For `a\"b` the result is `"a\\\"b"`: one backslash doubled plus one for the quote.
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Each backslash before a quote is doubled, and the quote escaped.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      // Backslashes before any other character stay literal. For `C:\my dir\`, the inner backslash
      // is written once on 'm', and the trailing one is doubled at the end, giving `"C:\my
      // dir\\"`.
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Backslashes before the closing quote are doubled too.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string service_command_line(const std::filesystem::path& exe,
                                 const std::filesystem::path& config) {
  // The executable is quoted as a program name, and the config path as an ordinary argument.
  return fmt::format("{} service --config {}", quote_windows_arg(path_text(exe), true),
                     quote_windows_arg(path_text(config)));
}

// Overwrites the two values if the key already exists, so running it again only refreshes them.
Result<void> register_event_source(const std::string& exe_path) {
  HKEY key = nullptr;
  const LSTATUS created =
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_WRITE, nullptr, &key, nullptr);
  if (created != ERROR_SUCCESS) {
    return Error(fmt::format("RegCreateKeyEx failed: WIN32_ERROR({}) (run as Administrator)",
                             static_cast<DWORD>(created)));
  }
  const platform::wstring file = platform::to_wide(exe_path);
  const LSTATUS file_set = RegSetValueExW(key, PLATFORM_WTEXT("EventMessageFile"), 0, REG_SZ,
                                          reinterpret_cast<const BYTE*>(file.c_str()),
                                          static_cast<DWORD>((file.size() + 1) * sizeof(WCHAR)));
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  const LSTATUS types_set = RegSetValueExW(key, PLATFORM_WTEXT("TypesSupported"), 0, REG_DWORD,
                                           reinterpret_cast<const BYTE*>(&types), sizeof(types));
  // The key is closed before the two results are checked, so every return path releases it.
  RegCloseKey(key);
  // A source without its message file would show every event as "the
  // description cannot be found": not registered.
  for (const LSTATUS status : {file_set, types_set}) {
    if (status != ERROR_SUCCESS) {
      return Error(
          fmt::format("RegSetValueEx failed: WIN32_ERROR({})", static_cast<DWORD>(status)));
    }
  }
  return {};
}

// Validates the configuration, creates the service with SERVICE_AUTO_START pointing at that
// configuration, and sets its description. It then registers the Event Log source and prints next
// steps. Only failures before the service exists make it fail.
Result<void> install_service(const std::filesystem::path& config,
                             std::optional<std::string> account,
                             std::optional<std::string> password, std::FILE* out) {
  // Nothing on the machine changes until the configuration has passed.
  std::filesystem::path absolute = config;
  // The service starts with another working directory, so a relative path is made absolute against
  // the current one.
  if (!config.is_absolute()) {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) return Error(ec.message()).context("cannot read the current directory");
    absolute = cwd / config;
  }
  const std::string config_text = path_text(absolute);
  std::error_code ec;
  // symlink_status keeps a dangling link from counting as missing. An error in ec yields a status
  // that does not exist, so it is reported as a missing file.
  if (!std::filesystem::exists(std::filesystem::symlink_status(absolute, ec))) {
    return Error(fmt::format("config file {} does not exist", config_text));
  }
  // The same load, complete and validate sequence the service runs at start, so a configuration
  // that would fail there fails here instead.
  auto loaded = load_config(config_text);
  if (!loaded) return std::move(loaded).error();
  complete_config(*loaded);
  if (auto valid = validate_config(*loaded); !valid) return valid;

  auto exe = executable_path();
  if (!exe) return std::move(exe).error().context("cannot find the korvo executable path");

  ScHandle manager(
      OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  // Reaching the manager with create rights needs elevation, hence the hint in the message.
  if (!manager) return last_error("cannot open the service manager (run as Administrator)");

  const platform::wstring command = platform::to_wide(service_command_line(*exe, absolute));
  const std::optional<platform::wstring> account_w =
      account ? std::optional(platform::to_wide(*account)) : std::nullopt;
  const std::optional<platform::wstring> password_w =
      password ? std::optional(platform::to_wide(*password)) : std::nullopt;
  // SERVICE_CHANGE_CONFIG is the only access asked for, and it is what ChangeServiceConfig2W
  // needs. A null account and password make the service run as LocalSystem, which the note printed
  // below relies on.
  ScHandle service(CreateServiceW(
      manager.get(), kServiceNameW, kDisplayName, SERVICE_CHANGE_CONFIG, SERVICE_WIN32_OWN_PROCESS,
      SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
      account_w ? account_w->c_str() : nullptr, password_w ? password_w->c_str() : nullptr));
  if (!service) return last_error("cannot create the service (is it already installed?)");

  // SERVICE_DESCRIPTIONW holds a non-const pointer, so the constant text is copied into a writable
  // buffer first.
  WCHAR description[std::size(kDescription)];
  std::copy(std::begin(kDescription), std::end(kDescription), description);
  SERVICE_DESCRIPTIONW info{description};
  (void)ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &info);

  // A failed registration only prints a note: the service is already created and the install still
  // succeeds.
  if (auto registered = register_event_source(path_text(*exe)); registered) {
    print_line(out, fmt::format("Registered the Windows Event Log source '{}'.", kServiceName));
  } else {
    print_line(out, fmt::format("note: could not register the Event Log source: {}",
                                registered.error().text()));
  }
  print_line(out, fmt::format("Installed service '{}' (auto-start) using config {}", kServiceName,
                              config_text));
  print_line(out, fmt::format("Start it with:  sc start {}    (or net start {})", kServiceName,
                              kServiceName));
  print_line(out, "Logs go to the [log] dir in that config (default: a 'logs' folder beside it).");
  if (!account) {
    print_line(out,
               "NOTE: the service runs as LocalSystem. A classic OPC DA server usually needs DCOM");
    print_line(out,
               "launch/access rights for the running account; set its AppID identity in "
               "dcomcnfg,");
    print_line(out,
               "or reinstall with --account and --password for a user that already has "
               "access.");
  }
  std::fflush(out);
  return {};
}

// Stops the service if it is running, deletes it along with the Event Log key, then waits to see
// whether Windows has really removed it. It fails only when the manager or service cannot be
// opened or DeleteService fails.
Result<void> uninstall_service(std::FILE* out) {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return last_error("cannot open the service manager (run as Administrator)");
  ScHandle service(
      OpenServiceW(manager.get(), kServiceNameW, SERVICE_QUERY_STATUS | SERVICE_STOP | DELETE));
  if (!service) return last_error("cannot open the service (is it installed?)");

  const auto query = [&](SERVICE_STATUS_PROCESS& status) {
    DWORD needed = 0;
    return QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
                                reinterpret_cast<LPBYTE>(&status), sizeof(status), &needed) != 0;
  };
  SERVICE_STATUS_PROCESS status{};
  // If the status cannot be read, no Stop is sent and the delete goes ahead.
  if (query(status) && status.dwCurrentState != SERVICE_STOPPED) {
    print_line(out, fmt::format("Stopping '{}'...", kServiceName));
    std::fflush(out);
    SERVICE_STATUS control{};
    (void)ControlService(service.get(), SERVICE_CONTROL_STOP, &control);
    // A service that does not stop in time is still deleted: Windows removes
    // it once it stops.
    for (int poll = 0; poll < kStopPolls; ++poll) {
      std::this_thread::sleep_for(kStopPollInterval);
      if (query(status) && status.dwCurrentState == SERVICE_STOPPED) break;
    }
  }

  if (!DeleteService(service.get())) return last_error("cannot delete the service");
  (void)RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, 0);
  // DeleteService only marks the service: Windows removes it once it has
  // stopped, its process has let go of it and every handle to it is
  // closed, ours first. Until then it still shows (STOPPED) and a new
  // install fails.
  service.close();
  bool gone = false;
  // Up to 50 probes 200 ms apart, about 10 s. A fresh handle is opened for each probe, since the
  // name can only be looked up while the service still exists.
  for (int poll = 0; poll < kGonePolls; ++poll) {
    ScHandle probe(OpenServiceW(manager.get(), kServiceNameW, SERVICE_QUERY_STATUS));
    if (!probe) {
      // Only ERROR_SERVICE_DOES_NOT_EXIST counts as removed. Any other open failure ends the wait
      // with gone left false, which prints the marked-for-deletion message.
      gone = GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
      break;
    }
    DWORD needed = 0;
    // One that still runs (it ignored the Stop) goes only when it stops.
    if (QueryServiceStatusEx(probe.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                             sizeof(status), &needed) &&
        status.dwCurrentState != SERVICE_STOPPED) {
      break;
    }
    // The probe's own handle is closed before sleeping, because an open handle would itself keep
    // the marked service from being removed.
    probe.close();
    std::this_thread::sleep_for(kStopPollInterval);
  }
  if (gone) {
    print_line(out, fmt::format("Removed service '{}'.", kServiceName));
  } else {
    print_line(out, fmt::format("Service '{}' is marked for deletion: Windows removes it once it "
                                "has stopped and every program holding it has let go (close the "
                                "Services console, and any sc or korvo still using it).",
                                kServiceName));
  }
  std::fflush(out);
  return {};
}

}  // namespace korvo
