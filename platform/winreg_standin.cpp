// Stand-in for the registry calls. Not simulated yet: every write is refused.
#ifndef _WIN32

#include "internal.h"
#include "platform/service.h"

PLATFORM_API LSTATUS WINAPI RegCreateKeyExW(HKEY, LPCWSTR, DWORD, LPWSTR, DWORD, REGSAM,
                                            const LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD) {
  standin::journal("RegCreateKeyExW");
  if (phkResult != nullptr) *phkResult = nullptr;
  return ERROR_ACCESS_DENIED;
}
PLATFORM_API LSTATUS WINAPI RegSetValueExW(HKEY, LPCWSTR, DWORD, DWORD, const BYTE*, DWORD) {
  standin::journal("RegSetValueExW");
  return ERROR_INVALID_HANDLE;
}
PLATFORM_API LSTATUS WINAPI RegCloseKey(HKEY) {
  standin::journal("RegCloseKey");
  return ERROR_INVALID_HANDLE;
}
PLATFORM_API LSTATUS WINAPI RegDeleteKeyExW(HKEY, LPCWSTR, REGSAM, DWORD) {
  standin::journal("RegDeleteKeyExW");
  return ERROR_ACCESS_DENIED;
}

std::optional<standin::RegistryValue> standin::registry_value(std::string_view, std::string_view) {
  return std::nullopt;
}
bool standin::registry_key_exists(std::string_view) {
  return false;
}

#endif
