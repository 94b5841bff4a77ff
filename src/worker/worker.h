#pragma once

// The DA worker: the one thread that owns the DA connection. `Worker` owns
// the whole `WorkerState`; its methods are spread over one source file per
// concern (items.cpp, publish.cpp, status.cpp, ...).
// Four collaborators are injected: the DaSource, a clock, the publication
// sink and the logger, so that tests can drive every rule by hand.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "config/log_filter.h"
#include "da/source.h"
#include "opcua/data_value.h"
#include "opcua/datetime.h"
#include "opcua/node_id.h"
#include "opcua/record_pool.h"
#include "worker/item_id.h"
#include "worker/item_index.h"
#include "worker/queue.h"
#include "worker/status.h"

namespace korvo {

inline constexpr std::string_view kWorkerTarget = "korvo::ua::worker";
inline constexpr std::string_view kTimingTarget = "korvo::timing";
inline constexpr std::string_view kRequestTarget = "korvo::req";

// ---------------------------------------------------------------------------
// Collaborators

// Monotonic and wall time, and the wait on the request queue (so that a test
// clock can let a timed wait pass at once).
class WorkerClock {
 public:
  virtual ~WorkerClock() = default;
  virtual Instant now() = 0;
  virtual opcua::DateTime wall_now() = 0;
  // Waits at most `timeout` for the next request.
  virtual Received receive(RequestReceiver& requests, Duration timeout) = 0;
};

// The real clocks and a real wait.
class SystemWorkerClock final : public WorkerClock {
 public:
  Instant now() override { return MonoClock::now(); }
  opcua::DateTime wall_now() override { return opcua::DateTime::now(); }
  Received receive(RequestReceiver& requests, Duration timeout) override {
    return requests.recv_timeout(timeout);
  }
};

// One changed value for the UA subscriptions: a node of the bridge namespace
// (a DA item id, or "@diag/{}") with its data value, and the stack's key of
// that node's Value when a monitored item's create handed one over (it may
// have gone stale since: the node id stays the fallback).
struct ItemUpdate {
  opcua::NodeId node_id;
  opcua::DataValue value;
  opcua::NotifyKey key{};
};

// The UA server stack's subscription cache as the worker sees it. Called on
// the worker thread; it must queue the values for every monitored item of
// each node's Value attribute, ignore nodes nobody monitors, and not wait
// for any client.
class PublicationSink {
 public:
  virtual ~PublicationSink() = default;
  virtual void notify_data_changes(std::vector<ItemUpdate> updates) = 0;
};

// Where the worker's log lines go.
class WorkerLog {
 public:
  virtual ~WorkerLog() = default;
  virtual bool enabled(LogLevel level, std::string_view target) = 0;
  virtual void write(LogLevel level, std::string_view target, std::string message) = 0;
};

// The process-wide logger.
class GlobalWorkerLog final : public WorkerLog {
 public:
  bool enabled(LogLevel level, std::string_view target) override;
  void write(LogLevel level, std::string_view target, std::string message) override;
};

// ---------------------------------------------------------------------------
// Item table

// Which of the worker's DA groups holds an item.
struct ItemSlot {
  enum class Kind : std::uint8_t { Unassigned, OnDemand, Band };
  Kind kind = Kind::Unassigned;
  std::uint32_t band = 0;  // meaningful for Band

  static ItemSlot unassigned() { return {}; }
  static ItemSlot on_demand() { return {Kind::OnDemand, 0}; }
  static ItemSlot in_band(std::size_t band) {
    return {Kind::Band, static_cast<std::uint32_t>(band)};
  }
  bool is_unassigned() const { return kind == Kind::Unassigned; }
  friend bool operator==(const ItemSlot&, const ItemSlot&) = default;
};

// What the per-band lists and the counters last counted of a record (see
// Worker::note_item_changed). Only the accounting code touches it.
struct ItemAccount {
  static constexpr std::uint32_t kNotListed = 0xFFFFFFFFu;
  static constexpr std::size_t kNoBand = 0xFFFFFFFFu;
  ItemSlot slot;
  std::uint32_t first_band = kNoBand;   // lowest band with a subscriber
  std::uint32_t list_pos = kNotListed;  // in its band's `members` or `refused`
  std::uint32_t idle_pos = kNotListed;  // in WorkerState::unsubscribed
  bool limp = false;
  bool refused = false;
};

// An optional instant in the size of an instant: the earliest instant the
// clock can name stands for "none" (no clock reading is ever that early).
class OptionalInstant {
 public:
  constexpr OptionalInstant() = default;
  constexpr OptionalInstant(std::nullopt_t) {}                // NOLINT: as std::optional
  constexpr OptionalInstant(Instant t) : t_(t) {}             // NOLINT: as std::optional
  constexpr OptionalInstant(const std::optional<Instant>& t)  // NOLINT: as std::optional
      : t_(t.value_or(kNone)) {}

