// Windows only: what makes the test library a registrable in-process COM
// server. regsvr32 calls DllRegisterServer/DllUnregisterServer, COM calls
// DllCanUnloadNow; the class's settings are the registry value "args" of its
// CLSID key, as a class section of the simulated machine's registry holds them.
// `regsvr32 /n /i:opcenum` (DllInstall) registers the library as the OPC
// server list too, which then answers from the registry's categories.
#ifdef _WIN32

#include <comcat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "testda/testda.h"

namespace {

// The class regsvr32 registers: one test DA server, as korvo finds a real one.
constexpr const wchar_t* kProgId = L"Korvo.TestDA.1";
constexpr const wchar_t* kViProgId = L"Korvo.TestDA";
constexpr const wchar_t* kDescription = L"test DA server";

struct Category {
  const CATID* id;
  const wchar_t* description;
};
// The descriptions the OPC Foundation gives its DA categories.
const Category kCategories[] = {
    {&CATID_OPCDAServer20, L"OPC Data Access Servers Version 2.0"},
    {&CATID_OPCDAServer30, L"OPC Data Access Servers Version 3.0"},
};

// The OPC server list (OPCEnum) of the OPC Core Components, which Windows
// does not ship.
constexpr const wchar_t* kListProgId = L"OPC.ServerList.1";
constexpr const wchar_t* kListViProgId = L"OPC.ServerList";
constexpr const wchar_t* kListDescription = L"OpcServerList Class";

std::atomic<long> g_locks{0};

std::wstring guid_key(REFGUID g) {
  wchar_t text[40] = {};
  StringFromGUID2(g, text, 40);
  return text;
}

std::wstring clsid_key(REFCLSID clsid) {
  return L"CLSID\\" + guid_key(clsid);
}

// The full path of this library.
std::wstring module_path() {
  HMODULE self = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&module_path), &self);
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// Sets a string value (null name: the key's default value) of HKCR\<key>,
// creating the key.
LSTATUS set_text(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
  HKEY k = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                               nullptr, &k, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  rc = RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                      static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(k);
  return rc;
}

// A string value of HKCR\<key>, if present.
bool get_text(const std::wstring& key, const wchar_t* name, std::wstring* out) {
  DWORD bytes = 0;
  if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
      ERROR_SUCCESS) {
    return false;
  }
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), name, RRF_RT_REG_SZ, nullptr, value.data(),
                   &bytes) != ERROR_SUCCESS) {
    return false;
  }
  value.resize(bytes / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  *out = std::move(value);
  return true;
}

// The key with everything below it; a key that is not there is no error.
LSTATUS delete_tree(const std::wstring& key) {
  LSTATUS rc = RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
  if (rc == ERROR_SUCCESS) rc = RegDeleteKeyW(HKEY_CLASSES_ROOT, key.c_str());
  return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}

HRESULT as_hresult(LSTATUS rc) {
  return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
}

LPOLESTR task_string(const std::wstring& s) {
  auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(OLECHAR)));
  if (out != nullptr) std::memcpy(out, s.c_str(), (s.size() + 1) * sizeof(OLECHAR));
  return out;
}

// Registers a class served by this library under its CLSID and ProgIDs.
LSTATUS register_class(REFCLSID clsid, const wchar_t* prog_id, const wchar_t* vi_prog_id,
                       const wchar_t* description) {
  const std::wstring path = module_path();
  if (path.empty()) return static_cast<LSTATUS>(GetLastError());
  const std::wstring text = guid_key(clsid);
  const std::wstring key = clsid_key(clsid);
  LSTATUS rc = ERROR_SUCCESS;
  auto set = [&rc](const std::wstring& k, const wchar_t* name, const std::wstring& value) {
    if (rc == ERROR_SUCCESS) rc = set_text(k, name, value);
  };
  set(key, nullptr, description);
  set(key + L"\\InprocServer32", nullptr, path);
  set(key + L"\\InprocServer32", L"ThreadingModel", L"Both");
  set(key + L"\\ProgID", nullptr, prog_id);
  set(key + L"\\VersionIndependentProgID", nullptr, vi_prog_id);
  set(prog_id, nullptr, description);
  set(std::wstring(prog_id) + L"\\CLSID", nullptr, text);
  set(vi_prog_id, nullptr, description);
  set(std::wstring(vi_prog_id) + L"\\CLSID", nullptr, text);
  set(std::wstring(vi_prog_id) + L"\\CurVer", nullptr, prog_id);
  return rc;
}

// Removes a class's CLSID and ProgID keys; the first failure is the result.
HRESULT unregister_class(REFCLSID clsid, const wchar_t* prog_id, const wchar_t* vi_prog_id) {
  HRESULT result = S_OK;
  for (const std::wstring& key :
       {clsid_key(clsid), std::wstring(prog_id), std::wstring(vi_prog_id)}) {
    const LSTATUS rc = delete_tree(key);
    if (rc != ERROR_SUCCESS && SUCCEEDED(result)) result = as_hresult(rc);
  }
  return result;
}

}  // namespace

