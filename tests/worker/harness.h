#pragma once

// The worker tests' harness: a hand-advanced clock that the queue wait
// honours, a scripted DA source with a real group and handle model, a fake
// publication sink and a log capture, wired into one Worker.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.h"
#include "da/source.h"
#include "worker/worker.h"

namespace korvo::test {

using namespace std::chrono_literals;

// Monotonic and wall time that move only when told. A timed wait on an
// empty queue lets its whole time-out pass at once.
class FakeClock final : public WorkerClock {
 public:
  // 2026-01-01T00:00:00Z
  static constexpr std::int64_t kWallStartTicks = 134'115'552'000'000'000;

  Instant now() override { return base_ + Duration(offset_.load()); }
  opcua::DateTime wall_now() override {
    return opcua::DateTime::from_ticks(kWallStartTicks + offset_.load() / 100);
  }
  Received receive(RequestReceiver& requests, Duration timeout) override;

  void advance(Duration d) { offset_ += d.count(); }
  // For request_channel, so that queue stamps use this clock.
  MonotonicNow monotonic() {
    return [this] { return now(); };
  }
  Instant start() const { return base_; }

 private:
  Instant base_ = Instant(std::chrono::hours(1000));
  std::atomic<Duration::rep> offset_{0};
};

// An item of the scripted server's catalogue.
struct ScriptedItem {
  opcua::Variant value = 1.5;
  std::uint16_t quality = 0xC0;
  opcua::DateTime timestamp = opcua::DateTime::from_ticks(FakeClock::kWallStartTicks);
  std::uint32_t access_rights = kAccessReadable | kAccessWritable;
  VarType canonical_type = 5;  // VT_R8
};

// One call into the source, as the worker made it.
struct DaCall {
  explicit DaCall(std::string op, GroupHandle group = 0, std::vector<std::string> item_ids = {},
                  std::vector<DaServerHandle> handles = {}, bool active = false)
      : op(std::move(op)),
        group(group),
        item_ids(std::move(item_ids)),
        handles(std::move(handles)),
        active(active) {}

  std::string op;  // the DaSource operation's name
  GroupHandle group = 0;
  std::vector<std::string> item_ids;  // added, or resolved from the handles ("?" if stale)
  std::vector<DaServerHandle> handles;
  bool active = false;         // add_items
  VarType canonical_type = 0;  // write
};

// A DA source that behaves like a server with groups and handles: handles
// are never reused, so a stale handle fails per item with
// OPC_E_INVALIDHANDLE exactly as on a server; an unknown group fails the
// call. Failures are scripted per operation and call number, or per item;
// latency passes on the test clock.
class ScriptedDaSource final : public DaSource {
 public:
  struct Member {
    std::string item_id;
    bool active = false;
  };
  struct Group {
    std::string name;
    std::uint32_t rate_ms = 0;
    std::map<DaServerHandle, Member> members;
  };

  explicit ScriptedDaSource(FakeClock* clock = nullptr) : clock_(clock) {
    status_.vendor_info = "Scripted Vendor";
    status_.version = "1.0.0";
    status_.server_state = 1;
  }

  // --- scripting
  void set_item(const std::string& id, ScriptedItem item = {}) { catalogue_[id] = std::move(item); }
  ScriptedItem& item(const std::string& id) { return catalogue_.at(id); }
  void remove_item(const std::string& id) { catalogue_.erase(id); }
  // The `call_number`-th call of `op` (from 1) fails as a whole; 0: every call.
  void fail_call(std::string op, DaError error, int call_number = 0);
  // The item's entry in the results of `op` (add_items, read_cache,
  // read_device, write; "add_items_active" and "add_items_inactive" for the
  // adds to active or inactive groups only) is this error.
  void fail_item(std::string op, std::string item_id, DaError error);
  void clear_failures();
  // Every call of `op` throws (a fault inside the source); empty: none.
  void throw_on(std::string op) { throw_on_ = std::move(op); }
  // Time that passes on the clock per call and per item of `op`.
  void set_latency(std::string op, Duration per_call, Duration per_item = {});
  void set_status(DaServerStatus status) { status_ = std::move(status); }
  // Called with every call as it begins (after its latency has passed).
  std::function<void(const DaCall&)> on_call;

  // --- inspection
  const std::vector<DaCall>& calls() const { return calls_; }
  std::size_t count(std::string_view op) const;
  void clear_calls() { calls_.clear(); }
  const std::map<GroupHandle, Group>& groups() const { return groups_; }
  std::optional<GroupHandle> group_named(std::string_view name) const;

  // --- DaSource
  std::string describe() const override { return "scripted DA server"; }
  DaResult<void> connect() override;
  void disconnect() override;
  bool is_connected() const override { return connected_; }
  DaResult<DaServerStatus> get_status() override;
  DaResult<bool> query_organization() override;
  DaResult<void> browse_to_root() override;
  DaResult<void> browse_down(std::string_view branch) override;
  DaResult<void> browse_up() override;
  DaResult<DaBrowseResult> browse_children() override;
  DaResult<GroupHandle> add_group(std::string_view name, std::uint32_t update_rate_ms) override;
  DaResult<void> remove_group(GroupHandle group) override;
  DaResult<DaItemResults> add_items(GroupHandle group, std::span<const std::string> item_ids,
                                    bool active) override;
  DaResult<void> remove_items(GroupHandle group, std::span<const DaServerHandle> handles) override;
  DaResult<DaReadResults> read_cache(GroupHandle group,
                                     std::span<const DaServerHandle> handles) override;
  DaResult<DaReadResults> read_device(GroupHandle group,
                                      std::span<const DaServerHandle> handles) override;
  DaResult<void> write(GroupHandle group, DaServerHandle item, VarType canonical_type,
                       const opcua::Variant& value) override;

