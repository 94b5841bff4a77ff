#pragma once

// Every server build makes its certificate store. Tests that do not care
// about it share one folder under the system's temporary folder, removed when
// the test process ends, so that no run writes a store into the working
// directory.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace opcua::testing {

inline const std::filesystem::path& test_pki() {
  struct Folder {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("korvo-test-pki-" + std::to_string(::getpid()));
    ~Folder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Folder folder;
  return folder.path;
}

}  // namespace opcua::testing
