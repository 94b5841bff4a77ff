#pragma once

// Log events as Windows Event Log entries of the source "korvo".

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "log/sink.h"

namespace korvo {

// The entry type (EVENTLOG_*_TYPE) and event id of a level.
struct EventLogKind {
  std::uint16_t type;
  std::uint32_t event_id;
  bool operator==(const EventLogKind&) const = default;
};
EventLogKind event_log_kind(LogLevel level);

// "[WARN] korvo::ua::worker: m  [a=1, b=x]"
std::string event_log_text(const LogEvent& event);

// The longest insertion string the Event Log takes, in UTF-16 code units;
// longer entries are cut to it.
inline constexpr std::size_t kEventLogMaxChars = 31'839;

class EventLogSink : public LogSink {
 public:
  EventLogSink(const EventLogSink&) = delete;
  EventLogSink& operator=(const EventLogSink&) = delete;
  // Deregisters the source.
  ~EventLogSink() override;

  // Writes one entry; a failure loses the entry silently.
  void write(const LogEvent& event) override;

 private:
  friend std::unique_ptr<EventLogSink> open_event_log(std::uint32_t* error);
  explicit EventLogSink(void* handle) : handle_(handle) {}
  void* handle_;
};

// Registers the source "korvo" on the local machine; null on failure, with
// the system's error code in `error` when given.
std::unique_ptr<EventLogSink> open_event_log(std::uint32_t* error = nullptr);

}  // namespace korvo
