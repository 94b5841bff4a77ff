/*
 * Joins the chain into one line, from the outermost context back to the innermost cause.
 */
#include "base/error.h"

namespace korvo {

std::string Error::text() const {
  std::string out;
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    if (it != chain_.rbegin()) out += ": ";
    out += *it;
  }
  return out;
}

}  // namespace korvo
