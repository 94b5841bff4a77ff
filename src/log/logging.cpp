/*
 * Routes log events from call sites to sinks through one dispatcher installed for the life of the
 * process. Installing publishes it atomically, sets the level floor that log_enabled tests first,
 * and hooks the opcua library's logging into the same path. ConsoleSink writes on the calling
 * thread. FileSink pushes lines into LogGuard::Writer, a bounded queue that a background thread
 * drains into a LineOutput such as RollingFile. RollingFile reopens whenever its period's name
 * changes and prunes old files before each open.
 */
#include "log/logging.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <tuple>

#include <sys/stat.h>
#ifndef _WIN32
#include <fcntl.h>
#endif

#include <opcua/log.h>

#include "log/sink.h"

namespace korvo {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// ---------------------------------------------------------------------------
// The process-wide dispatcher

namespace detail {
// Starts at Off so log_enabled rejects every level before installation; install_log_dispatcher
// writes it.
std::atomic<std::uint8_t> g_most_verbose{static_cast<std::uint8_t>(LevelFilter::Off)};
}  // namespace detail

namespace {

// Installed once and never taken down: threads may log until the process ends.
std::atomic<const LogDispatcher*> g_dispatcher{nullptr};

// Bridges the opcua library's hook into these functions. The casts rely on the two level enums
// agreeing, which the static_assert checks at both ends.
bool stack_enabled(opcua::LogLevel level, std::string_view target) {
  return log_enabled(static_cast<LogLevel>(level), target);
}

void stack_write(opcua::LogLevel level, std::string_view target, std::string_view message) {
  log_dispatch(LogEvent{static_cast<LogLevel>(level), target, std::string(message), {}});
}

static_assert(static_cast<int>(opcua::LogLevel::Trace) == static_cast<int>(LogLevel::Trace) &&
              static_cast<int>(opcua::LogLevel::Error) == static_cast<int>(LogLevel::Error));

}  // namespace

bool detail::log_enabled_slow(LogLevel level, std::string_view target) noexcept {
  // The acquire load pairs with the installing exchange, so the dispatcher's sinks are seen fully
  // built.
  const auto* d = g_dispatcher.load(std::memory_order_acquire);
  return d != nullptr && d->enabled(level, target);
}

void log_dispatch(const LogEvent& event) noexcept {
  if (const auto* d = g_dispatcher.load(std::memory_order_acquire)) d->dispatch(event);
}

// Keeps the lowest, most verbose level over all filters. Calls must come before installation,
// since install_log_dispatcher copies most_verbose() into the global floor once.
void LogDispatcher::add(LogFilter filter, std::unique_ptr<LogSink> sink) {
  most_verbose_ = std::min(most_verbose_, filter.most_verbose());
  sinks_.emplace_back(std::move(filter), std::move(sink));
}

bool LogDispatcher::enabled(LogLevel level, std::string_view target) const noexcept {
  return std::any_of(sinks_.begin(), sinks_.end(),
                     [&](const auto& s) { return s.first.enabled(level, target); });
}

// Sinks are tried in the order they were added, each against its own filter. An exception from one
// sink does not stop the sinks after it.
void LogDispatcher::dispatch(const LogEvent& event) const noexcept {
  for (const auto& [filter, sink] : sinks_) {
    if (!filter.enabled(event.level, event.target)) continue;
    try {
      sink->write(event);
    } catch (...) {
      // A sink that fails (out of memory) loses this event, nothing more.
    }
  }
}

// Only the first call wins; a later one returns false, and its dispatcher is destroyed with the
// unique_ptr. The floor is stored after the pointer is published, so log_enabled's fast test
// rejects everything until then.
bool install_log_dispatcher(std::unique_ptr<LogDispatcher> dispatcher) {
  const LogDispatcher* expected = nullptr;
  if (!g_dispatcher.compare_exchange_strong(expected, dispatcher.get(),
                                            std::memory_order_acq_rel)) {
    return false;
  }
  const auto most_verbose = dispatcher->most_verbose();
  dispatcher.release();  // lives until the process ends
  detail::g_most_verbose.store(static_cast<std::uint8_t>(most_verbose), std::memory_order_release);
  opcua::set_log_hook({&stack_enabled, &stack_write});
  return true;
}

// ---------------------------------------------------------------------------
// Line format

LogClock system_log_clock() {
  return [] { return system_clock::now(); };
}

// Formats UTC time with microseconds, truncating finer units. A time 3 h 4 min 5.000006 s into a
// day ends "T03:04:05.000006Z".
std::string format_log_time(system_clock::time_point t) {
  using namespace std::chrono;
  const auto us = floor<microseconds>(t);
  const auto day = floor<days>(us);
  const year_month_day ymd{day};
  const hh_mm_ss hms{us - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

// Each level gets its own escape sequence; a value outside the enum gets none.
std::string_view level_colour(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return "\x1b[35m";
    case LogLevel::Debug:
      return "\x1b[34m";
    case LogLevel::Info:
      return "\x1b[32m";
    case LogLevel::Warn:
      return "\x1b[33m";
    case LogLevel::Error:
      return "\x1b[31m";
  }
  return "";
}

// A text value is quoted only where it would otherwise be ambiguous.
bool needs_quotes(std::string_view v) {
  return v.empty() || std::any_of(v.begin(), v.end(), [](char c) {
           return c == ' ' || c == '"' || c == '=' || static_cast<unsigned char>(c) < 0x20 ||
                  c == 0x7f;
         });
}

}  // namespace

// Lines read "<time> <level> <message> name=value ..." with the level right-aligned in five
// columns. Only text fields are quoted, through fmt's escaping {:?} form, and formatted values are
// written as they are. With colour, the time and '=' are dimmed and field names are italic.
std::string format_log_line(const LogEvent& event, system_clock::time_point t, bool colour) {
  std::string line;
  line.reserve(64 + event.message.size() + event.fields.size() * 24);
  auto out = std::back_inserter(line);
  const auto time = format_log_time(t);
  if (colour) {
    fmt::format_to(out, "{}{}{} {}{:>5}{}", kDim, time, kReset, level_colour(event.level),
                   level_name(event.level), kReset);
  } else {
    fmt::format_to(out, "{} {:>5}", time, level_name(event.level));
  }
  if (!event.message.empty()) {
    line += ' ';
    line += event.message;
  }
  for (const auto& f : event.fields) {
    line += ' ';
    if (colour) {
      fmt::format_to(out, "{}{}{}{}={}", kItalic, f.name, kReset, kDim, kReset);
    } else {
      line += f.name;
      line += '=';
    }
    if (f.text && needs_quotes(f.value)) {
      fmt::format_to(out, "{:?}", std::string_view(f.value));
    } else {
      line += f.value;
    }
  }
  line += '\n';
  return line;
}

ConsoleSink::ConsoleSink(std::FILE* out, bool colour, LogClock clock)
    : out_(out), colour_(colour), clock_(std::move(clock)) {}

void ConsoleSink::write(const LogEvent& event) {
  const auto line = format_log_line(event, clock_(), colour_);
  // One call per line keeps lines of different threads apart.
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

// ---------------------------------------------------------------------------
// Rolling file

LogRotation log_rotation_from(std::string_view text) {
  // Any text other than "never" or "hourly" means daily rotation.
  if (text == "never") return LogRotation::Never;
  if (text == "hourly") return LogRotation::Hourly;
  return LogRotation::Daily;
}

// Periods are UTC. Daily names are korvo.YYYY-MM-DD.log, hourly names add -HH with hours 00 to 23,
// and the fixed name is korvo.log when rotation is off.
std::string log_file_name(LogRotation rotation, system_clock::time_point t) {
  using namespace std::chrono;
  if (rotation == LogRotation::Never) return "korvo.log";
  const auto hour = floor<hours>(t);
  const auto day = floor<days>(hour);
  const year_month_day ymd{day};
  const auto date =
      fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  if (rotation == LogRotation::Hourly) {
    return fmt::format("korvo.{}-{:02}.log", date, (hour - day).count());
  }
  return fmt::format("korvo.{}.log", date);
}

// Checks only the digit-and-dash shape, not whether the stamp is a real date.
bool is_log_file_name(std::string_view name) {
  if (name == "korvo.log") return true;
  constexpr std::string_view kPrefix = "korvo.", kSuffix = ".log";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  const auto stamp = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  // YYYY-MM-DD or YYYY-MM-DD-HH
  constexpr std::string_view kDaily = "dddd-dd-dd", kHourly = "dddd-dd-dd-dd";
  const auto pattern = stamp.size() == kDaily.size()    ? kDaily
                       : stamp.size() == kHourly.size() ? kHourly
                                                        : std::string_view{};
  if (pattern.empty()) return false;
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    const bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    if (pattern[i] == 'd' ? !digit : stamp[i] != '-') return false;
  }
  return true;
}

namespace {

using FileTime = std::pair<std::int64_t, std::int64_t>;  // seconds, nanoseconds

// Creation time where the file system records it, else the last write time.
FileTime creation_time(const fs::path& p) {
#ifdef _WIN32
  struct _stat64 st {};
  if (_wstat64(p.c_str(), &st) == 0) return {static_cast<std::int64_t>(st.st_ctime), 0};
  return {0, 0};
#else
  struct statx stx {};
  if (statx(AT_FDCWD, p.c_str(), 0, STATX_BTIME | STATX_MTIME, &stx) != 0) return {0, 0};
  const auto& ts = (stx.stx_mask & STATX_BTIME) != 0 ? stx.stx_btime : stx.stx_mtime;
  return {ts.tv_sec, ts.tv_nsec};
#endif
}

}  // namespace

// A keep of 0 disables pruning. With at least keep matching files, the oldest are removed until
// keep - 1 remain, leaving room for the file being opened: keep 5 with 7 files removes 3. A
// directory error ends the scan, and failed removals are ignored.
void prune_log_files(const fs::path& dir, std::uint64_t keep) {
  if (keep == 0) return;
  std::vector<std::tuple<FileTime, std::string, fs::path>> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    // Another file's name may not fit the ANSI code page, where string()
    // would throw on Windows.
    const std::u8string utf8_name = it->path().filename().u8string();
    const std::string name(utf8_name.begin(), utf8_name.end());
    if (!is_log_file_name(name)) continue;
    files.emplace_back(creation_time(it->path()), name, it->path());
  }
  if (files.size() < keep) return;
  // Oldest first; equal creation times fall back to the name, which orders
  // this writer's files by their period.
  std::sort(files.begin(), files.end());
  const auto remove = files.size() - (keep - 1);
  for (std::size_t i = 0; i < remove; ++i) {
    std::error_code rm_ec;
    fs::remove(std::get<2>(files[i]), rm_ec);
  }
}

