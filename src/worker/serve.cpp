// Serving the requests of the UA side: the frame common to every request,
// and the work of Browse, Read, Attributes, Write and SetPrefetch.

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <set>

#include <fmt/ranges.h>

#include "opcua/prefetch.h"
#include "opcua/status_codes.h"
#include "worker/browse_path.h"
#include "worker/codes.h"
#include "worker/id_hash.h"
#include "worker/worker.h"

namespace korvo {

namespace {

using std::chrono::milliseconds;

constexpr std::string_view kSkipped = "SKIPPED, the client stopped waiting";

std::int64_t whole_ms(Duration d) {
  return std::chrono::duration_cast<milliseconds>(d).count();
}

opcua::DataValue status_value(opcua::StatusCode status, opcua::DateTime server_time) {
  opcua::DataValue dv = opcua::DataValue::from_status(status);
  dv.server_timestamp = server_time;
  return dv;
}

// How many ids differ; for the summaries of Reads whose records are not
// looked at, which count an id named twice once as the others do.
std::size_t distinct_count(const ItemIdList& ids) {
  std::vector<std::string_view> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  return static_cast<std::size_t>(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
}

template <class Request>
bool reply_closed(const Request& request) {
  if constexpr (requires { request.reply; }) {
    return request.reply.is_closed();
  } else {
    return false;
  }
}

}  // namespace

void Worker::dispatch_request(QueuedRequest queued) {
  const Instant start = clock_.now();
  const Duration waited = start - queued.queued_at;
  state_.request_wait_max = std::max(state_.request_wait_max, waited);
  if (queued.request.is<WorkerRequest::Shutdown>()) return;

  std::string summary;
  try {
    summary = std::visit(
        [&](auto& request) -> std::string {
          using T = std::decay_t<decltype(request)>;
          if (reply_closed(request)) {
            ++state_.requests_skipped;
            if constexpr (std::is_same_v<T, WorkerRequest::Browse>) {
              return fmt::format("browse {}: {}", browse_path_text(request.path), kSkipped);
            } else if constexpr (std::is_same_v<T, WorkerRequest::Read>) {
              return fmt::format("read {} items: {}", distinct_count(request.item_ids), kSkipped);
            } else if constexpr (std::is_same_v<T, WorkerRequest::Attributes>) {
              return fmt::format("attributes of {} items: {}", request.item_ids.size(), kSkipped);
            } else if constexpr (std::is_same_v<T, WorkerRequest::Subscribe>) {
              return fmt::format("subscribe {} items: {}", request.entries.size(), kSkipped);
            } else if constexpr (std::is_same_v<T, WorkerRequest::Write>) {
              return fmt::format("write '{}': {}; nothing was written", request.item_id, kSkipped);
            }
            return {};
          }
          if constexpr (std::is_same_v<T, WorkerRequest::Browse>) {
            return serve_browse(request);
          } else if constexpr (std::is_same_v<T, WorkerRequest::Read>) {
            return serve_read(request);
          } else if constexpr (std::is_same_v<T, WorkerRequest::Attributes>) {
            return serve_attributes(request);
          } else if constexpr (std::is_same_v<T, WorkerRequest::Write>) {
            return serve_write(request);
          } else if constexpr (std::is_same_v<T, WorkerRequest::SetPrefetch>) {
            return serve_prefetch(request);
          } else if constexpr (std::is_same_v<T, WorkerRequest::Subscribe>) {
            return serve_subscribe(request);
          } else if constexpr (std::is_same_v<T, WorkerRequest::Modify>) {
            return serve_modify(request);
          } else if constexpr (std::is_same_v<T, WorkerRequest::SetMonitoringMode>) {
            return serve_set_monitoring_mode(request);
          } else if constexpr (std::is_same_v<T, WorkerRequest::Unsubscribe>) {
            return serve_unsubscribe(request);
          } else {
            return {};
          }
        },
        queued.request.payload);
  } catch (const std::exception& e) {
    // The request's reply channel goes with it: the asker is told at once.
    ++state_.faults;
    log(LogLevel::Error, kWorkerTarget, "DA worker: a request failed: {}", e.what());
    summary = fmt::format("request failed: {}", e.what());
  } catch (...) {
    ++state_.faults;
    log(LogLevel::Error, kWorkerTarget, "DA worker: a request failed: unknown exception");
    summary = "request failed: unknown exception";
  }
  // Drop the payload (and with it a reply channel not answered) before the
  // bookkeeping.
  queued.request.payload = WorkerRequest::Shutdown{};

  const double waited_ms = duration_ms(waited);
  const double wait_max_ms = duration_ms(state_.request_wait_max);
  const std::uint64_t skipped = state_.requests_skipped;
  const auto waiting = static_cast<std::uint32_t>(state_.requests.waiting());
  state_.status->write([&](DaStatus& s) {
    s.LastRequestWaitMs = waited_ms;
    s.RequestWaitMaxMs = wait_max_ms;
    s.RequestsSkipped = skipped;
    s.RequestsWaiting = waiting;
  });

  if (log_.enabled(LogLevel::Debug, kRequestTarget)) {
    log_.write(LogLevel::Debug, kRequestTarget,
               fmt::format("DA worker: {}; waited {} ms in the queue, took {} ms", summary,
                           whole_ms(waited), whole_ms(clock_.now() - start)));
  }
}

std::string Worker::serve_browse(WorkerRequest::Browse& request) {
  // The path's text only for the log lines that show it: a walk of a large
  // tree browses hundreds of thousands of branches.
  const bool summarised = log_.enabled(LogLevel::Debug, kRequestTarget);
  const bool timed = log_.enabled(LogLevel::Debug, kTimingTarget);
  const std::string path = summarised || timed ? browse_path_text(request.path) : std::string();
  DaResult<DaBrowseResult> result = DaError::not_connected();
  // While disconnected the reconnect is already scheduled: a browse must not
  // postpone it.
  if (state_.connected) {
    const Instant start = clock_.now();
    result = state_.source->browse_path(request.path);
    const Duration elapsed = clock_.now() - start;
    if (timed) {
      log_da_call("browse", fmt::format("chain={}", path), elapsed,
                  result ? nullptr : &result.error());
    }
    if (!result && is_connection_lost(result.error())) mark_disconnected(result.error());
  }
  std::string summary;
  if (summarised) {
    summary = result ? fmt::format("browse {}: {} branches, {} leaves", path,
                                   result->branches.size(), result->leaves.size())
                     : fmt::format("browse {}: FAILED {}", path, result.error().message());
  }
  (void)request.reply.send(std::move(result));
  return summary;
}

std::string Worker::serve_read(WorkerRequest::Read& request) {
  const auto& ids = request.item_ids;
  const opcua::DateTime now = clock_.wall_now();
  const bool poll_stamps = state_.config.source_timestamp == TimestampMode::Poll;
  // The answers are written where the reply takes them; a slot never
  // answered (the connection was lost on the way) says BadNotConnected.
  // Each is built once, in order, from the kept value or as a blank that a
  // later step fills: a vector sized first would write every answer twice.
  std::vector<opcua::DataValue> answers;
  answers.reserve(ids.size());
  const opcua::DataValue blank;
  std::vector<bool> answered(ids.size(), false);
  std::size_t from_cache = 0;
  std::size_t added = 0;
  std::size_t cache_reads = 0;
  std::size_t device_reads = 0;
  std::size_t calls = 0;
  // The positions of ids named again in the request, with their first
  // position: served once, and answered by copying the first answer last.
  struct Repeat {
    std::size_t pos;
    std::size_t first;
  };
  std::vector<Repeat> repeats;
  const bool looked_up = state_.connected;  // else no record is looked at

  if (looked_up) {
    if (++state_.read_stamp == 0) {
      for (auto& [id, record] : state_.items) record.read_stamp = 0;
      state_.read_stamp = 1;
    }
    const std::uint32_t stamp = state_.read_stamp;
    const Instant mono = clock_.now();
    const Duration window = milliseconds(read_cache_window_ms());
    std::vector<std::size_t> pending;
    // The records of many ids are found together (see ItemIndex); those
    // not indexed yet are looked up, or added, one by one. Every id has its
    // record from here on, and nothing below erases one: the rest of the
    // Read works on `entries` without looking an id up again.
    std::vector<ItemEntry*> entries;
    std::vector<std::size_t> hashes = std::move(request.hashes);
    state_.read_index.find_many(
        ids, hashes, entries, [](std::string_view id) { return id_hash(id); },
        [](const ItemEntry& e) { return e.first.view(); },
        [](const ItemEntry& e) { return e.first.head_address(); });
    // The lookup fetched each record's first line; the loop below also
    // reads the lines of its kept value and times, and the copy of a shared
    // value (a string) increments a count that the last Read's asker, on
    // another core, decremented. The answers go to memory that asker freed.
    // All of it is fetched some records ahead.
    constexpr std::size_t kRecordAhead = 12;
    constexpr std::size_t kCountAhead = 6;
    constexpr std::size_t kAnswerAhead = 16;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i + kAnswerAhead < ids.size()) {
        opcua::prefetch_lines_for_write(answers.data() + i + kAnswerAhead,
                                        sizeof(opcua::DataValue));
      }
      if (i + kRecordAhead < ids.size()) {
        if (const ItemEntry* ahead = entries[i + kRecordAhead]) {
          opcua::prefetch_line(&ahead->second.value);
          opcua::prefetch_line(&ahead->second.value_time);
        }
      }
      if (i + kCountAhead < ids.size()) {
        if (const ItemEntry* ahead = entries[i + kCountAhead]) {
          if (const void* count = ahead->second.value.shared_count_hint()) {
            opcua::prefetch_line_for_write(count);
          }
        }
      }
      ItemEntry*& entry = entries[i];
      if (entry == nullptr) {
        entry = &item_record(ids[i]);
        state_.read_index.insert(hashes[i], entry);
      }
      WorkerItem& item = entry->second;
      if (item.read_stamp == stamp) {
        repeats.push_back({i, item.read_pos});
        answers.push_back(blank);  // not counted as bad below
        answered[i] = true;
        continue;
      }
      item.read_stamp = stamp;
      item.read_pos = static_cast<std::uint32_t>(i);
      item.last_used = mono;
      if (item.value && item.value_time && mono - *item.value_time <= window) {
        opcua::DataValue& dv = item.value.append_to(answers);
        answered[i] = true;
        if (poll_stamps) dv.source_timestamp = now;
        dv.server_timestamp = now;
        ++from_cache;
      } else {
        answers.push_back(blank);
        pending.push_back(i);
      }
    }

