#pragma once

// Hints that fetch a cache line ahead of its use, for loops over many
// records whose lines are likely in another core's cache or in none. They
// change no result; where the compiler has no such hint they do nothing.

#include <cstddef>

namespace opcua {

// Fetches the line of `p` for reading.
inline void prefetch_line(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

// Fetches the line of `p` to be written: on x86 as PREFETCHW, which takes
// the line for this core at once instead of a shared copy that the store
// must then claim (processors without the instruction run it as a no-op).
inline void prefetch_line_for_write(const void* p) {
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
#elif defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(p, 1);
#else
  (void)p;
#endif
}

namespace detail {
template <class Fetch>
inline void each_line(const void* p, std::size_t n, Fetch fetch) {
  const auto* at = static_cast<const char*>(p);
  const auto* last = at + n - 1;
  for (; at < last; at += 64) fetch(at);
  fetch(last);
}
}  // namespace detail

// Every line of the `n` bytes (n > 0) from `p`, for reading or to be
// written. A record that does not start on a line may span one line more
// than its size suggests: an 88-byte one that starts late in a line spans
// three, and its first and last byte alone miss the middle one.
inline void prefetch_lines(const void* p, std::size_t n) {
  detail::each_line(p, n, [](const char* at) { prefetch_line(at); });
}
inline void prefetch_lines_for_write(const void* p, std::size_t n) {
  detail::each_line(p, n, [](const char* at) { prefetch_line_for_write(at); });
}

}  // namespace opcua
