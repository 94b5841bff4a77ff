#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace opcua {

// A 16-byte GUID (Part 6, 5.1.3): Data1..Data4 as the standard lays them out.
struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};

  bool is_null() const { return *this == Guid{}; }

  // "C496578A-0DFE-4B8F-870A-745238C6AEAE" (upper case).
  std::string to_string() const;
  // Accepts that form, in either case, with or without surrounding braces.
  static std::optional<Guid> parse(std::string_view text);

  friend bool operator==(const Guid&, const Guid&) = default;
};

}  // namespace opcua

template <>
struct std::hash<opcua::Guid> {
  std::size_t operator()(const opcua::Guid& g) const noexcept {
    // Mixed in 64 bits; a 32-bit size_t also keeps the upper half's bits.
    std::uint64_t h = g.data1 ^ (std::uint64_t(g.data2) << 32) ^ (std::uint64_t(g.data3) << 48);
    for (auto b : g.data4) h = h * 1099511628211ull ^ b;
    return static_cast<std::size_t>(sizeof(std::size_t) < 8 ? h ^ (h >> 32) : h);
  }
};