  constexpr bool has_value() const { return t_ != kNone; }
  constexpr explicit operator bool() const { return has_value(); }
  constexpr const Instant& operator*() const { return t_; }
  constexpr void reset() { t_ = kNone; }
  operator std::optional<Instant>() const {  // NOLINT: as std::optional
    return has_value() ? std::optional<Instant>(t_) : std::nullopt;
  }

  friend constexpr bool operator==(const OptionalInstant&, const OptionalInstant&) = default;
  friend constexpr bool operator==(const OptionalInstant& a, const Instant& b) {
    return a.has_value() && a.t_ == b;
  }

 private:
  static constexpr Instant kNone = Instant::min();
  Instant t_ = kNone;
};

// The enabled subscribers of an item per band. Up to three bands (the usual
// configurations) live in the record itself; more take a heap array.
class BandRefs {
 public:
  using value_type = std::uint32_t;
  using iterator = std::uint32_t*;
  using const_iterator = const std::uint32_t*;

  BandRefs() = default;
  BandRefs(const BandRefs& other) { *this = other; }
  BandRefs(BandRefs&& other) noexcept : size_(other.size_) {
    std::memcpy(local_, other.local_, sizeof local_);
    other.size_ = 0;
  }
  BandRefs& operator=(const BandRefs& other) {
    if (this != &other) {
      resize_uninitialised(other.size_);
      std::copy(other.begin(), other.end(), begin());
    }
    return *this;
  }
  BandRefs& operator=(BandRefs&& other) noexcept {
    if (this != &other) {
      release();
      size_ = std::exchange(other.size_, 0);
      std::memcpy(local_, other.local_, sizeof local_);
    }
    return *this;
  }
  ~BandRefs() { release(); }

  void assign(std::size_t bands, std::uint32_t count) {
    resize_uninitialised(bands);
    std::fill(begin(), end(), count);
  }
  std::size_t size() const { return size_; }
  std::uint32_t* begin() { return on_heap() ? heap() : local_; }
  const std::uint32_t* begin() const { return on_heap() ? heap() : local_; }
  std::uint32_t* end() { return begin() + size_; }
  const std::uint32_t* end() const { return begin() + size_; }
  std::uint32_t& operator[](std::size_t band) { return begin()[band]; }
  std::uint32_t operator[](std::size_t band) const { return begin()[band]; }

  friend bool operator==(const BandRefs& a, const BandRefs& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const BandRefs& a, const std::vector<std::uint32_t>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  static constexpr std::size_t kLocal = 3;
  static_assert(sizeof(std::uint32_t*) <= sizeof(std::uint32_t) * kLocal);

  bool on_heap() const { return size_ > kLocal; }
  // Beyond kLocal bands the local words hold the heap array's address.
  std::uint32_t* heap() const {
    std::uint32_t* p = nullptr;
    std::memcpy(&p, local_, sizeof p);
    return p;
  }
  void release() {
    if (on_heap()) delete[] heap();
    size_ = 0;
  }
  void resize_uninitialised(std::size_t bands) {
    if (bands > UINT32_MAX) throw std::length_error("too many bands");
    release();
    if (bands > kLocal) {
      std::uint32_t* p = new std::uint32_t[bands];
      std::memcpy(local_, &p, sizeof p);
    }
    size_ = static_cast<std::uint32_t>(bands);
  }

  std::uint32_t size_ = 0;
  std::uint32_t local_[kLocal] = {};
};

// The value an item's record keeps (its read cache), field by field: as a
// DataValue in an optional it takes 96 bytes, mostly the optionals' flags
// and padding; here 64, which brings a record's node in the item table from
// 256 to 224 bytes of heap. Read as an optional DataValue (`*`, `->`) or
// field by field where a copy would be waste.
class KeptValue {
 public:
  KeptValue() = default;
  KeptValue& operator=(const opcua::DataValue& dv) {
    set_fields(dv);
    value_ = dv.value ? *dv.value : opcua::Variant();
    return *this;
  }
  KeptValue& operator=(opcua::DataValue&& dv) {
    set_fields(dv);
    value_ = dv.value ? std::move(*dv.value) : opcua::Variant();
    return *this;
  }

