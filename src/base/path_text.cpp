/*
 * Gives a path as UTF-8 text: converted from the wide form on Windows, the native bytes elsewhere.
 */
#include "base/path_text.h"

namespace korvo {

std::string path_text(const std::filesystem::path& path) {
#ifdef _WIN32
  const auto u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
#else
  return path.native();
#endif
}

}  // namespace korvo
