#pragma once

// Small text helpers shared by the COM client's source files.

#include <string>
#include <string_view>

#include "platform/text.h"

namespace korvo::com_detail {

bool is_space(char c);
// Removes tab, line feed, vertical tab, form feed, carriage return and blank.
std::string_view trim(std::string_view s);
std::string_view trim_end(std::string_view s);
platform::wstring wide(std::string_view utf8);
// Converts a server-allocated string (null: empty) and frees it.
std::string take_string(WCHAR* s);

}  // namespace korvo::com_detail