  bool has_value() const { return (present_ & kHeld) != 0; }
  explicit operator bool() const { return has_value(); }
  void reset() {
    value_ = opcua::Variant();
    present_ = 0;
  }

  // The kept value; one must be kept.
  opcua::DataValue operator*() const {
    opcua::DataValue dv;
    if (present_ & kValue) dv.value = value_;
    set_others(dv);
    return dv;
  }
  // The kept value appended to `out`, built in its place: a copy made
  // first and moved in is assembled twice, flag by flag. One must be kept.
  opcua::DataValue& append_to(std::vector<opcua::DataValue>& out) const {
    opcua::DataValue& dv = present_ & kValue ? out.emplace_back(value_) : out.emplace_back();
    set_others(dv);
    return dv;
  }
  struct Arrow {
    opcua::DataValue dv;
    const opcua::DataValue* operator->() const { return &dv; }
  };
  Arrow operator->() const { return {**this}; }

  // See opcua::Variant::shared_count_hint.
  const void* shared_count_hint() const { return value_.shared_count_hint(); }

  std::optional<opcua::StatusCode> status() const {
    return present_ & kStatus ? std::optional<opcua::StatusCode>(status_) : std::nullopt;
  }
  // Whether `dv` has the kept value, status and source timestamp (a value
  // re-read with only a new server timestamp is no news).
  bool same_news(const opcua::DataValue& dv) const {
    if (!has_value() || ((present_ & kValue) != 0) != dv.value.has_value() ||
        ((present_ & kStatus) != 0) != dv.status.has_value() ||
        ((present_ & kSourceTime) != 0) != dv.source_timestamp.has_value()) {
      return false;
    }
    return (!dv.value || value_ == *dv.value) && (!dv.status || status_ == *dv.status) &&
           (!dv.source_timestamp || source_time_ == *dv.source_timestamp);
  }

  friend bool operator==(const KeptValue& a, const std::optional<opcua::DataValue>& b) {
    return a.has_value() == b.has_value() && (!b || *a == *b);
  }
  friend bool operator==(const KeptValue& a, const opcua::DataValue& b) {
    return a.has_value() && *a == b;
  }

 private:
  static constexpr std::uint8_t kHeld = 1, kValue = 2, kStatus = 4, kSourceTime = 8,
                                kServerTime = 16, kSourcePs = 32, kServerPs = 64;
  // Every kept field but the value into `dv`.
  void set_others(opcua::DataValue& dv) const {
    if (present_ & kStatus) dv.status = status_;
    if (present_ & kSourceTime) dv.source_timestamp = source_time_;
    if (present_ & kServerTime) dv.server_timestamp = server_time_;
    if (present_ & kSourcePs) dv.source_picoseconds = source_ps_;
    if (present_ & kServerPs) dv.server_picoseconds = server_ps_;
  }
  void set_fields(const opcua::DataValue& dv) {
    present_ = kHeld;
    const auto take = [this](const auto& field, std::uint8_t bit, auto& into) {
      if (!field) return;
      present_ |= bit;
      into = *field;
    };
    if (dv.value) present_ |= kValue;
    take(dv.status, kStatus, status_);
    take(dv.source_timestamp, kSourceTime, source_time_);
    take(dv.server_timestamp, kServerTime, server_time_);
    take(dv.source_picoseconds, kSourcePs, source_ps_);
    take(dv.server_picoseconds, kServerPs, server_ps_);
  }

