#pragma once

// The DA side's error type and the result type of every DaSource operation.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace korvo {

// One failure of the DA side. Six kinds; only `Com` uses `hr` and `context`,
// and `NotConnected` and `Timeout` carry no text.
struct DaError {
  enum class Kind : std::uint8_t { Com, NotConnected, Conversion, Unsupported, Timeout, Other };

  Kind kind = Kind::Other;
  std::int32_t hr = 0;  // Com: the HRESULT
  std::string context;  // Com: what was being done, e.g. "IOPCSyncIO::Read"
  std::string text;     // Com: the description; Conversion, Unsupported, Other: the text
  // The per-item code of a call that succeeded as a whole (the item result
  // of a one-item Write). Whatever its HRESULT, it says nothing about the
  // connection: a device that refuses one write with E_FAIL has not lost
  // the server.
  bool item_result = false;

  static DaError com(std::int32_t hr, std::string context, std::string text);
  // Takes the HRESULT as it is usually written (0xC0040007).
  static DaError com(std::uint32_t hr, std::string context, std::string text) {
    return com(static_cast<std::int32_t>(hr), std::move(context), std::move(text));
  }
  static DaError not_connected() { return DaError{Kind::NotConnected, 0, {}, {}}; }
  static DaError conversion(std::string text) {
    return DaError{Kind::Conversion, 0, {}, std::move(text)};
  }
  static DaError unsupported(std::string text) {
    return DaError{Kind::Unsupported, 0, {}, std::move(text)};
  }
  static DaError timeout() { return DaError{Kind::Timeout, 0, {}, {}}; }
  static DaError other(std::string text) { return DaError{Kind::Other, 0, {}, std::move(text)}; }
  // This error, marked as a per-item result.
  DaError as_item_result() && {
    item_result = true;
    return std::move(*this);
  }

  // The display text, e.g. "IOPCSyncIO::Read: HRESULT 0x80070005 Access is denied."
  std::string message() const;
  // The diagnostic form: the kind and its fields, e.g.
  // Com { hr: -2147024891, context: "IOPCSyncIO::Read", text: "Access is denied." }
  std::string debug() const;

  friend bool operator==(const DaError&, const DaError&) = default;
};

const char* kind_name(DaError::Kind kind);

// The result of a DA operation: a value or a DaError. DaResult<void> is
// success or a DaError.
template <class T>
class [[nodiscard]] DaResult {
 public:
  DaResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  DaResult(DaError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  // By value, so that `for (auto& x : call().value())` stays valid.
  T value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const DaError& error() const& { return std::get<1>(v_); }
  DaError error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, DaError> v_;
};

template <>
class [[nodiscard]] DaResult<void> {
 public:
  DaResult() = default;
  DaResult(DaError error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  const DaError& error() const& { return *error_; }
  DaError error() && { return std::move(*error_); }

 private:
  std::optional<DaError> error_;
};

}  // namespace korvo

template <>
struct fmt::formatter<korvo::DaError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const korvo::DaError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
