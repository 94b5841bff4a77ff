/*
 * Implements browse_path once for every source from the virtual browse steps, stopping at the
 * first failure.
 */
#include "da/source.h"

namespace korvo {

DaResult<DaBrowseResult> DaSource::browse_path(std::span<const std::string> path) {
  if (auto r = browse_to_root(); !r) return std::move(r).error();
  for (const auto& name : path) {
    if (auto r = browse_down(name); !r) return std::move(r).error();
  }
  return browse_children();
}

}  // namespace korvo
