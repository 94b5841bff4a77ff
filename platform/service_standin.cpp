// Stand-in for the Service Control Manager (SCM), simulated in the directory
// named by KORVO_WINSIM so that several processes share it, as the real SCM
// is shared:
//
//   services/<name>.record   one service: configuration and status, rewritten
//                            whole (temporary file, then rename) under
//                            services/.lock
//   services/<name>.status   the status journal: one line per SetServiceStatus
//   services/<name>.sock     the control channel of a running service process
//   services/<name>.out      standard output and error of its processes
//
// File names are the service names folded to lower case, so that names
// compare case-insensitively. StartServiceW launches the service's command
// line detached (its own session), with KORVO_WINSIM and the marker
// KORVO_WINSIM_SERVICE=<name> in its environment; StartServiceCtrlDispatcherW
// in that process opens the control channel and runs the service main on a
// thread of its own; ControlService sends a control through the channel and
// the dispatcher calls the registered handler on its own thread.
//
// Elevation is the file `elevated`: without it the calls refuse what Windows
// refuses a user without administrator rights. Without KORVO_WINSIM there is
// no SCM to reach: every call fails with RPC_S_SERVER_UNAVAILABLE, and the
// dispatcher with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "internal.h"
#include "platform/service.h"
#include "platform/text.h"

// launch copies the caller's environment from here into the service process.
extern char** environ;

namespace {

using namespace standin::detail;
using Clock = std::chrono::steady_clock;

constexpr DWORD ERROR_SERVICE_DISABLED = 1058;
// valid_name applies this limit to the UTF-8 byte length, not to the number of characters.
constexpr DWORD kMaxNameLength = 256;
// How long StartServiceW waits for the service process's dispatcher, and a
// control for the handler's answer, as the SCM does.
constexpr auto kConnectTimeout = std::chrono::seconds(30);
// send_control uses this as the socket receive timeout, in whole seconds.
constexpr auto kControlTimeout = std::chrono::seconds(30);
// How long the dispatcher waits for SERVICE_STOPPED after the service main
// has returned without it. Windows would wait for ever.
constexpr auto kStoppedGrace = std::chrono::seconds(5);

// ---- Records ---------------------------------------------------------------------------

struct Record : standin::ServiceRecord {
  std::string id;                 // tells a re-created service from the old one
  unsigned long long start_time;  // of the process `pid` (boot ticks), 0: unknown
  bool connected = false;         // the dispatcher of this start has connected
  unsigned long long start_generation = 0;  // counts the launches, so that a start knows its own
};

std::string services_dir() {
  // Dereferences winsim_dir without checking it, so it is reached only after a caller has found
  // KORVO_WINSIM set.
  return *standin::winsim_dir() + "/services";
}

std::string key_of(std::string_view name) {
  // Case folding comes first, so "MySvc" and "mysvc" share one set of files.
  return file_name_for(fold_case(name));
}

std::string path_of(std::string_view key, const char* suffix) {
  return services_dir() + "/" + std::string(key) + suffix;
}

// Every read-modify-write of a record is done while holding a FileLock on this file, which
// serializes it across processes.
std::string lock_path() {
  return services_dir() + "/.lock";
}

// One key=value line per field. Free-text fields go through escape_field, so parse can read them
// back line by line with unescape_field. Numbers are written in decimal.
std::string serialize(const Record& r) {
  std::ostringstream out;
  out << "name=" << escape_field(r.name) << "\n"
      << "id=" << r.id << "\n"
      << "display_name=" << escape_field(r.display_name) << "\n"
      << "type=" << r.type << "\n"
      << "start_type=" << r.start_type << "\n"
      << "error_control=" << r.error_control << "\n"
      << "command_line=" << escape_field(r.command_line) << "\n"
      << "account=" << escape_field(r.account) << "\n"
      << "password_given=" << (r.password_given ? "yes" : "no") << "\n"
      << "description=" << escape_field(r.description) << "\n"
      << "state=" << r.state << "\n"
      << "controls_accepted=" << r.controls_accepted << "\n"
      << "win32_exit_code=" << r.win32_exit_code << "\n"
      << "service_exit_code=" << r.service_exit_code << "\n"
      << "check_point=" << r.check_point << "\n"
      << "wait_hint=" << r.wait_hint << "\n"
      << "pid=" << r.pid << "\n"
      << "start_time=" << r.start_time << "\n"
      << "connected=" << (r.connected ? "yes" : "no") << "\n"
      << "start_generation=" << r.start_generation << "\n"
      << "marked_for_delete=" << (r.marked_for_delete ? "yes" : "no") << "\n";
  return out.str();
}

// The split is at the first '=', so values may contain '='. Unknown fields and lines without '='
// are skipped, and fields that are absent keep their defaults. Text without a name line is
// rejected.
std::optional<Record> parse(const std::string& text) {
  Record r;
  // start_time has no default initializer in Record, so it is zeroed here for records that lack
  // the field.
  r.start_time = 0;
  std::istringstream in(text);
  bool named = false;
  for (std::string line; std::getline(in, line);) {
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string field = line.substr(0, eq);
    const std::string value = unescape_field(std::string_view(line).substr(eq + 1));
    // A value that is not a number reads as 0.
    auto number = [&] { return static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10)); };
    if (field == "name") {
      r.name = value;
      named = true;
    } else if (field == "id") {
      r.id = value;
    } else if (field == "display_name") {
      r.display_name = value;
    } else if (field == "type") {
      r.type = number();
    } else if (field == "start_type") {
      r.start_type = number();
    } else if (field == "error_control") {
      r.error_control = number();
    } else if (field == "command_line") {
      r.command_line = value;
    } else if (field == "account") {
      r.account = value;
    } else if (field == "password_given") {
      r.password_given = value == "yes";
    } else if (field == "description") {
      r.description = value;
    } else if (field == "state") {
      r.state = number();
    } else if (field == "controls_accepted") {
      r.controls_accepted = number();
    } else if (field == "win32_exit_code") {
      r.win32_exit_code = number();
    } else if (field == "service_exit_code") {
      r.service_exit_code = number();
    } else if (field == "check_point") {
      r.check_point = number();
    } else if (field == "wait_hint") {
      r.wait_hint = number();
    } else if (field == "pid") {
      r.pid = std::strtol(value.c_str(), nullptr, 10);
    } else if (field == "start_time") {
      r.start_time = std::strtoull(value.c_str(), nullptr, 10);
    } else if (field == "connected") {
      r.connected = value == "yes";
    } else if (field == "start_generation") {
      r.start_generation = std::strtoull(value.c_str(), nullptr, 10);
    } else if (field == "marked_for_delete") {
      r.marked_for_delete = value == "yes";
    }
  }
  if (!named) return std::nullopt;
  return r;
}

std::optional<Record> load(std::string_view key) {
  // Gives nothing when the file is missing or has no name. Callers hold the database lock.
  const auto text = read_file(path_of(key, ".record"));
  if (!text) return std::nullopt;
  return parse(*text);
}

