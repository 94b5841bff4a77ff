#pragma once

// The resident memory of this process (Linux), for benchmarks that report
// what a load costs.

#include <unistd.h>

#include <cstddef>
#include <fstream>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace korvo::bench {

inline std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// The bytes the allocator has handed out and not got back: unlike resident
// memory, it does not depend on what other threads freed when, so two builds
// compare exactly. 0 where the allocator does not tell.
inline std::size_t heap_in_use() {
#if defined(__GLIBC__)
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
#else
  return 0;
#endif
}

}  // namespace korvo::bench