namespace testda::detail {

void lock_server(bool lock) {
  g_locks += lock ? 1 : -1;
}

std::string registered_args(REFCLSID clsid) {
  std::wstring args;
  if (!get_text(clsid_key(clsid), L"args", &args)) return {};
  return platform::to_utf8(args.c_str());
}

HRESULT registered_classes(ULONG n_implemented, const CATID* implemented, ULONG n_required,
                           const CATID* required, std::vector<GUID>* out) {
  ICatInformation* info = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER,
                                IID_ICatInformation, reinterpret_cast<void**>(&info));
  if (FAILED(hr)) return hr;
  // The interface takes the lists without const.
  std::vector<CATID> impl(implemented, implemented + (implemented ? n_implemented : 0));
  std::vector<CATID> req(required, required + (required ? n_required : 0));
  IEnumCLSID* classes = nullptr;
  hr = info->EnumClassesOfCategories(n_implemented, impl.empty() ? nullptr : impl.data(),
                                     n_required, req.empty() ? nullptr : req.data(), &classes);
  info->Release();
  if (FAILED(hr)) return hr;
  if (classes == nullptr) return S_OK;
  for (;;) {
    GUID batch[16];
    ULONG fetched = 0;
    hr = classes->Next(16, batch, &fetched);
    if (FAILED(hr)) break;
    out->insert(out->end(), batch, batch + std::min<ULONG>(fetched, 16));
    if (hr != S_OK || fetched == 0) break;
  }
  classes->Release();
  return FAILED(hr) ? hr : S_OK;
}

HRESULT registered_details(REFCLSID clsid, LPOLESTR* prog_id, LPOLESTR* user_type,
                           LPOLESTR* vi_prog_id) {
  const std::wstring key = clsid_key(clsid);
  std::wstring text;
  if (!get_text(key + L"\\ProgID", nullptr, &text)) return REGDB_E_CLASSNOTREG;
  *prog_id = task_string(text);
  if (get_text(key, nullptr, &text)) *user_type = task_string(text);
  if (get_text(key + L"\\VersionIndependentProgID", nullptr, &text)) {
    *vi_prog_id = task_string(text);
  }
  return S_OK;
}

bool served_here(REFCLSID clsid) {
  std::wstring path;
  if (!get_text(clsid_key(clsid) + L"\\InprocServer32", nullptr, &path)) return false;
  return CompareStringOrdinal(path.c_str(), -1, module_path().c_str(), -1, TRUE) == CSTR_EQUAL;
}

}  // namespace testda::detail

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllUnregisterServer();

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllCanUnloadNow() {
  return testda::live_objects() == 0 && g_locks == 0 ? S_OK : S_FALSE;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllRegisterServer() {
  LSTATUS rc = register_class(testda::kRegisteredClass, kProgId, kViProgId, kDescription);
  const std::wstring key = clsid_key(testda::kRegisteredClass);
  for (const Category& c : kCategories) {
    if (rc != ERROR_SUCCESS) break;
    const std::wstring catid = guid_key(*c.id);
    rc = set_text(key + L"\\Implemented Categories\\" + catid, nullptr, L"");
    // The category itself, described in US English (locale 409, hex).
    if (rc == ERROR_SUCCESS)
      rc = set_text(L"Component Categories\\" + catid, L"409", c.description);
  }
  if (rc != ERROR_SUCCESS) DllUnregisterServer();
  return as_hresult(rc);
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllUnregisterServer() {
  // The categories stay: other servers may implement them too.
  return unregister_class(testda::kRegisteredClass, kProgId, kViProgId);
}

// regsvr32 /n /i:opcenum registers this library as the OPC server list,
// regsvr32 /u /n /i:opcenum removes it again (only when it names this
// library: an installed OPC Core Components' list is left alone). A separate
// step, since it replaces a machine's own server list.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllInstall(BOOL install, LPCWSTR command) {
  if (command == nullptr || CompareStringOrdinal(command, -1, L"opcenum", -1, TRUE) != CSTR_EQUAL) {
    return E_INVALIDARG;
  }
  if (!install) {
    if (!testda::detail::served_here(CLSID_OPCServerList)) return S_OK;
    return unregister_class(CLSID_OPCServerList, kListProgId, kListViProgId);
  }
  const LSTATUS rc =
      register_class(CLSID_OPCServerList, kListProgId, kListViProgId, kListDescription);
  if (rc != ERROR_SUCCESS) unregister_class(CLSID_OPCServerList, kListProgId, kListViProgId);
  return as_hresult(rc);
}

#endif