bool store(std::string_view key, const Record& r) {
  // The record is replaced whole through a temporary file and a rename, so an interrupted write
  // leaves the previous record.
  return write_file_atomic(path_of(key, ".record"), serialize(r));
}

void remove_record(std::string_view key) {
  // Removes only the record. The .status and .out files of the service stay.
  unlink(path_of(key, ".record").c_str());
}

// ---- Processes ----------------------------------------------------------------------------

// The start time of a live process (field 22 of /proc/<pid>/stat), or
// nothing when the process has ended or is a zombie.
std::optional<unsigned long long> process_start_time(long pid) {
  const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The command name inside the parentheses may contain spaces or ')', so fields are counted from
  // the last ')'. The first token after it is field 3, the state.
  const std::size_t paren = stat->rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(paren + 1));
  std::string state;
  fields >> state;
  // A zombie has ended but has not been reaped yet. Counting it as alive would leave the record
  // running after the process is gone.
  if (state == "Z" || state == "X" || state == "x") return std::nullopt;
  std::string skip;
  // Fields 4 to 21 are skipped, so the next number read is field 22, the start time.
  for (int i = 4; i < 22; ++i) fields >> skip;  // fields 4 to 21
  unsigned long long start = 0;
  fields >> start;
  return start;
}

// Comparing start times catches a pid that has been reused by another process. A start_time of 0
// accepts any live process with that pid.
bool process_alive(const Record& r) {
  if (r.pid <= 0) return false;
  const auto start = process_start_time(r.pid);
  return start && (r.start_time == 0 || *start == r.start_time);
}

// The SCM's view of a service whose process has ended without reporting
// SERVICE_STOPPED: stopped, with ERROR_PROCESS_ABORTED. Returns false when
// the record went away with it (it was marked for deletion).
bool settle(std::string_view key, Record& r) {
  // A stopped record or a live process is left as it is. Otherwise the record becomes stopped with
  // ERROR_PROCESS_ABORTED and no pid, as if it had crashed.
  if (r.state == SERVICE_STOPPED || process_alive(r)) return true;
  r.state = SERVICE_STOPPED;
  r.controls_accepted = 0;
  r.win32_exit_code = ERROR_PROCESS_ABORTED;
  r.service_exit_code = 0;
  r.check_point = 0;
  r.wait_hint = 0;
  r.pid = 0;
  r.start_time = 0;
  unlink(path_of(key, ".sock").c_str());  // left behind by the ended process
  // A service that was marked for deletion disappears at this point, as it would after reporting
  // SERVICE_STOPPED.
  if (r.marked_for_delete) {
    remove_record(key);
    return false;
  }
  store(key, r);
  return true;
}

// The current record of a service, settled, under the database lock.
std::optional<Record> current(std::string_view key) {
  // The caller must hold the database lock, because settle may rewrite or remove the record.
  auto r = load(key);
  if (!r || !settle(key, *r)) return std::nullopt;
  return r;
}

// ---- Handles ------------------------------------------------------------------------------

struct ScObject {
  // Tells manager handles from service handles, and object_of refuses the wrong kind.
  bool manager = false;
  // The rights as requested. Each call checks them against the right it needs or GENERIC_ALL, and
  // most calls also accept a matching GENERIC_READ, GENERIC_WRITE or GENERIC_EXECUTE.
  DWORD access = 0;
  std::string key;  // services only
  // The record id at the time the handle was opened. record_of compares it, so a handle to a
  // service that was deleted and re-created under the same name finds nothing.
  std::string id;
  std::string name;
};

std::mutex g_handles_mutex;
// Allocated once and never destroyed, so it stays usable after static destructors have run.
std::unordered_set<ScObject*>& live_handles() {
  static auto* handles = new std::unordered_set<ScObject*>;
  return *handles;
}

// The handle value is the object's address. Recording it in the set lets object_of and
// CloseServiceHandle tell live handles from stale or foreign ones.
SC_HANDLE new_handle(ScObject object) {
  auto* h = new (std::nothrow) ScObject(std::move(object));
  if (h == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::lock_guard lock(g_handles_mutex);
  live_handles().insert(h);
  return reinterpret_cast<SC_HANDLE>(h);
}

// A copy of a live handle's object of the wanted kind.
std::optional<ScObject> object_of(SC_HANDLE h, bool manager) {
  std::lock_guard lock(g_handles_mutex);
  auto* object = reinterpret_cast<ScObject*>(h);
  if (live_handles().count(object) == 0 || object->manager != manager) return std::nullopt;
  return *object;
}

// ---- Common -------------------------------------------------------------------------------

template <typename T>
T fail(DWORD error, T result) {
  SetLastError(error);
  return result;
}

bool failed(DWORD error) {
  SetLastError(error);
  return false;
}

// If a failure is injected for this function, the last error becomes the HRESULT's code part and
// the caller returns its failure value.
bool injected(const char* function) {
  HRESULT hr = 0;
  if (!injected_failure_shared(function, &hr)) return false;
  SetLastError(HRESULT_CODE(hr));
  return true;
}

std::string text(LPCWSTR s) {
  // A null string becomes an empty one, which valid_name then refuses.
  return s == nullptr ? std::string() : platform::to_utf8(s);
}

bool valid_name(const std::string& name) {
  // A slash or backslash is refused before the name becomes part of a file path.
  return !name.empty() && name.size() <= kMaxNameLength &&
         name.find_first_of("/\\") == std::string::npos;
}

// The rights a user without administrator rights gets.
constexpr DWORD kUserManagerRights = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE |
                                     SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL | GENERIC_READ |
                                     GENERIC_EXECUTE;
constexpr DWORD kUserServiceRights = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                                     SERVICE_ENUMERATE_DEPENDENTS | SERVICE_INTERROGATE |
                                     SERVICE_USER_DEFINED_CONTROL | READ_CONTROL | GENERIC_READ;

// Copies the seven status fields. The process id is not part of SERVICE_STATUS.
void fill(const Record& r, SERVICE_STATUS* s) {
  s->dwServiceType = r.type;
  s->dwCurrentState = r.state;
  s->dwControlsAccepted = r.controls_accepted;
  s->dwWin32ExitCode = r.win32_exit_code;
  s->dwServiceSpecificExitCode = r.service_exit_code;
  s->dwCheckPoint = r.check_point;
  s->dwWaitHint = r.wait_hint;
}

// The status journal writes these names, and read_status_journal maps them back. Any state outside
// STOPPED to PAUSED is written as "?".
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
  return "?";
}

void append_line(const std::string& path, const std::string& line) {
  // O_APPEND makes each line a single write at the end of the file, even with several writers.
  // Failures are ignored.
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!write(fd, line.data(), line.size());
  close(fd);
}

// ---- Control channel ------------------------------------------------------------------------

