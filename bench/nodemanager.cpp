// The node manager's hot paths: parsing DA node ids against a browse cache
// that holds the whole 100,000-tag load tree, the cache's memory per node, a
// round trip to the worker awaited without blocking next to the blocking
// form, the attribute answers of the diagnostics variables, and loading a
// large alias file.
//
// Goals: 4 threads parse at least 3 times as many ids per second as one;
// under 640 bytes per cached node, ids included; the awaitable round trip's
// p50 at most twice the blocking one's; 100,000 aliases load in under 1 s.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "da/loadsim.h"
#include "nodemanager/alias.h"
#include "nodemanager/ask_worker.h"
#include "nodemanager/browse_cache.h"
#include "nodemanager/node_ref.h"
#include "nodemanager/nodemanager.h"
#include "opcua/server.h"

namespace {

using namespace korvo;

// The second statm field is resident pages; times the page size it gives bytes. It also holds
// memory the allocator has freed but kept.
double resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

double heap_in_use() {
  // Only uordblks, without the mmap'd blocks (hblkhd) that bench/resident.h adds.
  return static_cast<double>(mallinfo2().uordblks);
}

// The load tree's listings stored in a cache, as browsing it all would.
struct LoadTreeCache {
  // A depth-first walk with an explicit stack. It starts at the root, with id "" and an empty
  // path, and stores each listing under its branch's id and path.
  LoadTreeCache() {
    LoadSimDaSource source(100'000, 11, 250, 10);
    (void)source.connect();
    struct Branch {
      std::string id;
      std::vector<std::string> path;
    };
    std::vector<Branch> pending;
    // The reserve and the source come before the heap and resident baselines, so neither is
    // charged to the cache. Stack growth past 1,024 entries would be.
    pending.reserve(1024);
    pending.push_back({"", {}});
    const double heap_before = heap_in_use();
    const double rss_before = resident_bytes();
    while (!pending.empty()) {
      Branch b = std::move(pending.back());
      pending.pop_back();
      auto listing = source.browse_path(b.path);
      // A failed browse drops that branch and everything below it.
      if (!listing.ok()) continue;
      cache.write([&](BrowseCacheContents& c) {
        update_browse_cache(c, b.id, b.path, *listing, MonoClock::now());
      });
      for (const auto& e : listing->branches) {
        auto path = b.path;
        path.push_back(e.name);
        // Each child branch is queued with its own id and the parent's path plus its name. Path
        // {"A"} and child "B" give {"A","B"}.
        pending.push_back({e.item_id, std::move(path)});
      }
    }
    cache.read([&](const BrowseCacheContents& c) {
      nodes = c.node_count();
      listings = c.listing_count();
    });
    // Example: 64,000,000 heap bytes over 100,000 nodes give 640, the goal's limit.
    heap_per_node = (heap_in_use() - heap_before) / static_cast<double>(nodes);
    rss_per_node = (resident_bytes() - rss_before) / static_cast<double>(nodes);

    // A sample of ids from random walks down the stored listings.
    std::mt19937 random(1);
    cache.read([&](const BrowseCacheContents& c) {
      while (sample.size() < 1000) {
        std::string at;
        // Starting at the root, the walk picks uniformly among branches and leaves. A leaf ends
        // it; a branch ends it with chance 1 in 4, else the walk descends. It also stops where no
        // listing is stored or a listing is empty. The sample thus mixes leaf and branch ids at
        // many depths.
        for (;;) {
          const auto listing = c.listing(at);
          if (!listing) break;
          const auto& l = *listing->listing;
          const std::size_t n = l.branch_count() + l.leaf_count();
          if (n == 0) break;
          const std::size_t i = random() % n;
          const auto e = i < l.branch_count() ? l.branch(i) : l.leaf(i - l.branch_count());
          at = std::string(e.item_id);
          if (i >= l.branch_count() || random() % 4 == 0) break;
        }
        // Namespace index 2, the same index the NodeRefScope of the parse benchmarks uses.
        if (!at.empty()) sample.emplace_back(2, at);
      }
    });
  }

  BrowseCache cache;
  // A table with no aliases loaded.
  AliasTable aliases = new_alias_table("Aliases");
  std::vector<opcua::NodeId> sample;
  std::size_t nodes = 0, listings = 0;
  double heap_per_node = 0, rss_per_node = 0;
};

LoadTreeCache& load_tree() {
  // A function-local static: the build runs once, on first use, and C++ guarantees one
  // initialisation even when the 4 threads of a parse benchmark reach it together.
  static LoadTreeCache tree;
  return tree;
}

void BM_CacheMemory(benchmark::State& state) {
  auto& tree = load_tree();
  // The loop only satisfies the framework; the figures come from the one-time build.
  for (auto _ : state) benchmark::DoNotOptimize(tree.nodes);
  state.counters["nodes"] = static_cast<double>(tree.nodes);
  state.counters["listings"] = static_cast<double>(tree.listings);
  state.counters["heap_B_per_node"] = tree.heap_per_node;
  state.counters["rss_B_per_node"] = tree.rss_per_node;
}
BENCHMARK(BM_CacheMemory)->Iterations(1);

// One parse per id, the read lock taken for each.
void BM_ParseNodeId(benchmark::State& state) {
  auto& tree = load_tree();
  const NodeRefScope scope{2, tree.aliases, tree.cache};
  for (auto _ : state) {
    for (const auto& id : tree.sample) benchmark::DoNotOptimize(parse_node_id(scope, id));
  }
  // Each iteration parses all 1,000 sample ids, so the items count is iterations × 1,000.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * tree.sample.size()));
}
// With UseRealTime, wall-clock throughput at 4 threads compares with 1 thread against the goal of
// 3×.
BENCHMARK(BM_ParseNodeId)->Threads(1)->Threads(4)->UseRealTime();

// The batch form: one read lock for the 1,000 ids.
void BM_ParseNodeIds(benchmark::State& state) {
  auto& tree = load_tree();
  const NodeRefScope scope{2, tree.aliases, tree.cache};
  std::vector<const opcua::NodeId*> ids;
  for (const auto& id : tree.sample) ids.push_back(&id);
  std::vector<NodeRef> out;
  // The same out vector is passed on every iteration.
  for (auto _ : state) {
    parse_node_ids(scope, ids, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ids.size()));
}
BENCHMARK(BM_ParseNodeIds)->Threads(1)->Threads(4)->UseRealTime();

// A worker thread that answers every Read at once.
class Answerer {
 public:
  explicit Answerer(RequestReceiver receiver)
      : thread_([this, r = std::move(receiver)]() mutable {
          while (!stop_) {
            // The 5 ms timeout makes the loop recheck stop_ at least that often, which bounds how
            // long the destructor's join waits.
            auto got = r.recv_timeout(std::chrono::milliseconds(5));
            if (got.status != Receive::Request) continue;
            // Every request is taken to be a Read.
            auto& read = std::get<WorkerRequest::Read>(got.request->request.payload);
            // One default DataValue per requested id, so one_read's single id "A" gets one value.
            read.reply.send(std::vector<opcua::DataValue>(read.item_ids.size()));
          }
        }) {}
  ~Answerer() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

auto one_read() {
  // The ask function supplies the reply sender; the request carries it with the single item id
  // "A".
  return [](ReplySender<std::vector<opcua::DataValue>> reply) {
    return WorkerRequest::Read{{"A"}, std::move(reply)};
  };
}

void percentiles(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  // Sorts in place; with 20,000 samples, p50 is index 10,000 and p99 is index 19,800.
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

void BM_RoundTripBlocking(benchmark::State& state) {
  auto [sender, receiver] = request_channel();
  Answerer worker(std::move(receiver));
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = MonoClock::now();
    // The time spans sending, the worker's wake-up and its reply, with a 5 s timeout.
    auto r = ask_worker_reply<std::vector<opcua::DataValue>>(sender, std::chrono::seconds(5),
                                                             one_read());
    us.push_back(std::chrono::duration<double, std::micro>(MonoClock::now() - start).count());
    benchmark::DoNotOptimize(r);
  }
  percentiles(state, us);
}
// A fixed 20,000 iterations, so each percentile rests on 20,000 samples.
BENCHMARK(BM_RoundTripBlocking)->Iterations(20000);

void BM_RoundTripAwaitable(benchmark::State& state) {
  auto [sender, receiver] = request_channel();
  Answerer worker(std::move(receiver));
  asio::io_context io;
  // The guard keeps io.run from returning between spawns while nothing is queued; resetting it at
  // 594 lets the runner thread finish.
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = MonoClock::now();
    auto done = asio::co_spawn(io,
                               ask_worker_async<std::vector<opcua::DataValue>>(
                                   sender, std::chrono::seconds(5), one_read()),
                               asio::use_future);
    // The main thread blocks here until the coroutine on the runner thread completes; get rethrows
    // any exception it ended with.
    auto r = done.get();
    us.push_back(std::chrono::duration<double, std::micro>(MonoClock::now() - start).count());
    benchmark::DoNotOptimize(r);
  }
  guard.reset();
  runner.join();
  percentiles(state, us);
}
BENCHMARK(BM_RoundTripAwaitable)->Iterations(20000);

// The same round trip timed where it is awaited, as a node manager operation
// sees it: one coroutine asks again and again, so the figure holds no hop
// into or out of the io_context (the spawn and the future above cost two
// thread wake-ups that the blocking form does not have).
void BM_RoundTripAwaitableInCoroutine(benchmark::State& state) {
  auto [sender, receiver] = request_channel();
  Answerer worker(std::move(receiver));
  asio::io_context io;
  std::vector<double> us;
  // Reserving keeps push_back from reallocating inside the timed loop.
  us.reserve(static_cast<std::size_t>(state.max_iterations));
  auto ask_all = [&]() -> asio::awaitable<void> {
    // The framework's loop runs inside the coroutine on this thread, so each round trip is timed
    // where it is awaited.
    for (auto _ : state) {
      const auto start = MonoClock::now();
      auto r = co_await ask_worker_async<std::vector<opcua::DataValue>>(
          sender, std::chrono::seconds(5), one_read());
      us.push_back(std::chrono::duration<double, std::micro>(MonoClock::now() - start).count());
      benchmark::DoNotOptimize(r);
    }
  };
  asio::co_spawn(io, ask_all(), asio::detached);
  // Without a work guard, run returns once the coroutine has finished all iterations.
  io.run();
  percentiles(state, us);
}
BENCHMARK(BM_RoundTripAwaitableInCoroutine)->Iterations(20000);

class View : public opcua::ServerView {
 public:
  // Serves an empty type tree and namespace table, and fixed subscription counts for any id.
  const opcua::TypeTree& type_tree() const override { return types; }
  const opcua::NamespaceTable& namespaces() const override { return table; }
  std::optional<opcua::SubscriptionCounts> try_subscription_counts(std::uint32_t) const override {
    return opcua::SubscriptionCounts{1, 10};
  }
  opcua::TypeTree types;
  opcua::NamespaceTable table;
};

void BM_DiagnosticsAttributes(benchmark::State& state) {
  Config config = default_config();
  // Fills in the defaults' remaining fields before the builder reads config.da.
  complete_config(config);
  auto [sender, receiver] = request_channel();
  DaNodeManagerBuilder builder(
      config.da, sender, "urn:bench", "OPC DA", std::make_shared<BrowseCache>(),
      std::make_shared<SharedDaStatus>(new_da_status(config.da, "simulator")),
      std::make_shared<const AliasTable>(new_alias_table("Aliases")), {}, true);
  DaNodeManager manager(std::move(builder), 2);
  View view;
  opcua::RequestContext context;
  context.server = &view;
  std::vector<NodeRef> refs;
  for (const auto& v : da_status_values(new_da_status(config.da, "simulator"))) {
    // One reference per diagnostics value the simulator status lists, plus the two added below.
    refs.push_back(node_ref::DiagVariable{std::string(v.name)});
  }
  refs.push_back(node_ref::DiagVariable{"UaSessions"});
  refs.push_back(node_ref::DiagVariable{"UaMonitoredItems"});
  for (auto _ : state) {
    for (const auto& ref : refs) {
      // Asks for every OPC UA attribute id from 1 to 27 on each variable, those it has and those
      // it lacks.
      for (std::uint32_t a = 1; a <= 27; ++a) {
        benchmark::DoNotOptimize(
            manager.own_node_attribute(context, ref, a, ItemAttributes::unknown()));
      }
    }
  }
  // Items are iterations × variables × 27 attributes.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * refs.size() * 27));
}
BENCHMARK(BM_DiagnosticsAttributes);

void BM_LoadAliases(benchmark::State& state) {
  const auto path = std::filesystem::temp_directory_path() / "korvo-bench-aliases.csv";
  {
    std::ofstream out(path, std::ios::binary);
    out << "alias,item_id,folder\n";
    for (int i = 0; i < 100'000; ++i) {
      // For i = 123 the row is "Tag123,Plant.Area23.Unit4.Tag123,Area23/Unit4/Line0"; every alias
      // is distinct because i is.
      out << "Tag" << i << ",Plant.Area" << i % 50 << ".Unit" << i % 7 << ".Tag" << i << ",Area"
          << i % 50 << "/Unit" << i % 7 << "/Line" << i % 3 << "\n";
    }
  }
  const std::string text = path.string();
  for (auto _ : state) {
    auto table = load_aliases(text, "Aliases");
    // Every one of the 100,000 rows must load as an alias, or the run is marked failed.
    if (!table.ok() || table->aliases.size() != 100'000) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(table);
  }
  // Writing and removing the file both fall outside the timed loop.
  std::filesystem::remove(path);
  state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK(BM_LoadAliases)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