  opcua::Variant value_;
  opcua::DateTime source_time_;
  opcua::DateTime server_time_;
  opcua::StatusCode status_;
  std::uint16_t source_ps_ = 0;
  std::uint16_t server_ps_ = 0;
  std::uint8_t present_ = 0;
};

// The worker's record of one DA item id.
struct WorkerItem {
  ItemSlot slot;
  GroupHandle group = 0;             // meaningful unless Unassigned
  DaServerHandle server_handle = 0;  // the server's handle in `group`
  BandRefs band_refs;                // enabled subscribers per band
  KeptValue value;
  Instant last_used;
  // The Read that last looked at the record (WorkerState::read_stamp) and
  // the position of the id there: a Read that names an item again answers
  // the repeat with the first answer, and asks the DA server once.
  std::uint32_t read_stamp = 0;
  std::uint32_t read_pos = 0;
  OptionalInstant value_time;
  // WorkerState::store_seq when `value` was last stored or the item last
  // written: a sample read before that is older than what the record knows.
  std::uint64_t stored_seq = 0;
  OptionalInstant deactivate_at;
  OptionalInstant limp_since;
  OptionalInstant cache_miss_since;
  ItemAttributes attributes;
  // The stack's key of the item's node (see ItemUpdate), kept while the
  // item has enabled subscribers.
  opcua::NotifyKey notify_key;
  bool limp = false;
  bool refused = false;
  ItemAccount account;
};

// One item's read result on its way into the table.
struct ReadSample {
  std::string item_id;
  opcua::DataValue value;
  // The item's record (and id) when the caller holds it already: saves the
  // copy of the id and the lookup. `item_id` may then be empty.
  std::pair<const ItemId, WorkerItem>* entry = nullptr;
  // WorkerState::store_seq just before the read was made. A record stored
  // or written since then keeps its newer value; the default always applies.
  std::uint64_t read_seq = UINT64_MAX;
};

enum class ReadPurpose : std::uint8_t { Poll, Probe, Initial, Read };
std::string_view to_string(ReadPurpose purpose);

enum class ReadSource : std::uint8_t { Cache, Device };

// One DA read call of the current poll.
struct DaCallRecord {
  std::string first_item;
  Duration elapsed{};
  std::size_t items = 0;
};

struct BadSample {
  std::string item_id;
  opcua::StatusCode status;
};

// What apply_read_results counted.
struct ReadCounts {
  std::size_t items = 0;
  std::size_t good = 0;
  std::size_t changed = 0;
  friend bool operator==(const ReadCounts&, const ReadCounts&) = default;
};

// ---------------------------------------------------------------------------
// Bands and the register of monitored items

// Lookups by string_view without building a string.
struct ItemIdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const noexcept {
    return std::hash<std::string_view>{}(id);
  }
};

// The item table, looked up by the id's text. Its records come from a pool
// of their own: a subscribe of thousands of items makes them between the
// request's temporaries, and from the heap they would keep every page of
// those temporaries resident once freed.
class ItemTable
    : public std::unordered_map<ItemId, WorkerItem, ItemIdHash, std::equal_to<>,
                                opcua::PoolAllocator<std::pair<const ItemId, WorkerItem>>> {
 public:
  using unordered_map::at;
  WorkerItem& at(std::string_view item_id) {
    return const_cast<WorkerItem&>(std::as_const(*this).at(item_id));
  }
  const WorkerItem& at(std::string_view item_id) const {
    auto it = find(item_id);
    if (it == end()) throw std::out_of_range("no record of that item id");
    return it->second;
  }
};
// One record of the item table. Pointers to entries stay valid until the
// entry is erased (only idle expiry erases).
using ItemEntry = ItemTable::value_type;

struct GroupError {
  Instant failed_at;
  DaError error;
};

struct BandState {
  std::optional<GroupHandle> group;
  Instant last_poll;
  std::optional<Instant> limp_since;
  std::optional<Instant> overrun_warned_at;
  std::optional<GroupError> group_error;
  // Kept by the item accounting: the records whose slot is this band, the
  // on-demand records that this band's group refused (`refused` set, this is
  // their first subscribed band; the band counts while it has any), and how
  // many members have `limp` set.
  std::vector<ItemEntry*> members;
  std::vector<ItemEntry*> refused;
  std::size_t limp_members = 0;
};

// The id is shared with the item's record while it exists, and keeps the
// text alive after idle expiry has deleted the record.
struct MonitoredRef {
  ItemId item_id;
  std::uint32_t band = 0;
  bool enabled = true;
};

// Everything the worker thread owns.
struct WorkerState {
  WorkerState(DaConfig config, RequestReceiver requests, std::unique_ptr<DaSource> source,
              std::shared_ptr<SharedDaStatus> status, std::uint16_t namespace_index)
      : config(std::move(config)),
        requests(std::move(requests)),
        source(std::move(source)),
        status(std::move(status)),
        namespace_index(namespace_index) {}