// Fills a socket address for services/<key>.sock. A path too long for
// sockaddr_un goes through /proc/self/fd/<dirfd>, which the caller closes.
bool socket_address(std::string_view key, sockaddr_un* address, int* dir_fd) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  *dir_fd = -1;
  std::string path = path_of(key, ".sock");
  // sun_path is small, so a long KORVO_WINSIM path is reached through an open descriptor of the
  // services directory. The descriptor has to stay open until bind or connect, which is why the
  // caller closes it.
  if (path.size() >= sizeof address->sun_path) {
    *dir_fd = open(services_dir().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (*dir_fd < 0) return false;
    // For example, with descriptor 7 the path is "/proc/self/fd/7/<key>.sock". If even that is too
    // long, the call fails.
    path = "/proc/self/fd/" + std::to_string(*dir_fd) + "/" + std::string(key) + ".sock";
    if (path.size() >= sizeof address->sun_path) return false;
  }
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Sends a control to the service's dispatcher and waits for the handler's
// result. Fails with ERROR_SERVICE_NOT_ACTIVE when no dispatcher listens and
// ERROR_SERVICE_REQUEST_TIMEOUT when the handler does not answer in time.
bool send_control(std::string_view key, DWORD control, DWORD* result) {
  sockaddr_un address{};
  int dir_fd = -1;
  const bool addressed = socket_address(key, &address, &dir_fd);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A missing socket file and a stale socket with no listener both fail here, and both count as
  // not active.
  bool connected = addressed && fd >= 0 &&
                   connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (dir_fd >= 0) close(dir_fd);
  if (!connected) {
    if (fd >= 0) close(fd);
    return failed(ERROR_SERVICE_NOT_ACTIVE);
  }
  // The timeout is cut to whole seconds and applies to waiting for the answer.
  timeval timeout{std::chrono::duration_cast<std::chrono::seconds>(kControlTimeout).count(), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  DWORD answer = 0;
  const bool sent = send(fd, &control, sizeof control, MSG_NOSIGNAL) == sizeof control;
  // MSG_WAITALL waits for all four bytes. errno is saved before close can change it.
  const ssize_t got = sent ? recv(fd, &answer, sizeof answer, MSG_WAITALL) : -1;
  const int recv_errno = errno;
  close(fd);
  if (got == sizeof answer) {
    *result = answer;
    return true;
  }
  // An expired receive timeout means the handler did not answer. A connection closed before a full
  // answer arrived counts as not active.
  if (got < 0 && (recv_errno == EAGAIN || recv_errno == EWOULDBLOCK)) {
    return failed(ERROR_SERVICE_REQUEST_TIMEOUT);
  }
  return failed(ERROR_SERVICE_NOT_ACTIVE);
}

// ---- The dispatcher of this process ---------------------------------------------------------

struct Dispatcher {
  std::mutex mutex;
  bool active = false;      // StartServiceCtrlDispatcherW is running
  bool registered = false;  // a handler was registered
  std::string name;         // the service this process was started for
  std::string key;
  LPHANDLER_FUNCTION_EX handler = nullptr;
  LPVOID context = nullptr;
  bool stopped = false;        // SERVICE_STOPPED was reported
  bool main_returned = false;  // the service main has returned
  int wake[2] = {-1, -1};      // written when either of the two changes
};

Dispatcher& dispatcher() {
  static auto* d = new Dispatcher;  // used by threads that outlive main()
  return *d;
}

// The handle is the address of the single Dispatcher, so there is one status handle per process.
// SetServiceStatus compares against it.
SERVICE_STATUS_HANDLE status_handle() {
  return reinterpret_cast<SERVICE_STATUS_HANDLE>(&dispatcher());
}

// One byte is enough to wake the poll in the dispatcher loop. The pipe is non-blocking, so a full
// pipe drops the byte and poll is already ready anyway. Nothing is written while no dispatcher is
// running.
void wake_dispatcher() {
  auto& d = dispatcher();
  if (d.wake[1] >= 0) {
    const char byte = 1;
    (void)!write(d.wake[1], &byte, 1);
  }
}

// Which of the controls a service accepts lets `control` through.
bool accepted(DWORD control, DWORD controls) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return controls & SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      return controls & SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_PARAMCHANGE:
      return controls & SERVICE_ACCEPT_PARAMCHANGE;
    case SERVICE_CONTROL_NETBINDADD:
    case SERVICE_CONTROL_NETBINDREMOVE:
    case SERVICE_CONTROL_NETBINDENABLE:
    case SERVICE_CONTROL_NETBINDDISABLE:
      return controls & SERVICE_ACCEPT_NETBINDCHANGE;
    default:
      return true;  // INTERROGATE and the user-defined controls
  }
}

// The access right a control needs, or 0 for a control ControlService cannot
// send.
DWORD right_for(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return SERVICE_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_PARAMCHANGE:
    case SERVICE_CONTROL_NETBINDADD:
    case SERVICE_CONTROL_NETBINDREMOVE:
    case SERVICE_CONTROL_NETBINDENABLE:
    case SERVICE_CONTROL_NETBINDDISABLE:
      return SERVICE_PAUSE_CONTINUE;
    case SERVICE_CONTROL_INTERROGATE:
      return SERVICE_INTERROGATE;
  }
  return control >= 128 && control <= 255 ? SERVICE_USER_DEFINED_CONTROL : 0;
}

// Answers one control connection on the dispatcher's thread.
void serve_control(int listener) {
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  DWORD control = 0;
  if (recv(fd, &control, sizeof control, MSG_WAITALL) == sizeof control) {
    auto& d = dispatcher();
    LPHANDLER_FUNCTION_EX handler = nullptr;
    LPVOID context = nullptr;
    std::string name;
    {
      std::lock_guard lock(d.mutex);
      handler = d.handler;
      context = d.context;
      name = d.name;
    }
    standin::journal("handler(" + name + ", " + std::to_string(control) + ")");
    // The handler is read under the lock but called outside it, because it may call
    // SetServiceStatus, which takes the same mutex. It runs synchronously, so no other control is
    // served and stop detection waits until it returns.
    const DWORD result = handler != nullptr ? handler(control, 0, nullptr, context)
                                            : ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    (void)!send(fd, &result, sizeof result, MSG_NOSIGNAL);
  }
  close(fd);
}

// The file service-start-timeout-ms, if present, overrides the wait in milliseconds. A zero or
// unreadable value falls back to the 30 seconds.
DWORD start_timeout_ms() {
  const auto dir = standin::winsim_dir();
  if (dir) {
    if (const auto setting = read_file(*dir + "/service-start-timeout-ms")) {
      const unsigned long ms = std::strtoul(setting->c_str(), nullptr, 10);
      if (ms > 0) return static_cast<DWORD>(ms);
    }
  }
  return static_cast<DWORD>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout).count());
}

std::mutex g_start_hook_mutex;
// Allocated once and never destroyed, like the other process-wide objects used by detached
// threads.
std::function<void()>& start_hook() {
  static auto* hook = new std::function<void()>;
  return *hook;
}

void run_start_hook() {
  // The hook is copied under the lock and called outside it, so it may itself call
  // set_start_service_hook.
  std::function<void()> hook;
  {
    std::lock_guard lock(g_start_hook_mutex);
    hook = start_hook();
  }
  if (hook) hook();
}

