// korvo-test-sc: a small stand-in for sc.exe that the service tests drive,
// written only against the Win32 service API, so that on Linux it goes
// through the simulated SCM exactly as korvo does.
//
//   korvo-test-sc start NAME
//   korvo-test-sc stop NAME                 send Stop (does not wait)
//   korvo-test-sc query NAME
//   korvo-test-sc control NAME CODE
//   korvo-test-sc wait NAME STATE SECONDS   STATE: a name such as RUNNING, or a number
//   korvo-test-sc fake-service NAME [--stop-after MS | --ignore-stop | --crash | --stop-at-once]
//
// Status lines read "STATE controls=0xN win32=N specific=N pid=N". A failed
// call prints "<function> failed: <code>" and exits with 1; wrong usage exits
// with 2.
//
// fake-service is a minimal service program: it connects its dispatcher,
// reports START_PENDING and then RUNNING with Stop and Shutdown accepted, and
// on Stop reports STOPPED, or STOP_PENDING and STOPPED MS later
// (--stop-after), or nothing at all (--ignore-stop; it then ends by itself
// after a minute). --crash ends the process right after RUNNING without
// reporting SERVICE_STOPPED. --stop-at-once plays a service that cannot set
// up: its first report is SERVICE_STOPPED with ERROR_SERVICE_SPECIFIC_ERROR
// and the service-specific code 3.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/service.h"
#include "platform/text.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: korvo-test-sc start|stop|query NAME\n"
               "       korvo-test-sc control NAME CODE\n"
               "       korvo-test-sc wait NAME STATE SECONDS\n"
               "       korvo-test-sc fake-service NAME [--stop-after MS | --ignore-stop | "
               "--crash | --stop-at-once]\n");
  return 2;
}

int failed(const char* function) {
  std::printf("%s failed: %lu\n", function, static_cast<unsigned long>(GetLastError()));
  std::fflush(stdout);
  return 1;
}

const char* state_name(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return "STOPPED";
    case SERVICE_START_PENDING:
      return "START_PENDING";
    case SERVICE_STOP_PENDING:
      return "STOP_PENDING";
    case SERVICE_RUNNING:
      return "RUNNING";
    case SERVICE_CONTINUE_PENDING:
      return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING:
      return "PAUSE_PENDING";
    case SERVICE_PAUSED:
      return "PAUSED";
  }
  return "UNKNOWN";
}

bool parse_state(const std::string& text, DWORD* state) {
  for (DWORD s = SERVICE_STOPPED; s <= SERVICE_PAUSED; ++s) {
    if (text == state_name(s)) {
      *state = s;
      return true;
    }
  }
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 0);
  if (text.empty() || *end != 0) return false;
  *state = static_cast<DWORD>(value);
  return true;
}

void print_status(const SERVICE_STATUS& s, DWORD pid) {
  std::printf("%s controls=0x%lX win32=%lu specific=%lu pid=%lu\n", state_name(s.dwCurrentState),
              static_cast<unsigned long>(s.dwControlsAccepted),
              static_cast<unsigned long>(s.dwWin32ExitCode),
              static_cast<unsigned long>(s.dwServiceSpecificExitCode),
              static_cast<unsigned long>(pid));
  std::fflush(stdout);
}

// Open handles of the SCM and one service, closed on the way out.
struct Opened {
  SC_HANDLE manager = nullptr;
  SC_HANDLE service = nullptr;
  ~Opened() {
    if (service != nullptr) CloseServiceHandle(service);
    if (manager != nullptr) CloseServiceHandle(manager);
  }
};

bool open_service(const std::string& name, DWORD access, Opened* opened) {
  opened->manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (opened->manager == nullptr) return failed("OpenSCManagerW"), false;
  const platform::wstring wide = platform::to_wide(name);
  opened->service = OpenServiceW(opened->manager, wide.c_str(), access);
  if (opened->service == nullptr) return failed("OpenServiceW"), false;
  return true;
}

bool query(SC_HANDLE service, SERVICE_STATUS_PROCESS* status) {
  DWORD needed = 0;
  return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(status),
                              sizeof *status, &needed) != FALSE;
}

SERVICE_STATUS plain(const SERVICE_STATUS_PROCESS& p) {
  return SERVICE_STATUS{p.dwServiceType,
                        p.dwCurrentState,
                        p.dwControlsAccepted,
                        p.dwWin32ExitCode,
                        p.dwServiceSpecificExitCode,
                        p.dwCheckPoint,
                        p.dwWaitHint};
}

int command_start(const std::string& name) {
  Opened opened;
  if (!open_service(name, SERVICE_START | SERVICE_QUERY_STATUS, &opened)) return 1;
  if (!StartServiceW(opened.service, 0, nullptr)) return failed("StartServiceW");
  SERVICE_STATUS_PROCESS status{};
  if (!query(opened.service, &status)) return failed("QueryServiceStatusEx");
  print_status(plain(status), status.dwProcessId);
  return 0;
}

int command_control(const std::string& name, DWORD control) {
  Opened opened;
  const DWORD access = SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_INTERROGATE |
                       SERVICE_USER_DEFINED_CONTROL | SERVICE_QUERY_STATUS;
  if (!open_service(name, access, &opened)) return 1;
  SERVICE_STATUS status{};
  if (!ControlService(opened.service, control, &status)) return failed("ControlService");
  print_status(status, 0);
  return 0;
}

