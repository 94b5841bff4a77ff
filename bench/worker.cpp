// Cost on the DA worker thread of storing and publishing one poll's read
// results, and of a request's trip through the queue; then whole-worker
// scenarios over the load-test source behind a DCOM-like latency: a large
// subscribe, steady polling, request latency during a device poll, the
// recovery after a server restart, and memory per item.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "da/loadsim.h"
#include "da/sim.h"
#include "opcua/status_codes.h"
#include "worker/id_hash.h"
#include "worker/worker.h"
#include "worker_fakes.h"

namespace {

using namespace korvo;

using bench::CountingSink;
using bench::QuietLog;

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

// ---------------------------------------------------------------------------
// Whole-worker scenarios. Each runs once (Iterations(1)) and reports its
// figures as counters; wall-clock times are real, with the DA side's cost
// simulated by sleeping.

using BenchClock = std::chrono::steady_clock;

// The calling thread's CPU time, or that of the clock given (another
// thread's, from pthread_getcpuclockid).
double thread_cpu_s(clockid_t clock = CLOCK_THREAD_CPUTIME_ID) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double seconds_since(BenchClock::time_point t) {
  return std::chrono::duration<double>(BenchClock::now() - t).count();
}

// Heap bytes in use (the resident size would hide what freed memory the
// allocator hands out again).
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

constexpr std::uint32_t kServerUnavailable = 0x800706BAu;

// Stands in for DCOM in front of a source: every call costs 2 ms plus 2 us
// per item (slept, so it costs no CPU), the calls are counted, the CPU time
// spent inside the wrapped source is summed, and the server can be "dead".
class LatencySource final : public DaSource {
 public:
  explicit LatencySource(std::unique_ptr<DaSource> inner) : inner_(std::move(inner)) {}

  std::atomic<std::size_t> add_items_calls{0};
  std::atomic<bool> dead{false};
  std::atomic<bool> instant{false};  // no latency (for setting up)
  double inner_cpu_s = 0;            // touched by the worker thread only

  std::string describe() const override { return inner_->describe(); }
  DaResult<void> connect() override {
    cost(0);
    if (dead) return gone();
    return timed([&] { return inner_->connect(); });
  }
  void disconnect() override { inner_->disconnect(); }
  bool is_connected() const override { return inner_->is_connected(); }
  DaResult<DaServerStatus> get_status() override {
    return call(0, [&] { return inner_->get_status(); });
  }
  DaResult<bool> query_organization() override {
    return call(0, [&] { return inner_->query_organization(); });
  }
  DaResult<void> browse_to_root() override {
    return call(0, [&] { return inner_->browse_to_root(); });
  }
  DaResult<void> browse_down(std::string_view b) override {
    return call(0, [&] { return inner_->browse_down(b); });
  }
  DaResult<void> browse_up() override {
    return call(0, [&] { return inner_->browse_up(); });
  }
  DaResult<DaBrowseResult> browse_children() override {
    return call(0, [&] { return inner_->browse_children(); });
  }
  DaResult<GroupHandle> add_group(std::string_view name, std::uint32_t rate) override {
    return call(0, [&] { return inner_->add_group(name, rate); });
  }
  DaResult<void> remove_group(GroupHandle g) override {
    return call(0, [&] { return inner_->remove_group(g); });
  }
  DaResult<DaItemResults> add_items(GroupHandle g, std::span<const std::string> ids,
                                    bool active) override {
    ++add_items_calls;
    return call(ids.size(), [&] { return inner_->add_items(g, ids, active); });
  }
  DaResult<void> remove_items(GroupHandle g, std::span<const DaServerHandle> h) override {
    return call(h.size(), [&] { return inner_->remove_items(g, h); });
  }
  DaResult<DaReadResults> read_cache(GroupHandle g, std::span<const DaServerHandle> h) override {
    note_read();
    return call(h.size(), [&] { return inner_->read_cache(g, h); });
  }
  DaResult<DaReadResults> read_device(GroupHandle g, std::span<const DaServerHandle> h) override {
    note_read();
    const auto t0 = std::chrono::steady_clock::now();
    auto result = call(h.size(), [&] { return inner_->read_device(g, h); });
    if (h.size() > 1) {
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      std::lock_guard lock(calls_mutex_);
      device_call_ms_.push_back(ms);
    }
    return result;
  }
  // When the first read since the last call began (worker thread only).
  std::optional<std::chrono::steady_clock::time_point> take_first_read() {
    return std::exchange(first_read_, std::nullopt);
  }
  // The wall time of each device read of more than one item (the poll's
  // chunks) since the last call.
  std::vector<double> take_device_call_ms() {
    std::lock_guard lock(calls_mutex_);
    return std::exchange(device_call_ms_, {});
  }
  DaResult<void> write(GroupHandle g, DaServerHandle item, VarType type,
                       const opcua::Variant& value) override {
    return call(1, [&] { return inner_->write(g, item, type, value); });
  }

