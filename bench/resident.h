#pragma once

// The resident memory of this process (Linux), for benchmarks that report
// what a load costs.

#include <unistd.h>

#include <cstddef>
#include <fstream>

namespace korvo::bench {

inline std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace korvo::bench