int command_query(const std::string& name) {
  Opened opened;
  if (!open_service(name, SERVICE_QUERY_STATUS, &opened)) return 1;
  SERVICE_STATUS_PROCESS status{};
  if (!query(opened.service, &status)) return failed("QueryServiceStatusEx");
  print_status(plain(status), status.dwProcessId);
  return 0;
}

int command_wait(const std::string& name, DWORD state, double seconds) {
  Opened opened;
  if (!open_service(name, SERVICE_QUERY_STATUS, &opened)) return 1;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  SERVICE_STATUS_PROCESS status{};
  for (;;) {
    if (!query(opened.service, &status)) return failed("QueryServiceStatusEx");
    if (status.dwCurrentState == state) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      std::printf("timed out: ");
      print_status(plain(status), status.dwProcessId);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  print_status(plain(status), status.dwProcessId);
  return 0;
}

// ---- fake-service ----------------------------------------------------------------------

enum class Mode { normal, stop_after, ignore_stop, crash, stop_at_once };

struct Fake {
  std::string name;
  Mode mode = Mode::normal;
  DWORD stop_after_ms = 0;
  SERVICE_STATUS_HANDLE handle = nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;
};

Fake& fake() {
  static Fake f;
  return f;
}

bool report(DWORD state, DWORD controls, DWORD wait_hint, DWORD win32_exit_code = NO_ERROR,
            DWORD service_exit_code = 0) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = controls;
  s.dwWin32ExitCode = win32_exit_code;
  s.dwServiceSpecificExitCode = service_exit_code;
  s.dwWaitHint = wait_hint;
  if (SetServiceStatus(fake().handle, &s)) return true;
  std::printf("SetServiceStatus(%s) failed: %lu\n", state_name(state),
              static_cast<unsigned long>(GetLastError()));
  std::fflush(stdout);
  return false;
}

DWORD WINAPI fake_handler(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto* f = static_cast<Fake*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      if (f->mode != Mode::ignore_stop) {
        std::lock_guard lock(f->mutex);
        f->stop = true;
        f->changed.notify_all();
      }
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
  }
  return ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI fake_main(DWORD, LPWSTR*) {
  Fake& f = fake();
  const platform::wstring wide = platform::to_wide(f.name);
  f.handle = RegisterServiceCtrlHandlerExW(wide.c_str(), fake_handler, &f);
  if (f.handle == nullptr) {
    std::printf("RegisterServiceCtrlHandlerExW failed: %lu\n",
                static_cast<unsigned long>(GetLastError()));
    std::fflush(stdout);
    return;
  }
  if (f.mode == Mode::stop_at_once) {
    report(SERVICE_STOPPED, 0, 0, ERROR_SERVICE_SPECIFIC_ERROR, 3);
    return;
  }
  if (!report(SERVICE_START_PENDING, 0, 3000)) return;
  if (!report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0)) return;
  if (f.mode == Mode::crash) std::_Exit(3);
  {
    // A service that never gets its Stop ends by itself after a while, so
    // that no test leaves it behind.
    std::unique_lock lock(f.mutex);
    f.changed.wait_for(lock, std::chrono::seconds(f.mode == Mode::ignore_stop ? 60 : 120),
                       [&] { return f.stop; });
  }
  if (f.mode == Mode::stop_after) {
    report(SERVICE_STOP_PENDING, 0, f.stop_after_ms + 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(f.stop_after_ms));
  }
  report(SERVICE_STOPPED, 0, 0);
}

int command_fake_service(int argc, char** argv) {
  Fake& f = fake();
  f.name = argv[2];
  for (int i = 3; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--stop-after" && i + 1 < argc) {
      f.mode = Mode::stop_after;
      f.stop_after_ms = static_cast<DWORD>(std::strtoul(argv[++i], nullptr, 10));
    } else if (option == "--ignore-stop") {
      f.mode = Mode::ignore_stop;
    } else if (option == "--crash") {
      f.mode = Mode::crash;
    } else if (option == "--stop-at-once") {
      f.mode = Mode::stop_at_once;
    } else {
      return usage();
    }
  }
  platform::wstring wide = platform::to_wide(f.name);
  const SERVICE_TABLE_ENTRYW table[] = {{wide.data(), fake_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) return failed("StartServiceCtrlDispatcherW");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string_view command = argv[1];
  const std::string name = argv[2];
  if (command == "start" && argc == 3) return command_start(name);
  if (command == "stop" && argc == 3) return command_control(name, SERVICE_CONTROL_STOP);
  if (command == "query" && argc == 3) return command_query(name);
  if (command == "control" && argc == 4) {
    return command_control(name, static_cast<DWORD>(std::strtoul(argv[3], nullptr, 0)));
  }
  if (command == "wait" && argc == 5) {
    DWORD state = 0;
    if (!parse_state(argv[3], &state)) return usage();
    return command_wait(name, state, std::strtod(argv[4], nullptr));
  }
  if (command == "fake-service") return command_fake_service(argc, argv);
  return usage();
}
