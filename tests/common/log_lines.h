#pragma once

// Log lines caught as "LEVEL target: message" for the whole test process. A
// process has one log dispatcher, so the first install decides the filter: a
// test executable passes the same filter every time (usually through a thin
// subclass whose take() names it).

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/log_filter.h"
#include "log/logging.h"
#include "log/sink.h"

namespace korvo::test {

class LogLines : public LogSink {
 public:
  void write(const LogEvent& e) override {
    std::lock_guard lock(mutex());
    lines().push_back(std::string(level_name(e.level)) + " " + std::string(e.target) + ": " +
                      e.message);
  }

  // Installs the capture with `filter`, once per process.
  static void install(std::string_view filter) {
    static const bool installed = [filter] {
      std::vector<std::string> skipped;
      auto dispatcher = std::make_unique<LogDispatcher>();
      dispatcher->add(LogFilter::parse_lenient(filter, skipped), std::make_unique<LogLines>());
      return install_log_dispatcher(std::move(dispatcher));
    }();
    (void)installed;
  }

  // Installs the capture once; returns and clears what was caught.
  static std::vector<std::string> take(std::string_view filter) {
    install(filter);
    std::lock_guard lock(mutex());
    return std::exchange(lines(), {});
  }

  // The lines that start with `prefix`.
  static std::vector<std::string> starting(const std::vector<std::string>& all,
                                           const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& line : all) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
};

}  // namespace korvo::test
