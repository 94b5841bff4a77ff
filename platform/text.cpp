/*
 * Converts text between UTF-8 and the platform's 16-bit wide strings by decoding one code point at
 * a time and re-encoding it with the two append helpers. Conversion never fails: each malformed
 * UTF-8 sequence or unpaired surrogate becomes U+FFFD, while valid_utf16 only reports whether an
 * unpaired surrogate is present.
 */
#include "platform/text.h"

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Code points above 0xFFFF become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving 0xD83D
// then 0xDE00.
void append_utf16(wstring& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<WCHAR>(c);
  } else {
    c -= 0x10000;
    out += static_cast<WCHAR>(0xD800 + (c >> 10));
    out += static_cast<WCHAR>(0xDC00 + (c & 0x3FF));
  }
}

}  // namespace

wstring to_wide(std::string_view utf8) {
  wstring out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  const std::size_t n = utf8.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(utf8[i]);
    int len = 0;
    char32_t c = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
      len = 1, c = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2, c = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, c = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, c = b0 & 0x07, min = 0x10000;
    } else {
      append_utf16(out, kReplacement);
      ++i;
      continue;
    }
    // k counts the lead plus accepted continuation bytes and stops early at the end of input or at
    // any byte not of the form 10xxxxxx.
    int k = 1;
    for (; k < len && i + k < n; ++k) {
      const auto b = static_cast<unsigned char>(utf8[i + k]);
      if ((b & 0xC0) != 0x80) break;
      c = (c << 6) | (b & 0x3F);
    }
    // Truncated, overlong, out-of-range or surrogate sequences yield one U+FFFD and skip only what
    // was read: C0 80 is below min 0x80 and consumes both bytes, while E2 41 consumes just E2 and
    // decodes 41 next.
    if (k < len || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      append_utf16(out, kReplacement);
      i += k;
      continue;
    }
    append_utf16(out, c);
    i += len;
  }
  return out;
}

std::string to_utf8(wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t u = static_cast<char16_t>(text[i]);
    // A high surrogate followed by a low one combines: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size()) {
      const char32_t v = static_cast<char16_t>(text[i + 1]);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++i;
        continue;
      }
    }
    append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
  }
  return out;
}

bool valid_utf16(wstring_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t u = static_cast<char16_t>(text[i]);
    if (u < 0xD800 || u > 0xDFFF) continue;
    // A low surrogate first, or a high surrogate in the last slot, cannot form a pair.
    if (u > 0xDBFF || i + 1 == text.size()) return false;
    const char32_t v = static_cast<char16_t>(text[++i]);
    if (v < 0xDC00 || v > 0xDFFF) return false;
  }
  return true;
}

std::string to_utf8(const WCHAR* text) {
  return text == nullptr ? std::string() : to_utf8(wstring_view(text));
}

}  // namespace platform
