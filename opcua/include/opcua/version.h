#pragma once

#include <string_view>

namespace opcua {

// The name this stack reports as its own (BuildInfo.ProductName of the stack).
std::string_view stack_name();

}  // namespace opcua
