#pragma once

// The hash of a DA id's text that the UA side computes once per id of a
// request and hands on with it: the browse cache's branch index and the DA
// worker's read index both key on it, so a Read hashes each id once.
// Where the processor has AES rounds, each takes 16 bytes in one
// instruction: a Read's 184-byte ids hash in about 6 ns each. Elsewhere
// four lanes of 8 bytes each take 32 bytes a round (about 12 ns), a third
// of what a byte-serial hash takes. The choice is made once per process, so every
// table sees the same hash.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace korvo {

namespace detail {

inline std::size_t id_hash_lanes(std::string_view id) {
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

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define KORVO_ID_HASH_AES 1

bool id_hash_aes_detect();
inline bool id_hash_aes_usable() {
  static const bool usable = id_hash_aes_detect();
  return usable;
}

// Folds 32 bytes at `at` into the two lanes: one AES round each, keyed
// with the lane's constant.
__attribute__((target("aes"))) inline void id_hash_aes_fold(__m128i& a, __m128i& b, const char* at,
                                                            __m128i k0, __m128i k1) {
  a = _mm_aesenc_si128(_mm_xor_si128(a, _mm_loadu_si128(reinterpret_cast<const __m128i*>(at))), k0);
  b = _mm_aesenc_si128(_mm_xor_si128(b, _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16))),
                       k1);
}

// Built for AES whatever the rest of the program is built for: call only
// where id_hash_aes_usable(). Two lanes of 16 bytes; the lanes and the
// length then go through three more rounds, after which every output bit
// depends on every input byte. Only the spread over a table matters here:
// the ids are compared wherever hashes match.
__attribute__((target("aes"))) inline std::size_t id_hash_aes(std::string_view id) {
  // The constants of id_hash_lanes' lanes, as 32-bit halves.
  const auto half = [](std::uint32_t v) { return static_cast<int>(v); };
  const __m128i k0 =
      _mm_set_epi32(half(0x13198A2E), half(0x03707344), half(0x243F6A88), half(0x85A308D3));
  const __m128i k1 =
      _mm_set_epi32(half(0x082EFA98), half(0xEC4E6C89), half(0xA4093822), half(0x299F31D0));
  __m128i a = k0;
  __m128i b = k1;
  const char* p = id.data();
  std::size_t n = id.size();
  for (; n > 32; p += 32, n -= 32) id_hash_aes_fold(a, b, p, k0, k1);
  // As in id_hash_lanes: a long id's last 32 bytes, a short one padded;
  // the length tells apart the ids that this makes alike.
  if (id.size() >= 32) {
    id_hash_aes_fold(a, b, id.data() + id.size() - 32, k0, k1);
  } else if (n > 0) {
    char tail[32] = {};
    std::memcpy(tail, p, n);
    id_hash_aes_fold(a, b, tail, k0, k1);
  }
  const auto size = static_cast<std::uint64_t>(id.size());
  const __m128i length = _mm_set_epi32(0, 0, static_cast<int>(size >> 32), static_cast<int>(size));
  __m128i h = _mm_aesenc_si128(_mm_xor_si128(a, length), b);
  h = _mm_aesenc_si128(h, k0);
  h = _mm_aesenc_si128(h, k1);
  std::uint64_t out[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), h);
  return static_cast<std::size_t>(out[0] ^ out[1]);
}

template <class IdAt, class Store>
__attribute__((target("aes"))) void id_hash_each_aes(std::size_t n, IdAt& id_at, Store& store) {
  for (std::size_t i = 0; i < n; ++i) store(i, id_hash_aes(id_at(i)));
}
#endif

}  // namespace detail

inline std::size_t id_hash(std::string_view id) {
#ifdef KORVO_ID_HASH_AES
  if (detail::id_hash_aes_usable()) return detail::id_hash_aes(id);
#endif
  return detail::id_hash_lanes(id);
}

// id_hash of n ids: `id_at(i)` gives the i-th and `store(i, hash)` takes its
// hash. One id's hash is a chain of rounds; here the chains of several ids
// run side by side, which a hash called one id at a time across a call
// cannot do.
template <class IdAt, class Store>
void id_hash_each(std::size_t n, IdAt id_at, Store store) {
#ifdef KORVO_ID_HASH_AES
  if (detail::id_hash_aes_usable()) {
    detail::id_hash_each_aes(n, id_at, store);
    return;
  }
#endif
  for (std::size_t i = 0; i < n; ++i) store(i, detail::id_hash_lanes(id_at(i)));
}

}  // namespace korvo
