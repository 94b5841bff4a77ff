/*
 * The constructor clears a shared line list and installs a hook that lets Warn and above through
 * and appends each line. The destructor installs an empty hook, and find reads the list back. The
 * list and its mutex are statics shared by every instance, so a new capture drops the lines of an
 * earlier one.
 */
#pragma once

// Collects the stack's log lines of level Warn and above while it lives.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/log.h"

namespace opcua {

class LogCapture {
 public:
  struct Line {
    LogLevel level;
    std::string text;
  };
  LogCapture() {
    std::lock_guard lock(mutex());
    lines_store().clear();
    set_log_hook({[](LogLevel level, std::string_view) { return level >= LogLevel::Warn; },
                  [](LogLevel level, std::string_view, std::string_view text) {
                    std::lock_guard lock(mutex());
                    lines_store().push_back({level, std::string(text)});
                  }});
  }
  ~LogCapture() { set_log_hook({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines of `level` that contain `part`.
  std::vector<std::string> find(LogLevel level, std::string_view part) const {
    std::lock_guard lock(mutex());
    std::vector<std::string> out;
    for (const auto& l : lines_store()) {
      // Levels must match exactly, so a Warn query does not find Error lines.
      if (l.level == level && l.text.find(part) != std::string::npos) out.push_back(l.text);
    }
    return out;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<Line>& lines_store() {
    static std::vector<Line> lines;
    return lines;
  }
};

}  // namespace opcua