  DaConfig config;
  RequestReceiver requests;
  std::unique_ptr<DaSource> source;
  bool connected = false;
  std::optional<Instant> next_reconnect;
  std::optional<Instant> last_status_check;
  std::shared_ptr<SharedDaStatus> status;
  std::uint16_t namespace_index = 0;
  std::size_t band_count = 1;
  std::vector<BandState> bands;
  ItemTable items;
  // The records that Reads found, for finding many at once, keyed by
  // id_hash (which the UA side hands on with a Read); emptied by every
  // erase of a record.
  ItemIndex<ItemEntry> read_index;
  // Pooled as the item table, for the same reason.
  std::unordered_map<ItemHandle, MonitoredRef, ItemHandleHash, std::equal_to<ItemHandle>,
                     opcua::PoolAllocator<std::pair<const ItemHandle, MonitoredRef>>>
      monitored;
  std::set<std::string, std::less<>> initial_pending;
  std::vector<std::string> prefetch_ids;
  std::unordered_set<std::string, ItemIdHash, std::equal_to<>> conversion_warned;
  std::optional<GroupHandle> ondemand_group;
  std::vector<DaCallRecord> poll_calls;
  std::vector<BadSample> poll_bad;
  std::uint64_t device_reads = 0;
  std::optional<double> device_read_ms_per_item;
  std::uint64_t poll_count = 0;
  std::uint64_t poll_overruns = 0;
  Duration request_wait_max{};
  std::uint64_t requests_skipped = 0;
  std::uint32_t served_in_poll = 0;
  bool stopping = false;
  // Counts every store of read results and every write: orders a read
  // against the stores and writes that happened while it was pending.
  std::uint64_t store_seq = 0;
  // Counts the Reads that looked at records (see WorkerItem::read_stamp);
  // never 0 while a Read runs, and every record's stamp is cleared when it
  // wraps.
  std::uint32_t read_stamp = 0;
  // Exceptions caught at the loop's boundaries (a poll, the initial reads,
  // a request, a reconnect, the housekeeping): each was logged at ERROR.
  std::uint64_t faults = 0;

  // Item accounting (see Worker::note_item_changed): the records that no
  // band subscribes (candidates of the grace and idle rules), and the
  // on-demand records with `limp`, and with both `limp` and `refused`.
  std::vector<ItemEntry*> unsubscribed;
  // Subscribed records in no group (their placement failed, or the
  // connection is down): retried by the housekeeping while connected.
  std::vector<ItemEntry*> stranded;
  std::size_t ondemand_limp = 0;
  std::size_t ondemand_limp_refused = 0;
};

// ---------------------------------------------------------------------------
// Band polling: the working lists of one poll

// One item of a poll's read lists. The id is the item table's own key:
// records are erased only by idle expiry, which never runs during a poll.
struct PollEntry {
  std::string_view item_id;  // may be empty when `entry` is set
  GroupHandle group = 0;
  DaServerHandle server_handle = 0;
  ItemEntry* entry = nullptr;  // the record, when the walk listed it

  // The walk leaves `item_id` empty: taking the id's text would cost a
  // memory access per item, and most entries never need it.
  std::string_view id() const { return entry != nullptr ? entry->first.view() : item_id; }
};

// One band poll in progress. The limp-mode rules read and extend it at their
// fixed points (item walk, cache-miss rule, band entry, probe, reactivation,
// transition messages).
struct BandPoll {
  std::size_t band = 0;
  Instant poll_start;
  bool band_limp = false;       // the band's limp_since is set
  bool band_probe_due = false;  // auto mode, retries on, and the band's retry has passed
  bool was_limp = false;        // the overall limp state when the poll began
  std::vector<PollEntry> cache;
  std::vector<PollEntry> device;
  std::vector<PollEntry> probe;
  std::vector<std::string> reactivate;
  std::vector<ReadSample> pending;  // delivery "poll"
  ReadCounts totals;
  bool aborted = false;  // connection lost or Shutdown taken: the poll ends at once
};

// ---------------------------------------------------------------------------

class Worker {
 public:
  // At most this many entries in `poll_bad`.
  static constexpr std::size_t kMaxBadSamples = 5;

