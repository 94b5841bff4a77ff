// Cost of the work of every timed-out worker turn (idle expiry and the
// status refresh) with a large item table, against a full recount of the
// table, which the kept per-band lists and counters spare.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "da/sim.h"
#include "worker/worker.h"
#include "worker_fakes.h"

namespace {

using namespace korvo;

using bench::CountingSink;
using bench::QuietLog;

// `subscribed` records in the band groups (every tenth limp) and 1,000
// on-demand records nobody subscribes. Placement is booked without DA
// calls: only the table and its accounting matter here.
struct Fixture {
  explicit Fixture(std::size_t subscribed) {
    auto [tx, rx] = request_channel();
    sender = std::make_unique<RequestSender>(std::move(tx));
    auto status = std::make_shared<SharedDaStatus>(new_da_status(default_da_config(), "sim"));
    worker = std::make_unique<Worker>(default_da_config(), std::move(rx),
                                      std::make_unique<SimDaSource>(), status, 2, clock, sink, log);
    worker->state().connected = true;
    worker->state().last_status_check = clock.now() + std::chrono::hours(1);
    for (std::size_t i = 0; i < subscribed + 1000; ++i) {
      const std::string id = "Plant.Area" + std::to_string(i % 100) + ".Unit" +
                             std::to_string(i % 7) + ".Tag" + std::to_string(i);
      WorkerItem& item = worker->item_entry(id);
      auto& entry = *worker->state().items.find(id);
      if (i < subscribed) {
        const std::size_t band = i % 3;
        item.band_refs[band] = 1;
        item.limp = i % 10 == 0;
        worker->set_slot(entry, ItemSlot::in_band(band), 1 + static_cast<GroupHandle>(band),
                         static_cast<DaServerHandle>(i));
      } else {
        worker->set_slot(entry, ItemSlot::on_demand(), 9, static_cast<DaServerHandle>(i));
      }
    }
  }

  SystemWorkerClock clock;
  CountingSink sink;
  QuietLog log;
  std::unique_ptr<RequestSender> sender;
  std::unique_ptr<Worker> worker;
};

// What a timed-out turn does after its polls.
void BM_HousekeepingTurn(benchmark::State& state) {
  Fixture f(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    f.worker->expire_idle_items();
    f.worker->refresh_status();
  }
}
BENCHMARK(BM_HousekeepingTurn)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// A sweep over the whole table, as the counts would cost without the kept
// lists (the debug build's cross-check does exactly this).
void BM_FullRecount(benchmark::State& state) {
  Fixture f(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(f.worker->check_item_accounts());
}
BENCHMARK(BM_FullRecount)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
