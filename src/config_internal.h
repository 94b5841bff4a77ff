#pragma once

// Helpers shared by the configuration's source files; not for other modules.

#include <string>
#include <string_view>
#include <vector>

namespace korvo::detail {

// Trims Unicode white space (UTF-8) at both ends.
std::string_view trim(std::string_view text);
inline bool is_blank(std::string_view text) {
  return trim(text).empty();
}

bool valid_utf8(std::string_view text);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`": how the reading messages list
// the names that were expected.
std::string expected_list(const std::vector<std::string_view>& names);

}  // namespace korvo::detail