    if (!pending.empty()) {
      std::vector<std::string> to_add;
      std::set<std::string_view> listed;
      for (std::size_t i : pending) {
        if (entries[i]->second.slot.is_unassigned() && listed.insert(ids[i]).second) {
          to_add.emplace_back(ids[i]);
        }
      }
      added = to_add.size();
      decltype(add_ondemand_items(to_add)) failures;
      if (!to_add.empty()) failures = add_ondemand_items(to_add);

      struct Pending {
        std::size_t pos;
        DaServerHandle handle;
      };
      std::map<GroupHandle, std::vector<Pending>> lists[2];  // cache, device
      for (std::size_t i : pending) {
        const WorkerItem& item = entries[i]->second;
        if (item.slot.is_unassigned()) {
          auto f = failures.find(std::string(ids[i]));
          answers[i] = f != failures.end() ? error_value(ids[i], f->second, now)
                                           : status_value(opcua::status::BadNotConnected, now);
          answered[i] = true;
          continue;
        }
        const bool device =
            item.slot.kind == ItemSlot::Kind::OnDemand || item.limp ||
            state_.config.read_mode == ReadMode::Device ||
            (item.slot.kind == ItemSlot::Kind::Band && state_.bands[item.slot.band].limp_since);
        lists[device ? 1 : 0][item.group].push_back(Pending{i, item.server_handle});
      }

      // What the Read learns goes through the change rule like a poll's
      // results: storing it silently would hide a change from subscribers.
      // A connection lost by a later chunk publishes BadNotConnected for
      // every item; the earlier chunks' values must not undo it.
      std::vector<ReadSample> samples;
      const std::uint64_t read_seq = state_.store_seq;
      const bool cache_mode = state_.config.read_mode == ReadMode::Cache;
      const std::size_t chunk_size = std::max<std::uint64_t>(state_.config.read_chunk, 1);
      for (int s = 0; s < 2 && state_.connected; ++s) {
        const ReadSource source = s == 0 ? ReadSource::Cache : ReadSource::Device;
        for (const auto& [group, list] : lists[s]) {
          const std::size_t chunks = (list.size() + chunk_size - 1) / chunk_size;
          for (std::size_t k = 0; k < chunks && state_.connected; ++k) {
            const std::size_t begin = k * chunk_size;
            const std::size_t end = std::min(list.size(), begin + chunk_size);
            std::vector<DaServerHandle> handles;
            handles.reserve(end - begin);
            for (std::size_t j = begin; j < end; ++j) handles.push_back(list[j].handle);
            ++calls;
            (s == 0 ? cache_reads : device_reads) += handles.size();
            auto result = da_read(source, group, handles, ReadPurpose::Read, std::nullopt, k + 1,
                                  chunks, ids[list[begin].pos]);
            if (!result) {
              if (is_connection_lost(result.error())) mark_disconnected(result.error());
              const opcua::StatusCode status = da_error_status(result.error(), false);
              for (std::size_t j = begin; j < end; ++j) {
                answers[list[j].pos] = status_value(status, now);
                answered[list[j].pos] = true;
              }
              continue;
            }
            const std::size_t n = std::min(result->size(), end - begin);
            for (std::size_t j = 0; j < n; ++j) {
              const std::size_t pos = list[begin + j].pos;
              const auto& r = (*result)[j];
              opcua::DataValue dv;
              if (r) {
                dv = opcua::DataValue(r->value, quality_status(r->quality));
                dv.source_timestamp = poll_stamps ? now : r->timestamp;
                dv.server_timestamp = now;
              } else {
                dv = error_value(ids[pos], r.error(), now);
              }
              // A refused item in cache mode keeps the Bad status that tells
              // its subscribers it is not polled.
              if (ItemEntry* entry = entries[pos]; !(cache_mode && entry->second.refused)) {
                samples.push_back(ReadSample{{}, dv, entry, read_seq});
              }
              answers[pos] = std::move(dv);
              answered[pos] = true;
            }
          }
        }
      }
      apply_read_results(std::move(samples), false);
    }
  }

