// Windows only: what makes the test library a registrable in-process COM
// server. regsvr32 calls DllRegisterServer/DllUnregisterServer, COM calls
// DllCanUnloadNow; the class's settings are the registry value "args" of its
// CLSID key, as a class section of the simulated machine's registry holds them.
#ifdef _WIN32

#include <atomic>
#include <string>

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
  const std::wstring path = module_path();
  if (path.empty()) return HRESULT_FROM_WIN32(GetLastError());
  const std::wstring clsid = guid_key(testda::kRegisteredClass);
  const std::wstring key = clsid_key(testda::kRegisteredClass);
  LSTATUS rc = ERROR_SUCCESS;
  auto set = [&rc](const std::wstring& k, const wchar_t* name, const std::wstring& value) {
    if (rc == ERROR_SUCCESS) rc = set_text(k, name, value);
  };
  set(key, nullptr, kDescription);
  set(key + L"\\InprocServer32", nullptr, path);
  set(key + L"\\InprocServer32", L"ThreadingModel", L"Both");
  set(key + L"\\ProgID", nullptr, kProgId);
  set(key + L"\\VersionIndependentProgID", nullptr, kViProgId);
  set(std::wstring(kProgId), nullptr, kDescription);
  set(std::wstring(kProgId) + L"\\CLSID", nullptr, clsid);
  set(std::wstring(kViProgId), nullptr, kDescription);
  set(std::wstring(kViProgId) + L"\\CLSID", nullptr, clsid);
  set(std::wstring(kViProgId) + L"\\CurVer", nullptr, kProgId);
  for (const Category& c : kCategories) {
    const std::wstring catid = guid_key(*c.id);
    set(key + L"\\Implemented Categories\\" + catid, nullptr, L"");
    // The category itself, described in US English (locale 409, hex).
    set(L"Component Categories\\" + catid, L"409", c.description);
  }
  if (rc != ERROR_SUCCESS) DllUnregisterServer();
  return as_hresult(rc);
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllUnregisterServer() {
  // The categories stay: other servers may implement them too.
  HRESULT result = S_OK;
  for (const std::wstring& key :
       {clsid_key(testda::kRegisteredClass), std::wstring(kProgId), std::wstring(kViProgId)}) {
    const LSTATUS rc = delete_tree(key);
    if (rc != ERROR_SUCCESS && SUCCEEDED(result)) {
      result = as_hresult(rc);
    }
  }
  return result;
}

#endif
