// Win32 declarations of the Windows-service side of korvo: the Service
// Control Manager (SCM), the registry calls that declare an Event Log source,
// the executable's path and the Windows command-line splitting. On Windows
// they come from the system headers; elsewhere this header declares our
// stand-in (implemented in korvo_platform), with the same names, 32-bit widths
// and values. The stand-in simulates the SCM and the registry in the
// directory named by KORVO_WINSIM (see platform/service_standin.cpp).
#pragma once

#include "platform/win32.h"

#ifdef _WIN32

#include <shellapi.h>
#include <winreg.h>
#include <winsvc.h>

#else  // stand-in

// ---- Error codes (GetLastError, LSTATUS) ----------------------------------------
inline constexpr DWORD NO_ERROR = 0;
// Win32 error codes as GetLastError reports them and as the registry calls return them in an
// LSTATUS; code that compares against them behaves the same on both platforms because the values
// match the system's.
inline constexpr DWORD ERROR_INVALID_DATA = 13;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_INVALID_LEVEL = 124;
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_KEY_DELETED = 1018;
inline constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr DWORD ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr DWORD ERROR_DATABASE_DOES_NOT_EXIST = 1065;
inline constexpr DWORD ERROR_SERVICE_SPECIFIC_ERROR = 1066;
inline constexpr DWORD ERROR_PROCESS_ABORTED = 1067;
inline constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr DWORD ERROR_SERVICE_EXISTS = 1073;
inline constexpr DWORD ERROR_TIMEOUT = 1460;

// ---- Access rights ----------------------------------------------------------------
using ACCESS_MASK = DWORD;
using REGSAM = ACCESS_MASK;
// The standard rights sit in bits 16 to 20, so STANDARD_RIGHTS_REQUIRED is DELETE, READ_CONTROL,
// WRITE_DAC and WRITE_OWNER together (0x10000 + 0x20000 + 0x40000 + 0x80000 = 0x000F0000); the
// generic rights take the top four bits.
inline constexpr DWORD DELETE = 0x00010000;
inline constexpr DWORD READ_CONTROL = 0x00020000;
inline constexpr DWORD WRITE_DAC = 0x00040000;
inline constexpr DWORD WRITE_OWNER = 0x00080000;
inline constexpr DWORD SYNCHRONIZE = 0x00100000;
inline constexpr DWORD STANDARD_RIGHTS_REQUIRED = 0x000F0000;
inline constexpr DWORD STANDARD_RIGHTS_READ = READ_CONTROL;
inline constexpr DWORD STANDARD_RIGHTS_WRITE = READ_CONTROL;
inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD GENERIC_EXECUTE = 0x20000000;
inline constexpr DWORD GENERIC_ALL = 0x10000000;

// nLength holds sizeof the structure; a null LPSECURITY_ATTRIBUTES asks for the default security.
struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// ---- Service Control Manager --------------------------------------------------------
struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
using LPSC_HANDLE = SC_HANDLE*;
// Each handle is a pointer to its own incomplete struct, so an SC_HANDLE and a
// SERVICE_STATUS_HANDLE never convert into each other by accident, and neither can be
// dereferenced.
struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;

// Service types.
inline constexpr DWORD SERVICE_KERNEL_DRIVER = 0x00000001;
// Service types are bit flags, so SERVICE_WIN32 is 0x10 | 0x20 = 0x30 and matches either kind of
// Win32 process.
inline constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x00000002;
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;
inline constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x00000020;
inline constexpr DWORD SERVICE_WIN32 = SERVICE_WIN32_OWN_PROCESS | SERVICE_WIN32_SHARE_PROCESS;
inline constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x00000100;

// Start types.
inline constexpr DWORD SERVICE_BOOT_START = 0x00000000;
// Start types are plain values, not flags; compare them with ==.
inline constexpr DWORD SERVICE_SYSTEM_START = 0x00000001;
inline constexpr DWORD SERVICE_AUTO_START = 0x00000002;
inline constexpr DWORD SERVICE_DEMAND_START = 0x00000003;
inline constexpr DWORD SERVICE_DISABLED = 0x00000004;

// Error control.
inline constexpr DWORD SERVICE_ERROR_IGNORE = 0x00000000;
// How severely a failure of the service to start is treated at boot; plain values, not flags.
inline constexpr DWORD SERVICE_ERROR_NORMAL = 0x00000001;
inline constexpr DWORD SERVICE_ERROR_SEVERE = 0x00000002;
inline constexpr DWORD SERVICE_ERROR_CRITICAL = 0x00000003;

// Current states.
inline constexpr DWORD SERVICE_STOPPED = 0x00000001;
// States are sequential values starting at 1, so a zeroed state field matches none of them.
inline constexpr DWORD SERVICE_START_PENDING = 0x00000002;
inline constexpr DWORD SERVICE_STOP_PENDING = 0x00000003;
inline constexpr DWORD SERVICE_RUNNING = 0x00000004;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 0x00000005;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 0x00000006;
inline constexpr DWORD SERVICE_PAUSED = 0x00000007;