  // Disconnected before the lookup: every answer is still to be made.
  while (answers.size() < ids.size()) answers.push_back(blank);
  std::size_t bad = 0;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    opcua::DataValue& answer = answers[i];
    if (!answered[i]) answer = status_value(opcua::status::BadNotConnected, now);
    if (answer.status && answer.status->is_bad()) ++bad;
  }
  // A repeat's first answer is final by now; the summary counts each item
  // once, as the DA calls did. Without the lookup every item is bad once,
  // however often it is named.
  for (const Repeat& r : repeats) answers[r.pos] = answers[r.first];
  const std::size_t items = looked_up ? ids.size() - repeats.size() : distinct_count(ids);
  if (!looked_up) bad = items;
  (void)request.reply.send(std::move(answers));
  return fmt::format(
      "read {} items: {} from the read cache, {} added, {} cache reads, {} device reads in {} DA "
      "calls, {} bad",
      items, from_cache, added, cache_reads, device_reads, calls, bad);
}

std::uint64_t Worker::read_cache_window_ms() const {
  if (state_.config.read_cache_ms) return std::max<std::uint64_t>(*state_.config.read_cache_ms, 1);
  const auto& rates = state_.config.sampling_rates_ms;
  if (!rates.empty()) return std::max<std::uint64_t>(rates.front(), 1);
  return 1000;
}

