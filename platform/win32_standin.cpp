// Stand-in for the Win32 calls outside COM: last error, local memory,
// FormatMessageW, system time, the Event Log and the console mode.
#ifndef _WIN32

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <unordered_set>

#include "internal.h"
#include "platform/text.h"

namespace {

using standin::detail::escape_field;
using standin::detail::Kind;
using standin::detail::unescape_field;

// English system messages, as Windows words them.
const char* win32_message(DWORD code) {
  // Any code not listed returns null, which FormatMessageW reports as ERROR_MR_MID_NOT_FOUND.
  switch (code) {
    case 0:
      return "The operation completed successfully.";
    case 2:
      return "The system cannot find the file specified.";
    case 3:
      return "The system cannot find the path specified.";
    case 5:
      return "Access is denied.";
    case 6:
      return "The handle is invalid.";
    case 8:
      return "Not enough memory resources are available to process this command.";
    case 13:
      return "The data is invalid.";
    case 14:
      return "Not enough memory resources are available to complete this operation.";
    case 29:
      return "The system cannot write to the specified device.";
    case 50:
      return "The request is not supported.";
    case 87:
      return "The parameter is incorrect.";
    case 120:
      return "This function is not supported on this system.";
    case 122:
      return "The data area passed to a system call is too small.";
    case 123:
      return "The filename, directory name, or volume label syntax is incorrect.";
    case 124:
      return "The system call level is not correct.";
    case 126:
      return "The specified module could not be found.";
    case 1018:
      return "Illegal operation attempted on a registry key that has been marked for deletion.";
    case 1052:
      return "The requested control is not valid for this service.";
    case 1053:
      return "The service did not respond to the start or control request in a timely fashion.";
    case 1056:
      return "An instance of the service is already running.";
    case 1060:
      return "The specified service does not exist as an installed service.";
    case 1061:
      return "The service cannot accept control messages at this time.";
    case 1062:
      return "The service has not been started.";
    case 1063:
      return "The service process could not connect to the service controller.";
    case 1065:
      return "The database specified does not exist.";
    case 1066:
      return "The service has returned a service-specific error code.";
    case 1067:
      return "The process terminated unexpectedly.";
    case 1072:
      return "The specified service has been marked for deletion.";
    case 1073:
      return "The specified service already exists.";
    case 1460:
      return "This operation returned because the timeout period expired.";
    case 1722:
      return "The RPC server is unavailable.";
    case 1726:
      return "The remote procedure call failed.";
    case 1727:
      return "The remote procedure call failed and did not execute.";
  }
  return nullptr;
}

// Listed COM HRESULTs are matched first; otherwise a Win32-facility HRESULT (high word 0x8007)
// falls back to its low word, so 0x80070005 yields the text for 5, Access is denied, and any other
// value is tried as a bare Win32 code.
const char* hresult_message(DWORD code) {
  switch (code) {
    case 0x80004001u:
      return "Not implemented";
    case 0x80004002u:
      return "No such interface supported";
    case 0x80004003u:
      return "Invalid pointer";
    case 0x80004004u:
      return "Operation aborted";
    case 0x80004005u:
      return "Unspecified error";
    case 0x8000FFFFu:
      return "Catastrophic failure";
    case 0x80010007u:
      return "The callee (server [not server application]) is not available and disappeared; all "
             "connections are invalid. The call may have executed.";
    case 0x80010012u:
      return "The callee (server [not server application]) is not available and disappeared; all "
             "connections are invalid. The call did not execute.";
    case 0x80010105u:
      return "The server threw an exception.";
    case 0x80010106u:
      return "Cannot change thread mode after it is set.";
    case 0x80010108u:
      return "The object invoked has disconnected from its clients.";
    case 0x80020008u:
      return "Bad variable type.";
    case 0x8002000Bu:
      return "Invalid index.";
    case 0x8002000Du:
      return "Memory is locked.";
    case 0x80040110u:
      return "Class does not support aggregation (or class object is remote)";
    case 0x80040111u:
      return "ClassFactory cannot supply requested class";
    case 0x80040154u:
      return "Class not registered";
    case 0x800401F0u:
      return "CoInitialize has not been called.";
    case 0x800401F3u:
      return "Invalid class string";
    case 0x80080005u:
      return "Server execution failed";
  }
  if ((code & 0xFFFF0000u) == 0x80070000u) return win32_message(code & 0xFFFFu);
  return win32_message(code);
}

// Sets the thread's last error and returns false, so callers returning a handle or count can write
// a comma expression that sets the error and yields their own failure value.
bool fail(DWORD error) {
  SetLastError(error);
  return false;
}

// Asks the failure-injection setup whether this function name is armed; when it is, the low 16
// bits of the configured HRESULT become the last error and the caller must return its failure
// value at once.
bool injected(const char* function) {
  HRESULT hr = 0;
  if (!standin::detail::injected_failure(function, &hr)) return false;
  SetLastError(HRESULT_CODE(hr));
  return true;
}

}  // namespace

