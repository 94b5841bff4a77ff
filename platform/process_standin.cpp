// Stand-in for the executable's path (GetModuleFileNameW) and the Windows
// command-line splitting (CommandLineToArgvW).
#ifndef _WIN32

#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "platform/service.h"
#include "platform/text.h"

namespace standin::detail {

std::string executable_path() {
  std::string path(PATH_MAX, '\0');
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

namespace {

bool blank(WCHAR c) {
  return c == u' ' || c == u'\t';
}

}  // namespace

std::vector<platform::wstring> split_command_line(platform::wstring_view line, bool with_program) {
  std::vector<platform::wstring> args;
  std::size_t i = 0;
  if (with_program) {
    // The program name: up to the closing quote when it starts with one, else
    // up to the first blank; backslashes and quotes inside have no meaning. A
    // line that starts with a blank has an empty program name.
    platform::wstring program;
    if (i < line.size() && line[i] == u'"') {
      ++i;
      while (i < line.size() && line[i] != u'"') program += line[i++];
      if (i < line.size()) ++i;  // the closing quote
    } else {
      while (i < line.size() && !blank(line[i])) program += line[i++];
    }
    args.push_back(std::move(program));
  }
  for (;;) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i >= line.size()) break;
    platform::wstring arg;
    bool quoted = false;
    while (i < line.size() && (quoted || !blank(line[i]))) {
      if (line[i] == u'\\') {
        std::size_t slashes = 0;
        while (i < line.size() && line[i] == u'\\') ++slashes, ++i;
        if (i < line.size() && line[i] == u'"') {
          // 2n backslashes and a quote: n backslashes, the quote toggles;
          // 2n+1: n backslashes and a literal quote.
          arg.append(slashes / 2, u'\\');
          if (slashes % 2 == 1) {
            arg += u'"';
            ++i;
          }
        } else {
          arg.append(slashes, u'\\');
        }
      } else if (line[i] == u'"') {
        ++i;
        if (quoted && i < line.size() && line[i] == u'"') {
          // A doubled quote inside quotes is one literal quote.
          arg += u'"';
          ++i;
        } else {
          quoted = !quoted;
        }
      } else {
        arg += line[i++];
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace standin::detail

PLATFORM_API DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  if (hModule != nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  HRESULT hr = 0;
  if (standin::detail::injected_failure_shared("GetModuleFileNameW", &hr)) {
    SetLastError(HRESULT_CODE(hr));
    return 0;
  }
  const std::string path = standin::detail::executable_path();
  if (path.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  if (nSize == 0 || lpFilename == nullptr) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  const platform::wstring wide = platform::to_wide(path);
  if (wide.size() + 1 > nSize) {
    // As Windows does: the path cut to nSize - 1 units, terminated, the full
    // buffer size returned and ERROR_INSUFFICIENT_BUFFER set.
    std::memcpy(lpFilename, wide.data(), (nSize - 1) * sizeof(WCHAR));
    lpFilename[nSize - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
  }
  std::memcpy(lpFilename, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(wide.size());
}

PLATFORM_API LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs) {
  if (pNumArgs == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<platform::wstring> args;
  if (lpCmdLine == nullptr || *lpCmdLine == 0) {
    // An empty command line stands for the running executable alone.
    args.push_back(platform::to_wide(standin::detail::executable_path()));
  } else {
    args = standin::detail::split_command_line(lpCmdLine);
  }
  std::size_t chars = 0;
  for (const auto& a : args) chars += a.size() + 1;
  const std::size_t table = (args.size() + 1) * sizeof(LPWSTR);
  auto* block = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, table + chars * sizeof(WCHAR)));
  if (block == nullptr) return nullptr;
  auto* argv = reinterpret_cast<LPWSTR*>(block);
  auto* text = reinterpret_cast<WCHAR*>(block + table);
  for (std::size_t k = 0; k < args.size(); ++k) {
    argv[k] = text;
    std::memcpy(text, args[k].c_str(), (args[k].size() + 1) * sizeof(WCHAR));
    text += args[k].size() + 1;
  }
  argv[args.size()] = nullptr;
  *pNumArgs = static_cast<int>(args.size());
  return argv;
}

#endif
