#pragma once

// Helpers shared by the configuration's source files; not for other modules.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace korvo::detail {

// The configuration's own name for trim_space.
inline std::string_view trim(std::string_view text) {
  return trim_space(text);
}
inline bool is_blank(std::string_view text) {
  return trim_space(text).empty();
}

bool valid_utf8(std::string_view text);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`": how the reading messages list
// the names that were expected.
std::string expected_list(const std::vector<std::string_view>& names);

// Windows path rules. A path with a drive letter and a root (C:\x) or a UNC
// path is absolute.
bool is_absolute_path(std::string_view path);
// The path without its last component: "" for a bare file name, nothing for a
// path without any parent (empty, a bare root or drive).
std::optional<std::string> parent_path(std::string_view path);
// Appends a relative path to the base with one separator.
std::string join_path(const std::string& base, const std::string& path);

}  // namespace korvo::detail