RollingFile::RollingFile(fs::path dir, LogRotation rotation, std::uint64_t keep, LogClock clock)
    : dir_(std::move(dir)), rotation_(rotation), keep_(keep), clock_(std::move(clock)) {}

RollingFile::~RollingFile() {
  close();
}

std::unique_ptr<RollingFile> RollingFile::open(fs::path dir, LogRotation rotation,
                                               std::uint64_t keep, LogClock clock,
                                               std::string& error) {
  std::unique_ptr<RollingFile> f(new RollingFile(std::move(dir), rotation, keep, std::move(clock)));
  if (!f->open_for(f->clock_(), error)) return nullptr;
  return f;
}

// Pruning runs before the open. name_ and path_ change only on success, so a failure leaves name_
// empty and the next write retries.
bool RollingFile::open_for(system_clock::time_point t, std::string& error) {
  close();
  auto name = log_file_name(rotation_, t);
  prune_log_files(dir_, keep_);
  auto path = dir_ / name;
#ifdef _WIN32
  file_ = _wfopen(path.c_str(), L"ab");
#else
  file_ = std::fopen(path.c_str(), "ab");
#endif
  if (file_ == nullptr) {
    error = std::generic_category().message(errno);
    return false;
  }
  name_ = std::move(name);
  path_ = std::move(path);
  return true;
}