 private:
  struct CallFailure {
    std::string op;
    int call_number;
    DaError error;
  };
  struct ItemFailure {
    std::string op;
    std::string item_id;
    DaError error;
  };
  struct Latency {
    Duration per_call{};
    Duration per_item{};
  };

  // Logs the call, lets its latency pass and returns the scripted failure
  // of this call, if any.
  std::optional<DaError> begin(DaCall call, std::size_t items);
  const DaError* item_failure(std::string_view op, std::string_view item_id) const;
  DaResult<DaReadResults> read(std::string_view op, GroupHandle group,
                               std::span<const DaServerHandle> handles, bool cache);

  FakeClock* clock_;
  std::map<std::string, ScriptedItem, std::less<>> catalogue_;
  std::map<GroupHandle, Group> groups_;
  GroupHandle next_group_ = 1;
  DaServerHandle next_handle_ = 100;
  bool connected_ = false;
  DaServerStatus status_;
  std::vector<DaCall> calls_;
  std::map<std::string, int, std::less<>> call_counts_;
  std::vector<CallFailure> call_failures_;
  std::vector<ItemFailure> item_failures_;
  std::map<std::string, Latency, std::less<>> latency_;
  std::vector<std::string> browse_position_;
  std::string throw_on_;
};

// Every batch handed to the UA side, with the thread that handed it.
class FakeSink final : public PublicationSink {
 public:
  struct Batch {
    std::vector<ItemUpdate> updates;
    std::thread::id thread;
  };
  void notify_data_changes(std::vector<ItemUpdate> updates) override {
    std::lock_guard lock(mutex_);
    batches_.push_back(Batch{std::move(updates), std::this_thread::get_id()});
  }
  std::vector<Batch> batches() const {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    batches_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Batch> batches_;
};

// The worker's log lines; every level of every target is enabled unless
// told otherwise.
class LogCapture final : public WorkerLog {
 public:
  struct Line {
    LogLevel level;
    std::string target;
    std::string text;
  };
  bool enabled(LogLevel level, std::string_view target) override {
    std::lock_guard lock(mutex_);
    for (const auto& t : disabled_) {
      if (t == target) return false;
    }
    return level >= min_level_;
  }
  void write(LogLevel level, std::string_view target, std::string message) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(Line{level, std::string(target), std::move(message)});
  }
  void set_min_level(LogLevel level) { min_level_ = level; }
  void disable(std::string target) { disabled_.push_back(std::move(target)); }
  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines of one target.
  std::vector<std::string> texts(std::string_view target) const;
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
  std::vector<std::string> disabled_;
  LogLevel min_level_ = LogLevel::Trace;
};

// One Worker with all its collaborators faked. The source is owned by the
// worker; `source` points at it.
struct WorkerHarness {
  explicit WorkerHarness(DaConfig config = default_da_config(), std::uint16_t namespace_index = 2);

  FakeClock clock;
  FakeSink sink;
  LogCapture log;
  std::shared_ptr<SharedDaStatus> status;
  std::optional<RequestSender> sender;
  ScriptedDaSource* source = nullptr;
  std::unique_ptr<Worker> worker;

  WorkerState& state() { return worker->state(); }
  DaStatus status_now() const { return status->snapshot(); }
  // Connects the source and marks the worker connected, as a successful
  // connect would.
  void connect();
  // Puts `item_id` into a new group of the source and its record into the
  // given slot; returns the record.
  WorkerItem& place(const std::string& item_id, ItemSlot slot);

  // Runs one turn of the main loop; false when the loop has ended.
  bool turn() { return worker->run_turn(); }
  // Queues a request that carries a reply channel; `make` builds it around
  // the reply's sender. The receiver takes the answer once a turn has served
  // it (`wait_for(0ms)`).
  template <class T, class Make>
  ReplyReceiver<T> ask(Make make) {
    auto [tx, rx] = reply_channel<T>();
    (void)submit_request(*sender, WorkerRequest(make(std::move(tx))));
    return std::move(rx);
  }
  // Queues a request without a reply.
  void tell(WorkerRequest request) { (void)submit_request(*sender, std::move(request)); }
};

// The UA side's requests, queued on a harness; each turn that serves one
// leaves its answer on the returned receiver.
inline ReplyReceiver<std::vector<opcua::DataValue>> ask_read(WorkerHarness& h,
                                                             std::vector<std::string> ids) {
  using Values = std::vector<opcua::DataValue>;
  return h.ask<Values>([&](ReplySender<Values> tx) {
    return WorkerRequest::Read{std::move(ids), std::move(tx)};
  });
}

inline ReplyReceiver<opcua::StatusCode> ask_write(WorkerHarness& h, std::string id,
                                                  opcua::Variant value) {
  return h.ask<opcua::StatusCode>([&](ReplySender<opcua::StatusCode> tx) {
    return WorkerRequest::Write{std::move(id), std::move(value), std::move(tx)};
  });
}

inline ReplyReceiver<DaResult<DaBrowseResult>> ask_browse(WorkerHarness& h,
                                                          std::vector<std::string> path) {
  return h.ask<DaResult<DaBrowseResult>>([&](ReplySender<DaResult<DaBrowseResult>> tx) {
    return WorkerRequest::Browse{std::move(path), std::move(tx)};
  });
}

inline ReplyReceiver<std::vector<ItemAttributes>> ask_attributes(WorkerHarness& h,
                                                                 std::vector<std::string> ids) {
  return h.ask<std::vector<ItemAttributes>>([&](ReplySender<std::vector<ItemAttributes>> tx) {
    return WorkerRequest::Attributes{std::move(ids), std::move(tx)};
  });
}

}  // namespace korvo::test