  // Builds the state: every band's last poll is one instant taken now.
  Worker(DaConfig config, RequestReceiver requests, std::unique_ptr<DaSource> source,
         std::shared_ptr<SharedDaStatus> status, std::uint16_t namespace_index, WorkerClock& clock,
         PublicationSink& subscriptions, WorkerLog& log);

  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  WorkerState& state() { return state_; }
  const WorkerState& state() const { return state_; }

  // The band's polling rate in ms: its configured rate, the first rate for an
  // index beyond the list, 1000 with no rates; 0 counts as 1.
  std::uint32_t band_rate_ms(std::size_t band) const;

  // --- item table, reads and read results
  // The record of `item_id`, created when missing.
  WorkerItem& item_entry(std::string_view item_id);
  // The same as the table's entry (id and record), for a caller that keeps
  // it: one lookup of the id whether or not the record exists.
  ItemEntry& item_record(std::string_view item_id);
  // The same, sharing `item_id`'s text when the record is created.
  WorkerItem& item_entry(const ItemId& item_id);
  // The one way the worker reads the source: times the call, keeps the
  // device-read statistics and the poll's call list, writes the timing line.
  DaResult<DaReadResults> da_read(ReadSource source, GroupHandle group,
                                  std::span<const DaServerHandle> handles, ReadPurpose purpose,
                                  std::optional<std::size_t> band, std::size_t chunk,
                                  std::size_t chunks, std::string_view first_item);
  // Whether one cache result counts as a delivered value. A per-item error
  // never does: per-item codes say nothing about the connection.
  static bool cache_delivered(const DaResult<DaItemState>& result);
  // Stores the samples, publishes the changed ones, counts good and bad
  // (the bad ones into the poll's list only with `poll_counts`). A sample
  // read before its record was last stored or written is skipped.
  ReadCounts apply_read_results(std::vector<ReadSample> samples, bool poll_counts = true);
  // The data value of an item whose read failed; warns once per item about
  // values that cannot be converted.
  opcua::DataValue error_value(std::string_view item_id, const DaError& error,
                               opcua::DateTime server_time);

  // --- publication
  // One sink call per non-empty batch.
  void publish_updates(std::vector<ItemUpdate> updates);

  // --- status
  // Asks the DA server for its state and vendor text.
  void refresh_server_status();
  // Stores the counts and statistics into DaStatus and publishes every
  // diagnostics variable.
  void refresh_status();

  // --- item accounting
  // Call after changing a record's `slot`, `limp`, `refused` or `band_refs`
  // (item_entry and the methods below do it themselves): it keeps the
  // per-band lists and the counters without sweeping the table.
  void note_item_changed(std::string_view item_id);
  void note_item_changed(ItemEntry& entry);
  // Sets where a record sits, with its accounting. A refused record that
  // goes into a band group is refused no more.
  void set_slot(ItemEntry& entry, ItemSlot slot, GroupHandle group = 0,
                DaServerHandle server_handle = 0);
  // Deletes a record with its accounting.
  void erase_item(std::string_view item_id);
  // Recounts everything from the table; an empty text when the kept lists
  // and counters agree, else what differs.
  std::string check_item_accounts() const;

