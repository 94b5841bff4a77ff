#pragma once

#include <span>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace korvo {

// A DA browse path as log lines show it, on the worker's side and on the
// node manager's alike: the names quoted with the usual escapes, in square
// brackets ("[]" for the DA root).
inline std::string browse_path_text(std::span<const std::string> path) {
  return fmt::format("{}", path);
}

}  // namespace korvo
