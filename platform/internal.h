// Shared internals of the stand-in sources.
#pragma once

#ifndef _WIN32

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com.h"
#include "platform/standin.h"

namespace standin::detail {

enum class Kind { cotaskmem, bstr, safearray, local };

// Records a block handed out; `forget` returns false (after aborting in strict
// mode) for pointers that are not outstanding of that kind.
void remember(Kind kind, void* p);
bool forget(Kind kind, const void* p, const char* function);
bool known(Kind kind, const void* p);

void apartment_delta(long delta);

// Consumes a pending injected failure of `function`, if any.
bool injected_failure(std::string_view function, HRESULT* hr);
// The same, and then the simulated machine's fail-next file, which other
// processes share (the SCM, registry and executable-path calls use this).
bool injected_failure_shared(std::string_view function, HRESULT* hr);

// The running executable's path (/proc/self/exe), or empty.
std::string executable_path();
// A command line split by the CommandLineToArgvW rules. Without `program`
// the line holds only arguments (no program name rule for the first).
std::vector<std::basic_string<WCHAR>> split_command_line(std::basic_string_view<WCHAR> line,
                                                         bool program = true);

// ---- The simulated machine's files (SCM database and registry) ----
// One text field of a line-based file: backslash, tab, CR and LF escaped.
std::string escape_field(std::string_view s);
std::string unescape_field(std::string_view s);
// Whether the simulated machine runs us elevated (the file `elevated`).
bool elevated();
// ASCII letters folded to lower case; other bytes unchanged.
std::string fold_case(std::string_view text);
// A name made safe as one file name: '%', '/' and a leading '.' (and an
// empty name) are %-escaped, so no name gives ".", "..", or a hidden file.
std::string file_name_for(std::string_view name);
std::string name_from_file(std::string_view file);
// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::string& path);
// Writes a temporary file beside `path` and renames it over `path`, so that
// readers in other processes see the old or the new content, never a part.
bool write_file_atomic(const std::string& path, std::string_view content);

// An exclusive lock on a lock file, shared by every process and thread.
class FileLock {
 public:
  explicit FileLock(const std::string& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// GUID text in registry form: {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.
std::string guid_text(REFGUID g);
bool parse_guid(std::string_view text, GUID* out);

// One class of the class registry file (com-registry.ini).
struct ClassEntry {
  CLSID clsid{};
  std::string progid, vi_progid, description;
  std::vector<CATID> categories;
  std::string inproc;   // absolute path of the shared library, or empty
  bool visible = true;  // false: registered only in the other bitness's view
  std::map<std::string, std::string, std::less<>> values;  // every key as written
};

struct Registry {
  bool present = false;             // the file exists
  std::vector<ClassEntry> classes;  // in file order
  std::vector<std::string> reachable_hosts;
  bool opcenum_enabled = true;
  const ClassEntry* find(REFCLSID clsid) const;
};

// The registry as read from KORVO_WINSIM/com-registry.ini (read once).
std::shared_ptr<const Registry> registry();

// The built-in OPCEnum class object (an IClassFactory, one reference given).
IClassFactory* builtin_opcenum_factory();

}  // namespace standin::detail

#endif
