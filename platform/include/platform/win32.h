// Base Win32 declarations korvo uses: integer types, HRESULT helpers, last
// error, FormatMessageW, the Event Log and the console mode. On Windows they
// come from the system headers; elsewhere this header declares our stand-in
// (implemented in korvo_platform), with the same names and 32-bit widths.
#pragma once

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// L makes the literal wchar_t, the WCHAR of the Windows headers.
#define PLATFORM_WTEXT(s) L##s

#else  // stand-in

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#define PLATFORM_WTEXT(s) u##s

#define WINAPI
#define STDMETHODCALLTYPE
#define STDAPICALLTYPE
#define PLATFORM_API extern "C" __attribute__((visibility("default")))

using BYTE = std::uint8_t;
using CHAR = char;
using WCHAR = char16_t;
using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using WORD = std::uint16_t;
using INT = int;
using UINT = unsigned int;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using DWORD = std::uint32_t;
using BOOL = std::int32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using FLOAT = float;
using DOUBLE = double;
using SIZE_T = std::size_t;
using HRESULT = std::int32_t;
using SCODE = std::int32_t;
using LCID = std::uint32_t;
using LPVOID = void*;
using LPCVOID = const void*;
using PVOID = void*;
using LPBYTE = BYTE*;
using LPDWORD = DWORD*;
using LPLONG = LONG*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using HANDLE = void*;
using HLOCAL = void*;
using HMODULE = void*;
using PSID = void*;

// BOOL is a 32-bit integer, not bool, so these are integers like the Win32 ones.
inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

// -1 through intptr_t gives an all-ones pointer, distinct from the null handle that other calls
// use for failure.
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

// The two halves of one 64-bit count; the full value is (dwHighDateTime << 32) | dwLowDateTime.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
using LPFILETIME = FILETIME*;

// HRESULT helpers.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
// Only the sign counts, so S_FALSE (1) is success and every value with the top bit set is failure.
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
// HRESULT_CODE keeps the low 16 bits and HRESULT_FACILITY the 13 bits above them: for E_INVALIDARG
// (0x80070057) the code is 0x57 = 87 (ERROR_INVALID_PARAMETER) and the facility is 7,
// FACILITY_WIN32.
#define HRESULT_CODE(hr) (static_cast<DWORD>(hr) & 0xFFFFu)
#define HRESULT_FACILITY(hr) ((static_cast<DWORD>(hr) >> 16) & 0x1FFFu)
#define FACILITY_WIN32 7
// Zero and values whose top bit is already set (already HRESULTs) pass unchanged; any other code
// keeps its low 16 bits under 0x80070000, so ERROR_ACCESS_DENIED (5) becomes 0x80070005, which is
// E_ACCESSDENIED.
inline constexpr HRESULT HRESULT_FROM_WIN32(DWORD x) {
  return static_cast<HRESULT>(x) <= 0 ? static_cast<HRESULT>(x)
                                      : static_cast<HRESULT>((x & 0xFFFFu) | 0x80070000u);
}

// Win32 error codes (GetLastError).
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_OUTOFMEMORY = 14;
inline constexpr DWORD ERROR_WRITE_FAULT = 29;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
inline constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;

// Generic HRESULTs.
inline constexpr HRESULT S_OK = 0;
// E_ACCESSDENIED, E_HANDLE, E_OUTOFMEMORY and E_INVALIDARG are HRESULT_FROM_WIN32 of codes 5, 6,
// 14 and 87.
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
inline constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);

PLATFORM_API DWORD WINAPI GetLastError();
PLATFORM_API void WINAPI SetLastError(DWORD dwErrCode);

// Local heap, as far as FormatMessageW's allocated buffers need it.
inline constexpr UINT LMEM_FIXED = 0x0000;
inline constexpr UINT LMEM_ZEROINIT = 0x0040;
// With LMEM_ZEROINIT the block starts zeroed; LocalFree returns null on success.
PLATFORM_API HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes);
PLATFORM_API HLOCAL WINAPI LocalFree(HLOCAL hMem);

// FormatMessageW. The stand-in knows a fixed English table of system messages
// (returned with the trailing CR LF Windows appends) and fails for other codes.
inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
// With FORMAT_MESSAGE_ALLOCATE_BUFFER, lpBuffer is really a pointer to an LPWSTR that receives a
// LocalAlloc'd buffer for LocalFree; the low byte (FORMAT_MESSAGE_MAX_WIDTH_MASK) limits the line
// width.
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
inline constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
inline constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;
inline constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;
PLATFORM_API DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId,
                                         DWORD dwLanguageId, LPWSTR lpBuffer, DWORD nSize,
                                         va_list* Arguments);

// Current UTC time as a FILETIME.
PLATFORM_API void WINAPI GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);

// Event Log (Application log of the local machine).
inline constexpr WORD EVENTLOG_SUCCESS = 0x0000;
// Event types are bit values; ReportEventW takes one of them in wType.
inline constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
inline constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
inline constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;
// The handle from RegisterEventSourceW goes to ReportEventW and is released with
// DeregisterEventSource.
PLATFORM_API HANDLE WINAPI RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName);
PLATFORM_API BOOL WINAPI ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID,
                                      PSID lpUserSid, WORD wNumStrings, DWORD dwDataSize,
                                      LPCWSTR* lpStrings, LPVOID lpRawData);
PLATFORM_API BOOL WINAPI DeregisterEventSource(HANDLE hEventLog);

// Console.
inline constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
// The negative ids become large unsigned values, such as -11 becoming 0xFFFFFFF5.
inline constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
inline constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);
// Input and output modes reuse the same bits (0x0001 is processed input or processed output), so
// the meaning depends on the handle the mode is set on.
inline constexpr DWORD ENABLE_PROCESSED_INPUT = 0x0001;
inline constexpr DWORD ENABLE_LINE_INPUT = 0x0002;
inline constexpr DWORD ENABLE_ECHO_INPUT = 0x0004;
inline constexpr DWORD ENABLE_WINDOW_INPUT = 0x0008;
inline constexpr DWORD ENABLE_MOUSE_INPUT = 0x0010;
inline constexpr DWORD ENABLE_INSERT_MODE = 0x0020;
inline constexpr DWORD ENABLE_QUICK_EDIT_MODE = 0x0040;
inline constexpr DWORD ENABLE_EXTENDED_FLAGS = 0x0080;
inline constexpr DWORD ENABLE_VIRTUAL_TERMINAL_INPUT = 0x0200;
inline constexpr DWORD ENABLE_PROCESSED_OUTPUT = 0x0001;
inline constexpr DWORD ENABLE_WRAP_AT_EOL_OUTPUT = 0x0002;
inline constexpr DWORD ENABLE_VIRTUAL_TERMINAL_PROCESSING = 0x0004;
PLATFORM_API HANDLE WINAPI GetStdHandle(DWORD nStdHandle);
PLATFORM_API BOOL WINAPI GetConsoleMode(HANDLE hConsoleHandle, LPDWORD lpMode);
PLATFORM_API BOOL WINAPI SetConsoleMode(HANDLE hConsoleHandle, DWORD dwMode);

#endif  // _WIN32
