/* Sends Ctrl-Break to the console of the running process with the given
 * executable name, as a user pressing Ctrl-Break in its window (for
 * scripts/wintest_korvo; built there with mingw-w64):
 *   wintest_ctrl_break.exe korvo.exe
 * Exits 0 once the event is sent; 2 no such process, 3 its console cannot
 * be attached, 4 the event cannot be sent. */
#include <windows.h>

#include <tlhelp32.h>
#include <wchar.h>

static BOOL WINAPI keep_running(DWORD event) {
  (void)event;
  return TRUE; /* the event is for the other process */
}

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 1;
  DWORD pid = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  if (snapshot != INVALID_HANDLE_VALUE && Process32FirstW(snapshot, &entry)) {
    do {
      if (_wcsicmp(entry.szExeFile, argv[1]) == 0) pid = entry.th32ProcessID;
    } while (Process32NextW(snapshot, &entry));
  }
  if (snapshot != INVALID_HANDLE_VALUE) CloseHandle(snapshot);
  if (pid == 0) return 2;
  FreeConsole();
  if (!AttachConsole(pid)) return 3;
  SetConsoleCtrlHandler(keep_running, TRUE);
  if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) return 4;
  return 0;
}
