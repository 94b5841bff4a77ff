#pragma once

// The worker's collaborators in the benchmarks: a sink that only counts and
// a logger that writes nothing.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "worker/worker.h"

namespace korvo::bench {

class CountingSink final : public PublicationSink {
 public:
  void notify_data_changes(std::vector<ItemUpdate> updates) override { count += updates.size(); }
  std::size_t count = 0;
};

class QuietLog final : public WorkerLog {
 public:
  bool enabled(LogLevel, std::string_view) override { return false; }
  void write(LogLevel, std::string_view, std::string) override {}
};

}  // namespace korvo::bench
