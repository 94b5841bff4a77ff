// Cost on the DA worker thread of storing and publishing one poll's read
// results, and of a request's trip through the queue.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "da/sim.h"
#include "opcua/status_codes.h"
#include "ua/worker.h"

namespace {

using namespace korvo;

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

struct Fixture {
  explicit Fixture(std::size_t items) {
    auto [tx, rx] = request_channel();
    sender = std::make_unique<RequestSender>(std::move(tx));
    auto status = std::make_shared<SharedDaStatus>(new_da_status(default_da_config(), "sim"));
    worker = std::make_unique<Worker>(default_da_config(), std::move(rx),
                                      std::make_unique<SimDaSource>(), status, 2, clock, sink, log);
    for (std::size_t i = 0; i < items; ++i) {
      const std::string id = "Plant.Area" + std::to_string(i % 100) + ".Tag" + std::to_string(i);
      worker->item_entry(id);
      samples.push_back(ReadSample{id, {}});
    }
  }
  // Every sample carries `value` with a fresh server timestamp.
  std::vector<ReadSample> batch(double value) {
    auto out = samples;
    const auto now = opcua::DateTime::now();
    for (auto& s : out) {
      s.value = opcua::DataValue(opcua::Variant(value), opcua::status::Good);
      s.value.source_timestamp = now;
      s.value.server_timestamp = now;
    }
    return out;
  }

  SystemWorkerClock clock;
  CountingSink sink;
  QuietLog log;
  std::unique_ptr<RequestSender> sender;
  std::unique_ptr<Worker> worker;
  std::vector<ReadSample> samples;
};

// Every value changed: stored and published.
void BM_ApplyReadResultsChanged(benchmark::State& state) {
  Fixture f(static_cast<std::size_t>(state.range(0)));
  double v = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = f.batch(++v);
    state.ResumeTiming();
    benchmark::DoNotOptimize(f.worker->apply_read_results(std::move(batch)));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ApplyReadResultsChanged)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Nothing changed: stored, nothing published.
void BM_ApplyReadResultsUnchanged(benchmark::State& state) {
  Fixture f(static_cast<std::size_t>(state.range(0)));
  auto first = f.batch(1);
  f.worker->apply_read_results(first);
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = first;
    state.ResumeTiming();
    benchmark::DoNotOptimize(f.worker->apply_read_results(std::move(batch)));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ApplyReadResultsUnchanged)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// One producer's submit and the worker's take-off, on one thread.
void BM_QueueSubmitAndTake(benchmark::State& state) {
  auto [tx, rx] = request_channel();
  for (auto _ : state) {
    (void)submit_request(tx, WorkerRequest::SetPrefetch{});
    benchmark::DoNotOptimize(rx.try_recv());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueSubmitAndTake);

}  // namespace

BENCHMARK_MAIN();
