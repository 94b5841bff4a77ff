#pragma once

// OPC UA String, ByteString and XmlElement. Each can be null (encoded with
// length -1), which stays distinct from the empty value (length 0).

#include <compare>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace opcua {

class String {
 public:
  String() = default;  // null
  String(std::string s) : s_(std::move(s)), null_(false) {}
  String(std::string_view s) : s_(s), null_(false) {}
  String(const char* s) : s_(s), null_(false) {}

  static String null() { return String(); }

  bool is_null() const { return null_; }
  // True for null and for the empty string.
  bool empty() const { return s_.empty(); }
  std::size_t size() const { return s_.size(); }
  const char* data() const { return s_.data(); }
  const std::string& str() const { return s_; }
  std::string_view view() const { return s_; }
  operator std::string_view() const { return s_; }
  // Gives the text away (no copy), leaving a null string.
  std::string release() {
    null_ = true;
    return std::exchange(s_, std::string());
  }

  friend bool operator==(const String& a, const String& b) {
    return a.null_ == b.null_ && a.s_ == b.s_;
  }
  // Compares the text; a null string never equals any text.
  friend bool operator==(const String& a, std::string_view b) { return !a.null_ && a.s_ == b; }
  friend bool operator==(const String& a, const char* b) {
    return !a.null_ && a.s_ == std::string_view(b);
  }

 private:
  std::string s_;
  bool null_ = true;
};

class ByteString {
 public:
  ByteString() = default;  // null
  explicit ByteString(std::vector<std::uint8_t> bytes) : b_(std::move(bytes)), null_(false) {}
  explicit ByteString(std::span<const std::uint8_t> bytes)
      : b_(bytes.begin(), bytes.end()), null_(false) {}
  // The bytes of a text, without terminator.
  explicit ByteString(std::string_view text) : b_(text.begin(), text.end()), null_(false) {}
  ByteString(std::initializer_list<std::uint8_t> bytes) : b_(bytes), null_(false) {}

  static ByteString null() { return ByteString(); }

  bool is_null() const { return null_; }
  bool empty() const { return b_.empty(); }
  std::size_t size() const { return b_.size(); }
  const std::uint8_t* data() const { return b_.data(); }
  std::span<const std::uint8_t> bytes() const { return b_; }
  const std::vector<std::uint8_t>& vector() const { return b_; }
  std::string_view as_text() const {
    return std::string_view(reinterpret_cast<const char*>(b_.data()), b_.size());
  }

  friend bool operator==(const ByteString& a, const ByteString& b) {
    return a.null_ == b.null_ && a.b_ == b.b_;
  }

 private:
  std::vector<std::uint8_t> b_;
  bool null_ = true;
};

// An XML fragment, carried as UTF-8 text.
class XmlElement {
 public:
  XmlElement() = default;  // null
  explicit XmlElement(String text) : text_(std::move(text)) {}

  bool is_null() const { return text_.is_null(); }
  const String& text() const { return text_; }

  friend bool operator==(const XmlElement&, const XmlElement&) = default;

 private:
  String text_;
};

}  // namespace opcua

template <>
struct std::hash<opcua::String> {
  std::size_t operator()(const opcua::String& s) const noexcept {
    return std::hash<std::string_view>()(s.view()) ^ (s.is_null() ? 0x9e3779b9u : 0u);
  }
};

template <>
struct std::hash<opcua::ByteString> {
  std::size_t operator()(const opcua::ByteString& s) const noexcept {
    return std::hash<std::string_view>()(s.as_text()) ^ (s.is_null() ? 0x9e3779b9u : 0u);
  }
};
