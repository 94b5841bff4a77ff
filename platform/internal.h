// Shared internals of the stand-in sources.
#pragma once

#ifndef _WIN32

#include <map>
#include <memory>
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
// A command line split by the CommandLineToArgvW rules.
std::vector<std::basic_string<WCHAR>> split_command_line(std::basic_string_view<WCHAR> line);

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
