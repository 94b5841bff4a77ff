// Stand-in for class registration and creation. The class registry of the
// simulated machine is KORVO_WINSIM/com-registry.ini, one section per class:
//
//   [{6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DA01}]
//   progid      = Korvo.TestDA.1
//   vi_progid   = Korvo.TestDA
//   description = test DA server
//   categories  = DA2 DA3        ; DA1/DA2/DA3 or category GUIDs
//   inproc      = libkorvo_testda.so   ; relative to the file's directory
//   args        = tree=plant; group_limit=1
//   view        = 64             ; 32: registered for 32-bit callers only
//
//   [hosts]
//   reachable = plant-01 localhost     ; other hosts are unreachable
//
//   [opcenum]
//   enabled = true               ; false: the OPC Core Components are absent
//
// A ';' or '#' that starts a line or follows white space starts a comment.
// Classes registered at run time with CoRegisterClassObject come first.
// In-process classes also serve CoCreateInstanceEx for reachable hosts.
#ifndef _WIN32

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "internal.h"
#include "platform/opcda.h"
#include "platform/text.h"

namespace standin::detail {
namespace {

// Pointer width in bits, so 64 in a 64-bit build and 32 in a 32-bit one. The view key is compared
// with it as text, so "view = 32" hides the class from a 64-bit process.
constexpr int kOwnView = sizeof(void*) * 8;

// Keeps the text from the first to the last character that is not a space, tab, CR or LF. For
// example, "  a b \r" gives "a b". Input that is all blanks gives an empty string.
std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

// Cuts at the first ';' or '#' that has a space or tab just before it. Index 0 is never checked,
// because load drops lines that start with a marker. "a;b" stays whole, while "a ;b" becomes "a ",
// and trim removes the trailing blank later.
std::string strip_comment(const std::string& line) {
  for (std::size_t i = 1; i < line.size(); ++i) {
    if ((line[i] == ';' || line[i] == '#') && (line[i - 1] == ' ' || line[i - 1] == '\t')) {
      return line.substr(0, i);
    }
  }
  return line;
}

// Splits on spaces, tabs and commas, and a run of separators counts as one. For example, "DA2,
// DA3" gives {"DA2", "DA3"}. Empty or all-separator input gives an empty vector.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::string current;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == ',') {
      // Clearing after the move puts the moved-from string back in a known empty state before it
      // collects the next word.
      if (!current.empty()) out.push_back(std::move(current)), current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// The character is passed to tolower as unsigned char, because tolower is undefined for negative
// values other than EOF.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Builds a fresh snapshot of the class file. If KORVO_WINSIM is unset or the file cannot be
// opened, the registry is empty and present stays false. That also turns off the built-in OPCEnum
// in class_factory and CLSIDFromProgID.
std::shared_ptr<const Registry> load() {
  auto reg = std::make_shared<Registry>();
  const auto dir = winsim_dir();
  if (!dir) return reg;
  const std::string path = *dir + "/com-registry.ini";
  std::ifstream in(path);
  if (!in) return reg;
  reg->present = true;
  std::string section;
  ClassEntry* entry = nullptr;
  std::string line;
  // Counts every physical line, blank and comment lines too, so the stderr messages point at the
  // real line of the file.
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::string text = trim(strip_comment(line));
    // Whole-line comments are dropped here, because strip_comment never looks at the first
    // character.
    if (text.empty() || text[0] == ';' || text[0] == '#') continue;
    if (text.front() == '[' && text.back() == ']') {
      section = trim(std::string_view(text).substr(1, text.size() - 2));
      // Resetting entry means that keys after a header that is not a GUID, such as [hosts], are
      // not written into the class before it.
      entry = nullptr;
      CLSID clsid{};
      // Each GUID header adds a new entry, so a GUID listed twice makes two entries and find
      // returns the first. entry always points at the last element, so the next push_back cannot
      // leave it dangling, since entry is set again right after.
      if (parse_guid(section, &clsid)) {
        reg->classes.push_back(ClassEntry{});
        entry = &reg->classes.back();
        entry->clsid = clsid;
      }
      continue;
    }
    const auto eq = text.find('=');
    if (eq == std::string::npos) {
      // A line without '=' is reported on stderr with its file line number and has no other
      // effect.
      std::fprintf(stderr, "%s:%d: ignored line without '='\n", path.c_str(), number);
      continue;
    }
    // Keys are lowercased and values keep their case, so "ProgID = X" sets progid.
    const std::string key = lower(trim(std::string_view(text).substr(0, eq)));
    const std::string value = trim(std::string_view(text).substr(eq + 1));
    if (entry != nullptr) {
      // Every key is kept raw, including ones this loop does not know, and a repeated key
      // overwrites the earlier value. class_value reads this map.
      entry->values[key] = value;
      if (key == "progid") {
        entry->progid = value;
      } else if (key == "vi_progid") {
        entry->vi_progid = value;
      } else if (key == "description") {
        entry->description = value;
      } else if (key == "view") {
        // An empty value or the caller's own width keeps the class visible. Any other value, such
        // as "32" in a 64-bit build, hides it from both ProgID lookup and creation.
        entry->visible = value.empty() || value == std::to_string(kOwnView);
      } else if (key == "inproc") {
        // A relative library name is joined to the directory of the registry file, so
        // "libkorvo_testda.so" becomes "<dir>/libkorvo_testda.so". An absolute path is kept as it
        // is.
        entry->inproc = (value.empty() || value[0] == '/') ? value : *dir + "/" + value;
      } else if (key == "categories") {
        // The DA1, DA2 and DA3 names are case-sensitive. An unknown word is reported and skipped
        // while the other words still count. A repeated category is added twice.
        for (const auto& w : words(value)) {
          CATID catid{};
          if (w == "DA1") {
            catid = CATID_OPCDAServer10;
          } else if (w == "DA2") {
            catid = CATID_OPCDAServer20;
          } else if (w == "DA3") {
            catid = CATID_OPCDAServer30;
          } else if (!parse_guid(w, &catid)) {
            std::fprintf(stderr, "%s:%d: unknown category %s\n", path.c_str(), number, w.c_str());
            continue;
          }
          entry->categories.push_back(catid);
        }
      }
    } else if (section == "hosts" && key == "reachable") {
      // Hosts are lowercased here so that CoCreateInstanceEx can match a lowercased host name
      // case-insensitively. Repeated reachable lines add to the list.
      for (auto& w : words(value)) reg->reachable_hosts.push_back(lower(w));
    } else if (section == "opcenum" && key == "enabled") {
      const std::string v = lower(value);
      // Only false, no, 0 and off (in any case) turn OPCEnum off. Any other value, including an
      // empty one, turns it on.
      reg->opcenum_enabled = !(v == "false" || v == "no" || v == "0" || v == "off");
    }
  }
  return reg;
}

// Guards the cached snapshot. A reader keeps its shared_ptr alive, so reload_registry can drop the
// cache without affecting snapshots already handed out.
std::mutex g_registry_mutex;
std::shared_ptr<const Registry> g_registry;

// Run-time registrations (CoRegisterClassObject).
struct Registration {
  DWORD cookie;
  CLSID clsid;
  // Holds the reference taken in CoRegisterClassObject, and CoRevokeClassObject releases it.
  IUnknown* object;
};
std::mutex g_runtime_mutex;
std::vector<Registration> g_runtime;
// Cookies start at 1 and only increase, so a cookie is never reused within a process.
DWORD g_next_cookie = 1;

using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, LPVOID*);