  // --- DA groups and placement
  // Puts the item into the band's group (one AddItems call), creating the
  // group when needed. Connection losses are only returned. `per_item`, when
  // given, tells whether a returned error was the item's own AddItems
  // result: such a code never means a lost connection.
  DaResult<void> add_band_group(std::string_view item_id, std::size_t band,
                                bool* per_item = nullptr);
  DaResult<GroupHandle> get_ondemand_group();
  // One id added to `group` for `slot` (active for a band), timed and
  // logged; `per_item` tells the item's own refusal from a failed call.
  DaResult<void> add_one(GroupHandle group, std::string_view item_id, ItemSlot slot,
                         bool* per_item);
  DaResult<void> add_ondemand(std::string_view item_id, bool* per_item = nullptr);
  // The failures per item id; connection losses are handled here.
  std::unordered_map<std::string, DaError> add_ondemand_items(std::span<const std::string> ids);
  // Puts the item where its subscriptions say, or starts its grace period.
  void place_item(std::string_view item_id);
  // Moves an item its band group refused out of any band group into the
  // on-demand group: read from the device at its band's rate (auto and
  // device modes), or not read at all with a Bad status (cache mode), and
  // offered to its band group again every retry period. An item no group
  // takes gets a Bad status and is placed anew every retry period.
  void place_refused(std::string_view item_id, const DaError& refusal);
  // Stores and publishes a value of only `status` for the item.
  void publish_status(ItemEntry& entry, opcua::StatusCode status);
  // Retires idle records; first offers the stranded subscribed records
  // whose retry period has passed a new placement.
  void expire_idle_items();
  void remove_from_group(std::string_view item_id);
  // The korvo::timing line of one add_group or add_items call.
  void log_da_call(std::string_view call, std::string_view fields, Duration elapsed,
                   const DaError* error);

  // --- connection
  void connect_source();
  void mark_disconnected(const DaError& error);
  // max(reconnect_s, 1) seconds.
  Duration reconnect_interval() const;

  // --- limp mode (the rules poll_band applies at its fixed points)
  // Sets the poll's band_limp, band_probe_due and was_limp from its band and
  // poll_start. In cache mode it also lists the band's refused items that
  // are due to be offered to the band group again (there is no item walk of
  // limp mode in that mode, but a refused item must not stay out for ever).
  void limp_poll_inputs(BandPoll& poll) const;
  // Any band in limp mode, or any placed record with `limp`.
  bool limp_now() const;
  // Item walk (auto mode): offers a record that went to the device list to
  // the probe list (band items) or the reactivation list (refused items).
  void limp_walk(BandPoll& poll, const ItemEntry& entry);
  // Cache-miss rule for one result of a successful cache read (auto mode).
  // True when the item has just entered limp mode: it has been appended to
  // the device list, and its cache sample must be discarded.
  bool limp_cache_miss(BandPoll& poll, const PollEntry& entry, const DaResult<DaItemState>& result,
                       const std::optional<opcua::StatusCode>& sample_status);
  // A cache read of `items` items failed otherwise than by a connection loss
  // (auto mode): the band enters limp mode. Moving the cache list to the
  // device list is left to the poll.
  void limp_band_entry(BandPoll& poll, const DaError& error, std::size_t items);
  // Probe step and reactivation step; a connection loss sets poll.aborted.
  void limp_probe(BandPoll& poll);
  void limp_reactivate(BandPoll& poll);
  // End of a completed poll (auto mode): the entry and exit messages.
  void limp_transition_messages(const BandPoll& poll);

  // --- subscriptions and rate bands (subscribe.cpp)
  // The band of a requested sampling interval: the largest configured rate
  // not above it; band 0 for 0, negative, NaN or below the first rate.
  std::size_t band_for_interval(double interval_ms) const;
  // One result per entry, in order. New band-group members are added in
  // AddItems calls of up to add_chunk ids; `still_waiting` is asked between
  // those calls and, once it says no, the remaining entries are not handled
  // (answered BadNotConnected, nothing registered).
  std::vector<SubscribeResult> subscribe_items(std::span<const SubscribeEntry> entries,
                                               const std::function<bool()>& still_waiting = {});
  SubscribeResult add_subscribed_item(const SubscribeEntry& entry);
  // Unregisters one monitored item and re-places its DA item.
  void remove_monitored(const ItemHandle& handle);
  // Puts `ids` (records that exist) into the band's group, in AddItems calls
  // of up to add_chunk ids, moving them out of any other group first; each
  // outcome is as if the id had been added alone by add_band_group. Returns
  // the failures by id. A whole call failing with a lost connection stops
  // the adds: that call's ids and all later ones get the error, which is
  // also put in `lost` (the caller hands it to mark_disconnected). Per-item
  // codes never mean a lost connection.
  std::unordered_map<std::string, DaError, ItemIdHash, std::equal_to<>> add_band_group_items(
      std::size_t band, std::span<const std::string> ids, std::optional<DaError>* lost = nullptr);
  // The work of the subscription requests inside dispatch_request's frame
  // (after its skip check). Each returns the request's summary;
  // serve_subscribe answers on the request's reply and undoes a subscribe
  // whose asker has gone.
  std::string serve_subscribe(WorkerRequest::Subscribe& request);
  std::string serve_modify(const WorkerRequest::Modify& request);
  std::string serve_set_monitoring_mode(const WorkerRequest::SetMonitoringMode& request);
  std::string serve_unsubscribe(const WorkerRequest::Unsubscribe& request);

