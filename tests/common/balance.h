// The books a test ends with: nothing handed out may remain. The stand-in
// keeps books of every task memory block, BSTR, SAFEARRAY, COM object and
// apartment; a real COM keeps none the tests can read, so there only the
// objects of the test server's library are counted (it counts them itself).
#pragma once

#include <string>

#ifdef _WIN32
#include "testda/testda.h"
#else
#include "platform/standin.h"
#endif

namespace balance {

#ifdef _WIN32
struct Outstanding {
  long objects = 0;
  bool operator==(const Outstanding&) const = default;
};
inline Outstanding outstanding() {
  return {testda::live_objects()};
}
inline std::string to_string(const Outstanding& o) {
  return "test server objects=" + std::to_string(o.objects);
}
#else
using standin::Outstanding;
using standin::outstanding;
using standin::to_string;
#endif

}  // namespace balance