// Opens each library path at most once and reuses the handle. On failure it erases the map slot
// that operator[] created, so the next call tries dlopen again. It returns the library's
// DllGetClassObject through fn.
HRESULT load_library(const std::string& path, GetClassObjectFn* fn) {
  static std::mutex mutex;
  static std::map<std::string, void*> loaded;  // never unloaded
  std::lock_guard lock(mutex);
  // operator[] inserts a null handle the first time a path is seen, and the dlopen result is
  // stored through this reference.
  void*& handle = loaded[path];
  // RTLD_LOCAL keeps the library's symbols out of the global namespace, so several server
  // libraries that each export DllGetClassObject do not resolve to one another.
  if (handle == nullptr) handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    journal(std::string("dlopen failed: ") + dlerror());
    loaded.erase(path);
    return HRESULT_FROM_WIN32(126);  // ERROR_MOD_NOT_FOUND
  }
  *fn = reinterpret_cast<GetClassObjectFn>(dlsym(handle, "DllGetClassObject"));
  return *fn == nullptr ? HRESULT_FROM_WIN32(127) : S_OK;  // ERROR_PROC_NOT_FOUND
}

// The class factory of a class, from the run-time registrations, the file
// or the built-in OPCEnum.
HRESULT class_factory(REFCLSID clsid, IClassFactory** factory) {
  *factory = nullptr;
  // Run-time registrations are checked first, so a CoRegisterClassObject for a CLSID that the file
  // also lists takes precedence over it.
  IUnknown* runtime = nullptr;
  {
    std::lock_guard lock(g_runtime_mutex);
    for (const auto& r : g_runtime) {
      if (r.clsid == clsid) {
        runtime = r.object;
        // The AddRef happens under the lock, so a concurrent CoRevokeClassObject cannot release
        // the last reference before QueryInterface runs.
        runtime->AddRef();
        break;
      }
    }
  }
  if (runtime != nullptr) {
    // QueryInterface runs outside the lock. That way the object's code can call
    // CoRegisterClassObject or CoRevokeClassObject without blocking on the non-recursive mutex.
    const HRESULT hr =
        runtime->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(factory));
    runtime->Release();
    return hr;
  }
  const auto reg = registry();
  if (const ClassEntry* entry = reg->find(clsid); entry != nullptr) {
    // A class that is hidden by its view, or that has no inproc library, counts as unregistered.
    // It may still resolve through CLSIDFromProgID but cannot be created.
    if (!entry->visible || entry->inproc.empty()) return REGDB_E_CLASSNOTREG;
    GetClassObjectFn fn = nullptr;
    const HRESULT hr = load_library(entry->inproc, &fn);
    if (FAILED(hr)) return hr;
    // The library's result is returned unchanged. A success that leaves the factory null is
    // handled by create.
    return fn(clsid, IID_IClassFactory, reinterpret_cast<void**>(factory));
  }
  // The built-in server list is used only when the file is present, OPCEnum is enabled and the
  // file has no entry for that CLSID, because a file entry returns earlier.
  if (clsid == CLSID_OPCServerList && reg->present && reg->opcenum_enabled) {
    *factory = builtin_opcenum_factory();
    return S_OK;
  }
  return REGDB_E_CLASSNOTREG;
}

