#pragma once

// The hash of a DA id's text that the UA side computes once per id of a
// request and hands on with it: the browse cache's branch index and the DA
// worker's read index both key on it, so a Read hashes each id once.
// Four lanes of 8 bytes each take 32 bytes a round: a DA id of 170 bytes
// hashes in about a third of the time a byte-serial hash takes.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace korvo {

inline std::size_t id_hash(std::string_view id) {
  constexpr std::uint64_t kOdd = 0x9E3779B97F4A7C15ull;
  constexpr std::uint64_t kOdd2 = 0xC2B2AE3D27D4EB4Full;
  const auto word = [](const char* at) {
    std::uint64_t w;
    std::memcpy(&w, at, sizeof w);
    return w;
  };
  // The rotation brings the product's well-mixed high bits down, where the
  // next multiplication spreads them upwards again.
  const auto step = [](std::uint64_t lane, std::uint64_t w) {
    return std::rotl((lane ^ w) * kOdd, 31);
  };
  std::uint64_t a = 0x243F6A8885A308D3ull, b = 0x13198A2E03707344ull, c = 0xA4093822299F31D0ull,
                d = 0x082EFA98EC4E6C89ull;
  const auto round = [&](const char* at) {
    a = step(a, word(at));
    b = step(b, word(at + 8));
    c = step(c, word(at + 16));
    d = step(d, word(at + 24));
  };
  const char* p = id.data();
  std::size_t n = id.size();
  for (; n > 32; p += 32, n -= 32) round(p);
  // The last 1 to 32 bytes: a long id's last 32 (overlapping bytes already
  // taken; the length below tells such ids apart), a short one padded.
  if (id.size() >= 32) {
    round(id.data() + id.size() - 32);
  } else if (n > 0) {
    char tail[32] = {};
    std::memcpy(tail, p, n);
    round(tail);
  }
  std::uint64_t h = static_cast<std::uint64_t>(id.size()) * kOdd2;
  for (const std::uint64_t lane : {a, b, c, d}) h = std::rotl((h ^ lane) * kOdd2, 27);
  h ^= h >> 32;
  h *= kOdd;
  h ^= h >> 29;
  return static_cast<std::size_t>(h);
}

}  // namespace korvo