std::vector<ItemAttributes> Worker::item_attributes(std::span<const std::string> item_ids,
                                                    Instant now) {
  std::vector<ItemAttributes> out;
  out.reserve(item_ids.size());
  for (const auto& id : item_ids) {
    auto it = state_.items.find(id);
    if (it == state_.items.end()) {
      out.push_back(ItemAttributes::unknown());
      continue;
    }
    it->second.last_used = now;
    out.push_back(it->second.attributes);
  }
  return out;
}

std::string Worker::serve_attributes(WorkerRequest::Attributes& request) {
  std::size_t added = 0;
  if (state_.connected) {
    std::vector<std::string> to_add;
    std::set<std::string_view> listed;
    for (const auto& id : request.item_ids) {
      auto it = state_.items.find(id);
      if ((it == state_.items.end() || !it->second.attributes.known) && listed.insert(id).second) {
        to_add.push_back(id);
      }
    }
    added = to_add.size();
    if (!to_add.empty()) (void)add_ondemand_items(to_add);
  }
  auto answers = item_attributes(request.item_ids, clock_.now());
  const auto unknown = static_cast<std::size_t>(
      std::count_if(answers.begin(), answers.end(), [](const auto& a) { return !a.known; }));
  (void)request.reply.send(std::move(answers));
  return fmt::format("attributes of {} items: {} added to the server, {} still unknown",
                     request.item_ids.size(), added, unknown);
}

