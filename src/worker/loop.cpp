// The worker thread's main loop: one request per wake-up, band polls and
// housekeeping when a wait times out, reconnects while the connection is
// down, and the first reads of newly subscribed items.

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>

#include "opcua/status_codes.h"
#include "worker/codes.h"
#include "worker/worker.h"

namespace korvo {

namespace {

using std::chrono::milliseconds;

constexpr Duration kMaxWait = milliseconds(500);
constexpr Duration kMinWaitConnected = milliseconds(10);
constexpr Duration kMinWaitDisconnected = milliseconds(50);

std::string exception_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

bool Worker::band_counts(std::size_t band) const {
  const BandState& b = state_.bands[band];
  return b.group.has_value() || !b.refused.empty();
}

Duration Worker::receive_timeout() {
  const Instant now = clock_.now();
  if (state_.connected) {
    Duration wait = kMaxWait;
    for (std::size_t i = 0; i < state_.band_count; ++i) {
      if (!band_counts(i)) continue;
      const Instant due = state_.bands[i].last_poll + milliseconds(band_rate_ms(i));
      wait = std::min(wait, due > now ? due - now : Duration::zero());
    }
    return std::max(wait, kMinWaitConnected);
  }
  Duration wait = reconnect_interval();
  if (state_.next_reconnect) {
    wait = *state_.next_reconnect > now ? *state_.next_reconnect - now : Duration::zero();
  }
  return wait <= kMinWaitDisconnected ? kMinWaitDisconnected : wait;
}

bool Worker::work_overdue(Instant now) const {
  if (!state_.connected) return state_.next_reconnect && now >= *state_.next_reconnect;
  for (std::size_t i = 0; i < state_.band_count; ++i) {
    if (band_counts(i) && now - state_.bands[i].last_poll >= milliseconds(band_rate_ms(i))) {
      return true;
    }
  }
  return false;
}

void Worker::timed_out_work() {
  const Instant now = clock_.now();
  if (!state_.connected) {
    if (!state_.next_reconnect || now >= *state_.next_reconnect) {
      try {
        connect_source();
      } catch (...) {
        fault("the reconnect", std::current_exception());
        // Tried again one interval later, as after a failed connect.
        if (!state_.connected) state_.next_reconnect = clock_.now() + reconnect_interval();
      }
    }
    return;
  }
  for (std::size_t i = 0; i < state_.band_count; ++i) {
    if (!band_counts(i)) continue;
    if (now - state_.bands[i].last_poll < milliseconds(band_rate_ms(i))) continue;
    // The next due instant is this `now` plus the rate, however long the
    // poll takes.
    state_.bands[i].last_poll = now;
    try {
      poll_band(i);
    } catch (...) {
      fault(fmt::format("the poll of band {}", i), std::current_exception());
    }
    // A Shutdown taken inside the poll ends the loop at the end of this
    // turn: nothing more is read.
    if (!state_.connected || state_.stopping) return;
  }
  try {
    expire_idle_items();
  } catch (...) {
    fault("the idle-item sweep", std::current_exception());
  }
  try {
    refresh_status();
  } catch (...) {
    fault("the status refresh", std::current_exception());
  }
}

void Worker::fault(std::string_view what, const std::exception_ptr& failure) {
  ++state_.faults;
  log(LogLevel::Error, kWorkerTarget, "DA worker: {} failed: {}", what, exception_text(failure));
}

bool Worker::run_turn() {
  Received got = clock_.receive(state_.requests, receive_timeout());
  if (got.status == Receive::Closed) return false;
  if (got.status == Receive::Request) {
    if (got.request->request.is<WorkerRequest::Shutdown>()) return false;
    dispatch_request(std::move(*got.request));
    // A steady stream of requests must not starve polling and reconnects:
    // overdue work runs right after the request.
    if (work_overdue(clock_.now())) timed_out_work();
  } else {
    timed_out_work();
  }

  if (state_.stopping) return false;
  if (state_.initial_pending.empty()) return true;
  if (!state_.connected) {
    state_.initial_pending.clear();
    return true;
  }
  try {
    initial_reads();
  } catch (...) {
    fault("the initial reads", std::current_exception());
  }
  // A Shutdown taken between their chunks ends the loop now: the next turn
  // would wait and poll first.
  return !state_.stopping;
}

void Worker::initial_reads() {
  std::set<std::string, std::less<>> ids;
  ids.swap(state_.initial_pending);

  struct Entry {
    const std::string* item_id;
    ItemSlot slot;
    DaServerHandle server_handle;
  };
  // Per source (cache, device), per group, in ascending id order.
  std::map<GroupHandle, std::vector<Entry>> lists[2];
  for (const std::string& id : ids) {
    auto it = state_.items.find(id);
    if (it == state_.items.end()) continue;
    const WorkerItem& item = it->second;
    const bool subscribed =
        std::any_of(item.band_refs.begin(), item.band_refs.end(), [](auto n) { return n != 0; });
    if (!subscribed || item.slot.is_unassigned()) continue;
    // Cache mode reads a refused item from nowhere until its band group
    // takes it; its status says so already.
    if (item.refused && state_.config.read_mode == ReadMode::Cache) continue;
    const bool cache = item.slot.kind == ItemSlot::Kind::Band &&
                       state_.config.read_mode != ReadMode::Device && !item.limp &&
                       !state_.bands[item.slot.band].limp_since;
    lists[cache ? 0 : 1][item.group].push_back(Entry{&id, item.slot, item.server_handle});
  }

  const std::size_t chunk_size = std::max<std::uint64_t>(state_.config.read_chunk, 1);
  for (int s = 0; s < 2; ++s) {
    const ReadSource source = s == 0 ? ReadSource::Cache : ReadSource::Device;
    for (const auto& [group, entries] : lists[s]) {
      const std::size_t chunks = (entries.size() + chunk_size - 1) / chunk_size;
      for (std::size_t k = 0; k < chunks; ++k) {
        if (!drain_requests()) return;
        // A request served just now may have moved an item: read only the
        // entries whose record still sits where it was listed.
        std::vector<const std::string*> chunk_ids;
        std::vector<DaServerHandle> handles;
        const std::size_t end = std::min(entries.size(), (k + 1) * chunk_size);
        for (std::size_t j = k * chunk_size; j < end; ++j) {
          const Entry& e = entries[j];
          auto it = state_.items.find(*e.item_id);
          if (it == state_.items.end() || it->second.slot != e.slot || it->second.group != group ||
              it->second.server_handle != e.server_handle) {
            continue;
          }
          chunk_ids.push_back(e.item_id);
          handles.push_back(e.server_handle);
        }
        if (handles.empty()) continue;

        const opcua::DateTime read_time = clock_.wall_now();
        auto result = da_read(source, group, handles, ReadPurpose::Initial, std::nullopt, k + 1,
                              chunks, *chunk_ids.front());
        std::vector<ReadSample> samples;
        samples.reserve(chunk_ids.size());
        if (result) {
          const std::size_t n = std::min(result->size(), chunk_ids.size());
          for (std::size_t j = 0; j < n; ++j) {
            const auto& r = (*result)[j];
            const std::string& id = *chunk_ids[j];
            if (!r) {
              samples.push_back(ReadSample{id, error_value(id, r.error(), read_time)});
              continue;
            }
            opcua::DataValue dv(r->value, quality_status(r->quality));
            dv.source_timestamp =
                state_.config.source_timestamp == TimestampMode::Da ? r->timestamp : read_time;
            dv.server_timestamp = read_time;
            samples.push_back(ReadSample{id, std::move(dv)});
          }
        } else {
          if (is_connection_lost(result.error())) {
            mark_disconnected(result.error());
            return;
          }
          const opcua::StatusCode status = da_error_status(result.error(), false);
          for (const std::string* id : chunk_ids) {
            opcua::DataValue dv = opcua::DataValue::from_status(status);
            dv.server_timestamp = read_time;
            samples.push_back(ReadSample{*id, std::move(dv)});
          }
        }
        apply_read_results(std::move(samples));
      }
    }
  }
}

void Worker::finish() {
  try {
    state_.source->disconnect();
  } catch (...) {
    log(LogLevel::Error, kWorkerTarget, "DA worker: disconnect failed: {}",
        exception_text(std::current_exception()));
  }
  log(LogLevel::Info, kWorkerTarget, "DA worker stopped");
  // Requests still queued are dropped unanswered; their askers learn it at
  // once.
  RequestReceiver dropped = std::move(state_.requests);
}

void Worker::run() {
  try {
    connect_source();
    while (run_turn()) {
    }
  } catch (...) {
    log(LogLevel::Error, kWorkerTarget, "DA worker: unexpected failure, stopping: {}",
        exception_text(std::current_exception()));
  }
  finish();
}

void worker_main(DaConfig config, RequestReceiver requests, DaSourceFactory factory,
                 PublicationSink& subscriptions, std::shared_ptr<SharedDaStatus> status,
                 std::uint16_t namespace_index, WorkerClock& clock, WorkerLog& log) {
  std::unique_ptr<DaSource> source;
  try {
    source = factory();
  } catch (const std::exception& e) {
    log.write(LogLevel::Error, kWorkerTarget,
              fmt::format("DA worker: the DA source could not be built: {}", e.what()));
  }
  if (!source) {
    if (log.enabled(LogLevel::Info, kWorkerTarget)) {
      log.write(LogLevel::Info, kWorkerTarget, "DA worker stopped");
    }
    return;  // the receiver goes with this frame: askers get no answer at once
  }
  Worker worker(std::move(config), std::move(requests), std::move(source), std::move(status),
                namespace_index, clock, subscriptions, log);
  worker.run();
}

void run_worker(DaConfig config, RequestReceiver requests, DaSourceFactory factory,
                std::shared_ptr<PublicationSink> subscriptions,
                std::shared_ptr<SharedDaStatus> status, std::uint16_t namespace_index) {
  GlobalWorkerLog log;
  try {
    SystemWorkerClock clock;
    worker_main(std::move(config), std::move(requests), std::move(factory), *subscriptions,
                std::move(status), namespace_index, clock, log);
  } catch (const std::exception& e) {
    log.write(LogLevel::Error, kWorkerTarget, fmt::format("DA worker failed: {}", e.what()));
  } catch (...) {
    log.write(LogLevel::Error, kWorkerTarget, "DA worker failed: unknown exception");
  }
}

}  // namespace korvo
