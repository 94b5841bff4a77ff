// A temporary simulated machine directory, named by KORVO_WINSIM while the
// object lives.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

class Winsim {
 public:
  Winsim() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvo-winsim-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    setenv("KORVO_WINSIM", dir_.c_str(), 1);
  }
  ~Winsim() {
    unsetenv("KORVO_WINSIM");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Winsim(const Winsim&) = delete;
  Winsim& operator=(const Winsim&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};
