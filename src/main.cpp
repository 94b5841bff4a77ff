#include <cstdio>

#include "buildinfo.h"

int main() {
  const auto& b = korvo::build_info();
  std::printf("korvo %.*s (%.*s, built %.*s)\n", int(b.version.size()), b.version.data(),
              int(b.revision.size()), b.revision.data(), int(b.build_time.size()),
              b.build_time.data());
  std::printf("No commands are available in this build yet.\n");
  return 0;
}