void RollingFile::close() noexcept {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  name_.clear();
}

// The clock is read for every line, so rotation happens on the first line of a new period.
void RollingFile::write(std::string_view line) {
  const auto t = clock_();
  if (file_ == nullptr || log_file_name(rotation_, t) != name_) {
    // A file that cannot be opened now is tried again with the next line.
    std::string error;
    if (!open_for(t, error)) return;
  }
  std::fwrite(line.data(), 1, line.size(), file_);
}

void RollingFile::flush() {
  if (file_ != nullptr) std::fflush(file_);
}

// ---------------------------------------------------------------------------
// Background writer

namespace {

// Lines are packed into one string with each line's length, so queuing appends instead of
// allocating per line.
struct Batch {
  std::string text;
  std::vector<std::size_t> lengths;
  bool empty() const { return lengths.empty(); }
  void clear() {
    text.clear();
    lengths.clear();
  }
  void swap(Batch& other) {
    text.swap(other.text);
    lengths.swap(other.lengths);
  }
};

}  // namespace

// Shared by the Writer and its thread through shared_ptr, so a detached thread keeps it alive. out
// is used only by the thread; the other non-atomic fields are read and written under mutex.
struct LogGuard::Writer::State {
  explicit State(std::unique_ptr<LineOutput> o, std::size_t cap)
      : out(std::move(o)), capacity(cap) {}