// A zero-byte request still allocates one byte so a non-null handle comes back; every block is
// recorded as local memory so LocalFree can tell its own blocks from foreign pointers.
PLATFORM_API HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) {
  void* p = std::malloc(uBytes == 0 ? 1 : uBytes);
  if (p == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (uFlags & LMEM_ZEROINIT) std::memset(p, 0, uBytes == 0 ? 1 : uBytes);
  standin::detail::remember(Kind::local, p);
  return p;
}

// Follows the Windows contract: null on success, and the same pointer back with
// ERROR_INVALID_HANDLE when it is not a recorded local block, leaving that memory untouched.
PLATFORM_API HLOCAL WINAPI LocalFree(HLOCAL hMem) {
  if (hMem == nullptr) return nullptr;
  if (!standin::detail::forget(Kind::local, hMem, "LocalFree")) {
    SetLastError(ERROR_INVALID_HANDLE);
    return hMem;
  }
  std::free(hMem);
  return nullptr;
}

PLATFORM_API DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId,
                                         DWORD dwLanguageId, LPWSTR lpBuffer, DWORD nSize,
                                         va_list* Arguments) {
  (void)lpSource;
  (void)Arguments;
  // Injection is checked before any argument, so an armed failure wins even for calls with bad
  // parameters.
  if (injected("FormatMessageW")) return 0;
  if (lpBuffer == nullptr) return fail(ERROR_INVALID_PARAMETER), 0;
  // Only lookups in the system message table are handled; lpSource and the insert arguments are
  // ignored entirely.
  if (!(dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) || (dwFlags & FORMAT_MESSAGE_FROM_STRING)) {
    return fail(ERROR_NOT_SUPPORTED), 0;
  }
  if (dwLanguageId != 0 && dwLanguageId != 0x0409) return fail(1815), 0;  // language not found
  const char* text = hresult_message(dwMessageId);
  if (text == nullptr) return fail(ERROR_MR_MID_NOT_FOUND), 0;
  std::string message = text;
  // A trailing CR LF is appended unless every max-width bit is set; any other width value leaves
  // the text unchanged.
  if ((dwFlags & FORMAT_MESSAGE_MAX_WIDTH_MASK) != FORMAT_MESSAGE_MAX_WIDTH_MASK) {
    message += "\r\n";
  }
  const platform::wstring wide = platform::to_wide(message);
  // length counts wide characters without the terminator and is what a successful call returns.
  const auto length = static_cast<DWORD>(wide.size());
  WCHAR* out = nullptr;
  // With ALLOCATE_BUFFER, lpBuffer really points to an LPWSTR that receives a LocalAlloc block of
  // at least nSize characters; the caller releases it with LocalFree.
  if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    const SIZE_T chars = std::max<SIZE_T>(length + 1, nSize);
    out = static_cast<WCHAR*>(LocalAlloc(LMEM_FIXED, chars * sizeof(WCHAR)));
    if (out == nullptr) return 0;
    *reinterpret_cast<LPWSTR*>(lpBuffer) = out;
  } else {
    // A caller buffer must also hold the terminator, so a 24-character message needs nSize of at
    // least 25.
    if (nSize < length + 1) return fail(ERROR_INSUFFICIENT_BUFFER), 0;
    out = lpBuffer;
  }
  std::memcpy(out, wide.c_str(), (length + 1) * sizeof(WCHAR));
  return length;
}

// FILETIME counts 100-nanosecond ticks: the seconds, after the fixed epoch offset, scale by
// 10,000,000, the nanoseconds divide by 100, and the 64-bit sum is split into low and high halves.
PLATFORM_API void WINAPI GetSystemTimeAsFileTime(LPFILETIME ft) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const auto ticks = static_cast<std::uint64_t>(ts.tv_sec + 11644473600LL) * 10000000u +
                     static_cast<std::uint64_t>(ts.tv_nsec / 100);
  ft->dwLowDateTime = static_cast<DWORD>(ticks);
  ft->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

// ---- Event Log ---------------------------------------------------------------
// Each entry is one line of application-events.log in the KORVO_WINSIM
// directory: source, type, category, event id and the strings, separated by
// tabs, with backslash, tab, CR and LF escaped.

