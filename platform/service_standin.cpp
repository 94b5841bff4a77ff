// Stand-in for the Service Control Manager. Not simulated yet: every call
// fails as it does on a machine without a reachable SCM.
#ifndef _WIN32

#include <string>

#include "internal.h"
#include "platform/service.h"
#include "platform/text.h"

namespace {

template <typename T>
T unavailable(const char* function, T result, DWORD error = RPC_S_SERVER_UNAVAILABLE) {
  standin::journal(function);
  SetLastError(error);
  return result;
}

}  // namespace

PLATFORM_API SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR, LPCWSTR, DWORD) {
  return unavailable<SC_HANDLE>("OpenSCManagerW", nullptr);
}
PLATFORM_API SC_HANDLE WINAPI CreateServiceW(SC_HANDLE, LPCWSTR, LPCWSTR, DWORD, DWORD, DWORD,
                                             DWORD, LPCWSTR, LPCWSTR, LPDWORD, LPCWSTR, LPCWSTR,
                                             LPCWSTR) {
  return unavailable<SC_HANDLE>("CreateServiceW", nullptr, ERROR_INVALID_HANDLE);
}
PLATFORM_API BOOL WINAPI ChangeServiceConfig2W(SC_HANDLE, DWORD, LPVOID) {
  return unavailable<BOOL>("ChangeServiceConfig2W", FALSE, ERROR_INVALID_HANDLE);
}
PLATFORM_API SC_HANDLE WINAPI OpenServiceW(SC_HANDLE, LPCWSTR, DWORD) {
  return unavailable<SC_HANDLE>("OpenServiceW", nullptr, ERROR_INVALID_HANDLE);
}
PLATFORM_API BOOL WINAPI StartServiceW(SC_HANDLE, DWORD, LPCWSTR*) {
  return unavailable<BOOL>("StartServiceW", FALSE, ERROR_INVALID_HANDLE);
}
PLATFORM_API BOOL WINAPI QueryServiceStatusEx(SC_HANDLE, SC_STATUS_TYPE, LPBYTE, DWORD, LPDWORD) {
  return unavailable<BOOL>("QueryServiceStatusEx", FALSE, ERROR_INVALID_HANDLE);
}
PLATFORM_API BOOL WINAPI ControlService(SC_HANDLE, DWORD, LPSERVICE_STATUS) {
  return unavailable<BOOL>("ControlService", FALSE, ERROR_INVALID_HANDLE);
}
PLATFORM_API BOOL WINAPI DeleteService(SC_HANDLE) {
  return unavailable<BOOL>("DeleteService", FALSE, ERROR_INVALID_HANDLE);
}
PLATFORM_API BOOL WINAPI CloseServiceHandle(SC_HANDLE) {
  return unavailable<BOOL>("CloseServiceHandle", FALSE, ERROR_INVALID_HANDLE);
}
PLATFORM_API BOOL WINAPI StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW*) {
  return unavailable<BOOL>("StartServiceCtrlDispatcherW", FALSE,
                           ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
}
PLATFORM_API SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerExW(LPCWSTR,
                                                                        LPHANDLER_FUNCTION_EX,
                                                                        LPVOID) {
  return unavailable<SERVICE_STATUS_HANDLE>("RegisterServiceCtrlHandlerExW", nullptr,
                                            ERROR_SERVICE_DOES_NOT_EXIST);
}
PLATFORM_API BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS) {
  return unavailable<BOOL>("SetServiceStatus", FALSE, ERROR_INVALID_HANDLE);
}

std::optional<standin::ServiceRecord> standin::read_service_record(std::string_view) {
  return std::nullopt;
}
std::vector<standin::StatusReport> standin::read_status_journal(std::string_view) {
  return {};
}

#endif
