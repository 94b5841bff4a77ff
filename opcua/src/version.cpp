#include "opcua/version.h"

namespace opcua {

std::string_view stack_name() {
  return "korvo opcua";
}

}  // namespace opcua