std::string Worker::serve_write(WorkerRequest::Write& request) {
  const std::string& id = request.item_id;
  opcua::StatusCode status = opcua::status::Good;
  if (!state_.connected) {
    status = opcua::status::BadNotConnected;
  } else {
    bool refused = false;
    auto it = state_.items.find(id);
    if (it == state_.items.end() || it->second.slot.is_unassigned()) {
      // An item result never means a lost connection, whatever its code;
      // only a failed call or group creation can.
      bool per_item = false;
      auto added = add_ondemand(id, &per_item);
      if (!added) {
        if (!per_item && is_connection_lost(added.error())) mark_disconnected(added.error());
        status = da_error_status(added.error(), true);
        refused = true;
      }
      it = state_.items.find(id);
    }
    if (!refused) {
      if (it == state_.items.end() || it->second.slot.is_unassigned()) {
        status = opcua::status::BadNodeIdUnknown;
      } else {
        WorkerItem& item = it->second;
        const VarType type = item.attributes.known ? item.attributes.canonical_type : VarType{0};
        const Instant start = clock_.now();
        auto written = state_.source->write(item.group, item.server_handle, type, request.value);
        const Duration elapsed = clock_.now() - start;
        if (log_.enabled(LogLevel::Debug, kTimingTarget)) {
          log_da_call("write", fmt::format("group={} item=\"{}\"", item.group, id), elapsed,
                      written ? nullptr : &written.error());
        }
        if (written) {
          // The next Read must see the written value, not the stored one,
          // and no sample read before the write may be stored as fresh.
          item.value_time.reset();
          item.stored_seq = ++state_.store_seq;
        } else {
          if (is_connection_lost(written.error())) mark_disconnected(written.error());
          status = da_error_status(written.error(), true);
        }
      }
    }
  }
  (void)request.reply.send(status);
  return fmt::format("write '{}': {}", id, status.to_string());
}

std::string Worker::serve_prefetch(WorkerRequest::SetPrefetch& request) {
  state_.prefetch_ids = std::move(request.item_ids);
  prefetch_types();
  return fmt::format("prefetch list set ({} items)", state_.prefetch_ids.size());
}

void Worker::prefetch_types() {
  if (state_.prefetch_ids.empty() || !state_.connected) return;
  const Instant start = clock_.now();
  const std::vector<std::string> ids = state_.prefetch_ids;
  const auto failures = add_ondemand_items(ids);
  log(LogLevel::Info, kWorkerTarget,
      "prefetched the types of {} items in {} ms ({} refused by the server)", ids.size(),
      whole_ms(clock_.now() - start), failures.size());
}

}  // namespace korvo
