#pragma once

#include <string_view>

namespace korvo {

// The commented example configuration that init-config writes.
extern const std::string_view kExampleConfig;

}  // namespace korvo