  std::unique_ptr<LineOutput> out;
  const std::size_t capacity;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable finished;
  // Queued lines, back to back, and their lengths. The writer swaps these
  // with its own pair, so no line's memory is freed on another thread.
  Batch queue;
  std::size_t pending = 0;  // queued plus being written
  bool stopping = false;
  bool done = false;
  std::atomic<std::uint64_t> dropped{0};
};

LogGuard::Writer::Writer(std::unique_ptr<LineOutput> out, std::size_t capacity,
                         std::chrono::milliseconds drain_wait)
    : state_(std::make_shared<State>(std::move(out), capacity)), drain_wait_(drain_wait) {
  thread_ = std::thread([s = state_] { run(s); });
}

LogGuard::Writer::~Writer() {
  stop();
}

// Refuses and counts a drop once stopping or once pending reaches capacity, which includes lines
// still being written. Only a push onto an empty queue notifies, since otherwise the thread
// re-checks the queue before waiting again.
bool LogGuard::Writer::push(std::string_view line) {
  auto& s = *state_;
  bool wake = false;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopping || s.pending >= s.capacity) {
      s.dropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    wake = s.queue.empty();
    s.queue.text += line;
    s.queue.lengths.push_back(line.size());
    ++s.pending;
  }
  if (wake) s.wake.notify_one();
  return true;
}

std::uint64_t LogGuard::Writer::dropped() const noexcept {
  return state_->dropped.load(std::memory_order_relaxed);
}

// A second call returns at once. The thread gets drain_wait_ to finish; it is joined after the
// lock is released.
void LogGuard::Writer::stop() noexcept {
  auto& s = *state_;
  {
    std::unique_lock lock(s.mutex);
    if (s.stopping) return;  // stopped before: joined or left
    s.stopping = true;
    s.wake.notify_one();
    s.finished.wait_for(lock, drain_wait_, [&] { return s.done; });
    if (!thread_.joinable()) return;
    if (!s.done) {
      // The writer is stuck (a hung disk): leave it; it owns what it uses.
      thread_.detach();
      return;
    }
  }
  thread_.join();
}

// Swaps the whole queue out and writes it unlocked, so pushes go on meanwhile, with one flush per
// batch. It exits only when stopping with an empty queue, so lines pushed before stop are still
// written.
void LogGuard::Writer::run(const std::shared_ptr<State>& sp) {
  auto& s = *sp;
  Batch batch;
  std::unique_lock lock(s.mutex);
  while (true) {
    s.wake.wait(lock, [&] { return !s.queue.empty() || s.stopping; });
    if (s.queue.empty()) break;
    batch.swap(s.queue);
    lock.unlock();
    std::string_view rest = batch.text;
    for (const auto len : batch.lengths) {
      s.out->write(rest.substr(0, len));
      rest.remove_prefix(len);
    }
    s.out->flush();
    const auto n = batch.lengths.size();
    batch.clear();
    lock.lock();
    s.pending -= n;
  }
  s.done = true;
  s.finished.notify_all();
}

FileSink::FileSink(std::shared_ptr<LogGuard::Writer> writer, LogClock clock)
    : writer_(std::move(writer)), clock_(std::move(clock)) {}

// File lines are never coloured, and a refused push shows only in the writer's dropped count.
void FileSink::write(const LogEvent& event) {
  writer_->push(format_log_line(event, clock_(), false));
}

// ---------------------------------------------------------------------------
// Guard

LogGuard::LogGuard() noexcept = default;
LogGuard::LogGuard(std::shared_ptr<Writer> writer) noexcept : writer_(std::move(writer)) {}
LogGuard::LogGuard(LogGuard&& other) noexcept = default;

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
  if (this != &other) {
    release();
    writer_ = std::move(other.writer_);
  }
  return *this;
}

LogGuard::~LogGuard() {
  release();
}

// The dispatcher's FileSink still shares the writer, so resetting does not destroy it. After
// stop(), every further push is refused and counted as dropped.
void LogGuard::release() noexcept {
  if (writer_) writer_->stop();
  writer_.reset();
}

}  // namespace korvo