// Controls.
inline constexpr DWORD SERVICE_CONTROL_STOP = 0x00000001;
// Control codes are plain values sent to the handler, not flags; PRESHUTDOWN jumps to 0x0F.
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 0x00000002;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 0x00000003;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 0x00000004;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 0x00000005;
inline constexpr DWORD SERVICE_CONTROL_PARAMCHANGE = 0x00000006;
inline constexpr DWORD SERVICE_CONTROL_NETBINDADD = 0x00000007;
inline constexpr DWORD SERVICE_CONTROL_NETBINDREMOVE = 0x00000008;
inline constexpr DWORD SERVICE_CONTROL_NETBINDENABLE = 0x00000009;
inline constexpr DWORD SERVICE_CONTROL_NETBINDDISABLE = 0x0000000A;
inline constexpr DWORD SERVICE_CONTROL_PRESHUTDOWN = 0x0000000F;

// Controls accepted.
inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x00000001;
// Accepted controls are bit flags for dwControlsAccepted and differ from the control codes:
// SERVICE_CONTROL_SHUTDOWN is 5, but SERVICE_ACCEPT_SHUTDOWN is 4, so accepting stop and shutdown
// gives 0x1 | 0x4 = 0x5.
inline constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x00000002;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x00000004;
inline constexpr DWORD SERVICE_ACCEPT_PARAMCHANGE = 0x00000008;
inline constexpr DWORD SERVICE_ACCEPT_NETBINDCHANGE = 0x00000010;
inline constexpr DWORD SERVICE_ACCEPT_PRESHUTDOWN = 0x00000100;

// Service manager access rights.
inline constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
// SC_MANAGER_ALL_ACCESS is STANDARD_RIGHTS_REQUIRED plus the six rights below (0x01 through 0x20
// sum to 0x3F), giving 0x000F003F.
inline constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr DWORD SC_MANAGER_LOCK = 0x0008;
inline constexpr DWORD SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
inline constexpr DWORD SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0x000F003F;

// Service access rights.
inline constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
// SERVICE_ALL_ACCESS is STANDARD_RIGHTS_REQUIRED plus the nine rights 0x001 through 0x100, which
// sum to 0x1FF.
inline constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
inline constexpr DWORD SERVICE_START = 0x0010;
inline constexpr DWORD SERVICE_STOP = 0x0020;
inline constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
inline constexpr DWORD SERVICE_INTERROGATE = 0x0080;
inline constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0x000F01FF;

// ChangeServiceConfig2W levels.
inline constexpr DWORD SERVICE_CONFIG_DESCRIPTION = 1;

// SERVICE_STATUS_PROCESS flags.
inline constexpr DWORD SERVICE_RUNS_IN_SYSTEM_PROCESS = 0x00000001;

// During a pending state the service raises dwCheckPoint and gives dwWaitHint in milliseconds
// until the next report; dwServiceSpecificExitCode is read only when dwWin32ExitCode is
// ERROR_SERVICE_SPECIFIC_ERROR.
struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;

// The first seven fields match SERVICE_STATUS in order, so the prefix reads the same; dwProcessId
// and dwServiceFlags (SERVICE_RUNS_IN_SYSTEM_PROCESS) follow.
struct SERVICE_STATUS_PROCESS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
  DWORD dwProcessId;
  DWORD dwServiceFlags;
};
using LPSERVICE_STATUS_PROCESS = SERVICE_STATUS_PROCESS*;

// The only info level QueryServiceStatusEx takes; its buffer then holds a SERVICE_STATUS_PROCESS.
enum SC_STATUS_TYPE { SC_STATUS_PROCESS_INFO = 0 };

// The lpInfo of ChangeServiceConfig2W at level SERVICE_CONFIG_DESCRIPTION.
struct SERVICE_DESCRIPTIONW {
  LPWSTR lpDescription;
};
using LPSERVICE_DESCRIPTIONW = SERVICE_DESCRIPTIONW*;

using LPSERVICE_MAIN_FUNCTIONW = void(WINAPI*)(DWORD dwNumServicesArgs,
                                               LPWSTR* lpServiceArgVectors);
using LPHANDLER_FUNCTION_EX = DWORD(WINAPI*)(DWORD dwControl, DWORD dwEventType, LPVOID lpEventData,
                                             LPVOID lpContext);

// StartServiceCtrlDispatcherW takes an array of these ending in an entry whose name and procedure
// are both null.
struct SERVICE_TABLE_ENTRYW {
  LPWSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};
using LPSERVICE_TABLE_ENTRYW = SERVICE_TABLE_ENTRYW*;

// A null machine name means the local machine; returns null on failure with the reason in
// GetLastError.
PLATFORM_API SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName,
                                             DWORD dwDesiredAccess);
