#pragma once

#include <string_view>

namespace korvo {

// What this binary was built from: the version, the seven-character source
// revision ("0000000" when built outside git) and the build time as RFC 3339
// UTC text.
struct BuildInfo {
  std::string_view version;
  std::string_view revision;
  std::string_view build_time;
};

const BuildInfo& build_info();

// The maker and the product page, as the long version, the UA server's build
// information and the example configuration name them.
inline constexpr std::string_view kManufacturer = "Tessaly, LLC";
inline constexpr std::string_view kProductUri = "https://tessaly.example/korvo";

}  // namespace korvo
