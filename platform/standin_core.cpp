// Accounting, fault injection and journal of the stand-in.
#ifndef _WIN32

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_set>

#include "internal.h"

#ifndef KORVO_PLATFORM_STRICT_DEFAULT
#define KORVO_PLATFORM_STRICT_DEFAULT 1
#endif

namespace standin {
namespace {

// Holds all shared bookkeeping behind one mutex: the addresses of live blocks per kind, the
// in-process failure plan keyed by function name, and the journal lines.
struct Books {
  std::mutex mutex;
  // Indexed by the integer value of detail::Kind; outstanding() reads slots 0 to 3 as cotaskmem,
  // bstr, safearray and local in that order.
  std::unordered_set<const void*> live[4];
  // The transparent comparator lets find() look up a std::string_view without building a
  // std::string; each value is the HRESULT to return and how many more calls should get it.
  std::map<std::string, std::pair<HRESULT, int>, std::less<>> failures;
  std::vector<std::string> journal;
};

Books& books() {
  static auto* b = new Books;  // never destroyed: used until the process ends
  return *b;
}

std::atomic<long> g_objects{0};
std::atomic<long> g_apartments{0};
std::atomic<long> g_unknown_frees{0};
// Strict mode is on unless KORVO_PLATFORM_STRICT_DEFAULT is defined as 0 before this point.
std::atomic<bool> g_strict{KORVO_PLATFORM_STRICT_DEFAULT != 0};
// Each thread keeps its own last-error value, so SetLastError on one thread is never seen by
// GetLastError on another.
thread_local DWORD t_last_error = 0;

const char* kind_name(detail::Kind k) {
  switch (k) {
    case detail::Kind::cotaskmem:
      return "task memory block";
    case detail::Kind::bstr:
      return "BSTR";
    case detail::Kind::safearray:
      return "SAFEARRAY";
    case detail::Kind::local:
      return "local memory block";
  }
  return "block";
}

}  // namespace

namespace detail {

void remember(Kind kind, void* p) {
  auto& b = books();
  std::lock_guard lock(b.mutex);
  b.live[static_cast<int>(kind)].insert(p);
}

// Returns true only when the address was recorded for this kind; freeing it twice or under the
// wrong kind counts as unknown.
bool forget(Kind kind, const void* p, const char* function) {
  auto& b = books();
  {
    std::lock_guard lock(b.mutex);
    if (b.live[static_cast<int>(kind)].erase(p) == 1) return true;
  }
  ++g_unknown_frees;
  if (g_strict.load()) {
    std::fprintf(stderr, "%s: %p is not an outstanding %s (double or foreign free)\n", function, p,
                 kind_name(kind));
    std::abort();
  }
  // In non-strict mode the bad free is only counted, and unknown_frees() reports the total.
  return false;
}

bool known(Kind kind, const void* p) {
  auto& b = books();
  std::lock_guard lock(b.mutex);
  return b.live[static_cast<int>(kind)].count(p) == 1;
}

void apartment_delta(long delta) {
  g_apartments += delta;
}

bool injected_failure(std::string_view function, HRESULT* hr) {
  auto& b = books();
  std::lock_guard lock(b.mutex);
  if (b.failures.empty()) return false;
  auto it = b.failures.find(function);
  if (it == b.failures.end()) return false;
  *hr = it->second.first;
  // A plan of count 2 returns its HRESULT on two calls; the second call takes it to 0 and removes
  // the entry.
  if (--it->second.second <= 0) b.failures.erase(it);
  return true;
}

namespace {

constexpr const char* kFailNextFile = "fail-next";

// Reads the fail-next file under an exclusive lock, lets `edit` change its
// lines ("function code count") and writes back what changed.
template <typename Edit>
bool edit_fail_next(Edit edit) {
  const auto dir = winsim_dir();
  if (!dir) return false;
  const std::string path = *dir + "/" + kFailNextFile;
  // A missing file means nothing was planned across processes, so no O_CREAT here and the call
  // reports no change.
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // The exclusive lock keeps a concurrent fail_next_shared append or another reader from
  // interleaving with the read, truncate and rewrite.
  flock(fd, LOCK_EX);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const bool changed = edit(lines);
  if (changed) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    // The file is emptied and rewritten from offset 0, so lines removed by the edit do not linger
    // at the end.
    if (ftruncate(fd, 0) == 0) {
      (void)!pwrite(fd, out.data(), out.size(), 0);
    }
  }
  close(fd);  // releases the lock
  return changed;
}

}  // namespace

bool injected_failure_shared(std::string_view function, HRESULT* hr) {
  // The in-process plan is checked first; only when it has no match is the shared file read and
  // locked.
  if (injected_failure(function, hr)) return true;
  return edit_fail_next([&](std::vector<std::string>& lines) {
    for (auto it = lines.begin(); it != lines.end(); ++it) {
      std::istringstream fields(*it);
      std::string name, code;
      long count = 0;
      // Lines that do not parse as name, code and a positive count are skipped and kept unchanged.
      if (!(fields >> name >> code >> count) || name != function || count <= 0) continue;
      // Base 0 accepts decimal, hex with 0x or octal; fail_next_shared writes the code in decimal.
      const unsigned long value = std::strtoul(code.c_str(), nullptr, 0);
      *hr = (value & 0xFFFF0000u) != 0 ? static_cast<HRESULT>(value)
                                       : HRESULT_FROM_WIN32(static_cast<DWORD>(value));
      if (count == 1) {
        lines.erase(it);
      } else {
        *it = name + " " + code + " " + std::to_string(count - 1);
      }
      return true;
    }
    return false;
  });
}

// Escapes backslash, tab, newline and carriage return so a field fits on one tab-separated line;
// for example a tab becomes a backslash followed by t.
std::string escape_field(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string unescape_field(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A lone trailing backslash is kept as is, and unknown escapes such as backslash-x yield just
    // the x.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    switch (s[++i]) {
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      default:
        out += s[i];
    }
  }
  return out;
}

