#pragma once

#include <filesystem>
#include <string>

namespace korvo {

// A path as UTF-8 text, for messages and for interfaces that take UTF-8.
std::string path_text(const std::filesystem::path& path);

}  // namespace korvo
