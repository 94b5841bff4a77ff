// The load-test source must never be the bottleneck of a load test: building
// a million tags, reading 10,000 of them and listing its largest folder.
//
// Construction reports the resident memory the tree added (rss_MiB, from
// /proc/self/statm after the build minus before) and the process's peak so
// far (peak_MiB, VmHWM). Goals: 1,000,000 tags at path length 250 in under
// 5 s and under 1 GiB resident.

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "da/loadsim.h"

namespace {

double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

double peak_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;  // kB
  }
  return 0;
}

void BM_Construct(benchmark::State& state) {
  const auto tags = static_cast<std::uint64_t>(state.range(0));
  double added = 0;
  for (auto _ : state) {
    const double before = resident_mib();
    auto source = std::make_unique<korvo::LoadSimDaSource>(tags, 11, 250, 10);
    added = resident_mib() - before;
    benchmark::DoNotOptimize(source.get());
    state.PauseTiming();
    source.reset();
    state.ResumeTiming();
  }
  state.counters["rss_MiB"] = added;
  state.counters["peak_MiB"] = peak_mib();
  state.counters["tags"] = static_cast<double>(tags);
}
BENCHMARK(BM_Construct)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);

// One source of 1,000,000 tags shared by the read and browse benchmarks.
korvo::LoadSimDaSource& shared_source() {
  static auto* source = [] {
    auto* s = new korvo::LoadSimDaSource(1'000'000, 11, 250, 10);
    (void)s->connect();
    return s;
  }();
  return *source;
}

void BM_ReadCache10k(benchmark::State& state) {
  auto& s = shared_source();
  const auto group = s.add_group("bench", 1000).value();
  std::vector<std::string> ids;
  const auto& tree = s.tree();
  for (std::size_t i = 0; i < 10'000; ++i) ids.emplace_back(tree.tag(i * 97).item_id);
  std::vector<korvo::DaServerHandle> handles;
  for (const auto& r : s.add_items(group, ids, true).value()) handles.push_back(r->server_handle);
  for (auto _ : state) {
    auto r = s.read_cache(group, handles);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(handles.size()));
  (void)s.remove_group(group);
}
BENCHMARK(BM_ReadCache10k)->Unit(benchmark::kMicrosecond);

void BM_BrowseLargestFolder(benchmark::State& state) {
  auto& s = shared_source();
  const auto& tree = s.tree();
  korvo::LoadSimTree::FolderIndex largest = korvo::LoadSimTree::kRoot;
  std::size_t most = 0;
  for (korvo::LoadSimTree::FolderIndex f = 0; f < tree.folder_count(); ++f) {
    const std::size_t n = tree.children(f).size() + tree.leaves(f).size();
    if (n > most) most = n, largest = f;
  }
  std::vector<std::string> path;
  for (auto f = largest; f != korvo::LoadSimTree::kRoot; f = tree.parent(f)) {
    path.insert(path.begin(), std::string(tree.folder_name(f)));
  }
  (void)s.browse_path(path);
  for (auto _ : state) {
    auto r = s.browse_children();
    benchmark::DoNotOptimize(r);
  }
  state.counters["entries"] = static_cast<double>(most);
  state.counters["folders"] = static_cast<double>(tree.folder_count());
}
BENCHMARK(BM_BrowseLargestFolder)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