namespace {

constexpr const char* kEventLogFile = "application-events.log";

// Each event handle points to one of these; the log path is fixed at registration, so every report
// through the handle goes to the same file.
struct EventSource {
  std::string source;
  std::string path;
};

std::mutex g_sources_mutex;
// Set of handles RegisterEventSourceW issued, guarded by g_sources_mutex; it is heap-allocated and
// never destroyed, so it stays usable during static destruction.
std::unordered_set<EventSource*>& live_sources() {
  static auto* s = new std::unordered_set<EventSource*>;
  return *s;
}

// Event calls accept only pointers present in the set, so deregistered or foreign handles fail
// cleanly instead of being dereferenced.
bool live_source(HANDLE h) {
  std::lock_guard lock(g_sources_mutex);
  return live_sources().count(static_cast<EventSource*>(h)) == 1;
}

// Maps the errno of the log directory or file to the nearest Win32 error; anything unlisted
// becomes ERROR_WRITE_FAULT.
DWORD errno_to_win32(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    default:
      return ERROR_WRITE_FAULT;
  }
}

}  // namespace

PLATFORM_API HANDLE WINAPI RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName) {
  if (injected("RegisterEventSourceW")) return nullptr;
  if (lpSourceName == nullptr || *lpSourceName == 0) return fail(ERROR_INVALID_PARAMETER), nullptr;
  const auto dir = standin::winsim_dir();
  // Without the simulated machine there is no Event Log service to reach;
  // only the local machine's log is simulated.
  if (!dir || (lpUNCServerName != nullptr && *lpUNCServerName != 0)) {
    return fail(RPC_S_SERVER_UNAVAILABLE), nullptr;
  }
  // The directory must be writable at registration, so a read-only machine fails here rather than
  // at the first report; the log file itself is created by ReportEventW on first use.
  if (access(dir->c_str(), W_OK) != 0) return fail(errno_to_win32(errno)), nullptr;
  auto* source =
      new (std::nothrow) EventSource{platform::to_utf8(lpSourceName), *dir + "/" + kEventLogFile};
  if (source == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY), nullptr;
  std::lock_guard lock(g_sources_mutex);
  // Registration is the only place handles enter the set, under the same lock that live_source
  // takes.
  live_sources().insert(source);
  return source;
}

PLATFORM_API BOOL WINAPI ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID,
                                      PSID lpUserSid, WORD wNumStrings, DWORD dwDataSize,
                                      LPCWSTR* lpStrings, LPVOID lpRawData) {
  (void)lpUserSid;
  // Handle and argument checks precede injection, so injected failures only simulate errors of
  // otherwise valid calls.
  if (!live_source(hEventLog)) return fail(ERROR_INVALID_HANDLE);
  if ((wNumStrings > 0 && lpStrings == nullptr) || (dwDataSize > 0 && lpRawData == nullptr)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  if (injected("ReportEventW")) return FALSE;
  const auto* source = static_cast<EventSource*>(hEventLog);
  // Fields are source, type, category and event id, then one field per string; escaping keeps tabs
  // and newlines inside a string from splitting the record.
  std::string line = escape_field(source->source) + '\t' + std::to_string(wType) + '\t' +
                     std::to_string(wCategory) + '\t' + std::to_string(dwEventID);
  for (WORD i = 0; i < wNumStrings; ++i) {
    // A null string aborts before anything is written, so the file never receives a partial entry.
    if (lpStrings[i] == nullptr) return fail(ERROR_INVALID_PARAMETER);
    line += '\t';
    line += escape_field(platform::to_utf8(lpStrings[i]));
  }
  line += '\n';
  // The file is opened and closed for every entry, so each report reaches the file before the call
  // returns.
  const int fd = open(source->path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno_to_win32(errno));
  // One write per entry on an append descriptor: entries of concurrent
  // threads never interleave.
  const ssize_t written = write(fd, line.data(), line.size());
  // errno is saved first because close may overwrite it; a short write counts as failure with that
  // saved error.
  const int write_errno = errno;
  close(fd);
  if (written != static_cast<ssize_t>(line.size())) return fail(errno_to_win32(write_errno));
  return TRUE;
}

// The handle leaves the set under the lock and is freed after the lock is released; a second call
// with the same handle fails with ERROR_INVALID_HANDLE.
PLATFORM_API BOOL WINAPI DeregisterEventSource(HANDLE hEventLog) {
  EventSource* source = nullptr;
  {
    std::lock_guard lock(g_sources_mutex);
    auto it = live_sources().find(static_cast<EventSource*>(hEventLog));
    if (it == live_sources().end()) return fail(ERROR_INVALID_HANDLE);
    source = *it;
    live_sources().erase(it);
  }
  delete source;
  return TRUE;
}

// Rebuilds entries from the log: each line is split at every tab and each field unescaped, lines
// with fewer than four fields are skipped, and fields after the fourth become the strings. No
// directory or no file yields an empty list.
std::vector<standin::EventLogEntry> standin::read_event_log() {
  std::vector<EventLogEntry> entries;
  const auto dir = winsim_dir();
  if (!dir) return entries;
  std::ifstream in(*dir + "/" + kEventLogFile);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
      const std::size_t tab = line.find('\t', start);
      // For the last field tab is npos, and substr clamps the oversized count to the end of the
      // line.
      fields.push_back(unescape_field(std::string_view(line).substr(start, tab - start)));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (fields.size() < 4) continue;
    EventLogEntry e;
    e.source = fields[0];
    e.type = static_cast<WORD>(std::stoul(fields[1]));
    e.category = static_cast<WORD>(std::stoul(fields[2]));
    e.event_id = static_cast<DWORD>(std::stoul(fields[3]));
    e.strings.assign(fields.begin() + 4, fields.end());
    entries.push_back(std::move(e));
  }
  return entries;
}

