// A temporary simulated machine directory, named by KORVO_WINSIM while the
// object lives.
#pragma once

#include <filesystem>
#include <string>

#include "../common/portable.h"

class Winsim {
 public:
  Winsim() : dir_(portable::make_temp_dir("korvo-winsim-")) {
    portable::set_env("KORVO_WINSIM", dir_.string());
  }
  ~Winsim() {
    portable::unset_env("KORVO_WINSIM");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Winsim(const Winsim&) = delete;
  Winsim& operator=(const Winsim&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};
