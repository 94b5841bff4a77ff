// Test and simulation hooks of the non-Windows stand-in: leak accounting,
// fault injection, the call journal and access to the simulated machine
// (the directory named by KORVO_WINSIM). Not available on Windows.
#pragma once

#ifndef _WIN32

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com.h"

namespace standin {

// Outstanding allocations and objects of the whole process.
struct Outstanding {
  long cotaskmem = 0;   // CoTaskMemAlloc blocks not freed
  long bstr = 0;        // BSTRs not freed
  long safearray = 0;   // SAFEARRAY descriptors not destroyed
  long local = 0;       // LocalAlloc blocks (FormatMessageW buffers) not freed
  long objects = 0;     // live COM objects (stand-in and test server objects)
  long apartments = 0;  // CoInitializeEx calls not balanced by CoUninitialize
  bool operator==(const Outstanding&) const = default;
};
Outstanding outstanding();
std::string to_string(const Outstanding& o);

// COM object implementations report their birth and death here.
void object_created();
void object_destroyed();

// CoInitializeEx depth of the calling thread.
int apartment_depth();

// Whether freeing a pointer the stand-in never handed out (or freed twice)
// aborts the process (the default in checked builds) or is only counted.
void set_strict_frees(bool strict);
long unknown_frees();

// The next `count` calls of the named stand-in function (for example
// "SafeArrayAccessData", "ReportEventW") fail with `hr`; for functions that
// report through GetLastError the code is HRESULT_CODE(hr).
void fail_next(std::string_view function, HRESULT hr, int count = 1);
void clear_failures();
// The same across processes, for the SCM, registry and executable-path calls:
// the file `fail-next` in KORVO_WINSIM holds one line per failure,
// "function code count", where the code is a Win32 error code or an HRESULT
// (decimal or 0x hex). Each injected failure consumes one count, in
// whichever process makes the call.
void fail_next_shared(std::string_view function, DWORD code, int count = 1);

// The call journal: one line per notable call, for tests to inspect.
void journal(std::string line);
std::vector<std::string> journal_entries();
void clear_journal();

// The simulated machine's directory (KORVO_WINSIM), if set and not empty.
std::optional<std::string> winsim_dir();

// Event Log entries as written by ReportEventW (file application-events.log).
struct EventLogEntry {
  std::string source;
  WORD type = 0;
  WORD category = 0;
  DWORD event_id = 0;
  std::vector<std::string> strings;  // UTF-8
};
std::vector<EventLogEntry> read_event_log();

// The class registry file (com-registry.ini) is read once; tests reload it
// after rewriting it or after changing KORVO_WINSIM.
void reload_registry();
// A value of a class's registry section (for example "args"), as the test
// server reads its settings.
std::optional<std::string> class_value(REFCLSID clsid, std::string_view key);

// The environment variable that StartServiceW gives the service process: the
// name of the service it was started for.
inline constexpr const char* kServiceMarker = "KORVO_WINSIM_SERVICE";

// A service's record in the simulated SCM database (KORVO_WINSIM/services/).
struct ServiceRecord {
  std::string name;  // as created
  std::string display_name;
  DWORD type = 0, start_type = 0, error_control = 0;
  std::string command_line;  // UTF-8, exactly as given
  std::string account;       // empty: LocalSystem
  bool password_given = false;
  std::string description;
  DWORD state = 0, controls_accepted = 0, win32_exit_code = 0, service_exit_code = 0;
  DWORD check_point = 0, wait_hint = 0;
  long pid = 0;
  bool marked_for_delete = false;
};
std::optional<ServiceRecord> read_service_record(std::string_view service);

// Called by StartServiceW in the calling process right after it has launched
// the service's process, before it first looks whether the dispatcher has
// connected: a test can let the service get as far as it likes (connect,
// even stop) before the start is judged. An empty function removes it.
void set_start_service_hook(std::function<void()> hook);

// The status journal: one entry per SetServiceStatus of the service, in
// order (KORVO_WINSIM/services/<name>.status). An entry with a non-empty note
// is a remark of the stand-in itself (such as a service main that returned
// without reporting SERVICE_STOPPED) and carries no status.
struct StatusReport {
  DWORD state = 0, controls_accepted = 0, win32_exit_code = 0, service_exit_code = 0;
  DWORD check_point = 0, wait_hint = 0;
  std::string note;
  bool operator==(const StatusReport&) const = default;
};
std::vector<StatusReport> read_status_journal(std::string_view service);

// A value of the simulated registry under HKEY_LOCAL_MACHINE; the key path is
// backslash-separated ("SYSTEM\\CurrentControlSet\\..."), names compare
// case-insensitively.
struct RegistryValue {
  DWORD type = 0;
  std::vector<BYTE> data;
};
std::optional<RegistryValue> registry_value(std::string_view key, std::string_view name);
bool registry_key_exists(std::string_view key);

}  // namespace standin

#endif