// ---- Console -------------------------------------------------------------------
// A console exists only when the simulated machine has one: the file
// console-mode-input (or -output) in KORVO_WINSIM holds the mode as a decimal
// number. Otherwise the standard handles are not consoles and the mode calls
// fail, as on Windows when the streams are redirected.

namespace {

// Input maps to its own file while output and error share one, so a mode set through either output
// handle is seen by both; any other handle has no console.
std::optional<std::string> console_mode_file(HANDLE h) {
  const auto value = reinterpret_cast<std::intptr_t>(h);
  const char* name = nullptr;
  // GetStdHandle sign-extends the selector into the pointer, so each comparison uses the int32
  // value of the constant.
  if (value == static_cast<std::int32_t>(STD_INPUT_HANDLE)) {
    name = "console-mode-input";
  } else if (value == static_cast<std::int32_t>(STD_OUTPUT_HANDLE) ||
             value == static_cast<std::int32_t>(STD_ERROR_HANDLE)) {
    name = "console-mode-output";
  } else {
    return std::nullopt;
  }
  const auto dir = standin::winsim_dir();
  if (!dir) return std::nullopt;
  return *dir + "/" + name;
}

// How the journal names a console handle.
std::string console_name(HANDLE h) {
  const auto value = reinterpret_cast<std::intptr_t>(h);
  if (value == static_cast<std::int32_t>(STD_INPUT_HANDLE)) return "input";
  if (value == static_cast<std::int32_t>(STD_OUTPUT_HANDLE)) return "output";
  if (value == static_cast<std::int32_t>(STD_ERROR_HANDLE)) return "error";
  return "other";
}

}  // namespace

// The pseudo handle only encodes which stream was asked for; console_mode_file and console_name
// decode it back, and nothing is opened here.
PLATFORM_API HANDLE WINAPI GetStdHandle(DWORD nStdHandle) {
  if (nStdHandle != STD_INPUT_HANDLE && nStdHandle != STD_OUTPUT_HANDLE &&
      nStdHandle != STD_ERROR_HANDLE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // Pseudo handles: the (negative) selector itself.
  return reinterpret_cast<HANDLE>(
      static_cast<std::intptr_t>(static_cast<std::int32_t>(nStdHandle)));
}

PLATFORM_API BOOL WINAPI GetConsoleMode(HANDLE hConsoleHandle, LPDWORD lpMode) {
  // Every call is journaled, including those that then fail on injection or arguments.
  standin::journal("GetConsoleMode(" + console_name(hConsoleHandle) + ")");
  if (injected("GetConsoleMode")) return FALSE;
  if (lpMode == nullptr) return fail(ERROR_INVALID_PARAMETER);
  const auto path = console_mode_file(hConsoleHandle);
  if (!path) return fail(ERROR_INVALID_HANDLE);
  std::ifstream in(*path);
  unsigned long mode = 0;
  // A missing file, or one without a leading decimal number, means no console and is reported as
  // ERROR_INVALID_HANDLE.
  if (!(in >> mode)) return fail(ERROR_INVALID_HANDLE);
  *lpMode = static_cast<DWORD>(mode);
  return TRUE;
}

PLATFORM_API BOOL WINAPI SetConsoleMode(HANDLE hConsoleHandle, DWORD dwMode) {
  char mode[16];
  // The journal shows the mode in hex, so a mode of 128 appears as 0x80.
  std::snprintf(mode, sizeof mode, "0x%X", static_cast<unsigned>(dwMode));
  standin::journal("SetConsoleMode(" + console_name(hConsoleHandle) + ", " + mode + ")");
  if (injected("SetConsoleMode")) return FALSE;
  const auto path = console_mode_file(hConsoleHandle);
  // The mode file must already exist: setting a mode never creates a console the machine lacks.
  if (!path || access(path->c_str(), F_OK) != 0) return fail(ERROR_INVALID_HANDLE);
  std::ofstream out(*path, std::ios::trunc);
  // Written in decimal, the format GetConsoleMode reads back, replacing the previous value.
  out << dwMode << '\n';
  if (!out.flush()) return fail(ERROR_WRITE_FAULT);
  return TRUE;
}

#endif
