#pragma once

#include <cstddef>
#include <cstdint>

namespace opcua::detail {

struct StatusCodeName {
  std::uint32_t code;
  const char* name;
};

extern const StatusCodeName kStatusCodeNames[];
extern const std::size_t kStatusCodeNameCount;

}  // namespace opcua::detail