// Gets the factory from class_factory, asks it for the instance and releases the factory on both
// success and failure. A success that left no factory becomes E_NOINTERFACE.
HRESULT create(REFCLSID clsid, IUnknown* outer, REFIID riid, void** ppv) {
  IClassFactory* factory = nullptr;
  HRESULT hr = class_factory(clsid, &factory);
  if (FAILED(hr)) return hr;
  if (factory == nullptr) return E_NOINTERFACE;
  hr = factory->CreateInstance(outer, riid, ppv);
  factory->Release();
  return hr;
}

// Formats as eight upper-case hex digits, so S_OK gives "0x00000000". The buffer holds those ten
// characters plus the terminator.
std::string hex(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
  return buf;
}

}  // namespace

// Writes the braced registry form, 38 characters plus the terminator, into a 40-byte buffer.
// Data1, Data2 and Data3 are printed as numbers and Data4 byte by byte.
std::string guid_text(REFGUID g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

// Accepts only the exact 38-character braced form, with hex digits in either case. out is written
// only after every digit has parsed, so on failure it is left unchanged.
bool parse_guid(std::string_view t, GUID* out) {
  if (t.size() != 38 || t.front() != '{' || t.back() != '}') return false;
  static constexpr int kDash[] = {9, 14, 19, 24};
  std::uint8_t bytes[16];
  int n = 0;
  // The digit groups are 8, 4, 4, 4 and 12 long, all even, so a hex pair never straddles a dash
  // and exactly 16 bytes are filled when i reaches 37.
  for (std::size_t i = 1; i < 37;) {
    if (std::find(std::begin(kDash), std::end(kDash), static_cast<int>(i)) != std::end(kDash)) {
      if (t[i] != '-') return false;
      ++i;
      continue;
    }
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = nibble(t[i]), lo = nibble(t[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[n++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  // The first three groups are read big-endian as written. For example, "{00000102-...}" gives
  // Data1 = 0x102. The last eight bytes are copied in text order.
  out->Data1 = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
               (std::uint32_t{bytes[2]} << 8) | bytes[3];
  out->Data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
  out->Data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
  std::copy(bytes + 8, bytes + 16, out->Data4);
  return true;
}

// Linear search in file order, and the first matching entry wins. Visibility is not checked here.
const ClassEntry* Registry::find(REFCLSID clsid) const {
  for (const auto& c : classes) {
    if (c.clsid == clsid) return &c;
  }
  return nullptr;
}

// Loads the file on the first call after start-up or after reload_registry. Loading happens under
// the mutex, so concurrent first callers wait and share one snapshot.
std::shared_ptr<const Registry> registry() {
  std::lock_guard lock(g_registry_mutex);
  if (!g_registry) g_registry = load();
  return g_registry;
}

}  // namespace standin::detail

// Only drops the cache, and the next registry() call rereads the file. Snapshots already handed
// out, run-time registrations and libraries already loaded are not affected.
void standin::reload_registry() {
  std::lock_guard lock(detail::g_registry_mutex);
  detail::g_registry.reset();
}

// Returns the raw value as written in the file. Keys were lowercased on load, so key has to be
// given in lower case. Hidden classes are found too, because find ignores view.
std::optional<std::string> standin::class_value(REFCLSID clsid, std::string_view key) {
  const auto reg = detail::registry();
  const auto* entry = reg->find(clsid);
  if (entry == nullptr) return std::nullopt;
  auto it = entry->values.find(key);
  if (it == entry->values.end()) return std::nullopt;
  return it->second;
}

using standin::detail::guid_text;
using standin::detail::hex;

PLATFORM_API HRESULT STDAPICALLTYPE CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid) {
  if (lpszProgID == nullptr || lpclsid == nullptr) return E_INVALIDARG;
  const std::string progid = platform::to_utf8(lpszProgID);
  const auto reg = standin::detail::registry();
  HRESULT hr = CO_E_CLASSSTRING;
  for (const auto& c : reg->classes) {
    // The first visible class whose progid or vi_progid matches wins. An empty ProgID never
    // matches, so entries without those keys are not returned for "".
    if (c.visible && !progid.empty() && (c.progid == progid || c.vi_progid == progid)) {
      *lpclsid = c.clsid;
      hr = S_OK;
      break;
    }
  }
  // OPC.ServerList maps to the built-in server list only when the file has no entry of its own for
  // that CLSID. Otherwise only that entry's keys apply.
  if (FAILED(hr) && reg->present && reg->opcenum_enabled && !reg->find(CLSID_OPCServerList) &&
      (progid == "OPC.ServerList.1" || progid == "OPC.ServerList")) {
    *lpclsid = CLSID_OPCServerList;
    hr = S_OK;
  }
  // Every call is journaled with its result, including failures.
  standin::journal("CLSIDFromProgID(" + progid + ") = " + hex(hr));
  return hr;
}

// ppv is cleared first, so it is null on every failure. dwClsContext only has to contain some
// CLSCTX_ALL bit, and creation then goes through the same lookup whichever bits are set.
PLATFORM_API HRESULT STDAPICALLTYPE CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter,
                                                     DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  HRESULT hr = S_OK;
  if (standin::apartment_depth() == 0) {
    hr = CO_E_NOTINITIALIZED;
  } else if ((dwClsContext & CLSCTX_ALL) == 0) {
    hr = E_INVALIDARG;
  } else {
    hr = standin::detail::create(rclsid, pUnkOuter, riid, ppv);
  }
  char ctx[16];
  std::snprintf(ctx, sizeof ctx, "0x%X", static_cast<unsigned>(dwClsContext));
  standin::journal("CoCreateInstance(" + guid_text(rclsid) + ", " + ctx + ") = " + hex(hr));
  return hr;
}

// Checks every MULTI_QI entry before any work is done and preselects each one as null with
// E_NOINTERFACE. An empty host name means the local machine, and any other host must appear in
// [hosts] reachable. Creation is then in-process whatever the host.
PLATFORM_API HRESULT STDAPICALLTYPE CoCreateInstanceEx(REFCLSID Clsid, IUnknown* punkOuter,
                                                       DWORD dwClsCtx, COSERVERINFO* pServerInfo,
                                                       DWORD dwCount, MULTI_QI* pResults) {
  if (pResults == nullptr || dwCount == 0) return E_INVALIDARG;
  for (DWORD i = 0; i < dwCount; ++i) {
    if (pResults[i].pIID == nullptr) return E_INVALIDARG;
    pResults[i].pItf = nullptr;
    pResults[i].hr = E_NOINTERFACE;
  }
  std::string host;
  if (pServerInfo != nullptr && pServerInfo->pwszName != nullptr) {
    host = platform::to_utf8(pServerInfo->pwszName);
  }
  HRESULT hr = S_OK;
  if (standin::apartment_depth() == 0) {
    hr = CO_E_NOTINITIALIZED;
  } else if ((dwClsCtx & CLSCTX_ALL) == 0) {
    hr = E_INVALIDARG;
  } else if (!host.empty()) {
    const auto reg = standin::detail::registry();
    const auto& hosts = reg->reachable_hosts;
    // The host is lowercased to match the list, which load lowercased. "localhost" is reachable
    // only if it is listed.
    if (std::find(hosts.begin(), hosts.end(), standin::detail::lower(host)) == hosts.end()) {
      hr = HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
    }
  }
  if (SUCCEEDED(hr)) {
    void* first = nullptr;
    // The first requested interface comes from creation itself. The others are asked of that
    // object with QueryInterface.
    hr = standin::detail::create(Clsid, punkOuter, *pResults[0].pIID, &first);
    if (SUCCEEDED(hr)) {
      auto* object = static_cast<IUnknown*>(first);
      pResults[0].pItf = object;
      pResults[0].hr = S_OK;
      DWORD got = 1;
      for (DWORD i = 1; i < dwCount; ++i) {
        // If creation succeeded but gave a null object, the remaining entries keep their preset
        // null and E_NOINTERFACE.
        if (object == nullptr) continue;
        void* p = nullptr;
        pResults[i].hr = object->QueryInterface(*pResults[i].pIID, &p);
        pResults[i].pItf = static_cast<IUnknown*>(p);
        if (SUCCEEDED(pResults[i].hr)) ++got;
      }
      // For example, with three IIDs where the second is found and the third is not, got is 2, so
      // the partial-success code is returned.
      hr = got == dwCount ? S_OK : static_cast<HRESULT>(0x00080012);  // CO_S_NOTALLINTERFACES
    }
  }
  if (FAILED(hr)) {
    // On failure every entry, even the first, reports the overall HRESULT.
    for (DWORD i = 0; i < dwCount; ++i) pResults[i].hr = hr;
  }
  char ctx[16];
  std::snprintf(ctx, sizeof ctx, "0x%X", static_cast<unsigned>(dwClsCtx));
  standin::journal("CoCreateInstanceEx(" + guid_text(Clsid) + ", " + ctx + ", host=" + host +
                   ") = " + hex(hr));
  return hr;
}

// The context and flags are ignored. Each call adds a new entry even for a CLSID that is already
// registered, and class_factory uses the earliest one.
PLATFORM_API HRESULT STDAPICALLTYPE CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk,
                                                          DWORD dwClsContext, DWORD flags,
                                                          LPDWORD lpdwRegister) {
  (void)dwClsContext;
  (void)flags;
  if (pUnk == nullptr || lpdwRegister == nullptr) return E_INVALIDARG;
  if (standin::apartment_depth() == 0) return CO_E_NOTINITIALIZED;
  // Takes the reference that the registration holds until it is revoked.
  pUnk->AddRef();
  std::lock_guard lock(standin::detail::g_runtime_mutex);
  const DWORD cookie = standin::detail::g_next_cookie++;
  standin::detail::g_runtime.push_back({cookie, rclsid, pUnk});
  *lpdwRegister = cookie;
  return S_OK;
}

// An unknown or already revoked cookie fails. The Release happens after the lock is dropped, so
// the object's destruction can call back into these functions.
PLATFORM_API HRESULT STDAPICALLTYPE CoRevokeClassObject(DWORD dwRegister) {
  IUnknown* object = nullptr;
  {
    std::lock_guard lock(standin::detail::g_runtime_mutex);
    auto& all = standin::detail::g_runtime;
    auto it =
        std::find_if(all.begin(), all.end(), [&](const auto& r) { return r.cookie == dwRegister; });
    if (it == all.end()) return static_cast<HRESULT>(0x800401FBu);  // CO_E_OBJNOTREG
    object = it->object;
    all.erase(it);
  }
  object->Release();
  return S_OK;
}

#endif