bool elevated() {
  const auto dir = winsim_dir();
  return dir && access((*dir + "/elevated").c_str(), F_OK) == 0;
}

// Only ASCII A to Z are lowered; other bytes, including non-ASCII, pass through unchanged.
std::string fold_case(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An empty name maps to a lone percent sign; percent, slash and a leading dot become %XX, so
// ".a/b" becomes "%2Ea%2Fb".
std::string file_name_for(std::string_view name) {
  if (name.empty()) return "%";
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '%' || c == '/' || (c == '.' && i == 0)) {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

std::string name_from_file(std::string_view file) {
  if (file == "%") return {};
  std::string out;
  for (std::size_t i = 0; i < file.size(); ++i) {
    if (file[i] == '%' && i + 2 < file.size()) {
      out += static_cast<char>(std::stoi(std::string(file.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += file[i];
    }
  }
  return out;
}

std::optional<std::string> read_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  // A read error after partial data discards the text read so far.
  if (n < 0) return std::nullopt;
  return text;
}

bool write_file_atomic(const std::string& path, std::string_view content) {
  static std::atomic<unsigned> serial{0};
  // Process id plus a per-process serial keeps temporary names distinct between threads and
  // between processes writing the same path.
  const std::string temp =
      path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(serial.fetch_add(1));
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool wrote =
      write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  const bool closed = close(fd) == 0;
  // On any failure the temporary file is removed and the target is left as it was; rename replaces
  // the target only after a complete write and close.
  if (!wrote || !closed || rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return true;
}

FileLock::FileLock(const std::string& path) {
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // When open or flock fails, fd_ is left at -1 and the destructor does nothing.
  if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

FileLock::~FileLock() {
  // Closing the descriptor drops the flock taken in the constructor.
  if (fd_ >= 0) close(fd_);
}

}  // namespace detail

void fail_next_shared(std::string_view function, DWORD code, int count) {
  const auto dir = winsim_dir();
  if (!dir) return;
  const std::string path = *dir + "/" + detail::kFailNextFile;
  // Append mode plus the exclusive lock keeps each planned line whole when several processes add
  // lines at once; the file is created on first use.
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string line =
      std::string(function) + " " + std::to_string(code) + " " + std::to_string(count) + "\n";
  flock(fd, LOCK_EX);
  (void)!write(fd, line.data(), line.size());
  close(fd);
}

Outstanding outstanding() {
  Outstanding o;
  {
    auto& b = books();
    std::lock_guard lock(b.mutex);
    o.cotaskmem = static_cast<long>(b.live[0].size());
    o.bstr = static_cast<long>(b.live[1].size());
    o.safearray = static_cast<long>(b.live[2].size());
    o.local = static_cast<long>(b.live[3].size());
  }
  o.objects = g_objects.load();
  o.apartments = g_apartments.load();
  return o;
}

std::string to_string(const Outstanding& o) {
  return "cotaskmem=" + std::to_string(o.cotaskmem) + " bstr=" + std::to_string(o.bstr) +
         " safearray=" + std::to_string(o.safearray) + " local=" + std::to_string(o.local) +
         " objects=" + std::to_string(o.objects) + " apartments=" + std::to_string(o.apartments);
}

void object_created() {
  ++g_objects;
}
void object_destroyed() {
  --g_objects;
}

void set_strict_frees(bool strict) {
  g_strict = strict;
}
long unknown_frees() {
  return g_unknown_frees.load();
}

// A count of zero or less removes any plan for the function; otherwise it replaces the previous
// plan rather than adding to it.
void fail_next(std::string_view function, HRESULT hr, int count) {
  auto& b = books();
  std::lock_guard lock(b.mutex);
  if (count <= 0) {
    b.failures.erase(std::string(function));
  } else {
    b.failures[std::string(function)] = {hr, count};
  }
}

void clear_failures() {
  auto& b = books();
  std::lock_guard lock(b.mutex);
  b.failures.clear();
}

void journal(std::string line) {
  auto& b = books();
  std::lock_guard lock(b.mutex);
  b.journal.push_back(std::move(line));
}

// Returns a copy so the caller can read it without holding the lock.
std::vector<std::string> journal_entries() {
  auto& b = books();
  std::lock_guard lock(b.mutex);
  return b.journal;
}

void clear_journal() {
  auto& b = books();
  std::lock_guard lock(b.mutex);
  b.journal.clear();
}

std::optional<std::string> winsim_dir() {
  const char* dir = std::getenv("KORVO_WINSIM");
  // An unset or empty variable both mean no shared directory, which turns off the file-based
  // failures and elevation check.
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  return std::string(dir);
}

}  // namespace standin

PLATFORM_API DWORD WINAPI GetLastError() {
  return standin::t_last_error;
}
PLATFORM_API void WINAPI SetLastError(DWORD dwErrCode) {
  standin::t_last_error = dwErrCode;
}

#endif
