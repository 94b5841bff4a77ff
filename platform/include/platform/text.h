// UTF-8 <-> UTF-16 conversions for Win32/COM strings (WCHAR is char16_t off
// Windows, wchar_t on it). Invalid code units become U+FFFD.
#pragma once

#include <string>
#include <string_view>

#include "platform/win32.h"

namespace platform {

using wstring = std::basic_string<WCHAR>;
using wstring_view = std::basic_string_view<WCHAR>;

// UTF-8 text to UTF-16; invalid byte sequences become U+FFFD.
wstring to_wide(std::string_view utf8);
// UTF-16 text to UTF-8; lone surrogates become U+FFFD.
std::string to_utf8(wstring_view text);
// A NUL-terminated UTF-16 string (null gives the empty string).
std::string to_utf8(const WCHAR* text);
// True when every surrogate is part of a pair: the text is valid Unicode.
bool valid_utf16(wstring_view text);

}  // namespace platform