  // --- band polling (poll.cpp)
  // Polls the band once; the caller has set its last_poll. A lost connection
  // shows in `connected`, a Shutdown taken between chunks in `stopping`.
  void poll_band(std::size_t band);
  // Serves, without waiting, at most the requests queued when it begins (a
  // Shutdown sets `stopping` and is dropped). False when the caller must
  // stop reading: `stopping` is set or the connection is lost.
  bool drain_requests();

  // --- main loop
  // Connects once, runs turns until the loop ends, then the end sequence.
  // Never lets an exception out.
  void run();
  // One turn of the loop: wait, then serve one request or do the timed-out
  // work, then the end-of-turn rules. False when the loop must end.
  bool run_turn();
  // How long the next turn waits on the queue.
  Duration receive_timeout();
  // Whether the band takes part in the wait computation and in polling.
  bool band_counts(std::size_t band) const;
  // Polls the due bands, then housekeeping and the status refresh (while
  // connected); reconnects when due (while not).
  void timed_out_work();
  // Reads the first value of the ids in `initial_pending`.
  void initial_reads();
  // An exception caught at a boundary of the loop: counted and logged at
  // ERROR ("DA worker: {what} failed: {text}"); the worker goes on.
  void fault(std::string_view what, const std::exception_ptr& failure);
  // Disconnects, logs "DA worker stopped" and drops the queue's receiver, so
  // that requests still queued are dropped unanswered.
  void finish();

  // --- serving requests
  // Serves one request inside the common frame (queue wait, skip test,
  // status stores, the korvo::req line).
  void dispatch_request(QueuedRequest queued);
  // The known attributes of each id (unknown without a record); renews the
  // records' last use.
  std::vector<ItemAttributes> item_attributes(std::span<const std::string> item_ids, Instant now);
  // Learns the attributes of the prefetch list.
  void prefetch_types();

 private:
  template <class... Args>
  void log(LogLevel level, std::string_view target, fmt::format_string<Args...> format,
           Args&&... args) {
    if (log_.enabled(level, target)) {
      log_.write(level, target, fmt::format(format, std::forward<Args>(args)...));
    }
  }

  opcua::NodeId item_node(std::string_view item_id) const;

  // --- main loop and request service (loop.cpp, serve.cpp)
  // Whether a counting band is due at `now` (connected), or a reconnect is
  // due (not connected).
  bool work_overdue(Instant now) const;
  std::string serve_browse(WorkerRequest::Browse& request);
  std::string serve_read(WorkerRequest::Read& request);
  std::string serve_attributes(WorkerRequest::Attributes& request);
  std::string serve_write(WorkerRequest::Write& request);
  std::string serve_prefetch(WorkerRequest::SetPrefetch& request);
  // How long a stored value answers a Read, in ms.
  std::uint64_t read_cache_window_ms() const;

  WorkerState state_;
  WorkerClock& clock_;
  PublicationSink& subscriptions_;
  WorkerLog& log_;
};

// The body of the "da-worker" thread: builds the source with the factory,
// then runs the worker on the real clocks and the process-wide logger.
// Returns when the loop has ended; never lets an exception out.
void run_worker(DaConfig config, RequestReceiver requests, DaSourceFactory factory,
                std::shared_ptr<PublicationSink> subscriptions,
                std::shared_ptr<SharedDaStatus> status, std::uint16_t namespace_index);

// run_worker with the clock and logger injected.
void worker_main(DaConfig config, RequestReceiver requests, DaSourceFactory factory,
                 PublicationSink& subscriptions, std::shared_ptr<SharedDaStatus> status,
                 std::uint16_t namespace_index, WorkerClock& clock, WorkerLog& log);

}  // namespace korvo
