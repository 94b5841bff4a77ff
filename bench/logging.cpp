// Cost on the logging thread of a DEBUG line that is filtered out and of an
// INFO line that goes to the log file.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "log/logging.h"
#include "log/sink.h"

namespace {

using namespace korvo;

// The process-wide logger: filter "info" with a file sink only.
struct Installed {
  Installed() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvo-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    std::string error;
    auto file = RollingFile::open(dir, LogRotation::Daily, 0, system_log_clock(), error);
    writer = std::make_shared<LogGuard::Writer>(std::move(file));
    std::vector<std::string> skipped;
    auto d = std::make_unique<LogDispatcher>();
    d->add(LogFilter::parse_lenient("info", skipped),
           std::make_unique<FileSink>(writer, system_log_clock()));
    install_log_dispatcher(std::move(d));
  }
  ~Installed() {
    writer->stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  std::shared_ptr<LogGuard::Writer> writer;
};

Installed& installed() {
  static Installed i;
  return i;
}

void BM_DebugFilteredOut(benchmark::State& state) {
  installed();
  std::uint64_t n = 0;
  for (auto _ : state) {
    KORVO_DEBUG("korvo::timing", "read {} items in {} us", n, n * 3);
    benchmark::DoNotOptimize(++n);
  }
}
BENCHMARK(BM_DebugFilteredOut);

// When another target is on at DEBUG the cheap first test passes and the
// directive list decides.
void BM_DebugFilteredOutByDirectives(benchmark::State& state) {
  std::vector<std::string> skipped;
  const auto filter =
      LogFilter::parse_lenient("info,korvo::req=debug,korvo::timing=debug", skipped);
  for (auto _ : state) {
    benchmark::DoNotOptimize(filter.enabled(LogLevel::Debug, "korvo::ua::worker"));
  }
}
BENCHMARK(BM_DebugFilteredOutByDirectives);

void BM_InfoToFileSink(benchmark::State& state) {
  auto& inst = installed();
  const auto dropped_before = inst.writer->dropped();
  std::uint64_t n = 0;
  for (auto _ : state) {
    KORVO_LOG_FIELDS(LogLevel::Info, "korvo::ua",
                     log_fields("item", "Channel1.Device1.Tag1", "n", n), "value changed to {}",
                     n * 0.5);
    ++n;
  }
  state.counters["dropped"] = static_cast<double>(inst.writer->dropped() - dropped_before);
}
BENCHMARK(BM_InfoToFileSink);

}  // namespace

BENCHMARK_MAIN();