 private:
  static DaError gone() { return DaError::com(kServerUnavailable, "RPC", "server unavailable"); }
  void cost(std::size_t items) const {
    if (instant) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2) +
                                std::chrono::microseconds(2) * static_cast<long>(items));
  }
  template <class F>
  auto timed(F&& f) -> decltype(f()) {
    const double t0 = thread_cpu_s();
    auto result = f();
    inner_cpu_s += thread_cpu_s() - t0;
    return result;
  }
  template <class F>
  auto call(std::size_t items, F&& f) -> decltype(f()) {
    cost(items);
    if (dead) return gone();
    return timed(std::forward<F>(f));
  }

  void note_read() {
    if (!first_read_) first_read_ = std::chrono::steady_clock::now();
  }

  std::unique_ptr<DaSource> inner_;
  std::optional<std::chrono::steady_clock::time_point> first_read_;
  std::mutex calls_mutex_;
  std::vector<double> device_call_ms_;
};

// Counts the item values handed to the UA side (not the diagnostics): all
// of them, and the distinct items that got a Good value since `reset`.
class ScenarioSink final : public PublicationSink {
 public:
  void notify_data_changes(std::vector<ItemUpdate> updates) override {
    std::lock_guard lock(mutex_);
    for (const auto& u : updates) {
      const auto& id = u.node_id.string().view();
      if (id.starts_with("@diag/")) continue;
      ++values_;
      if (track_ && u.value.status_or_good().is_good()) good_.insert(std::string(id));
    }
  }
  void reset(bool track) {
    std::lock_guard lock(mutex_);
    values_ = 0;
    track_ = track;
    good_.clear();
  }
  std::size_t values() const {
    std::lock_guard lock(mutex_);
    return values_;
  }
  std::size_t good_items() const {
    std::lock_guard lock(mutex_);
    return good_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::size_t values_ = 0;
  bool track_ = false;
  std::unordered_set<std::string> good_;
};

// The korvo::req lines' queue wait and service time, in whole ms.
class RequestTimesLog final : public WorkerLog {
 public:
  bool enabled(LogLevel level, std::string_view target) override {
    return level >= LogLevel::Debug && target == kRequestTarget;
  }
  void write(LogLevel, std::string_view, std::string message) override {
    long waited = 0;
    long took = 0;
    const auto at = message.rfind("; waited ");
    if (at == std::string::npos) return;
    if (std::sscanf(message.c_str() + at, "; waited %ld ms in the queue, took %ld ms", &waited,
                    &took) != 2) {
      return;
    }
    std::lock_guard lock(mutex_);
    waits.push_back(waited);
    services.push_back(took);
  }
  std::mutex mutex_;
  std::vector<long> waits;
  std::vector<long> services;
};

template <class T>
T percentile(std::vector<T> v, double p) {
  if (v.empty()) return T{};
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// One worker over the load-test source, on its own thread or driven
// directly.
struct Scenario {
  Scenario(std::size_t tags, DaConfig config, WorkerLog& log) {
    auto inner = std::make_unique<LoadSimDaSource>(tags, 11, 250, 10);
    for (std::size_t i = 0; i < tags; ++i) ids.emplace_back(inner->tree().tag(i).item_id);
    auto wrapped = std::make_unique<LatencySource>(std::move(inner));
    source = wrapped.get();
    auto [tx, rx] = request_channel();
    sender = std::make_unique<RequestSender>(std::move(tx));
    status = std::make_shared<SharedDaStatus>(new_da_status(config, "loadsim"));
    worker = std::make_unique<Worker>(config, std::move(rx), std::move(wrapped), status, 2, clock,
                                      sink, log);
  }
  ~Scenario() { stop(); }

  void start() {
    thread = std::thread([this] {
      worker_tid = static_cast<long>(::gettid());
      worker->run();
    });
  }
  void stop() {
    if (!thread.joinable()) return;
    (void)submit_request(*sender, WorkerRequest::Shutdown{});
    thread.join();
  }
  std::vector<SubscribeEntry> entries(double interval) const {
    std::vector<SubscribeEntry> out;
    out.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      out.push_back(
          SubscribeEntry{ids[i], ItemHandle{1, static_cast<std::uint32_t>(i + 1)}, interval});
    }
    return out;
  }
  AskResult<std::vector<SubscribeResult>> subscribe(double interval, std::chrono::milliseconds t) {
    auto list = entries(interval);
    return ask_worker_reply<std::vector<SubscribeResult>>(
        *sender, t, [&](ReplySender<std::vector<SubscribeResult>> reply) {
          return WorkerRequest::Subscribe{std::move(list), std::move(reply)};
        });
  }
  // Waits until `done` holds, checking every millisecond; false after
  // `limit`.
  template <class F>
  static bool wait_until(F&& done, std::chrono::seconds limit) {
    const auto until = BenchClock::now() + limit;
    while (!done()) {
      if (BenchClock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  std::vector<std::string> ids;
  LatencySource* source = nullptr;
  SystemWorkerClock clock;
  ScenarioSink sink;
  std::unique_ptr<RequestSender> sender;
  std::shared_ptr<SharedDaStatus> status;
  std::unique_ptr<Worker> worker;
  std::thread thread;
  std::atomic<long> worker_tid{0};
};

DaConfig scenario_config() {
  DaConfig c = default_da_config();
  c.reconnect_s = 1;
  return c;
}

// One Subscribe of every tag at 1000 ms: until the answer (every item
// accepted) and until every item has published a Good value.
void BM_WorkerSubscribe(benchmark::State& state) {
  const auto tags = static_cast<std::size_t>(state.range(0));
  QuietLog log;
  for (auto _ : state) {
    Scenario s(tags, scenario_config(), log);
    s.start();
    Scenario::wait_until([&] { return s.status->snapshot().Connected; }, std::chrono::seconds(10));
    s.sink.reset(true);
    const std::size_t adds_before = s.source->add_items_calls;
    const auto t0 = BenchClock::now();
    auto answer = s.subscribe(1000, std::chrono::milliseconds(30000));
    const double accepted_s = seconds_since(t0);
    std::size_t refused = 0;
    if (answer.reply) {
      for (const auto& r : *answer.reply) refused += r.status.is_bad() ? 1 : 0;
    }
    const bool all = Scenario::wait_until([&] { return s.sink.good_items() >= tags; },
                                          std::chrono::seconds(120));
    const double first_values_s = seconds_since(t0);
    state.SetIterationTime(accepted_s);
    state.counters["answered"] = answer.outcome == AskOutcome::Answered ? 1 : 0;
    state.counters["refused"] = static_cast<double>(refused);
    state.counters["accepted_s"] = accepted_s;
    state.counters["first_values_s"] = all ? first_values_s : -1;
    state.counters["add_items_calls"] =
        static_cast<double>(s.source->add_items_calls - adds_before);
    s.stop();
  }
}
BENCHMARK(BM_WorkerSubscribe)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Steady polling of one band of 100k items at 1000 ms, driven directly:
// the poll's wall time, the worker's own CPU per polled item (the source's
// CPU taken out; its latency is slept) and the notifications per second.
// Arg 0: chunk delivery, 1: poll delivery; arg 1: 0 cache reads, 1 device.
void BM_WorkerPoll(benchmark::State& state) {
  constexpr std::size_t kTags = 100000;
  DaConfig config = scenario_config();
  config.delivery = state.range(0) == 0 ? DeliveryMode::Chunk : DeliveryMode::Poll;
  config.read_mode = state.range(1) == 0 ? ReadMode::Cache : ReadMode::Device;
  QuietLog log;
  Scenario s(kTags, config, log);
  s.source->instant = true;
  s.worker->connect_source();
  auto list = s.entries(1000);
  s.worker->subscribe_items(list);
  s.worker->state().initial_pending.clear();
  s.worker->poll_band(0);  // first values
  s.source->instant = false;
  double wall = 0;
  double before_first_read = 0;
  double cpu = 0;
  double inner = 0;
  std::size_t notified = 0;
  std::size_t polls = 0;
  for (auto _ : state) {
    s.sink.reset(false);
    const double inner0 = s.source->inner_cpu_s;
    const double cpu0 = thread_cpu_s();
    (void)s.source->take_first_read();
    const auto t0 = BenchClock::now();
    s.worker->poll_band(0);
    const double w = seconds_since(t0);
    if (auto first = s.source->take_first_read()) {
      before_first_read += std::chrono::duration<double>(*first - t0).count();
    }
    cpu += thread_cpu_s() - cpu0;
    inner += s.source->inner_cpu_s - inner0;
    wall += w;
    notified += s.sink.values();
    ++polls;
    state.SetIterationTime(w);
  }
  const double per_poll = static_cast<double>(polls);
  state.counters["poll_ms"] = wall / per_poll * 1000;
  // The poll's own work before its first read: no request is served then.
  state.counters["ms_before_first_read"] = before_first_read / per_poll * 1000;
  state.counters["worker_cpu_ns_per_item"] =
      (cpu - inner) / per_poll / static_cast<double>(kTags) * 1e9;
  state.counters["source_cpu_ns_per_item"] = inner / per_poll / static_cast<double>(kTags) * 1e9;
  state.counters["notifications_per_s"] = static_cast<double>(notified) / per_poll;  // one poll/s
  state.counters["overruns"] = static_cast<double>(s.worker->state().poll_overruns);
}
BENCHMARK(BM_WorkerPoll)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A band of every tag read from the device in chunks of 1000; Reads go to
// the server.
DaConfig device_poll_config() {
  DaConfig config = scenario_config();
  config.read_mode = ReadMode::Device;
  config.read_chunk = 1000;
  config.read_cache_ms = 1;
  return config;
}

// Starts the worker without latency, subscribes every tag at 1000 ms and
// waits until the band polls steadily (the subscribe's initial reads may
// still run after the first poll), then turns the latency on and forgets
// the request times so far.
AskResult<std::vector<SubscribeResult>> start_steady_device_poll(Scenario& s,
                                                                 RequestTimesLog& log) {
  s.source->instant = true;
  s.start();
  Scenario::wait_until([&] { return s.status->snapshot().Connected; }, std::chrono::seconds(10));
  auto answer = s.subscribe(1000, std::chrono::milliseconds(60000));
  Scenario::wait_until([&] { return s.status->snapshot().PollCount > 1; },
                       std::chrono::seconds(30));
  s.source->instant = false;
  std::lock_guard lock(log.mutex_);
  log.waits.clear();
  log.services.clear();
  return answer;
}

// Reads and writes from another thread while a band of 100k items polls
// from the device (chunks of 1000): round trip, queue wait and service time.
void BM_WorkerRequestsDuringDevicePoll(benchmark::State& state) {
  constexpr std::size_t kTags = 100000;
  RequestTimesLog log;
  for (auto _ : state) {
    Scenario s(kTags, device_poll_config(), log);
    auto answer = start_steady_device_poll(s, log);
    (void)s.source->take_device_call_ms();
    const std::uint64_t polls_before = s.status->snapshot().PollCount;
    std::vector<double> read_rt;
    std::vector<double> write_rt;
    const auto t0 = BenchClock::now();
    std::size_t n = 0;
    while (seconds_since(t0) < 5.0) {
      const std::string& id = s.ids[(n * 7919) % kTags];
      const auto q = BenchClock::now();
      if (n % 2 == 0) {
        (void)ask_worker_reply<std::vector<opcua::DataValue>>(
            *s.sender, std::chrono::milliseconds(30000),
            [&](ReplySender<std::vector<opcua::DataValue>> reply) {
              return WorkerRequest::Read{{id}, std::move(reply)};
            });
        read_rt.push_back(seconds_since(q) * 1000);
      } else {
        (void)ask_worker_reply<opcua::StatusCode>(
            *s.sender, std::chrono::milliseconds(30000), [&](ReplySender<opcua::StatusCode> reply) {
              return WorkerRequest::Write{id, opcua::Variant(1.0), std::move(reply)};
            });
        write_rt.push_back(seconds_since(q) * 1000);
      }
      ++n;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const DaStatus st = s.status->snapshot();
    const std::vector<double> chunk_ms = s.source->take_device_call_ms();
    s.stop();
    state.SetIterationTime(seconds_since(t0));
    std::lock_guard lock(log.mutex_);
    state.counters["read_rt_p50_ms"] = percentile(read_rt, 0.5);
    state.counters["read_rt_p99_ms"] = percentile(read_rt, 0.99);
    state.counters["write_rt_p50_ms"] = percentile(write_rt, 0.5);
    state.counters["write_rt_p99_ms"] = percentile(write_rt, 0.99);
    state.counters["wait_p50_ms"] = static_cast<double>(percentile(log.waits, 0.5));
    state.counters["wait_p99_ms"] = static_cast<double>(percentile(log.waits, 0.99));
    state.counters["wait_max_ms"] = static_cast<double>(percentile(log.waits, 1.0));
    state.counters["chunk_max_ms"] = percentile(chunk_ms, 1.0);
    state.counters["service_p50_ms"] = static_cast<double>(percentile(log.services, 0.5));
    state.counters["service_p99_ms"] = static_cast<double>(percentile(log.services, 0.99));
    // The goal: a request waits no longer than one device chunk takes.
    state.counters["chunk_p50_ms"] = percentile(chunk_ms, 0.5);
    state.counters["chunk_p99_ms"] = percentile(chunk_ms, 0.99);
    state.counters["poll_ms"] = st.LastPollDurationMs;
    state.counters["polls"] = static_cast<double>(st.PollCount - polls_before);
    state.counters["requests"] = static_cast<double>(n);
    state.counters["subscribe_answered"] = answer.outcome == AskOutcome::Answered ? 1 : 0;
  }
}
BENCHMARK(BM_WorkerRequestsDuringDevicePoll)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Two UA clients reading back to back (each sends its next Read as soon as
// the last is answered) while a band of 100k items polls from the device in
// chunks of 1000: the poll period the band still reaches, and the Reads'
// round trips. Each drain before a chunk takes only the requests already
// waiting, so the readers cannot hold a chunk back for good.
void BM_WorkerClosedLoopReadersDuringDevicePoll(benchmark::State& state) {
  constexpr std::size_t kTags = 100000;
  RequestTimesLog log;
  for (auto _ : state) {
    Scenario s(kTags, device_poll_config(), log);
    auto answer = start_steady_device_poll(s, log);
    const std::uint64_t polls_before = s.status->snapshot().PollCount;
    std::atomic<bool> stop{false};
    std::vector<double> read_rt[2];
    std::vector<std::thread> readers;
    const auto t0 = BenchClock::now();
    for (int r = 0; r < 2; ++r) {
      readers.emplace_back([&, r] {
        std::size_t n = static_cast<std::size_t>(r);
        while (!stop) {
          const std::string& id = s.ids[(n * 7919) % kTags];
          n += 2;
          const auto q = BenchClock::now();
          auto got = ask_worker_reply<std::vector<opcua::DataValue>>(
              *s.sender, std::chrono::milliseconds(30000),
              [&](ReplySender<std::vector<opcua::DataValue>> reply) {
                return WorkerRequest::Read{{id}, std::move(reply)};
              });
          if (got.outcome != AskOutcome::Answered) break;
          read_rt[r].push_back(seconds_since(q) * 1000);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double elapsed = seconds_since(t0);
    const DaStatus st = s.status->snapshot();
    // The Shutdown goes in while the readers still read.
    const auto asked = BenchClock::now();
    s.stop();
    const double stop_ms = seconds_since(asked) * 1000;
    stop = true;
    for (auto& t : readers) t.join();
    state.SetIterationTime(elapsed);
    std::vector<double> rt = read_rt[0];
    rt.insert(rt.end(), read_rt[1].begin(), read_rt[1].end());
    const auto polls = static_cast<double>(st.PollCount - polls_before);
    state.counters["polls"] = polls;
    state.counters["poll_period_ms"] = polls > 0 ? elapsed * 1000 / polls : 0;
    state.counters["poll_ms"] = st.LastPollDurationMs;
    state.counters["reads"] = static_cast<double>(rt.size());
    state.counters["reads_per_s"] = static_cast<double>(rt.size()) / elapsed;
    state.counters["read_rt_p50_ms"] = percentile(rt, 0.5);
    state.counters["read_rt_p99_ms"] = percentile(rt, 0.99);
    state.counters["shutdown_ms"] = stop_ms;
    state.counters["subscribe_answered"] = answer.outcome == AskOutcome::Answered ? 1 : 0;
  }
}
BENCHMARK(BM_WorkerClosedLoopReadersDuringDevicePoll)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Four askers reading 1,000 long ids of the 100k-tag load tree per Read,
// back to back, from the read cache (the bridge under its bulk Read load,
// without the UA side): the CPU per value of the worker and of the askers,
// which copy the ids into each request and take the answers apart, and the
// worker's sleeps per Read. Each asker has its own core's view of the
// records, as the bridge's session threads do.
void BM_WorkerBulkReads(benchmark::State& state) {
  constexpr std::size_t kTags = 100000;
  constexpr std::size_t kPerRead = 1000;
  constexpr int kAskers = 4;
  QuietLog log;
  Scenario s(kTags, scenario_config(), log);
  s.source->instant = true;
  s.start();
  Scenario::wait_until([&] { return s.status->snapshot().Connected; }, std::chrono::seconds(10));
  std::vector<std::size_t> hashes;
  for (const auto& id : s.ids) hashes.push_back(id_hash(id));
  const auto read = [&](std::size_t first) {
    ItemIdList ids;
    std::size_t bytes = 0;
    for (std::size_t k = 0; k < kPerRead; ++k) bytes += s.ids[(first + k) % kTags].size();
    ids.reserve(kPerRead, bytes);
    std::vector<std::size_t> h;
    h.reserve(kPerRead);
    for (std::size_t k = 0; k < kPerRead; ++k) {
      ids.push_back(s.ids[(first + k) % kTags]);
      h.push_back(hashes[(first + k) % kTags]);
    }
    auto got = ask_worker_reply<std::vector<opcua::DataValue>>(
        *s.sender, std::chrono::milliseconds(30000),
        [&](ReplySender<std::vector<opcua::DataValue>> reply) {
          return WorkerRequest::Read{std::move(ids), std::move(reply), std::move(h)};
        });
    return got.reply && got.reply->size() == kPerRead;
  };
  // Every record made and every value cached once.
  for (std::size_t first = 0; first < kTags; first += kPerRead) (void)read(first);
  clockid_t worker_clock{};
  pthread_getcpuclockid(s.thread.native_handle(), &worker_clock);
  const auto sleeps = [&] {
    // The worker's voluntary switches, from its /proc entry.
    const auto path = fmt::format("/proc/self/task/{}/status", s.worker_tid.load());
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return 0.0;
    char line[256];
    double n = 0;
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "voluntary_ctxt_switches: %lf", &n) == 1) break;
    }
    std::fclose(f);
    return n;
  };
  double worker_cpu = 0, asker_cpu = 0, worker_sleeps = 0;
  std::size_t reads = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    // Each asker's Reads and CPU seconds, added up once they are joined.
    std::vector<std::size_t> done(kAskers, 0);
    std::vector<double> cpu(kAskers, 0);
    std::vector<std::thread> askers;
    const double w0 = thread_cpu_s(worker_clock);
    const double z0 = sleeps();
    for (int a = 0; a < kAskers; ++a) {
      askers.emplace_back([&, a] {
        const double c0 = thread_cpu_s();
        std::size_t first = static_cast<std::size_t>(a) * (kTags / kAskers);
        while (!stop && read(first)) {
          first = (first + kPerRead) % kTags;
          ++done[a];
        }
        cpu[a] = thread_cpu_s() - c0;
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    for (auto& t : askers) t.join();
    worker_cpu += thread_cpu_s(worker_clock) - w0;
    worker_sleeps += sleeps() - z0;
    for (int a = 0; a < kAskers; ++a) {
      asker_cpu += cpu[a];
      reads += done[a];
    }
  }
  s.stop();
  const double values = static_cast<double>(reads * kPerRead);
  state.counters["worker_ns_per_value"] = worker_cpu / values * 1e9;
  state.counters["asker_ns_per_value"] = asker_cpu / values * 1e9;
  state.counters["worker_sleeps_per_read"] = worker_sleeps / static_cast<double>(reads);
  state.counters["reads"] = static_cast<double>(reads);
}
BENCHMARK(BM_WorkerBulkReads)->Iterations(3)->Unit(benchmark::kMillisecond);

// 100k subscribed items; the server dies and comes back: the time from its
// return until every item has published a Good value again.
void BM_WorkerRecovery(benchmark::State& state) {
  constexpr std::size_t kTags = 100000;
  QuietLog log;
  for (auto _ : state) {
    Scenario s(kTags, scenario_config(), log);
    s.source->instant = true;
    s.start();
    Scenario::wait_until([&] { return s.status->snapshot().Connected; }, std::chrono::seconds(10));
    auto answer = s.subscribe(1000, std::chrono::milliseconds(60000));
    s.source->instant = false;
    s.source->dead = true;
    Scenario::wait_until([&] { return !s.status->snapshot().Connected; }, std::chrono::seconds(30));
    s.sink.reset(true);
    const std::size_t adds_before = s.source->add_items_calls;
    const auto t0 = BenchClock::now();
    s.source->dead = false;
    const bool all = Scenario::wait_until([&] { return s.sink.good_items() >= kTags; },
                                          std::chrono::seconds(300));
    const double back_s = seconds_since(t0);
    state.SetIterationTime(back_s);
    state.counters["recovered_s"] = all ? back_s : -1;
    state.counters["add_items_calls"] =
        static_cast<double>(s.source->add_items_calls - adds_before);
    state.counters["subscribe_answered"] = answer.outcome == AskOutcome::Answered ? 1 : 0;
    s.stop();
  }
}
BENCHMARK(BM_WorkerRecovery)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A source that keeps nothing: the memory a subscribe adds is the
// worker's alone.
class NullSource final : public DaSource {
 public:
  std::string describe() const override { return "null"; }
  DaResult<void> connect() override { return {}; }
  void disconnect() override {}
  bool is_connected() const override { return true; }
  DaResult<DaServerStatus> get_status() override { return DaServerStatus{}; }
  DaResult<bool> query_organization() override { return false; }
  DaResult<void> browse_to_root() override { return {}; }
  DaResult<void> browse_down(std::string_view) override { return {}; }
  DaResult<void> browse_up() override { return {}; }
  DaResult<DaBrowseResult> browse_children() override { return DaBrowseResult{}; }
  DaResult<GroupHandle> add_group(std::string_view, std::uint32_t) override { return ++group_; }
  DaResult<void> remove_group(GroupHandle) override { return {}; }
  DaResult<DaItemResults> add_items(GroupHandle, std::span<const std::string> ids, bool) override {
    DaItemResults out;
    out.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      out.emplace_back(DaItemInfo{++handle_, kAccessReadable, 5});
    }
    return out;
  }
  DaResult<void> remove_items(GroupHandle, std::span<const DaServerHandle>) override { return {}; }
  DaResult<DaReadResults> read_cache(GroupHandle, std::span<const DaServerHandle> h) override {
    return read(h.size());
  }
  DaResult<DaReadResults> read_device(GroupHandle, std::span<const DaServerHandle> h) override {
    return read(h.size());
  }
  DaResult<void> write(GroupHandle, DaServerHandle, VarType, const opcua::Variant&) override {
    return {};
  }

 private:
  static DaResult<DaReadResults> read(std::size_t n) {
    return DaReadResults(n, DaItemState{opcua::Variant(1.0), opcua::DateTime::now(), 0xC0});
  }
  GroupHandle group_ = 0;
  DaServerHandle handle_ = 0;
};

// Heap memory a subscribed, polled item costs the worker, beside the bytes
// of its id (the item table, the register, the band lists and one stored
// value each).
void BM_WorkerMemoryPerItem(benchmark::State& state) {
  const auto tags = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    std::vector<std::string> ids;
    std::size_t id_bytes = 0;
    {
      LoadSimTree tree(tags, 11, 250, 10);
      for (std::size_t i = 0; i < tags; ++i) {
        ids.emplace_back(tree.tag(i).item_id);
        id_bytes += ids.back().size();
      }
    }
    std::vector<SubscribeEntry> entries;
    entries.reserve(tags);
    for (std::size_t i = 0; i < tags; ++i) {
      entries.push_back(
          SubscribeEntry{ids[i], ItemHandle{1, static_cast<std::uint32_t>(i + 1)}, 1000});
    }
    QuietLog log;
    CountingSink sink;
    SystemWorkerClock clock;
    auto [tx, rx] = request_channel();
    DaConfig config = default_da_config();
    auto status = std::make_shared<SharedDaStatus>(new_da_status(config, "null"));
    const std::size_t before = heap_in_use();
    {
      Worker worker(config, std::move(rx), std::make_unique<NullSource>(), status, 2, clock, sink,
                    log);
      worker.connect_source();
      worker.subscribe_items(entries);
      // Steady state: the first reads have been made.
      worker.state().initial_pending.clear();
      worker.poll_band(0);
      const std::size_t after = heap_in_use();
      const double per_item = static_cast<double>(after - before) / static_cast<double>(tags);
      state.counters["bytes_per_item"] = per_item;
      state.counters["id_bytes_per_item"] =
          static_cast<double>(id_bytes) / static_cast<double>(tags);
      state.counters["beside_id"] =
          per_item - static_cast<double>(id_bytes) / static_cast<double>(tags);
    }
  }
}
BENCHMARK(BM_WorkerMemoryPerItem)->Arg(10000)->Arg(100000)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
