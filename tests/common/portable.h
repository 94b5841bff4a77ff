// What the tests need to run both against the stand-in (Linux) and against
// a real Windows COM (the cross build, under Wine): temporary folders and
// environment variables without POSIX-only calls, and the marks for checks
// that only the stand-in can make.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "platform/win32.h"

namespace portable {

// Whether this Windows program runs under Wine rather than Windows.
inline bool on_wine() {
#ifdef _WIN32
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// A fresh folder below the system's temporary folder.
inline std::filesystem::path make_temp_dir(const std::string& prefix) {
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  for (;;) {
    const auto dir = base / (prefix + std::to_string(random()));
    if (std::filesystem::create_directory(dir)) return dir;
  }
}

inline void set_env(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

inline void unset_env(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");  // an empty value removes the variable
#else
  unsetenv(name);
#endif
}

}  // namespace portable

// Ends the test as skipped on a real COM: its subject is the stand-in's own
// simulation (fault injection, the simulated machine's files, accounting).
#ifdef _WIN32
#define STANDIN_ONLY(reason) GTEST_SKIP() << "stand-in only: " << reason
#else
#define STANDIN_ONLY(reason) static_cast<void>(0)
#endif