// A null lpServiceStartName runs the service as LocalSystem; lpDependencies is a list of
// NUL-terminated names ending in an extra NUL; an existing name fails with ERROR_SERVICE_EXISTS.
PLATFORM_API SC_HANDLE WINAPI CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName,
                                             LPCWSTR lpDisplayName, DWORD dwDesiredAccess,
                                             DWORD dwServiceType, DWORD dwStartType,
                                             DWORD dwErrorControl, LPCWSTR lpBinaryPathName,
                                             LPCWSTR lpLoadOrderGroup, LPDWORD lpdwTagId,
                                             LPCWSTR lpDependencies, LPCWSTR lpServiceStartName,
                                             LPCWSTR lpPassword);
// lpInfo points to the structure that dwInfoLevel selects, here a SERVICE_DESCRIPTIONW.
PLATFORM_API BOOL WINAPI ChangeServiceConfig2W(SC_HANDLE hService, DWORD dwInfoLevel,
                                               LPVOID lpInfo);
// Returns null with ERROR_SERVICE_DOES_NOT_EXIST when no service has that name.
PLATFORM_API SC_HANDLE WINAPI OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName,
                                           DWORD dwDesiredAccess);
// A service that is already running makes it fail with ERROR_SERVICE_ALREADY_RUNNING.
PLATFORM_API BOOL WINAPI StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs,
                                       LPCWSTR* lpServiceArgVectors);
// cbBufSize must cover a SERVICE_STATUS_PROCESS; pcbBytesNeeded receives the size required.
PLATFORM_API BOOL WINAPI QueryServiceStatusEx(SC_HANDLE hService, SC_STATUS_TYPE InfoLevel,
                                              LPBYTE lpBuffer, DWORD cbBufSize,
                                              LPDWORD pcbBytesNeeded);
// On success lpServiceStatus receives the service's latest status; a stopped service gives
// ERROR_SERVICE_NOT_ACTIVE.
PLATFORM_API BOOL WINAPI ControlService(SC_HANDLE hService, DWORD dwControl,
                                        LPSERVICE_STATUS lpServiceStatus);
// Only marks the service for deletion; it goes once it is stopped and its handles are closed, and
// until then further calls see ERROR_SERVICE_MARKED_FOR_DELETE.
PLATFORM_API BOOL WINAPI DeleteService(SC_HANDLE hService);
// Closes both SCM and service handles.
PLATFORM_API BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject);

// Blocks until the process's services have stopped; a process the SCM did not start gets
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
PLATFORM_API BOOL WINAPI
StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable);
// Called first thing in the service main; lpContext is handed back to every call of the handler.
PLATFORM_API SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerExW(
    LPCWSTR lpServiceName, LPHANDLER_FUNCTION_EX lpHandlerProc, LPVOID lpContext);
// Each call reports one full status; the SCM keeps the last one.
PLATFORM_API BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus,
                                          LPSERVICE_STATUS lpServiceStatus);

// ---- Registry --------------------------------------------------------------------------
struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using LSTATUS = LONG;

// 0x80000002u cast to the signed LONG becomes negative, and the widening to intptr_t sign-extends
// it, so on a 64-bit target the handle reads 0xFFFFFFFF80000002, as on Windows.
inline HKEY const HKEY_LOCAL_MACHINE =
    reinterpret_cast<HKEY>(static_cast<std::intptr_t>(static_cast<LONG>(0x80000002u)));

// Value types stored with each registry value; plain values, not flags.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

// KEY_READ is STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY
// (0x20000 + 0x1 + 0x8 + 0x10 = 0x20019) and KEY_WRITE is 0x20000 + 0x2 + 0x4 = 0x20006; the WOW64
// flags pick the 64- or 32-bit view.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_READ = 0x00020019;
inline constexpr REGSAM KEY_WRITE = 0x00020006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

// The options go into RegCreateKeyExW's dwOptions; the dispositions come back through
// lpdwDisposition.
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0x00000000;
inline constexpr DWORD REG_OPTION_VOLATILE = 0x00000001;
inline constexpr DWORD REG_CREATED_NEW_KEY = 0x00000001;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 0x00000002;

// Returns its error code directly instead of through GetLastError; an existing key is opened
// rather than failing, and lpdwDisposition tells which happened.
PLATFORM_API LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved,
                                            LPWSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                                            const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                            PHKEY phkResult, LPDWORD lpdwDisposition);
// cbData counts bytes, and for REG_SZ it includes the terminating NUL, so the text "ab" takes 3
// UTF-16 units, or 6 bytes.
PLATFORM_API LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved,
                                           DWORD dwType, const BYTE* lpData, DWORD cbData);
// Closes a key from RegCreateKeyExW; the result is an LSTATUS like the other registry calls.
PLATFORM_API LSTATUS WINAPI RegCloseKey(HKEY hKey);
// Deletes only a key without subkeys; samDesired chooses the 64- or 32-bit view.
PLATFORM_API LSTATUS WINAPI RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired,
                                            DWORD Reserved);

// ---- Executable path and command line ---------------------------------------------------
// hModule null: the running executable. The stand-in knows no other module.
PLATFORM_API DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
// One block (free it with LocalFree): the argument pointers, then the texts.
PLATFORM_API LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs);

#endif  // _WIN32
