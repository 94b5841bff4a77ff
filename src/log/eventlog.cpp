/*
 * Writes log events to the Windows Event Log through a source that open_event_log registers.
 * event_log_kind picks the entry type and event id from the level, and event_log_text folds the
 * message and fields into one line. EventLogSink::write converts that line to UTF-16, cuts it to
 * kEventLogMaxChars and reports it as the entry's single insertion string.
 */
#include "log/eventlog.h"

#include <platform/text.h>
#include <platform/win32.h>

#include <fmt/format.h>

namespace korvo {

// Error and Warn map to the matching entry types, and every other level maps to information. The
// event id is 5 minus the level's numeric value.
EventLogKind event_log_kind(LogLevel level) {
  const auto index = static_cast<std::uint32_t>(level);
  const WORD type = level == LogLevel::Error  ? EVENTLOG_ERROR_TYPE
                    : level == LogLevel::Warn ? EVENTLOG_WARNING_TYPE
                                              : EVENTLOG_INFORMATION_TYPE;
  return {type, 5 - index};
}

namespace {

// Collects an event's message and its other fields as "name=value, ...".
struct EventLogVisitor {
  std::string message;
  std::string fields;

  void visit(std::string_view name, std::string_view value) {
    if (name == "message") {
      message = value;
      return;
    }
    if (!fields.empty()) fields += ", ";
    fields += name;
    fields += '=';
    fields += value;
  }
};

}  // namespace

// A field named "message" replaces the event's own message, and the other fields join as "a=1,
// b=x". When both are present the text is "message  [fields]"; otherwise it is whichever part is
// non-empty.
std::string event_log_text(const LogEvent& event) {
  EventLogVisitor v;
  v.message = event.message;
  for (const auto& f : event.fields) v.visit(f.name, f.value);
  std::string text;
  if (v.fields.empty()) {
    text = std::move(v.message);
  } else if (v.message.empty()) {
    text = std::move(v.fields);
  } else {
    text = fmt::format("{}  [{}]", v.message, v.fields);
  }
  return fmt::format("[{}] {}: {}", level_name(event.level), event.target, text);
}

EventLogSink::~EventLogSink() {
  DeregisterEventSource(handle_);
}

void EventLogSink::write(const LogEvent& event) {
  auto wide = platform::to_wide(event_log_text(event));
  if (wide.size() > kEventLogMaxChars) {
    auto cut = kEventLogMaxChars;
    // Never split a surrogate pair.
    if (wide[cut - 1] >= 0xD800 && wide[cut - 1] <= 0xDBFF) --cut;
    wide.resize(cut);
  }
  LPCWSTR strings[] = {wide.c_str()};
  const auto kind = event_log_kind(event.level);
  // A failed report is lost: there is nowhere better to say so.
  ReportEventW(handle_, kind.type, 0, kind.event_id, nullptr, 1, 0, strings, nullptr);
}

std::unique_ptr<EventLogSink> open_event_log(std::uint32_t* error) {
  static constexpr WCHAR kSource[] = PLATFORM_WTEXT("korvo");
  HANDLE h = RegisterEventSourceW(nullptr, kSource);
  // Both null and INVALID_HANDLE_VALUE count as failure, and only then is GetLastError read into
  // the caller's slot.
  if (h == nullptr || h == INVALID_HANDLE_VALUE) {
    if (error != nullptr) *error = GetLastError();
    return nullptr;
  }
  return std::unique_ptr<EventLogSink>(new EventLogSink(h));
}

}  // namespace korvo