// ---- Launching ---------------------------------------------------------------------------------

bool runnable(const std::string& path) {
  // Needs a regular file that the caller may execute.
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The program and its arguments, found as CreateProcess finds them: a quoted
// program name is taken as it stands; an unquoted one that contains blanks is
// tried at each blank from the left, then whole, and the first prefix that
// names a program wins (so an unquoted path with blanks really can run the
// wrong program).
std::optional<std::vector<std::string>> resolve(const std::string& command_line) {
  // In the quoted form, a missing closing quote makes the rest of the line the program.
  const platform::wstring line = platform::to_wide(command_line);
  std::string program;
  platform::wstring rest;
  if (!line.empty() && line[0] == u'"') {
    const std::size_t close = line.find(u'"', 1);
    program = platform::to_utf8(
        line.substr(1, close == platform::wstring::npos ? platform::wstring::npos : close - 1));
    if (close != platform::wstring::npos) rest = line.substr(close + 1);
    if (!runnable(program)) return std::nullopt;
  } else {
    bool found = false;
    // end equal to the line length tries the whole line. For example, with "/opt/my app/svc -x",
    // if "/opt/my" is executable it wins and "app/svc -x" becomes its arguments. Otherwise
    // "/opt/my app/svc" is tried next.
    for (std::size_t end = 0; end <= line.size() && !found; ++end) {
      if (end < line.size() && line[end] != u' ' && line[end] != u'\t') continue;
      const std::string candidate = platform::to_utf8(line.substr(0, end));
      if (!candidate.empty() && runnable(candidate)) {
        program = candidate;
        rest = line.substr(end);
        found = true;
      }
    }
    if (!found) return std::nullopt;
  }
  // The program found becomes argv[0], followed by the rest of the line split into arguments.
  std::vector<std::string> argv{program};
  for (const auto& arg : split_command_line(rest, false)) argv.push_back(platform::to_utf8(arg));
  return argv;
}

// Launches the service program detached: a new session, standard input from
// /dev/null, output appended to services/<key>.out.
bool launch(const std::vector<std::string>& argv, const std::string& key, const std::string& name,
            pid_t* pid, DWORD* error) {
  char winsim[PATH_MAX];
  // The child is given the absolute directory, so a relative KORVO_WINSIM still works from the
  // child's working directory. A directory that does not resolve gives ERROR_PATH_NOT_FOUND.
  if (realpath(standin::winsim_dir()->c_str(), winsim) == nullptr) {
    *error = ERROR_PATH_NOT_FOUND;
    return false;
  }
  std::vector<std::string> env;
  const std::string marker = std::string(standin::kServiceMarker) + "=";
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // The caller's own copies of the two variables are dropped, so the child sees exactly one of
    // each.
    if (entry.rfind("KORVO_WINSIM=", 0) == 0 || entry.rfind(marker, 0) == 0) continue;
    env.emplace_back(entry);
  }
  env.push_back(std::string("KORVO_WINSIM=") + winsim);
  env.push_back(marker + name);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The strings are copied because argp needs mutable char pointers into them.
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = path_of(key, ".out");
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Nothing else of the caller's: a pipe held open by a long-lived service
  // would keep the caller's reader waiting.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The new session detaches the service from the caller's terminal and process group, so signals
  // sent to them do not reach it.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  const int rc = posix_spawn(pid, argp[0], &actions, &attributes, argp.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    *error = rc == ENOENT ? ERROR_FILE_NOT_FOUND : rc == EACCES ? ERROR_ACCESS_DENIED : rc;
    return false;
  }
  // Reap the process when it ends, so that the caller does not collect
  // zombies; the SCM learns of the end through /proc.
  const pid_t child = *pid;
  std::thread([child] {
    int status = 0;
    // The wait is retried only when a signal interrupts it.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

// Two random numbers written one after the other in decimal. The id is only ever compared for
// equality.
std::string new_id() {
  std::random_device random;
  return std::to_string(random()) + std::to_string(random());
}

}  // namespace

// ---- Client side ------------------------------------------------------------------------------

PLATFORM_API SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName,
                                             DWORD dwDesiredAccess) {
  char access[16];
  std::snprintf(access, sizeof access, "0x%X", static_cast<unsigned>(dwDesiredAccess));
  standin::journal(std::string("OpenSCManagerW(") + access + ")");
  // Only the local machine's SCM is simulated.
  if (!standin::winsim_dir() || (lpMachineName != nullptr && *lpMachineName != 0)) {
    return fail<SC_HANDLE>(RPC_S_SERVER_UNAVAILABLE, nullptr);
  }
  // A null database name and any case of "ServicesActive" are both accepted.
  if (lpDatabaseName != nullptr && fold_case(text(lpDatabaseName)) != "servicesactive") {
    return fail<SC_HANDLE>(ERROR_DATABASE_DOES_NOT_EXIST, nullptr);
  }
  // The rights are checked when the handle is opened: a caller that is not elevated and asks for
  // anything beyond the user set, such as SC_MANAGER_ALL_ACCESS, is refused.
  if (!elevated() && (dwDesiredAccess & ~kUserManagerRights) != 0) {
    return fail<SC_HANDLE>(ERROR_ACCESS_DENIED, nullptr);
  }
  if (injected("OpenSCManagerW")) return nullptr;
  // Makes sure the services directory exists. Any error, including that it exists already, is
  // ignored.
  mkdir(services_dir().c_str(), 0755);
  ScObject object;
  object.manager = true;
  object.access = dwDesiredAccess;
  return new_handle(std::move(object));
}

