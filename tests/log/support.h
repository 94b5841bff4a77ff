/*
 * Helpers for tests that work with files. TempDir gets its directory from portable::make_temp_dir
 * and deletes it, with all its contents, in its destructor. The free functions read and write
 * whole files in binary mode, list a directory's entry names in sorted order, and build a UTC
 * time_point from calendar fields.
 */
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../common/portable.h"

namespace korvo::test {

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() : path_(portable::make_temp_dir("korvo-log-")) {}
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // With copying deleted, no two objects can remove the same directory.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
  // Binary mode keeps CR bytes as they are, so line-end tests see the exact bytes.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Sorted names of the directory's entries.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  // Sorting makes the result independent of the filesystem's iteration order.
  std::sort(names.begin(), names.end());
  return names;
}

// A UTC calendar time.
inline std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int h = 0,
                                                 int min = 0, int s = 0, int us = 0) {
  using namespace std::chrono;
  // The time fields are added as durations, so an out-of-range value such as h = 25 carries over
  // into the next day.
  return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min} + seconds{s} +
         microseconds{us};
}

}  // namespace korvo::test
