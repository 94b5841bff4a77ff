/* Runs a program on this console in a process group of its own and sends
 * it Ctrl-Break, as a user pressing Ctrl-Break in its window, once the
 * trigger file exists (for scripts/wintest_korvo; built there with
 * mingw-w64):
 *   wintest_ctrl_break.exe <trigger file> <program> [arguments...]
 * Exits with the program's exit code; 120 bad arguments, 121 the program
 * cannot start, 122 the event cannot be sent. */
#include <windows.h>

#include <wchar.h>

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 120;
  /* The program's command line: what follows the trigger file on ours. */
  const wchar_t* line = GetCommandLineW();
  int quoted = 0;
  for (int skipped = 0; *line && skipped < 2; ++line) {
    if (*line == L'"') quoted = !quoted;
    if (!quoted && (*line == L' ' || *line == L'\t')) {
      while (line[1] == L' ' || line[1] == L'\t') ++line;
      ++skipped;
    }
  }
  wchar_t* command = _wcsdup(line);
  STARTUPINFOW si;
  PROCESS_INFORMATION pi;
  ZeroMemory(&si, sizeof si);
  si.cb = sizeof si;
  if (!command || !CreateProcessW(NULL, command, NULL, NULL, FALSE, CREATE_NEW_PROCESS_GROUP,
                                  NULL, NULL, &si, &pi)) {
    return 121;
  }
  while (GetFileAttributesW(argv[1]) == INVALID_FILE_ATTRIBUTES) {
    if (WaitForSingleObject(pi.hProcess, 100) == WAIT_OBJECT_0) break;
  }
  if (WaitForSingleObject(pi.hProcess, 0) != WAIT_OBJECT_0 &&
      !GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pi.dwProcessId)) {
    TerminateProcess(pi.hProcess, 1);
    return 122;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  return (int)code;
}