PLATFORM_API SC_HANDLE WINAPI CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName,
                                             LPCWSTR lpDisplayName, DWORD dwDesiredAccess,
                                             DWORD dwServiceType, DWORD dwStartType,
                                             DWORD dwErrorControl, LPCWSTR lpBinaryPathName,
                                             LPCWSTR lpLoadOrderGroup, LPDWORD lpdwTagId,
                                             LPCWSTR lpDependencies, LPCWSTR lpServiceStartName,
                                             LPCWSTR lpPassword) {
  (void)lpLoadOrderGroup;
  (void)lpDependencies;
  const std::string name = text(lpServiceName);
  standin::journal("CreateServiceW(" + name + ")");
  const auto manager = object_of(hSCManager, true);
  if (!manager) return fail<SC_HANDLE>(ERROR_INVALID_HANDLE, nullptr);
  // A manager handle that is not elevated never holds any of these rights, because OpenSCManagerW
  // refused them, so creation needs no separate elevation check.
  if ((manager->access & (SC_MANAGER_CREATE_SERVICE | GENERIC_WRITE | GENERIC_ALL)) == 0) {
    return fail<SC_HANDLE>(ERROR_ACCESS_DENIED, nullptr);
  }
  if (!valid_name(name)) return fail<SC_HANDLE>(ERROR_INVALID_NAME, nullptr);
  // The interactive flag is allowed only with the Win32 kinds. Driver types must match exactly.
  const DWORD kind = dwServiceType & ~SERVICE_INTERACTIVE_PROCESS;
  const bool win32 = kind == SERVICE_WIN32_OWN_PROCESS || kind == SERVICE_WIN32_SHARE_PROCESS;
  const bool driver =
      dwServiceType == SERVICE_KERNEL_DRIVER || dwServiceType == SERVICE_FILE_SYSTEM_DRIVER;
  // For example, a Win32 service with SERVICE_BOOT_START or SERVICE_SYSTEM_START is refused, and
  // so is a tag id for anything other than a driver.
  if ((!win32 && !driver) || dwStartType > SERVICE_DISABLED ||
      (win32 && dwStartType < SERVICE_AUTO_START) || dwErrorControl > SERVICE_ERROR_CRITICAL ||
      lpBinaryPathName == nullptr || *lpBinaryPathName == 0 || (lpdwTagId != nullptr && !driver)) {
    return fail<SC_HANDLE>(ERROR_INVALID_PARAMETER, nullptr);
  }
  if (injected("CreateServiceW")) return nullptr;
  const std::string key = key_of(name);
  // The lock is held from the existence check to the store, so when two processes create the same
  // name, only one succeeds.
  FileLock lock(lock_path());
  // Any existing record blocks creation, and one that is marked for deletion gives its own error
  // until it is removed.
  if (const auto existing = load(key)) {
    return fail<SC_HANDLE>(
        existing->marked_for_delete ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS,
        nullptr);
  }
  Record r;
  r.name = name;
  r.id = new_id();
  r.display_name = lpDisplayName != nullptr ? text(lpDisplayName) : name;
  r.type = dwServiceType;
  r.start_type = dwStartType;
  r.error_control = dwErrorControl;
  r.command_line = text(lpBinaryPathName);
  r.account = text(lpServiceStartName);
  // Only whether a password was given is kept, never the password itself.
  r.password_given = lpPassword != nullptr && *lpPassword != 0;
  r.state = SERVICE_STOPPED;
  r.start_time = 0;
  if (!store(key, r)) return fail<SC_HANDLE>(ERROR_WRITE_FAULT, nullptr);
  ScObject object;
  object.access = dwDesiredAccess;
  object.key = key;
  object.id = r.id;
  object.name = name;
  return new_handle(std::move(object));
}

PLATFORM_API SC_HANDLE WINAPI OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName,
                                           DWORD dwDesiredAccess) {
  const std::string name = text(lpServiceName);
  char access[16];
  std::snprintf(access, sizeof access, "0x%X", static_cast<unsigned>(dwDesiredAccess));
  standin::journal("OpenServiceW(" + name + ", " + access + ")");
  if (!object_of(hSCManager, true)) return fail<SC_HANDLE>(ERROR_INVALID_HANDLE, nullptr);
  if (!valid_name(name)) return fail<SC_HANDLE>(ERROR_INVALID_NAME, nullptr);
  if (injected("OpenServiceW")) return nullptr;
  const std::string key = key_of(name);
  std::optional<Record> r;
  {
    FileLock lock(lock_path());
    // current settles the record first, so a service whose process died is already seen as
    // stopped.
    r = current(key);
  }
  // Existence is checked before the rights, so a caller that asks for too much on a missing
  // service gets ERROR_SERVICE_DOES_NOT_EXIST. A service marked for deletion can still be opened.
  if (!r) return fail<SC_HANDLE>(ERROR_SERVICE_DOES_NOT_EXIST, nullptr);
  if (!elevated() && (dwDesiredAccess & ~kUserServiceRights) != 0) {
    return fail<SC_HANDLE>(ERROR_ACCESS_DENIED, nullptr);
  }
  ScObject object;
  object.access = dwDesiredAccess;
  object.key = key;
  object.id = r->id;
  object.name = r->name;
  return new_handle(std::move(object));
}

PLATFORM_API BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject) {
  standin::journal("CloseServiceHandle");
  ScObject* object = nullptr;
  {
    std::lock_guard lock(g_handles_mutex);
    // The handle is removed from the set before it is deleted, so from then on other threads see
    // it as invalid, and closing it a second time fails with ERROR_INVALID_HANDLE.
    auto it = live_handles().find(reinterpret_cast<ScObject*>(hSCObject));
    if (it == live_handles().end()) return failed(ERROR_INVALID_HANDLE);
    object = *it;
    live_handles().erase(it);
  }
  delete object;
  return TRUE;
}

namespace {

// The record behind a service handle, settled, or nothing when the service
// the handle was opened for no longer exists. Call under the database lock.
std::optional<Record> record_of(const ScObject& service) {
  auto r = current(service.key);
  if (!r || r->id != service.id) return std::nullopt;
  return r;
}

}  // namespace

PLATFORM_API BOOL WINAPI ChangeServiceConfig2W(SC_HANDLE hService, DWORD dwInfoLevel,
                                               LPVOID lpInfo) {
  const auto service = object_of(hService, false);
  standin::journal("ChangeServiceConfig2W(" + (service ? service->name : std::string()) + ", " +
                   std::to_string(dwInfoLevel) + ")");
  if (!service) return failed(ERROR_INVALID_HANDLE);
  if ((service->access & (SERVICE_CHANGE_CONFIG | GENERIC_WRITE | GENERIC_ALL)) == 0) {
    return failed(ERROR_ACCESS_DENIED);
  }
  // Only the description is simulated.
  if (dwInfoLevel != SERVICE_CONFIG_DESCRIPTION) return failed(ERROR_INVALID_LEVEL);
  if (lpInfo == nullptr) return failed(ERROR_INVALID_PARAMETER);
  if (injected("ChangeServiceConfig2W")) return FALSE;
  const auto* info = static_cast<const SERVICE_DESCRIPTIONW*>(lpInfo);
  FileLock lock(lock_path());
  auto r = record_of(*service);
  // A service that is gone or was re-created since the handle was opened also reports as marked
  // for delete.
  if (!r || r->marked_for_delete) return failed(ERROR_SERVICE_MARKED_FOR_DELETE);
  // A null description leaves the old one unchanged, while an empty string clears it.
  if (info->lpDescription == nullptr) return TRUE;  // unchanged
  r->description = text(info->lpDescription);
  if (!store(service->key, *r)) return failed(ERROR_WRITE_FAULT);
  return TRUE;
}

