#pragma once

// OPC UA binary decoding (Part 6, 5.2), safe on any input: every length is
// checked against the bytes present and the connection's DecodeLimits before
// anything is allocated, and nesting is bounded. A failure throws DecodeError
// inside the decoder; the `decode` functions at the bottom turn it into a
// status code (BadDecodingError for malformed or truncated data,
// BadEncodingLimitsExceeded for a limit).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "opcua/data_value.h"
#include "opcua/diagnostic_info.h"
#include "opcua/encoding/encoder.h"
#include "opcua/encoding/limits.h"
#include "opcua/extension_object.h"
#include "opcua/status_codes.h"
#include "opcua/variant.h"

namespace opcua {

class DecodeError : public std::exception {
 public:
  DecodeError(StatusCode status, const char* what) : status_(status), what_(what) {}
  StatusCode status() const { return status_; }
  const char* what() const noexcept override { return what_; }

 private:
  StatusCode status_;
  const char* what_;
};

class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> data, const DecodeLimits& limits = {})
      : pos_(data.data()),
        end_(data.data() + data.size()),
        limits_(limits),
        max_depth_(limits.effective_max_depth()) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }
  bool at_end() const { return pos_ == end_; }
  const std::uint8_t* position() const { return pos_; }
  const DecodeLimits& limits() const { return limits_; }

  [[noreturn]] static void fail(StatusCode status, const char* what) {
    throw DecodeError(status, what);
  }
  [[noreturn]] static void truncated() { fail(status::BadDecodingError, "truncated"); }

  void read_raw(void* out, std::size_t n) {
    if (remaining() < n) truncated();
    if (n) std::memcpy(out, pos_, n);
    pos_ += n;
  }
  template <class T>
  requires std::is_arithmetic_v<T> T read_scalar() {
    if (remaining() < sizeof(T)) truncated();
    T v;
    std::memcpy(&v, pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }
  void skip(std::size_t n) {
    if (remaining() < n) truncated();
    pos_ += n;
  }

  void read(bool& v) { v = read_scalar<std::uint8_t>() != 0; }
  void read(String& v);
  // A String as a view into the decoded bytes (nullopt for a null one),
  // valid while they are: nothing is copied.
  std::optional<std::string_view> read_string_view();
  void read(ByteString& v);
  void read(XmlElement& v);
  void read(DateTime& v) { v = DateTime::from_ticks(read_scalar<std::int64_t>()); }
  void read(Guid& v);
  void read(NodeId& v);
  void read(ExpandedNodeId& v);
  void read(StatusCode& v) { v = StatusCode(read_scalar<std::uint32_t>()); }
  void read(QualifiedName& v);
  void read(LocalizedText& v);
  void read(ExtensionObject& v);
  void read(DataValue& v);
  void read(Variant& v);
  void read(DiagnosticInfo& v);
  void read(std::vector<bool>& v);

  template <class T>
  void read(T& v) {
    if constexpr (std::is_arithmetic_v<T>) {
      v = read_scalar<T>();
    } else if constexpr (std::is_enum_v<T>) {
      v = static_cast<T>(read_scalar<std::int32_t>());
    } else if constexpr (detail::IsVector<T>::value) {
      read_array(v);
    } else if constexpr (detail::HasFields<T>) {
      std::apply([&](auto... member) { (read(v.*member), ...); }, T::fields());
    } else {
      static_assert(sizeof(T) == 0, "not a decodable type");
    }
  }

  template <class T>
  T read() {
    T v{};
    read(v);
    return v;
  }

  // An array length: -1 (null) reads as 0 elements. Checked against the
  // array limit and against the bytes left at `min_element_size` each.
  std::size_t read_array_length(std::size_t min_element_size = 1);

  template <class T>
  void read_array(std::vector<T>& out) {
    if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
      const std::size_t n = read_array_length(sizeof(T));
      out.resize(n);
      read_raw(out.data(), n * sizeof(T));
    } else {
      const std::size_t n = read_array_length();
      out.clear();
      // Never more than the bytes present, so a forged length allocates
      // nothing beyond what the data itself could fill.
      out.reserve(std::min(n, remaining()));
      for (std::size_t i = 0; i < n; ++i) read(out.emplace_back());
    }
  }

  // Counts one level of nesting for the lifetime of the guard.
  class DepthGuard {
   public:
    explicit DepthGuard(Decoder& d) : d_(d) {
      if (++d_.depth_ > d_.max_depth_) {
        --d_.depth_;
        fail(status::BadEncodingLimitsExceeded, "nesting too deep");
      }
    }
    ~DepthGuard() { --d_.depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

   private:
    Decoder& d_;
  };

  // Restricts decoding to the next `n` bytes until the guard ends, then
  // moves past them (for length-prefixed bodies).
  class Window {
   public:
    Window(Decoder& d, std::size_t n) : d_(d), end_(d.end_) {
      if (d.remaining() < n) truncated();
      d_.end_ = d_.pos_ + n;
    }
    ~Window() {
      d_.pos_ = d_.end_;
      d_.end_ = end_;
    }
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

   private:
    Decoder& d_;
    const std::uint8_t* end_;
  };

 private:
  std::size_t read_length(std::uint32_t limit);
  template <class T>
  Variant read_variant_array(std::size_t n, bool has_dimensions);
  void read_variant_dimensions(std::vector<std::uint32_t>& dims, std::size_t count);

  const std::uint8_t* pos_;
  const std::uint8_t* end_;
  DecodeLimits limits_;
  std::uint32_t max_depth_;
  std::uint32_t depth_ = 0;
};

// Decodes one value from all of `data`. Trailing bytes are an error.
template <class T>
StatusCode decode(std::span<const std::uint8_t> data, T& out, const DecodeLimits& limits = {}) {
  try {
    Decoder d(data, limits);
    d.read(out);
    if (!d.at_end()) return status::BadDecodingError;
    return status::Good;
  } catch (const DecodeError& e) {
    return e.status();
  } catch (const std::bad_alloc&) {
    return status::BadEncodingLimitsExceeded;
  }
}

}  // namespace opcua