PLATFORM_API BOOL WINAPI QueryServiceStatusEx(SC_HANDLE hService, SC_STATUS_TYPE InfoLevel,
                                              LPBYTE lpBuffer, DWORD cbBufSize,
                                              LPDWORD pcbBytesNeeded) {
  const auto service = object_of(hService, false);
  standin::journal("QueryServiceStatusEx(" + (service ? service->name : std::string()) + ")");
  if (!service) return failed(ERROR_INVALID_HANDLE);
  if ((service->access & (SERVICE_QUERY_STATUS | GENERIC_READ | GENERIC_ALL)) == 0) {
    return failed(ERROR_ACCESS_DENIED);
  }
  if (InfoLevel != SC_STATUS_PROCESS_INFO) return failed(ERROR_INVALID_LEVEL);
  if (pcbBytesNeeded == nullptr) return failed(ERROR_INVALID_PARAMETER);
  *pcbBytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
  if (lpBuffer == nullptr || cbBufSize < sizeof(SERVICE_STATUS_PROCESS)) {
    return failed(ERROR_INSUFFICIENT_BUFFER);
  }
  if (injected("QueryServiceStatusEx")) return FALSE;
  std::optional<Record> r;
  {
    FileLock lock(lock_path());
    r = record_of(*service);
  }
  SERVICE_STATUS_PROCESS status{};
  if (r) {
    SERVICE_STATUS s{};
    fill(*r, &s);
    // SERVICE_STATUS_PROCESS begins with the same seven DWORDs as SERVICE_STATUS, so the copy
    // fills exactly those fields.
    std::memcpy(&status, &s, sizeof s);
    status.dwProcessId = r->state == SERVICE_STOPPED ? 0 : static_cast<DWORD>(r->pid);
  } else {
    // Deleted once it stopped: what remains is a stopped service.
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = SERVICE_STOPPED;
  }
  std::memcpy(lpBuffer, &status, sizeof status);
  return TRUE;
}

// Works in two phases. Under the lock it launches the process and marks the record START_PENDING
// with a new generation. Then it rechecks every 10 ms, taking the lock each time, until the
// dispatcher connects, the process ends or the deadline passes.
PLATFORM_API BOOL WINAPI StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs,
                                       LPCWSTR* lpServiceArgVectors) {
  (void)lpServiceArgVectors;
  const auto service = object_of(hService, false);
  standin::journal("StartServiceW(" + (service ? service->name : std::string()) + ")");
  if (!service) return failed(ERROR_INVALID_HANDLE);
  if ((service->access & (SERVICE_START | GENERIC_EXECUTE | GENERIC_ALL)) == 0) {
    return failed(ERROR_ACCESS_DENIED);
  }
  // Start arguments for the service main are not simulated.
  if (dwNumServiceArgs != 0) return failed(ERROR_NOT_SUPPORTED);
  if (injected("StartServiceW")) return FALSE;
  pid_t pid = 0;
  unsigned long long generation = 0;
  {
    FileLock lock(lock_path());
    auto r = record_of(*service);
    if (!r || r->marked_for_delete) return failed(ERROR_SERVICE_MARKED_FOR_DELETE);
    if (r->state != SERVICE_STOPPED) return failed(ERROR_SERVICE_ALREADY_RUNNING);
    // Disabled services cannot be started.
    if (r->start_type == SERVICE_DISABLED) return failed(ERROR_SERVICE_DISABLED);
    // Only own-process services are simulated.
    if ((r->type & ~SERVICE_INTERACTIVE_PROCESS) != SERVICE_WIN32_OWN_PROCESS) {
      return failed(ERROR_NOT_SUPPORTED);
    }
    const auto argv = resolve(r->command_line);
    if (!argv) return failed(ERROR_FILE_NOT_FOUND);
    DWORD error = 0;
    // The launch happens under the lock, so the child cannot reach StartServiceCtrlDispatcherW's
    // record check, which takes the same lock, before the record names its pid.
    if (!launch(*argv, service->key, r->name, &pid, &error)) return failed(error);
    r->state = SERVICE_START_PENDING;
    r->controls_accepted = 0;
    r->win32_exit_code = 0;
    r->service_exit_code = 0;
    r->check_point = 0;
    r->wait_hint = 0;
    r->pid = pid;
    // If the process has already ended by now, start_time stays 0.
    r->start_time = process_start_time(pid).value_or(0);
    r->connected = false;
    // A new generation identifies this launch. For example, if a later start raises it from 3 to
    // 4, a wait that is still watching for 3 gives up with ERROR_SERVICE_NOT_ACTIVE.
    generation = ++r->start_generation;
    store(service->key, *r);
  }
  run_start_hook();
  const auto deadline = Clock::now() + std::chrono::milliseconds(start_timeout_ms());
  for (;;) {
    {
      FileLock lock(lock_path());
      auto r = load(service->key);
      // Once this launch's dispatcher has connected the start has succeeded,
      // as on Windows, even when the service has already stopped (its pid
      // cleared) or ended by the time we look.
      if (!r || r->id != service->id || r->start_generation != generation) {
        return failed(ERROR_SERVICE_NOT_ACTIVE);
      }
      if (r->connected) return TRUE;
      if (!process_alive(*r)) {
        // settle records the ended process as stopped with ERROR_PROCESS_ABORTED, or removes the
        // record if it was marked for deletion.
        settle(service->key, *r);
        return failed(ERROR_PROCESS_ABORTED);
      }
      if (Clock::now() >= deadline) {
        // As the SCM does: the process that never connected is ended.
        kill(pid, SIGKILL);
        r->state = SERVICE_STOPPED;
        r->win32_exit_code = ERROR_SERVICE_REQUEST_TIMEOUT;
        r->pid = 0;
        r->start_time = 0;
        if (r->marked_for_delete) {
          remove_record(service->key);
        } else {
          store(service->key, *r);
        }
        return failed(ERROR_SERVICE_REQUEST_TIMEOUT);
      }
    }
    // The sleep happens outside the lock, so the dispatcher can take the lock and connect.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The status is filled from the record before the control is sent and again afterwards, so even a
// failed control reports the service's latest state.
PLATFORM_API BOOL WINAPI ControlService(SC_HANDLE hService, DWORD dwControl,
                                        LPSERVICE_STATUS lpServiceStatus) {
  const auto service = object_of(hService, false);
  standin::journal("ControlService(" + (service ? service->name : std::string()) + ", " +
                   std::to_string(dwControl) + ")");
  if (!service) return failed(ERROR_INVALID_HANDLE);
  // A control above 255 is refused as a parameter error before right_for is consulted.
  if (lpServiceStatus == nullptr || dwControl > 255) return failed(ERROR_INVALID_PARAMETER);
  const DWORD right = right_for(dwControl);
  if (right == 0) return failed(ERROR_INVALID_SERVICE_CONTROL);
  // GENERIC_EXECUTE or GENERIC_ALL cover every control right.
  if ((service->access & (right | GENERIC_EXECUTE | GENERIC_ALL)) == 0) {
    return failed(ERROR_ACCESS_DENIED);
  }
  if (injected("ControlService")) return FALSE;
  {
    FileLock lock(lock_path());
    const auto r = record_of(*service);
    if (!r) return failed(ERROR_SERVICE_NOT_ACTIVE);
    fill(*r, lpServiceStatus);
    if (r->state == SERVICE_STOPPED) return failed(ERROR_SERVICE_NOT_ACTIVE);
    // Nothing but an accepted control reaches a service that is starting
    // or stopping.
    const bool pending = r->state == SERVICE_START_PENDING || r->state == SERVICE_STOP_PENDING;
    // For example, START_PENDING with no accepted controls is refused, START_PENDING that accepts
    // STOP lets STOP through, and STOP_PENDING refuses every control.
    if (!r->connected || r->state == SERVICE_STOP_PENDING ||
        (pending && r->controls_accepted == 0) || !accepted(dwControl, r->controls_accepted)) {
      return failed(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    }
  }
  DWORD result = 0;
  // The control is sent without the lock, because the handler in the service process may call
  // SetServiceStatus, which needs it.
  const bool delivered = send_control(service->key, dwControl, &result);
  // The send's error is saved before the second record lookup runs.
  const DWORD error = GetLastError();
  {
    FileLock lock(lock_path());
    if (const auto r = record_of(*service)) fill(*r, lpServiceStatus);
  }
  if (!delivered) return failed(error);
  // A nonzero result from the handler becomes the last error.
  if (result != NO_ERROR) return failed(result);
  return TRUE;
}

PLATFORM_API BOOL WINAPI DeleteService(SC_HANDLE hService) {
  const auto service = object_of(hService, false);
  standin::journal("DeleteService(" + (service ? service->name : std::string()) + ")");
  if (!service) return failed(ERROR_INVALID_HANDLE);
  if ((service->access & (DELETE | GENERIC_ALL)) == 0) return failed(ERROR_ACCESS_DENIED);
  if (injected("DeleteService")) return FALSE;
  FileLock lock(lock_path());
  auto r = record_of(*service);
  if (!r || r->marked_for_delete) return failed(ERROR_SERVICE_MARKED_FOR_DELETE);
  // A stopped service is removed at once. Otherwise it is only marked, and the record goes away
  // when the service reports SERVICE_STOPPED, when settle finds its process ended, or when a start
  // times out.
  if (r->state == SERVICE_STOPPED) {
    remove_record(service->key);
    return TRUE;
  }
  // Removed when the service reports SERVICE_STOPPED (or its process ends).
  r->marked_for_delete = true;
  if (!store(service->key, *r)) return failed(ERROR_WRITE_FAULT);
  return TRUE;
}

// ---- Service side -----------------------------------------------------------------------------

PLATFORM_API BOOL WINAPI
StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable) {
  standin::journal("StartServiceCtrlDispatcherW");
  if (lpServiceStartTable == nullptr) return failed(ERROR_INVALID_PARAMETER);
  // Only a process launched by StartServiceW carries the marker with the service name.
  const char* marker = std::getenv(standin::kServiceMarker);
  if (!standin::winsim_dir() || marker == nullptr || *marker == 0) {
    return failed(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  }
  // The entry for the service this process was started for.
  const SERVICE_TABLE_ENTRYW* entry = nullptr;
  // The table ends at the first entry with a null name. Names compare case-insensitively, and the
  // last matching entry wins.
  for (auto* e = lpServiceStartTable; e->lpServiceName != nullptr; ++e) {
    if (fold_case(text(e->lpServiceName)) == fold_case(marker)) entry = e;
  }
  if (entry == nullptr || entry->lpServiceProc == nullptr) {
    return failed(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  }
  const std::string key = key_of(marker);
  auto& d = dispatcher();
  {
    std::lock_guard lock(d.mutex);
    // A second call while a dispatcher is running fails.
    if (d.active) return failed(ERROR_SERVICE_ALREADY_RUNNING);
  }
  if (injected("StartServiceCtrlDispatcherW")) return FALSE;
  std::string name;
  {
    // Only the process that StartServiceW launched connects.
    FileLock lock(lock_path());
    auto r = load(key);
    // The pid check refuses a process started by hand with the marker set, and any process after
    // the service has stopped.
    if (!r || r->pid != getpid() || r->state == SERVICE_STOPPED) {
      return failed(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    }
    name = r->name;
  }
  sockaddr_un address{};
  int dir_fd = -1;
  const bool addressed = socket_address(key, &address, &dir_fd);
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const std::string socket_path = path_of(key, ".sock");
  // Removing a stale socket file first lets bind succeed instead of failing because the address is
  // in use.
  unlink(socket_path.c_str());
  const bool listening =
      addressed && listener >= 0 &&
      bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      listen(listener, 8) == 0;
  if (dir_fd >= 0) close(dir_fd);
  int wake[2] = {-1, -1};
  // The wake pipe is non-blocking, so the drain loop below and wake_dispatcher never block on it.
  if (!listening || pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    if (listener >= 0) close(listener);
    unlink(socket_path.c_str());
    return failed(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  }
  {
    // The dispatcher state is reset before connected is set and the service main starts, so
    // RegisterServiceCtrlHandlerExW called from the main finds the dispatcher active.
    std::lock_guard lock(d.mutex);
    d.active = true;
    d.registered = false;
    d.handler = nullptr;
    d.context = nullptr;
    d.name = name;
    d.key = key;
    d.stopped = false;
    d.main_returned = false;
    d.wake[0] = wake[0];
    d.wake[1] = wake[1];
  }
  {
    FileLock lock(lock_path());
    if (auto r = load(key)) {
      // StartServiceW waits for this flag. It is set after listen, so a control sent as soon as
      // the start returns finds the socket.
      r->connected = true;
      store(key, *r);
    }
  }
  // The service main runs on a thread of its own with argv {name}; the
  // thread may outlive the dispatcher, as on Windows.
  const LPSERVICE_MAIN_FUNCTIONW service_main = entry->lpServiceProc;
  // The wide name is moved into the thread, so argv[0] stays valid for as long as the service main
  // runs.
  std::thread([service_main, wide = platform::to_wide(name)]() mutable {
    LPWSTR argv[] = {wide.data(), nullptr};
    service_main(1, argv);
    auto& d = dispatcher();
    {
      std::lock_guard lock(d.mutex);
      d.main_returned = true;
    }
    wake_dispatcher();
  }).detach();

  BOOL result = TRUE;
  std::optional<Clock::time_point> give_up;
  // The loop ends when SERVICE_STOPPED has been reported, or after a grace period once the service
  // main has returned without reporting it.
  for (;;) {
    bool stopped = false, main_returned = false;
    {
      std::lock_guard lock(d.mutex);
      stopped = d.stopped;
      main_returned = d.main_returned;
    }
    if (stopped) break;
    if (main_returned && !give_up) give_up = Clock::now() + kStoppedGrace;
    if (give_up && Clock::now() >= *give_up) {
      append_line(path_of(key, ".status"),
                  "note: the service main returned without reporting SERVICE_STOPPED\n");
      result = failed(ERROR_TIMEOUT);
      break;
    }
    pollfd fds[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
    // During the grace period poll waits 50 ms so the deadline is checked promptly; otherwise it
    // waits 1 s, and a wake byte cuts either wait short.
    const int ready = poll(fds, 2, give_up ? 50 : 1000);
    if (ready > 0 && (fds[1].revents & POLLIN)) {
      char drain[16];
      while (read(wake[0], drain, sizeof drain) > 0) {
      }
    }
    // Controls are served one at a time on this thread.
    if (ready > 0 && (fds[0].revents & POLLIN)) serve_control(listener);
  }
  close(listener);
  // Once the socket is removed, a later send_control fails with ERROR_SERVICE_NOT_ACTIVE.
  unlink(socket_path.c_str());
  {
    std::lock_guard lock(d.mutex);
    d.active = false;
    d.wake[0] = d.wake[1] = -1;
  }
  close(wake[0]);
  close(wake[1]);
  // A successful return clears any error left from earlier calls.
  if (result) SetLastError(ERROR_SUCCESS);
  return result;
}

PLATFORM_API SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerExW(
    LPCWSTR lpServiceName, LPHANDLER_FUNCTION_EX lpHandlerProc, LPVOID lpContext) {
  const std::string name = text(lpServiceName);
  standin::journal("RegisterServiceCtrlHandlerExW(" + name + ")");
  if (lpHandlerProc == nullptr)
    return fail<SERVICE_STATUS_HANDLE>(ERROR_INVALID_PARAMETER, nullptr);
  auto& d = dispatcher();
  {
    std::lock_guard lock(d.mutex);
    // Succeeds only while the dispatcher is running and the name matches the started service,
    // ignoring case. A later call replaces the handler and returns the same handle.
    if (!d.active || fold_case(name) != fold_case(d.name)) {
      return fail<SERVICE_STATUS_HANDLE>(ERROR_SERVICE_DOES_NOT_EXIST, nullptr);
    }
  }
  if (injected("RegisterServiceCtrlHandlerExW")) return nullptr;
  std::lock_guard lock(d.mutex);
  d.registered = true;
  d.handler = lpHandlerProc;
  d.context = lpContext;
  return status_handle();
}

PLATFORM_API BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus,
                                          LPSERVICE_STATUS lpServiceStatus) {
  auto& d = dispatcher();
  std::string key;
  {
    std::lock_guard lock(d.mutex);
    // A status before a handler has been registered is refused like a wrong handle.
    if (hServiceStatus != status_handle() || !d.registered) {
      standin::journal("SetServiceStatus");
      return failed(ERROR_INVALID_HANDLE);
    }
    key = d.key;
  }
  if (lpServiceStatus == nullptr) return failed(ERROR_INVALID_PARAMETER);
  const SERVICE_STATUS s = *lpServiceStatus;
  standin::journal(std::string("SetServiceStatus(") + state_name(s.dwCurrentState) + ")");
  // The state must be one of the seven defined states, STOPPED to PAUSED, and the type must be
  // own-process, ignoring the interactive flag.
  if (s.dwCurrentState < SERVICE_STOPPED || s.dwCurrentState > SERVICE_PAUSED ||
      (s.dwServiceType & ~SERVICE_INTERACTIVE_PROCESS) != SERVICE_WIN32_OWN_PROCESS) {
    return failed(ERROR_INVALID_DATA);
  }
  if (injected("SetServiceStatus")) return FALSE;
  {
    FileLock lock(lock_path());
    auto r = load(key);
    // After a stop, or after StartServiceW gave up and cleared the pid, this process no longer
    // owns the record, so any further status is refused.
    if (!r || r->pid != getpid()) return failed(ERROR_INVALID_HANDLE);
    r->state = s.dwCurrentState;
    r->controls_accepted = s.dwControlsAccepted;
    r->win32_exit_code = s.dwWin32ExitCode;
    r->service_exit_code = s.dwServiceSpecificExitCode;
    r->check_point = s.dwCheckPoint;
    r->wait_hint = s.dwWaitHint;
    // STOPPED clears the pid, so settle and process_alive no longer look at the ended process.
    if (s.dwCurrentState == SERVICE_STOPPED) {
      r->controls_accepted = 0;
      r->pid = 0;
      r->start_time = 0;
    }
    char line[160];
    std::snprintf(line, sizeof line,
                  "%s controls=0x%X win32=%u specific=%u checkpoint=%u wait=%u\n",
                  state_name(s.dwCurrentState), static_cast<unsigned>(s.dwControlsAccepted),
                  static_cast<unsigned>(s.dwWin32ExitCode),
                  static_cast<unsigned>(s.dwServiceSpecificExitCode),
                  static_cast<unsigned>(s.dwCheckPoint), static_cast<unsigned>(s.dwWaitHint));
    // The journal line is written before the record is stored, so it appears even when the store
    // then fails.
    append_line(path_of(key, ".status"), line);
    if (s.dwCurrentState == SERVICE_STOPPED && r->marked_for_delete) {
      remove_record(key);
    } else if (!store(key, *r)) {
      return failed(ERROR_WRITE_FAULT);
    }
  }
  // The dispatcher is told after the database lock is released and then leaves its loop.
  if (s.dwCurrentState == SERVICE_STOPPED) {
    {
      std::lock_guard lock(d.mutex);
      d.stopped = true;
    }
    wake_dispatcher();
  }
  return TRUE;
}

// ---- Test hooks -----------------------------------------------------------------------------

void standin::set_start_service_hook(std::function<void()> hook) {
  // Replaces any earlier hook, and an empty function turns it off.
  std::lock_guard lock(g_start_hook_mutex);
  start_hook() = std::move(hook);
}

std::optional<standin::ServiceRecord> standin::read_service_record(std::string_view service) {
  if (!winsim_dir()) return std::nullopt;
  FileLock lock(lock_path());
  // current settles the record, so a read may itself mark a dead service as stopped or remove one
  // marked for deletion.
  auto r = current(key_of(service));
  if (!r) return std::nullopt;
  // Only the public ServiceRecord part is returned, without the id, start time, connection flag or
  // generation.
  return static_cast<ServiceRecord>(*r);
}

std::vector<standin::StatusReport> standin::read_status_journal(std::string_view service) {
  std::vector<StatusReport> reports;
  if (!winsim_dir()) return reports;
  const auto content = read_file(path_of(key_of(service), ".status"));
  if (!content) return reports;
  std::istringstream in(*content);
  for (std::string line; std::getline(in, line);) {
    StatusReport report;
    // Lines starting with "note: " carry only the note. Lines that do not match the status format
    // are skipped.
    if (line.rfind("note: ", 0) == 0) {
      report.note = line.substr(6);
      reports.push_back(report);
      continue;
    }
    char state[32] = {};
    unsigned controls = 0, win32 = 0, specific = 0, checkpoint = 0, wait = 0;
    if (std::sscanf(line.c_str(), "%31s controls=0x%X win32=%u specific=%u checkpoint=%u wait=%u",
                    state, &controls, &win32, &specific, &checkpoint, &wait) != 6) {
      continue;
    }
    // A state name that is not known, such as "?", leaves report.state at its default.
    for (DWORD s = SERVICE_STOPPED; s <= SERVICE_PAUSED; ++s) {
      if (std::strcmp(state, state_name(s)) == 0) report.state = s;
    }
    report.controls_accepted = controls;
    report.win32_exit_code = win32;
    report.service_exit_code = specific;
    report.check_point = checkpoint;
    report.wait_hint = wait;
    reports.push_back(report);
  }
  return reports;
}

#endif
