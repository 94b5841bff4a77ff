#include "subscription/engine.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include "opcua/encoding/structure.h"
#include "opcua/status_codes.h"

namespace opcua::subscription {

namespace {

constexpr StatusCode kBadSessionClosed{0x80260000u};

std::optional<double> as_number(const Variant& v) {
  switch (v.type()) {
    case BuiltinType::SByte:
      return *v.get_if<std::int8_t>();
    case BuiltinType::Byte:
      return *v.get_if<std::uint8_t>();
    case BuiltinType::Int16:
      return *v.get_if<std::int16_t>();
    case BuiltinType::UInt16:
      return *v.get_if<std::uint16_t>();
    case BuiltinType::Int32:
      return *v.get_if<std::int32_t>();
    case BuiltinType::UInt32:
      return *v.get_if<std::uint32_t>();
    case BuiltinType::Int64:
      return static_cast<double>(*v.get_if<std::int64_t>());
    case BuiltinType::UInt64:
      return static_cast<double>(*v.get_if<std::uint64_t>());
    case BuiltinType::Float:
      return *v.get_if<float>();
    case BuiltinType::Double:
      return *v.get_if<double>();
    default:
      return std::nullopt;
  }
}

// Whether two values differ by more than the absolute deadband; values that
// are not numbers (or arrays of them) differ when they are unequal.
bool exceeds_deadband(const Variant& a, const Variant& b, double deadband) {
  if (a.type() != b.type() || a.is_array() != b.is_array()) return !(a == b);
  const auto differs = [deadband](const Variant& x, const Variant& y) {
    const auto nx = as_number(x);
    const auto ny = as_number(y);
    if (!nx || !ny) return !(x == y);
    if (std::isnan(*nx) || std::isnan(*ny)) return std::isnan(*nx) != std::isnan(*ny);
    return std::fabs(*nx - *ny) > deadband;
  };
  if (!a.is_array()) return differs(a, b);
  if (a.array_length() != b.array_length()) return true;
  for (std::size_t i = 0; i < a.array_length(); ++i)
    if (differs(a.element(i), b.element(i))) return true;
  return false;
}

// Whether a filter suits the item's first value: an absolute deadband needs
// a number or an array of numbers; a value that shows no type passes.
bool deadband_fits(const DataChangeFilter& filter, const std::optional<DataValue>& first) {
  if (filter.deadband_type != static_cast<std::uint32_t>(DeadbandType::Absolute)) return true;
  if (!first || !first->value || first->value->is_empty()) return true;
  return is_numeric(first->value->type());
}

bool wants_server(TimestampsToReturn timestamps) {
  return timestamps == TimestampsToReturn::Server || timestamps == TimestampsToReturn::Both;
}

// Leaves the timestamps the client asked for. A value queued for a client
// that wants server timestamps got one when it came (see `Engine::push`).
void apply_timestamps(DataValue& v, TimestampsToReturn timestamps) {
  if (timestamps != TimestampsToReturn::Source && timestamps != TimestampsToReturn::Both) {
    v.source_timestamp.reset();
    v.source_picoseconds.reset();
  }
  if (!wants_server(timestamps)) {
    v.server_timestamp.reset();
    v.server_picoseconds.reset();
  }
}

void flag_overflow(DataValue& v) {
  v.status = StatusCode(v.status_or_good().code() | StatusCode::kInfoTypeDataValue |
                        StatusCode::kOverflow);
}

std::uint32_t next_sequence(std::uint32_t n) {
  return n == 0xFFFFFFFFu ? 1 : n + 1;
}

}  // namespace

std::optional<std::size_t> fixed_notification_size(const DataValue& v) {
  // OPC UA Part 6, 5.2.2.17 and 5.2.2.16: client handle, the DataValue's
  // mask byte, then each field that is present.
  std::size_t size = 4 + 1;
  if (v.value) {
    const auto& value = *v.value;
    if (value.is_empty()) {
      size += 1;
    } else if (!value.is_scalar()) {
      return std::nullopt;
    } else {
      switch (value.type()) {
        case BuiltinType::Boolean:
        case BuiltinType::SByte:
        case BuiltinType::Byte:
          size += 1 + 1;
          break;
        case BuiltinType::Int16:
        case BuiltinType::UInt16:
          size += 1 + 2;
          break;
        case BuiltinType::Int32:
        case BuiltinType::UInt32:
        case BuiltinType::Float:
        case BuiltinType::StatusCode:
          size += 1 + 4;
          break;
        case BuiltinType::Int64:
        case BuiltinType::UInt64:
        case BuiltinType::Double:
        case BuiltinType::DateTime:
          size += 1 + 8;
          break;
        default:
          return std::nullopt;
      }
    }
  }
  if (v.status) size += 4;
  if (v.source_timestamp) size += 8;
  if (v.source_picoseconds) size += 2;
  if (v.server_timestamp) size += 8;
  if (v.server_picoseconds) size += 2;
  return size;
}

namespace {

// What a data-change filter compares a new value with.
struct FilterBase {
  StatusCode status;
  const Variant* value = nullptr;  // null: the base had no value
  std::optional<DateTime> source_timestamp;
  std::optional<std::uint16_t> source_picoseconds;
};

bool differs(const DataChangeFilter& filter, const FilterBase& last, const DataValue& value) {
  if (last.status != value.status_or_good()) return true;
  if (filter.trigger == DataChangeTrigger::Status) return false;
  if ((last.value != nullptr) != value.value.has_value()) return true;
  if (value.value) {
    const bool absolute =
        filter.deadband_type == static_cast<std::uint32_t>(DeadbandType::Absolute);
    if (absolute ? exceeds_deadband(*last.value, *value.value, filter.deadband_value)
                 : !(*last.value == *value.value))
      return true;
  }
  if (filter.trigger == DataChangeTrigger::StatusValueTimestamp)
    return last.source_timestamp != value.source_timestamp ||
           last.source_picoseconds != value.source_picoseconds;
  return false;
}

}  // namespace

bool passes_filter(const DataChangeFilter& filter, const std::optional<DataValue>& last,
                   const DataValue& value) {
  if (!last) return true;
  return differs(filter,
                 FilterBase{last->status_or_good(), last->value ? &*last->value : nullptr,
                            last->source_timestamp, last->source_picoseconds},
                 value);
}

// There is one of these per monitored item, often a hundred thousand, so it
// is kept small: what few items need lives apart, the newest value is kept
// field by field (a DataValue's optionals take a word each), and the small
// fields share a few bytes at the end.
struct Engine::Item {
  Subscription* sub = nullptr;  // its owner
  // What few items need, kept apart so that the others stay small.
  struct Rare {
    std::optional<NodeId> own_node;        // when the key names another node (an alias)
    std::optional<DataValue> latest;       // the newest value while disabled
    std::vector<std::uint32_t> triggered;  // SetTriggering links
    std::optional<NumericRange> range;     // applied to every value before the filter
    // For items whose node the stack samples itself.
    double sampling_interval = 0;
    Clock::time_point next_sample;
    std::uint32_t sampled_pos = 0;  // in `sampled_`
  };
  std::unique_ptr<Rare> rare;
  // The queue, oldest first: `older`, then the kept newest value while
  // `newest_queued`. The newest value is kept once, as the filter's base,
  // and takes the item's timestamps when it is sent. Older ones wait only
  // when changes come faster than publishing, so their room is given back
  // once sent.
  std::unique_ptr<std::vector<DataValue>> older;
  // The comparison base of the filter: the newest value that passed it, as
  // it came (with a server timestamp added when the client wants one).
  // `kept` says which of its fields are present; 0: none kept yet.
  Variant kept_value;
  DateTime kept_source_time;
  DateTime kept_server_time;
  double deadband = 0;  // an absolute deadband's, when `absolute_deadband`
  StatusCode kept_status;
  std::uint16_t kept_source_ps = 0;
  std::uint16_t kept_server_ps = 0;
  std::uint32_t id = 0;  // the monitored item id
  std::uint32_t client_handle = 0;
  std::uint32_t queue_size = 1;
  std::uint32_t manager = 0;  // its owner's, in its subscription's `managers`
  // Its place in its node's watcher list, so that it leaves at once however
  // many items watch the node, and the slot of that node.
  std::uint32_t watcher_pos = 0;
  std::uint32_t slot = 0;
  std::uint8_t kept = 0;
  AttributeId attribute_id : 5 = AttributeId::Value;  // its own
  MonitoringMode mode : 2 = MonitoringMode::Reporting;
  TimestampsToReturn timestamps : 3 = TimestampsToReturn::Source;
  DataChangeTrigger trigger : 2 = DataChangeTrigger::StatusValue;
  bool absolute_deadband : 1 = false;
  bool listed : 1 = false;  // under its slot; a detached one is unlisted in batches
  bool sampled_by_stack : 1 = false;
  bool discard_oldest : 1 = true;
  bool ready : 1 = false;  // listed in its subscription's ready list
  bool newest_queued : 1 = false;
  bool newest_overflow : 1 = false;  // the queued newest value carries the overflow bit
  bool server_stamped : 1 = false;   // the kept value got its server timestamp here

  static constexpr std::uint8_t kHeld = 1, kValue = 2, kStatus = 4, kSourceTime = 8, kSourcePs = 16,
                                kServerTime = 32, kServerPs = 64;

  Rare& rare_part() {
    if (!rare) rare = std::make_unique<Rare>();
    return *rare;
  }
  ItemHandle handle() const;
  DataChangeFilter filter() const {
    DataChangeFilter f;
    f.trigger = trigger;
    if (absolute_deadband) {
      f.deadband_type = static_cast<std::uint32_t>(DeadbandType::Absolute);
      f.deadband_value = deadband;
    }
    return f;
  }
  void set_filter(const DataChangeFilter& f) {
    trigger = f.trigger;
    absolute_deadband = f.deadband_type == static_cast<std::uint32_t>(DeadbandType::Absolute);
    deadband = absolute_deadband ? f.deadband_value : 0;
  }

  bool has_kept() const { return kept != 0; }
  void keep(const DataValue& v) {
    kept = kHeld;
    if (v.value) {
      kept_value = *v.value;
      kept |= kValue;
    } else {
      kept_value = Variant();
    }
    const auto field = [this](const auto& from, auto& to, std::uint8_t bit) {
      if (from) {
        to = *from;
        kept |= bit;
      }
    };
    field(v.status, kept_status, kStatus);
    field(v.source_timestamp, kept_source_time, kSourceTime);
    field(v.source_picoseconds, kept_source_ps, kSourcePs);
    field(v.server_timestamp, kept_server_time, kServerTime);
    field(v.server_picoseconds, kept_server_ps, kServerPs);
  }
  bool kept_has_server_time() const { return kept & kServerTime; }
  void stamp_kept(DateTime t) {
    kept_server_time = t;
    kept |= kServerTime;
  }
  // The kept value as it came; `take_kept` leaves nothing kept.
  DataValue kept_data_value() const {
    DataValue v;
    if (kept & kValue) v.value = kept_value;
    fill_fields(v);
    return v;
  }
  DataValue take_kept() {
    DataValue v;
    if (kept & kValue) v.value = std::move(kept_value);
    fill_fields(v);
    clear_kept();
    return v;
  }
  void clear_kept() {
    kept_value = Variant();
    kept = 0;
  }
  bool passes(const DataValue& value) const {
    if (!has_kept()) return true;
    FilterBase base{kept & kStatus ? kept_status : StatusCode(),
                    kept & kValue ? &kept_value : nullptr, std::nullopt, std::nullopt};
    if (kept & kSourceTime) base.source_timestamp = kept_source_time;
    if (kept & kSourcePs) base.source_picoseconds = kept_source_ps;
    return differs(filter(), base, value);
  }

  std::size_t older_count() const { return older ? older->size() : 0; }
  std::size_t queued() const { return older_count() + (newest_queued ? 1 : 0); }
  // The queued newest value as it is sent.
  DataValue newest_to_send() const {
    DataValue v = kept_data_value();
    apply_timestamps(v, timestamps);
    if (newest_overflow) flag_overflow(v);
    return v;
  }
  // Makes the queued newest value one of the older ones, as it would be sent.
  void settle_newest() {
    if (!newest_queued) return;
    if (!older) older = std::make_unique<std::vector<DataValue>>();
    older->push_back(newest_to_send());
    newest_queued = false;
    newest_overflow = false;
  }
  void drop_oldest() {
    if (older_count() != 0) {
      older->erase(older->begin());
      if (older->empty()) older.reset();
    } else {
      newest_queued = false;
      newest_overflow = false;
    }
  }
  void drop_newest() {
    if (newest_queued) {
      newest_queued = false;
      newest_overflow = false;
    } else if (older) {
      older->pop_back();
      if (older->empty()) older.reset();
    }
  }
  void clear_queue() {
    older.reset();
    newest_queued = false;
    newest_overflow = false;
  }

 private:
  void fill_fields(DataValue& v) const {
    if (kept & kStatus) v.status = kept_status;
    if (kept & kSourceTime) v.source_timestamp = kept_source_time;
    if (kept & kSourcePs) v.source_picoseconds = kept_source_ps;
    if (kept & kServerTime) v.server_timestamp = kept_server_time;
    if (kept & kServerPs) v.server_picoseconds = kept_server_ps;
  }
};

void Engine::Watchers::push_back(Item* item) {
  if (auto* list = many()) {
    item->watcher_pos = static_cast<std::uint32_t>(list->size());
    list->push_back(item);
  } else if (bits_ == 0) {
    item->watcher_pos = 0;
    bits_ = reinterpret_cast<std::uintptr_t>(item);
  } else {
    item->watcher_pos = 1;
    bits_ = reinterpret_cast<std::uintptr_t>(new std::vector<Item*>{one(), item}) | kMany;
  }
}

void Engine::Watchers::remove(Item* item) {
  auto* list = many();
  if (!list) {
    if (one() == item) bits_ = 0;
    return;
  }
  const auto pos = item->watcher_pos;
  if (pos >= list->size() || (*list)[pos] != item) return;
  Item* last = list->back();
  (*list)[pos] = last;
  last->watcher_pos = pos;
  list->pop_back();
  if (list->size() == 1) {
    list->front()->watcher_pos = 0;
    bits_ = reinterpret_cast<std::uintptr_t>(list->front());
    delete list;
  }
}

void Engine::add_sampled(Item& item) {
  item.rare_part().sampled_pos = static_cast<std::uint32_t>(sampled_.size());
  sampled_.push_back(&item);
}

void Engine::remove_sampled(Item& item) {
  if (!item.rare) return;
  const auto pos = item.rare->sampled_pos;
  if (pos >= sampled_.size() || sampled_[pos] != &item) return;
  Item* last = sampled_.back();
  sampled_[pos] = last;
  last->rare->sampled_pos = pos;
  sampled_.pop_back();
}

std::uint32_t Engine::SlotIndex::hash_of(const NodeId& node, AttributeId attribute) noexcept {
  // Spread over the high bits, which the table position is taken from.
  const auto h = static_cast<std::uint64_t>(KeyHash::of(node, attribute)) * 0x9E3779B97F4A7C15ull;
  return static_cast<std::uint32_t>(h >> 32);
}

template <class Names>
std::uint32_t Engine::SlotIndex::find(std::uint32_t hash, const Names& names) const {
  if (table_.empty()) return kNone;
  const auto mask = table_.size() - 1;
  for (auto i = hash & mask;; i = (i + 1) & mask) {
    const auto& e = table_[i];
    if (e.slot_plus_one == 0) return kNone;
    if (e.hash == hash && names(e.slot_plus_one - 1)) return e.slot_plus_one - 1;
  }
}

void Engine::SlotIndex::insert(std::uint32_t slot, std::uint32_t hash) {
  if ((used_ + 1) * 4 > table_.size() * 3) {
    std::vector<Entry> old(std::max<std::size_t>(16, table_.size() * 2));
    old.swap(table_);
    const auto mask = table_.size() - 1;
    for (const auto& e : old) {
      if (e.slot_plus_one == 0) continue;
      auto i = e.hash & mask;
      while (table_[i].slot_plus_one != 0) i = (i + 1) & mask;
      table_[i] = e;
    }
  }
  const auto mask = table_.size() - 1;
  auto i = hash & mask;
  while (table_[i].slot_plus_one != 0) i = (i + 1) & mask;
  table_[i] = Entry{slot + 1, hash};
  ++used_;
}

void Engine::SlotIndex::erase(std::uint32_t slot, std::uint32_t hash) {
  if (table_.empty()) return;
  const auto mask = table_.size() - 1;
  auto i = hash & mask;
  for (;; i = (i + 1) & mask) {
    if (table_[i].slot_plus_one == 0) return;  // not there
    if (table_[i].slot_plus_one == slot + 1) break;
  }
  // Entries after the hole move back into it when their probe started at or
  // before it, so that every probe still finds what it looks for.
  for (auto j = (i + 1) & mask; table_[j].slot_plus_one != 0; j = (j + 1) & mask) {
    const auto home = table_[j].hash & mask;
    const bool reaches = i <= j ? (home <= i || home > j) : (home <= i && home > j);
    if (reaches) {
      table_[i] = table_[j];
      i = j;
    }
  }
  table_[i] = Entry{};
  --used_;
}

NodeId Engine::slot_node(std::uint32_t slot) const {
  const auto& s = slots_[slot];
  if (const auto* lent = lent_text(slot)) return NodeId(s.node_id.namespace_index(), lent->text);
  return s.node_id;
}

bool Engine::slot_names(std::uint32_t slot, const NodeId& node) const {
  const auto& s = slots_[slot];
  if (const auto* lent = lent_text(slot)) {
    return node.is_string() && node.namespace_index() == s.node_id.namespace_index() &&
           node.string() == lent->text;
  }
  return s.node_id == node;
}

void Engine::borrow_text(std::uint32_t slot, const LentText& lent) {
  if (lent_text(slot) != nullptr) return;
  if (lent_.size() <= slot) lent_.resize(slots_.size());
  auto& s = slots_[slot];
  lent_[slot] = lent;
  s.node_id = NodeId(s.node_id.namespace_index(), 0u);
}

std::uint32_t Engine::slot_for(const NodeId& node, AttributeId attribute) {
  const auto hash = SlotIndex::hash_of(node, attribute);
  const auto found = index_.find(hash, [&](std::uint32_t slot) {
    return slots_[slot].attribute_id == attribute && slot_names(slot, node);
  });
  if (found != SlotIndex::kNone) return found;
  std::uint32_t slot;
  if (!free_slots_.empty()) {
    slot = free_slots_.back();
    free_slots_.pop_back();
  } else {
    slot = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  auto& s = slots_[slot];
  s.node_id = node;
  s.attribute_id = attribute;
  s.used = true;
  index_.insert(slot, hash);
  return slot;
}

void Engine::release_if_unused(std::uint32_t slot) {
  auto& s = slots_[slot];
  if (!s.used || !s.watchers.empty() || s.pins != 0) return;
  if (lent_text(slot) != nullptr) {
    index_.erase(slot, SlotIndex::hash_of(slot_node(slot), s.attribute_id));
    lent_[slot] = LentText{};
  } else {
    index_.erase(slot, SlotIndex::hash_of(s.node_id, s.attribute_id));
  }
  s.used = false;
  s.node_id = NodeId();
  ++s.generation;
  free_slots_.push_back(slot);
}

void Engine::unpin(std::uint32_t slot) {
  // A shutdown freed every slot already.
  if (stopped_ || slot >= slots_.size() || slots_[slot].pins == 0) return;
  --slots_[slot].pins;
  release_if_unused(slot);
}

NodeId Engine::node_of(const Item& item) const {
  return item.rare && item.rare->own_node ? *item.rare->own_node : slot_node(item.slot);
}

struct Engine::Subscription {
  std::uint32_t id = 0;
  std::uint32_t session_id = 0;
  double publishing_interval = 0;
  std::uint32_t lifetime_count = 0;
  std::uint32_t max_keep_alive_count = 0;
  std::uint32_t max_notifications = 0;
  std::uint8_t priority = 0;
  bool publishing_enabled = true;
  Clock::time_point next_cycle;
  std::uint32_t keep_alive_counter = 0;
  std::uint32_t lifetime_counter = 0;
  bool message_sent = false;
  bool late = false;           // a message is due but no request was parked
  std::uint32_t sequence = 1;  // the next sequence number
  std::uint32_t next_item_id = 1;
  std::uint32_t disabled_items = 0;  // items whose mode is Disabled
  // By monitored item id. The items live in the map's nodes, which never
  // move, so the index and the ready lists may point at them.
  // They come from a pool of their own: a create of thousands of items
  // makes them between the request's temporaries, and from the heap they
  // would keep every page of those temporaries resident once freed.
  std::unordered_map<std::uint32_t, Item, std::hash<std::uint32_t>, std::equal_to<std::uint32_t>,
                     PoolAllocator<std::pair<const std::uint32_t, Item>>>
      items;
  // The managers of its items, each once; an item keeps its manager's
  // position, which costs it far less than a shared pointer of its own.
  std::vector<std::shared_ptr<NodeManager>> managers;
  std::vector<std::uint32_t> ready;  // items with notifications to report
  std::deque<NotificationMessage> retransmission;
  SubscriptionCounters counters;
};

ItemHandle Engine::Item::handle() const {
  return ItemHandle{sub->id, id};
}

const std::shared_ptr<NodeManager>& Engine::manager_of(const Item& item) {
  return item.sub->managers[item.manager];
}

struct Engine::SessionState {
  std::vector<std::uint32_t> subscriptions;
  std::deque<Parked> parked;
  // Status changes of subscriptions that ended by lifetime expiry, waiting
  // for a Publish request: (subscription id, message).
  std::deque<std::pair<std::uint32_t, NotificationMessage>> status_changes;
};

Engine::Engine(EngineLimits limits) : limits_(limits) {}

Engine::Summary Engine::summary() const {
  std::lock_guard lock(mutex_);
  Summary out;
  out.subscriptions = static_cast<std::uint32_t>(subscriptions_.size());
  out.cumulated = next_subscription_id_ - 1;
  std::vector<double> intervals;
  for (const auto& [id, sub] : subscriptions_) intervals.push_back(sub->publishing_interval);
  std::sort(intervals.begin(), intervals.end());
  out.publishing_intervals = static_cast<std::uint32_t>(
      std::unique(intervals.begin(), intervals.end()) - intervals.begin());
  return out;
}
Engine::~Engine() = default;

bool Engine::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

Engine::SessionState& Engine::session(std::uint32_t id) {
  auto& s = sessions_[id];
  if (!s) s = std::make_unique<SessionState>();
  return *s;
}

Engine::Subscription* Engine::item_call_subscription(std::uint32_t session_id,
                                                     std::uint32_t subscription_id,
                                                     bool nothing_to_do, ResponseHeader& header) {
  auto* sub = find_subscription(session_id, subscription_id);
  if (!sub) {
    header.service_result = status::BadSubscriptionIdInvalid;
    return nullptr;
  }
  if (nothing_to_do) {
    header.service_result = status::BadNothingToDo;
    return nullptr;
  }
  return sub;
}

Engine::Subscription* Engine::find_subscription(std::uint32_t session_id, std::uint32_t id) {
  const auto it = subscriptions_.find(id);
  if (it == subscriptions_.end() || it->second->session_id != session_id) return nullptr;
  return it->second.get();
}

void Engine::deliver(Outbox& out) {
  for (auto& [respond, response] : out)
    if (respond) respond(std::move(response));
  out.clear();
}

// ---- Subscriptions ------------------------------------------------------------

namespace {
struct Revised {
  double interval;
  std::uint32_t lifetime;
  std::uint32_t keep_alive;
};
Revised revise(const EngineLimits& l, double interval, std::uint32_t lifetime,
               std::uint32_t keep_alive) {
  Revised r;
  r.interval = std::isnan(interval) || interval < l.min_publishing_interval_ms
                   ? l.min_publishing_interval_ms
                   : std::min(interval, l.max_publishing_interval_ms);
  r.keep_alive =
      keep_alive == 0 ? l.default_keep_alive_count : std::min(keep_alive, l.max_keep_alive_count);
  // Bounded in time as well as in count: an hour-long interval with the
  // largest count would keep an abandoned subscription for years.
  std::uint32_t within = 0;
  if (l.max_lifetime_ms > 0) {
    within = static_cast<std::uint32_t>(
        std::clamp(std::floor(l.max_lifetime_ms / r.interval), 1.0, 4294967295.0));
    r.keep_alive = std::min(r.keep_alive, std::max(within / 3, 1u));
  }
  // The lifetime must be at least three keep-alive periods (Part 4, 5.13.2.2).
  r.lifetime =
      std::clamp(lifetime, r.keep_alive * 3, std::max(l.max_lifetime_count, r.keep_alive * 3));
  if (within != 0) r.lifetime = std::min(r.lifetime, std::max(within, r.keep_alive * 3));
  return r;
}
}  // namespace

CreateSubscriptionResponse Engine::create_subscription(std::uint32_t session_id,
                                                       const CreateSubscriptionRequest& request,
                                                       Clock::time_point now) {
  CreateSubscriptionResponse response;
  std::lock_guard lock(mutex_);
  if (stopped_) {
    response.response_header.service_result = status::BadShutdown;
    return response;
  }
  auto& s = session(session_id);
  if ((limits_.max_subscriptions_per_session != 0 &&
       s.subscriptions.size() >= limits_.max_subscriptions_per_session) ||
      (limits_.max_subscriptions != 0 && subscriptions_.size() >= limits_.max_subscriptions)) {
    response.response_header.service_result = status::BadTooManySubscriptions;
    return response;
  }
  auto sub = std::make_unique<Subscription>();
  sub->id = next_subscription_id_++;
  sub->session_id = session_id;
  const auto r = revise(limits_, request.requested_publishing_interval,
                        request.requested_lifetime_count, request.requested_max_keep_alive_count);
  sub->publishing_interval = r.interval;
  sub->lifetime_count = r.lifetime;
  sub->max_keep_alive_count = r.keep_alive;
  sub->max_notifications = request.max_notifications_per_publish;
  sub->priority = request.priority;
  sub->publishing_enabled = request.publishing_enabled;
  sub->next_cycle = now + std::chrono::microseconds(static_cast<std::int64_t>(r.interval * 1000));
  response.subscription_id = sub->id;
  response.revised_publishing_interval = r.interval;
  response.revised_lifetime_count = r.lifetime;
  response.revised_max_keep_alive_count = r.keep_alive;
  s.subscriptions.push_back(sub->id);
  subscriptions_.emplace(sub->id, std::move(sub));
  return response;
}

ModifySubscriptionResponse Engine::modify_subscription(std::uint32_t session_id,
                                                       const ModifySubscriptionRequest& request) {
  ModifySubscriptionResponse response;
  std::lock_guard lock(mutex_);
  auto* sub = find_subscription(session_id, request.subscription_id);
  if (!sub) {
    response.response_header.service_result = status::BadSubscriptionIdInvalid;
    return response;
  }
  const auto r = revise(limits_, request.requested_publishing_interval,
                        request.requested_lifetime_count, request.requested_max_keep_alive_count);
  // The next cycle keeps its time; the new interval applies from then on.
  sub->publishing_interval = r.interval;
  sub->lifetime_count = r.lifetime;
  sub->max_keep_alive_count = r.keep_alive;
  sub->max_notifications = request.max_notifications_per_publish;
  sub->priority = request.priority;
  ++sub->counters.modify;
  response.revised_publishing_interval = r.interval;
  response.revised_lifetime_count = r.lifetime;
  response.revised_max_keep_alive_count = r.keep_alive;
  return response;
}

SetPublishingModeResponse Engine::set_publishing_mode(std::uint32_t session_id,
                                                      const SetPublishingModeRequest& request) {
  SetPublishingModeResponse response;
  std::lock_guard lock(mutex_);
  if (request.subscription_ids.empty()) {
    response.response_header.service_result = status::BadNothingToDo;
    return response;
  }
  for (const auto id : request.subscription_ids) {
    auto* sub = find_subscription(session_id, id);
    if (sub) {
      sub->publishing_enabled = request.publishing_enabled;
      ++(request.publishing_enabled ? sub->counters.enable : sub->counters.disable);
    }
    response.results.push_back(sub ? status::Good : status::BadSubscriptionIdInvalid);
  }
  return response;
}

void Engine::unlist_item(Item& item, std::vector<EndedItem>& ended) {
  // Told before the index entry, which may hold the item's node, goes.
  if (manager_of(item) && !item.sampled_by_stack)
    ended.push_back(
        {manager_of(item), MonitoredItemRef{node_of(item), item.attribute_id, item.handle()}});
  slots_[item.slot].watchers.remove(&item);
  --item_count_;
  item_turnover_.fetch_add(1, std::memory_order_relaxed);
  release_if_unused(item.slot);
  if (item.sampled_by_stack) remove_sampled(item);
  item.listed = false;  // its index entry may go
}

void Engine::end_item(Subscription& sub, Item& item, std::vector<EndedItem>& ended) {
  if (item.mode == MonitoringMode::Disabled) --sub.disabled_items;
  unlist_item(item, ended);
  sub.items.erase(item.id);
}

std::unique_ptr<Engine::Subscription> Engine::detach_subscription(std::uint32_t id) {
  const auto it = subscriptions_.find(id);
  if (it == subscriptions_.end()) return nullptr;
  auto sub = std::move(it->second);
  subscriptions_.erase(it);
  const auto s = sessions_.find(sub->session_id);
  if (s != sessions_.end()) {
    auto& list = s->second->subscriptions;
    list.erase(std::remove(list.begin(), list.end(), id), list.end());
  }
  return sub;
}

void Engine::end_detached(std::unique_lock<std::mutex>& lock, Detached& dying,
                          std::vector<EndedItem>& ended) {
  // Nothing reaches a detached subscription any more, but its items are
  // still listed under their nodes. They leave in batches, and the lock is
  // let go between batches, so that ending a million items does not stall
  // every other client's calls, the publishing and incoming changes.
  // While the lock is let go, a shutdown may end what is left of them (it
  // looks at `detaching_`); items it took are skipped here.
  if (dying.empty()) return;
  constexpr std::size_t kBatch = 4096;
  for (auto& sub : dying) detaching_.push_back(sub.get());
  // The items in the order they were created. Walking and sorting a
  // million of them takes longer than any client should wait, so it is done
  // without the lock: no one else changes a detached subscription's map (a
  // shutdown meanwhile only marks items unlisted, and those are skipped).
  // `ended` gets its room here as well, so that it never grows under the
  // lock.
  lock.unlock();
  std::vector<std::pair<std::uint32_t, Item*>> order;
  std::size_t told = 0;  // items whose manager will hear of them
  {
    std::size_t total = 0;
    for (const auto& sub : dying) total += sub->items.size();
    order.reserve(total);
  }
  for (auto& sub : dying) {
    const auto first = order.size();
    for (auto& [item_id, item] : sub->items) {
      order.emplace_back(item_id, &item);
      if (manager_of(item) && !item.sampled_by_stack) ++told;
    }
    std::sort(order.begin() + static_cast<std::ptrdiff_t>(first), order.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  ended.reserve(ended.size() + told);
  lock.lock();
  std::size_t in_batch = 0;
  for (const auto& [item_id, item] : order) {
    if (!item->listed) continue;
    unlist_item(*item, ended);
    if (++in_batch == kBatch) {
      in_batch = 0;
      lock.unlock();
      // A mutex does not hand itself to a waiting thread: taken again at
      // once, it would nearly always be ours again before the woken call
      // runs, and that call would wait for the whole removal. The pause
      // lets it in (a million items: about 250 pauses).
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      lock.lock();
    }
  }
  std::erase_if(detaching_, [&](Subscription* s) {
    return std::any_of(dying.begin(), dying.end(), [s](const auto& d) { return d.get() == s; });
  });
}

DeleteSubscriptionsResponse Engine::delete_subscriptions(std::uint32_t session_id,
                                                         const DeleteSubscriptionsRequest& request,
                                                         std::vector<EndedItem>& ended) {
  DeleteSubscriptionsResponse response;
  Outbox out;
  Detached dying;  // freed after the lock is let go
  {
    std::unique_lock lock(mutex_);
    if (request.subscription_ids.empty()) {
      response.response_header.service_result = status::BadNothingToDo;
      return response;
    }
    for (const auto id : request.subscription_ids) {
      const bool found = find_subscription(session_id, id) != nullptr;
      if (found) dying.push_back(detach_subscription(id));
      response.results.push_back(found ? status::Good : status::BadSubscriptionIdInvalid);
    }
    end_detached(lock, dying, ended);
    // Parked requests of a session left without subscriptions are answered
    // (the session may have closed while the lock was let go).
    const auto found = sessions_.find(session_id);
    auto* s = found == sessions_.end() ? nullptr : found->second.get();
    if (s && s->subscriptions.empty() && s->status_changes.empty()) {
      for (auto& p : s->parked) {
        auto r = response_for(p);
        r.response_header.service_result = status::BadNoSubscription;
        out.emplace_back(std::move(p.respond), std::move(r));
      }
      s->parked.clear();
    }
  }
  deliver(out);
  return response;
}

std::vector<EndedItem> Engine::close_session(std::uint32_t session_id) {
  std::vector<EndedItem> ended;
  Outbox out;
  Detached dying;  // freed after the lock is let go
  {
    std::unique_lock lock(mutex_);
    const auto found = sessions_.find(session_id);
    if (found == sessions_.end()) return ended;
    auto& s = *found->second;
    for (auto& p : s.parked) {
      auto r = response_for(p);
      r.response_header.service_result = kBadSessionClosed;
      out.emplace_back(std::move(p.respond), std::move(r));
    }
    // The session goes first, so that detaching its subscriptions does not
    // search its list once for each of them.
    const auto ids = std::move(s.subscriptions);
    sessions_.erase(found);
    dying.reserve(ids.size());
    for (const auto id : ids)
      if (auto sub = detach_subscription(id)) dying.push_back(std::move(sub));
    end_detached(lock, dying, ended);
  }
  deliver(out);
  return ended;
}

std::vector<EndedItem> Engine::close_sessions_except(std::span<const std::uint32_t> live,
                                                     std::uint32_t below) {
  std::vector<std::uint32_t> gone;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, state] : sessions_)
      if (id < below && std::find(live.begin(), live.end(), id) == live.end()) gone.push_back(id);
  }
  std::vector<EndedItem> ended;
  for (const auto id : gone) {
    auto more = close_session(id);
    ended.insert(ended.end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
  }
  return ended;
}

std::vector<EndedItem> Engine::shutdown() {
  std::vector<EndedItem> ended;
  Outbox out;
  Detached dying;  // freed after the lock is let go
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return ended;
    stopped_ = true;
    for (auto& [id, s] : sessions_) {
      // Each subscription tells a parked request of its session that it ends.
      for (const auto sub_id : s->subscriptions) {
        if (s->parked.empty()) break;
        auto& sub = *subscriptions_.at(sub_id);
        Parked p = std::move(s->parked.front());
        s->parked.pop_front();
        auto r = response_for(p);
        r.subscription_id = sub_id;
        r.notification_message.sequence_number = sub.sequence;
        r.notification_message.publish_time = DateTime::now();
        r.notification_message.notification_data.push_back(
            make_extension_object(StatusChangeNotification{status::BadShutdown, {}}));
        out.emplace_back(std::move(p.respond), std::move(r));
      }
      for (auto& p : s->parked) {
        auto r = response_for(p);
        r.response_header.service_result = status::BadShutdown;
        out.emplace_back(std::move(p.respond), std::move(r));
      }
      s->parked.clear();
    }
    // Everything goes at once, so the managers only need to hear of their
    // items; nothing is taken out of the index one by one. Subscriptions
    // being ended elsewhere hand over the items they have not reached yet.
    for (auto* sub : detaching_) {
      for (auto& [item_id, item] : sub->items) {
        if (!item.listed) continue;
        if (manager_of(item) && !item.sampled_by_stack)
          ended.push_back({manager_of(item),
                           MonitoredItemRef{node_of(item), item.attribute_id, item.handle()}});
        item.listed = false;
      }
    }
    for (const auto& [id, sub] : subscriptions_) {
      std::vector<std::uint32_t> ids;
      ids.reserve(sub->items.size());
      for (const auto& [item_id, item] : sub->items)
        if (manager_of(item) && !item.sampled_by_stack) ids.push_back(item_id);
      std::sort(ids.begin(), ids.end());
      for (const auto item_id : ids) {
        const auto& item = sub->items.at(item_id);
        ended.push_back(
            {manager_of(item), MonitoredItemRef{node_of(item), item.attribute_id, item.handle()}});
      }
    }
    index_.clear();
    slots_.clear();
    lent_.clear();
    free_slots_.clear();
    item_turnover_.fetch_add(item_count_, std::memory_order_relaxed);
    item_count_ = 0;
    sampled_.clear();
    sessions_.clear();
    for (auto& [id, sub] : subscriptions_) dying.push_back(std::move(sub));
    subscriptions_.clear();
  }
  deliver(out);
  return ended;
}

// ---- Monitored items ----------------------------------------------------------

PreparedCreate Engine::prepare_create(std::uint32_t session_id,
                                      const CreateMonitoredItemsRequest& request,
                                      const OwnerLookup& owner) {
  PreparedCreate prepared;
  auto& response = prepared.response;
  std::lock_guard lock(mutex_);
  auto* sub = item_call_subscription(session_id, request.subscription_id,
                                     request.items_to_create.empty(), response.response_header);
  if (!sub) return prepared;
  if (request.timestamps_to_return > TimestampsToReturn::Neither) {
    response.response_header.service_result = status::BadTimestampsToReturnInvalid;
    return prepared;
  }
  std::size_t count = sub->items.size();
  response.results.resize(request.items_to_create.size());
  for (std::size_t i = 0; i < request.items_to_create.size(); ++i) {
    const auto& in = request.items_to_create[i];
    auto& result = response.results[i];
    const auto& p = in.requested_parameters;
    const auto attribute = in.item_to_monitor.attribute_id;
    if (attribute == 0 || attribute > static_cast<std::uint32_t>(AttributeId::AccessLevelEx)) {
      result.status_code = status::BadAttributeIdInvalid;
      continue;
    }
    if (in.monitoring_mode > MonitoringMode::Reporting) {
      result.status_code = status::BadMonitoringModeInvalid;
      continue;
    }
    std::optional<NumericRange> range;
    if (!in.item_to_monitor.index_range.empty()) {
      range = NumericRange::parse(in.item_to_monitor.index_range.view());
      if (!range) {
        result.status_code = status::BadIndexRangeInvalid;
        continue;
      }
    }
    auto own = owner(in.item_to_monitor.node_id);
    if (!own.manager) {
      result.status_code = status::BadNodeIdUnknown;
      continue;
    }
    PendingItem item;
    item.index = i;
    item.manager = std::move(own.manager);
    item.sampled_by_stack = own.sampled_by_stack;
    item.may_alias = own.may_alias;
    item.client_handle = p.client_handle;
    item.mode = in.monitoring_mode;
    item.discard_oldest = p.discard_oldest;
    // Filters: none gives the default DataChangeFilter (StatusValue, no
    // deadband); a data-change filter only on the Value attribute. The
    // stack serves no events: an event filter is unsupported on any node,
    // which tells a client that tries why (no object advertises events).
    if (p.filter.has_body() || !p.filter.type_id().is_null()) {
      if (const auto* f = p.filter.get<DataChangeFilter>()) {
        if (attribute != static_cast<std::uint32_t>(AttributeId::Value)) {
          result.status_code = status::BadFilterNotAllowed;
          continue;
        }
        if (f->trigger > DataChangeTrigger::StatusValueTimestamp ||
            f->deadband_type > static_cast<std::uint32_t>(DeadbandType::Percent) ||
            (f->deadband_type != 0 && !(f->deadband_value >= 0))) {
          result.status_code = status::BadDeadbandFilterInvalid;
          continue;
        }
        if (f->deadband_type == static_cast<std::uint32_t>(DeadbandType::Percent)) {
          result.status_code = status::BadMonitoredItemFilterUnsupported;
          continue;
        }
        item.filter = *f;
      } else if (p.filter.type_id() == NodeId(0, ns0::EventFilter_Encoding_DefaultBinary)) {
        result.status_code = status::BadMonitoredItemFilterUnsupported;
        continue;
      } else {
        result.status_code = status::BadMonitoredItemFilterInvalid;
        continue;
      }
    }
    if (limits_.max_monitored_items_per_sub != 0 && count >= limits_.max_monitored_items_per_sub) {
      result.status_code = status::BadTooManyMonitoredItems;
      ++prepared.cut.per_subscription;
      continue;
    }
    if (limits_.max_monitored_items != 0 &&
        item_count_ + items_in_flight_ >= limits_.max_monitored_items) {
      result.status_code = status::BadTooManyMonitoredItems;
      ++prepared.cut.server_wide;
      continue;
    }
    ++count;
    ++items_in_flight_;
    item.queue_size = std::clamp<std::uint32_t>(p.queue_size, 1, limits_.max_queue_size);
    // A negative or NaN interval asks for the publishing interval.
    double interval = p.sampling_interval;
    if (std::isnan(interval) || interval < 0) interval = sub->publishing_interval;
    if (item.sampled_by_stack) interval = std::max(interval, limits_.min_sampling_interval_ms);
    item.call.node_id = in.item_to_monitor.node_id;
    item.call.attribute_id = static_cast<AttributeId>(attribute);
    item.call.handle = ItemHandle{sub->id, sub->next_item_id++};
    item.call.sampling_interval = interval;
    item.call.index_range = std::move(range);
    item.call.revised_sampling_interval = interval;
    result.monitored_item_id = item.call.handle.monitored_item_id;
    result.revised_queue_size = item.queue_size;
    await_changes(item);
    prepared.items.push_back(std::move(item));
  }
  return prepared;
}

void Engine::await_changes(PendingItem& item) {
  item.pinned_slot = slot_for(item.call.node_id, item.call.attribute_id);
  auto& slot = slots_[item.pinned_slot];
  ++slot.pins;
  item.call.notify_key = NotifyKey{item.pinned_slot, slot.generation};
  if (item.sampled_by_stack) return;
  const auto awaited = awaited_.find(KeyRef{item.call.node_id, item.call.attribute_id});
  if (awaited != awaited_.end())
    ++awaited->second.items;
  else
    awaited_.emplace(Key{item.call.node_id, item.call.attribute_id}, Awaited{1, std::nullopt});
  if (item.may_alias) ++aliasing_in_flight_;
}

void Engine::create_done(const PendingItem& item) {
  --items_in_flight_;
  if (item.sampled_by_stack) return;
  const auto found = awaited_.find(KeyRef{item.call.node_id, item.call.attribute_id});
  if (found != awaited_.end() && --found->second.items == 0) awaited_.erase(found);
  if (item.may_alias && --aliasing_in_flight_ == 0) recent_.clear();
}

void Engine::create_abandoned(const std::vector<PendingItem>& items) {
  std::lock_guard lock(mutex_);
  for (const auto& item : items) {
    create_done(item);
    unpin(item.pinned_slot);
  }
}

void Engine::commit_create(std::uint32_t session_id, std::uint32_t subscription_id,
                           TimestampsToReturn timestamps, std::vector<PendingItem>& items,
                           CreateMonitoredItemsResponse& response, std::vector<EndedItem>& ended) {
  std::lock_guard lock(mutex_);
  auto* sub = stopped_ ? nullptr : find_subscription(session_id, subscription_id);
  for (auto& pending : items) {
    // The key handed out stays good until the item is listed (or not).
    struct Unpin {
      Engine& engine;
      std::uint32_t slot;
      ~Unpin() { engine.unpin(slot); }
    } unpin_at_end{*this, pending.pinned_slot};
    auto& result = response.results[pending.index];
    const auto& call = pending.call;
    // The key the item is found under (the manager may name another).
    const KeyRef key{call.notification_node_id ? *call.notification_node_id : call.node_id,
                     call.notification_attribute_id.value_or(call.attribute_id)};
    // The newest change of the item's key that came while the manager
    // worked (it found no item yet).
    std::optional<DataValue> seen;
    if (!pending.sampled_by_stack && !call.status.is_bad() && sub) {
      const auto awaited = awaited_.find(key);
      if (awaited != awaited_.end() && awaited->second.newest) {
        seen = awaited->second.newest;
      } else if (const auto recent = recent_.find(key); recent != recent_.end()) {
        seen = recent->second;
      }
    }
    create_done(pending);
    if (!call.status.is_bad() && !deadband_fits(pending.filter, call.initial_value)) {
      // An absolute deadband is for numbers only (OPC UA Part 4, 7.22.2);
      // the first value tells the type. The manager made the item: it ends
      // there.
      result.status_code = status::BadFilterNotAllowed;
      result.monitored_item_id = 0;
      result.revised_queue_size = 0;
      if (!pending.sampled_by_stack)
        ended.push_back(
            {pending.manager, MonitoredItemRef{call.node_id, call.attribute_id, call.handle}});
      continue;
    }
    if (call.status.is_bad()) {
      // Not created: the manager did not keep it either.
      result.status_code = call.status;
      result.monitored_item_id = 0;
      result.revised_queue_size = 0;
      continue;
    }
    if (!sub) {
      // The subscription ended while the manager worked: undo it there.
      result.status_code = status::BadSubscriptionIdInvalid;
      result.monitored_item_id = 0;
      if (!pending.sampled_by_stack)
        ended.push_back(
            {pending.manager, MonitoredItemRef{call.node_id, call.attribute_id, call.handle}});
      continue;
    }
    auto& ref = sub->items[call.handle.monitored_item_id];
    ref.sub = sub;
    ref.id = call.handle.monitored_item_id;
    ref.client_handle = pending.client_handle;
    ref.attribute_id = call.attribute_id;
    const auto known = std::find(sub->managers.begin(), sub->managers.end(), pending.manager);
    ref.manager = static_cast<std::uint32_t>(known - sub->managers.begin());
    if (known == sub->managers.end()) sub->managers.push_back(pending.manager);
    ref.sampled_by_stack = pending.sampled_by_stack;
    ref.mode = pending.mode;
    if (ref.mode == MonitoringMode::Disabled) ++sub->disabled_items;
    const double interval =
        pending.sampled_by_stack ? call.sampling_interval : call.revised_sampling_interval;
    if (ref.sampled_by_stack) {
      ref.rare_part().sampling_interval = interval;
      ref.rare->next_sample = Clock::time_point::min();  // sampled on the next tick
    }
    ref.set_filter(pending.filter);
    ref.timestamps = timestamps;
    ref.queue_size = pending.queue_size;
    ref.discard_oldest = pending.discard_oldest;
    if (call.index_range) ref.rare_part().range = call.index_range;
    result.status_code = call.status;
    result.revised_sampling_interval = interval;
    // Several items of one node share its index entry and the node id in it.
    const auto slot = slot_for(key.node_id, key.attribute_id);
    slots_[slot].watchers.push_back(&ref);
    ++item_count_;
    item_turnover_.fetch_add(1, std::memory_order_relaxed);
    ref.slot = slot;
    ref.listed = true;
    if (!slot_names(slot, call.node_id)) {
      ref.rare_part().own_node = call.node_id;
    } else if (call.lent_node_text && call.node_id.is_string() &&
               call.node_id.string() == call.lent_node_text.text) {
      borrow_text(slot, call.lent_node_text);
    }
    if (ref.sampled_by_stack) add_sampled(ref);
    if (call.initial_value) offer(ref, *call.initial_value);
    // A change that came while the manager worked found no item yet; when it
    // is newer than the initial value it follows it, so that the item does
    // not stay on an older value until the next change. An initial value
    // without a source time (a placeholder such as BadWaitingForInitialData)
    // cannot be newer than a change made during the create.
    if (seen) {
      const auto& initial = call.initial_value;
      const bool newer =
          !initial || !initial->source_timestamp ||
          (seen->source_timestamp && *seen->source_timestamp > *initial->source_timestamp);
      if (newer) offer(ref, *seen);
    }
  }
}

ModifyMonitoredItemsResponse Engine::modify_items(std::uint32_t session_id,
                                                  const ModifyMonitoredItemsRequest& request,
                                                  std::vector<EndedItem>& to_manager,
                                                  std::vector<double>& sampling_intervals) {
  ModifyMonitoredItemsResponse response;
  std::lock_guard lock(mutex_);
  auto* sub = item_call_subscription(session_id, request.subscription_id,
                                     request.items_to_modify.empty(), response.response_header);
  if (!sub) return response;
  if (request.timestamps_to_return > TimestampsToReturn::Neither) {
    response.response_header.service_result = status::BadTimestampsToReturnInvalid;
    return response;
  }
  for (const auto& m : request.items_to_modify) {
    auto& result = response.results.emplace_back();
    const auto found = sub->items.find(m.monitored_item_id);
    if (found == sub->items.end()) {
      result.status_code = status::BadMonitoredItemIdInvalid;
      continue;
    }
    auto& item = found->second;
    const auto& p = m.requested_parameters;
    DataChangeFilter filter;
    if (p.filter.has_body() || !p.filter.type_id().is_null()) {
      const auto* f = p.filter.get<DataChangeFilter>();
      if (!f) {
        result.status_code =
            p.filter.type_id() == NodeId(0, ns0::EventFilter_Encoding_DefaultBinary)
                ? status::BadMonitoredItemFilterUnsupported
                : status::BadMonitoredItemFilterInvalid;
        continue;
      }
      if (item.attribute_id != AttributeId::Value) {
        result.status_code = status::BadFilterNotAllowed;
        continue;
      }
      if (f->deadband_type == static_cast<std::uint32_t>(DeadbandType::Percent)) {
        result.status_code = status::BadMonitoredItemFilterUnsupported;
        continue;
      }
      if (f->trigger > DataChangeTrigger::StatusValueTimestamp ||
          f->deadband_type > static_cast<std::uint32_t>(DeadbandType::Percent) ||
          (f->deadband_type != 0 && !(f->deadband_value >= 0))) {
        result.status_code = status::BadDeadbandFilterInvalid;
        continue;
      }
      filter = *f;
    }
    double interval = p.sampling_interval;
    if (std::isnan(interval) || interval < 0) interval = sub->publishing_interval;
    if (item.sampled_by_stack) interval = std::max(interval, limits_.min_sampling_interval_ms);
    if (item.sampled_by_stack) item.rare_part().sampling_interval = interval;
    item.client_handle = p.client_handle;
    item.set_filter(filter);
    // Values already queued keep the timestamps they were queued with.
    if (item.timestamps != request.timestamps_to_return) item.settle_newest();
    item.timestamps = request.timestamps_to_return;
    item.discard_oldest = p.discard_oldest;
    item.queue_size = std::clamp<std::uint32_t>(p.queue_size, 1, limits_.max_queue_size);
    while (item.queued() > item.queue_size) {
      if (item.discard_oldest)
        item.drop_oldest();
      else
        item.drop_newest();
    }
    result.revised_sampling_interval = interval;
    result.revised_queue_size = item.queue_size;
    if (!item.sampled_by_stack) {
      to_manager.push_back(
          {manager_of(item), MonitoredItemRef{node_of(item), item.attribute_id, item.handle()}});
      sampling_intervals.push_back(interval);
    }
  }
  return response;
}

SetMonitoringModeResponse Engine::set_monitoring_mode(std::uint32_t session_id,
                                                      const SetMonitoringModeRequest& request,
                                                      std::vector<EndedItem>& to_manager) {
  SetMonitoringModeResponse response;
  std::lock_guard lock(mutex_);
  auto* sub = item_call_subscription(session_id, request.subscription_id,
                                     request.monitored_item_ids.empty(), response.response_header);
  if (!sub) return response;
  if (request.monitoring_mode > MonitoringMode::Reporting) {
    response.response_header.service_result = status::BadMonitoringModeInvalid;
    return response;
  }
  for (const auto id : request.monitored_item_ids) {
    const auto found = sub->items.find(id);
    if (found == sub->items.end()) {
      response.results.push_back(status::BadMonitoredItemIdInvalid);
      continue;
    }
    auto& item = found->second;
    const auto old = item.mode;
    item.mode = request.monitoring_mode;
    if (old == MonitoringMode::Disabled) --sub->disabled_items;
    if (item.mode == MonitoringMode::Disabled) ++sub->disabled_items;
    if (item.mode == MonitoringMode::Disabled) {
      item.clear_queue();
      if (item.rare) item.rare->latest.reset();
    } else if (old == MonitoringMode::Disabled) {
      // Sampling resumes with the newest value known, reported afresh.
      std::optional<DataValue> newest;
      if (item.rare && item.rare->latest) {
        newest = std::move(item.rare->latest);
      } else if (item.has_kept()) {
        newest = item.take_kept();
        if (item.server_stamped) newest->server_timestamp.reset();
      }
      if (item.rare) item.rare->latest.reset();
      item.clear_kept();
      if (newest) enqueue(item, *newest);
    } else if (item.mode == MonitoringMode::Reporting && item.queued() != 0) {
      make_ready(item);
    }
    if (!item.sampled_by_stack)
      to_manager.push_back(
          {manager_of(item), MonitoredItemRef{node_of(item), item.attribute_id, item.handle()}});
    response.results.push_back(status::Good);
  }
  return response;
}

SetTriggeringResponse Engine::set_triggering(std::uint32_t session_id,
                                             const SetTriggeringRequest& request) {
  SetTriggeringResponse response;
  std::lock_guard lock(mutex_);
  auto* sub = item_call_subscription(
      session_id, request.subscription_id,
      request.links_to_add.empty() && request.links_to_remove.empty(), response.response_header);
  if (!sub) return response;
  const auto trigger = sub->items.find(request.triggering_item_id);
  if (trigger == sub->items.end()) {
    response.response_header.service_result = status::BadMonitoredItemIdInvalid;
    return response;
  }
  auto& links = trigger->second.rare_part().triggered;
  for (const auto id : request.links_to_remove) {
    const auto it = std::find(links.begin(), links.end(), id);
    if (it == links.end()) {
      response.remove_results.push_back(status::BadMonitoredItemIdInvalid);
      continue;
    }
    links.erase(it);
    response.remove_results.push_back(status::Good);
  }
  for (const auto id : request.links_to_add) {
    if (!sub->items.count(id)) {
      response.add_results.push_back(status::BadMonitoredItemIdInvalid);
      continue;
    }
    if (std::find(links.begin(), links.end(), id) == links.end()) links.push_back(id);
    response.add_results.push_back(status::Good);
  }
  return response;
}

StatusCode Engine::monitored_items_of(std::uint32_t session_id, std::uint32_t subscription_id,
                                      std::vector<std::uint32_t>& server_handles,
                                      std::vector<std::uint32_t>& client_handles) const {
  std::lock_guard lock(mutex_);
  const auto found = subscriptions_.find(subscription_id);
  if (found == subscriptions_.end()) return status::BadSubscriptionIdInvalid;
  const auto& sub = *found->second;
  if (sub.session_id != session_id) return status::BadUserAccessDenied;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> handles;
  handles.reserve(sub.items.size());
  for (const auto& [id, item] : sub.items) handles.emplace_back(id, item.client_handle);
  std::sort(handles.begin(), handles.end());
  for (const auto& [server, client] : handles) {
    server_handles.push_back(server);
    client_handles.push_back(client);
  }
  return status::Good;
}

StatusCode Engine::resend_data(std::uint32_t session_id, std::uint32_t subscription_id) {
  std::lock_guard lock(mutex_);
  const auto found = subscriptions_.find(subscription_id);
  if (found == subscriptions_.end()) return status::BadSubscriptionIdInvalid;
  auto& sub = *found->second;
  if (sub.session_id != session_id) return status::BadUserAccessDenied;
  for (auto& [id, item] : sub.items) {
    if (item.mode != MonitoringMode::Reporting || !item.has_kept() || item.newest_queued) continue;
    item.newest_queued = true;
    make_ready(item);
  }
  return status::Good;
}

DeleteMonitoredItemsResponse Engine::delete_items(std::uint32_t session_id,
                                                  const DeleteMonitoredItemsRequest& request,
                                                  std::vector<EndedItem>& ended) {
  DeleteMonitoredItemsResponse response;
  std::lock_guard lock(mutex_);
  auto* sub = item_call_subscription(session_id, request.subscription_id,
                                     request.monitored_item_ids.empty(), response.response_header);
  if (!sub) return response;
  for (const auto id : request.monitored_item_ids) {
    const auto found = sub->items.find(id);
    if (found == sub->items.end()) {
      response.results.push_back(status::BadMonitoredItemIdInvalid);
      continue;
    }
    end_item(*sub, found->second, ended);
    response.results.push_back(status::Good);
  }
  return response;
}

// ---- Values -------------------------------------------------------------------

void Engine::make_ready(Item& item) {
  if (item.ready) return;
  item.ready = true;
  item.sub->ready.push_back(item.id);
}

void Engine::push(Item& item, const DataValue& value) {
  const auto queued = item.queued();
  bool overflow = false;
  if (queued < item.queue_size) {
    item.settle_newest();
  } else if (item.queue_size == 1) {
    // A queue of one always holds the newest value; no overflow is flagged.
    item.drop_newest();
  } else if (item.discard_oldest) {
    item.drop_oldest();
    item.settle_newest();
    flag_overflow(item.older->front());
    ++item.sub->counters.queue_overflows;
  } else {
    // The newest value takes the place of the one queued last.
    item.drop_newest();
    overflow = true;
    ++item.sub->counters.queue_overflows;
  }
  item.keep(value);
  item.server_stamped = wants_server(item.timestamps) && !value.server_timestamp;
  if (item.server_stamped) item.stamp_kept(DateTime::now());
  item.newest_queued = true;
  item.newest_overflow = overflow;
}

void Engine::offer(Item& item, const DataValue& value) {
  // The part that the item's index range selects is what the filter
  // compares and what is kept and sent.
  if (item.rare && item.rare->range) {
    enqueue(item, apply_index_range(*item.rare->range, value));
  } else {
    enqueue(item, value);
  }
}

void Engine::enqueue(Item& item, const DataValue& value) {
  if (item.mode == MonitoringMode::Disabled) {
    item.rare_part().latest = value;
    return;
  }
  if (!item.passes(value)) return;
  push(item, value);
  if (item.mode == MonitoringMode::Reporting) {
    make_ready(item);
    auto& sub = *item.sub;
    if (item.rare) {
      for (const auto id : item.rare->triggered) {
        const auto linked = sub.items.find(id);
        if (linked != sub.items.end() && linked->second.mode == MonitoringMode::Sampling &&
            linked->second.queued() != 0)
          make_ready(linked->second);
      }
    }
  }
}

void Engine::notify(std::span<const DataChange> changes) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  for (const auto& change : changes) {
    if (live_slot(change.key) != nullptr) {
      notify_slot(change.key.slot, change.value);
      continue;
    }
    const KeyRef key{change.node_id, change.attribute_id};
    if (!awaited_.empty()) {
      const auto awaited = awaited_.find(key);
      if (awaited != awaited_.end()) awaited->second.newest = change.value;
    }
    if (aliasing_in_flight_ > 0)
      recent_.insert_or_assign(Key{change.node_id, change.attribute_id}, change.value);
    const auto found = index_.find(SlotIndex::hash_of(change.node_id, change.attribute_id),
                                   [&](std::uint32_t slot) {
                                     return slots_[slot].attribute_id == change.attribute_id &&
                                            slot_names(slot, change.node_id);
                                   });
    if (found == SlotIndex::kNone) continue;
    slots_[found].watchers.for_each([&](Item& item) { offer(item, change.value); });
  }
}

void Engine::notify(std::span<const KeyedChange> changes) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  for (const auto& change : changes) {
    if (live_slot(change.key) != nullptr) notify_slot(change.key.slot, change.value);
  }
}

const Engine::Slot* Engine::live_slot(const NotifyKey& key) const {
  if (!key || key.slot >= slots_.size()) return nullptr;
  const auto& slot = slots_[key.slot];
  return slot.used && slot.generation == key.generation ? &slot : nullptr;  // else stale
}

void Engine::notify_slot(std::uint32_t number, const DataValue& value) {
  const auto& slot = slots_[number];
  if (!awaited_.empty() || aliasing_in_flight_ > 0) {
    // Only while creates are under way; a lent text is copied then.
    std::optional<NodeId> made;
    const auto* lent = lent_text(number);
    const NodeId& node = lent ? made.emplace(slot_node(number)) : slot.node_id;
    if (!awaited_.empty()) {
      const auto awaited = awaited_.find(KeyRef{node, slot.attribute_id});
      if (awaited != awaited_.end()) awaited->second.newest = value;
    }
    if (aliasing_in_flight_ > 0) recent_.insert_or_assign(Key{node, slot.attribute_id}, value);
  }
  slot.watchers.for_each([&](Item& item) { offer(item, value); });
}

std::vector<SampleRequest> Engine::due_samples(Clock::time_point now) {
  std::vector<SampleRequest> due;
  std::lock_guard lock(mutex_);
  if (stopped_) return due;
  for (auto* item : sampled_) {
    auto& sampling = *item->rare;
    if (item->mode == MonitoringMode::Disabled || sampling.next_sample > now) continue;
    const auto period =
        std::chrono::microseconds(static_cast<std::int64_t>(sampling.sampling_interval * 1000));
    sampling.next_sample = std::max(sampling.next_sample + period, now);
    due.push_back({item->handle(), node_of(*item), item->attribute_id});
  }
  return due;
}

void Engine::apply_samples(std::span<const std::pair<ItemHandle, DataValue>> samples) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  for (const auto& [handle, value] : samples) {
    const auto sub = subscriptions_.find(handle.subscription_id);
    if (sub == subscriptions_.end()) continue;
    const auto item = sub->second->items.find(handle.monitored_item_id);
    if (item != sub->second->items.end()) offer(item->second, value);
  }
}

std::vector<Engine::SubscriptionFigures> Engine::subscription_figures() const {
  std::lock_guard lock(mutex_);
  std::vector<SubscriptionFigures> out;
  out.reserve(subscriptions_.size());
  for (const auto& [id, sub] : subscriptions_) {
    auto& d = out.emplace_back();
    d.session_id = sub->session_id;
    d.subscription_id = id;
    d.priority = sub->priority;
    d.publishing_interval = sub->publishing_interval;
    d.max_keep_alive_count = sub->max_keep_alive_count;
    d.max_lifetime_count = sub->lifetime_count;
    d.max_notifications_per_publish = sub->max_notifications;
    d.publishing_enabled = sub->publishing_enabled;
    d.current_keep_alive_count = sub->keep_alive_counter;
    d.current_lifetime_count = sub->lifetime_counter;
    d.unacknowledged_message_count = static_cast<std::uint32_t>(sub->retransmission.size());
    d.monitored_item_count = static_cast<std::uint32_t>(sub->items.size());
    d.disabled_monitored_item_count = sub->disabled_items;
    d.next_sequence_number = sub->sequence;
    d.counters = sub->counters;
  }
  return out;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> Engine::parked_requests() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const auto& [id, s] : sessions_)
    if (!s->parked.empty()) out.emplace_back(id, static_cast<std::uint32_t>(s->parked.size()));
  return out;
}

std::optional<SubscriptionCounts> Engine::try_counts(std::uint32_t session_id) const {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  SubscriptionCounts counts;
  const auto found = sessions_.find(session_id);
  if (found == sessions_.end()) return counts;
  for (const auto id : found->second->subscriptions) {
    ++counts.subscriptions;
    counts.monitored_items += static_cast<std::uint32_t>(subscriptions_.at(id)->items.size());
  }
  return counts;
}

// ---- Publishing ---------------------------------------------------------------

PublishResponse Engine::response_for(Parked& parked) const {
  PublishResponse r;
  r.response_header.request_handle = parked.request_handle;
  r.response_header.timestamp = DateTime::now();
  r.results = std::move(parked.results);
  return r;
}

bool Engine::has_reportable(const Subscription& sub) const {
  return sub.publishing_enabled && !sub.ready.empty();
}

void Engine::send(Subscription& sub, Parked parked, Outbox& out, Clock::time_point) {
  auto r = response_for(parked);
  r.subscription_id = sub.id;
  auto& message = r.notification_message;
  message.publish_time = DateTime::now();
  if (has_reportable(sub)) {
    std::uint32_t limit = sub.max_notifications;
    if (limits_.max_notifications_per_publish != 0 &&
        (limit == 0 || limit > limits_.max_notifications_per_publish))
      limit = limits_.max_notifications_per_publish;
    // With a size limit, the bytes left for notifications once everything
    // around them is counted (generously: the header, the other fields and
    // the longest list of available sequence numbers). One notification
    // always goes, so that a single oversized value cannot stall the rest.
    constexpr std::size_t kAround = 256;
    const std::size_t around =
        kAround + 4 * (r.results.size() + limits_.max_retransmission_messages + 1);
    const bool sized = parked.max_response_size != 0;
    std::size_t room =
        sized && parked.max_response_size > around ? parked.max_response_size - around : 0;
    const auto fits = [&](const DataValue& value, bool first) {
      if (!sized) return true;
      auto size = fixed_notification_size(value);
      if (!size) {
        measure_.clear();
        measure_.write(value);
        size = 4 + measure_.size();  // with the client handle
      }
      if (*size > room && !first) return false;
      room -= std::min(room, *size);
      return true;
    };
    DataChangeNotification data;
    // Mostly one value per ready item. The message stays for Republish until
    // it is acknowledged, so it should not carry much unused room.
    data.monitored_items.reserve(limit == 0 ? sub.ready.size()
                                            : std::min<std::size_t>(sub.ready.size(), limit));
    std::size_t taken = 0;
    bool full = false;
    while (!full && taken < sub.ready.size() &&
           (limit == 0 || data.monitored_items.size() < limit)) {
      const auto found = sub.items.find(sub.ready[taken]);
      if (found == sub.items.end()) {
        ++taken;
        continue;
      }
      auto& item = found->second;
      const auto room_left = [&] { return limit == 0 || data.monitored_items.size() < limit; };
      if (auto* older = item.older.get()) {
        std::size_t n = 0;
        while (n < older->size() && room_left()) {
          if (!fits((*older)[n], data.monitored_items.empty())) {
            full = true;
            break;
          }
          data.monitored_items.push_back({item.client_handle, std::move((*older)[n++])});
        }
        older->erase(older->begin(), older->begin() + static_cast<std::ptrdiff_t>(n));
        if (older->empty()) item.older.reset();
      }
      if (!item.older && item.newest_queued && !full && room_left()) {
        auto newest = item.newest_to_send();
        if (fits(newest, data.monitored_items.empty())) {
          data.monitored_items.push_back({item.client_handle, std::move(newest)});
          item.newest_queued = false;
          item.newest_overflow = false;
        } else {
          full = true;
        }
      }
      if (item.queued() != 0) break;  // the limit was reached within this item
      item.ready = false;
      ++taken;
    }
    sub.ready.erase(sub.ready.begin(), sub.ready.begin() + static_cast<std::ptrdiff_t>(taken));
    auto& notifications = data.monitored_items;
    if (notifications.capacity() - notifications.size() > notifications.size() / 4)
      notifications.shrink_to_fit();
    sub.counters.data_change_notifications += static_cast<std::uint32_t>(notifications.size());
    r.more_notifications = !sub.ready.empty();
    message.sequence_number = sub.sequence;
    sub.sequence = next_sequence(sub.sequence);
    message.notification_data.push_back(make_extension_object(std::move(data)));
    sub.retransmission.push_back(message);
    while (sub.retransmission.size() > limits_.max_retransmission_messages) {
      sub.retransmission.pop_front();
      ++sub.counters.discarded_messages;
    }
  } else {
    // A keep-alive carries the sequence number of the next message.
    message.sequence_number = sub.sequence;
  }
  for (const auto& m : sub.retransmission)
    r.available_sequence_numbers.push_back(m.sequence_number);
  sub.keep_alive_counter = 0;
  sub.lifetime_counter = 0;
  sub.message_sent = true;
  sub.late = false;
  ++sub.counters.publish_requests;
  out.emplace_back(std::move(parked.respond), std::move(r));
}

void Engine::become_late(Subscription& sub) {
  if (!sub.late) ++sub.counters.late;
  sub.late = true;
}

void Engine::cycle(Subscription& sub, Clock::time_point now, Outbox& out, Detached& expired) {
  auto& s = session(sub.session_id);
  if (has_reportable(sub)) {
    // moreNotifications: further parked requests take the rest at once.
    while (has_reportable(sub) && !s.parked.empty()) {
      Parked p = std::move(s.parked.front());
      s.parked.pop_front();
      send(sub, std::move(p), out, now);
    }
    if (!has_reportable(sub)) return;
    become_late(sub);
  } else {
    ++sub.keep_alive_counter;
    const bool keep_alive_due =
        !sub.message_sent || sub.keep_alive_counter >= sub.max_keep_alive_count || sub.late;
    if (!s.parked.empty()) {
      if (keep_alive_due) {
        Parked p = std::move(s.parked.front());
        s.parked.pop_front();
        send(sub, std::move(p), out, now);
      } else {
        sub.lifetime_counter = 0;
      }
      return;
    }
    if (keep_alive_due) become_late(sub);
  }
  if (++sub.lifetime_counter < sub.lifetime_count) return;
  // Nobody asked for this subscription's messages for its whole lifetime:
  // it ends, and the session's next Publish hears why.
  NotificationMessage message;
  message.sequence_number = sub.sequence;
  message.publish_time = DateTime::now();
  message.notification_data.push_back(
      make_extension_object(StatusChangeNotification{status::BadTimeout, {}}));
  s.status_changes.emplace_back(sub.id, std::move(message));
  // Its items end once the cycles are done (see `tick`).
  expired.push_back(detach_subscription(sub.id));
}

std::optional<Clock::time_point> Engine::tick(Clock::time_point now,
                                              std::vector<EndedItem>& ended) {
  Outbox out;
  Detached expired;  // freed after the lock is let go
  std::optional<Clock::time_point> next;
  {
    std::unique_lock lock(mutex_);
    if (stopped_) return std::nullopt;
    for (auto& [id, s] : sessions_) {
      expire_parked(*s, now, out);
      for (const auto& p : s->parked)
        if (p.deadline != Clock::time_point::max() && (!next || p.deadline < *next))
          next = p.deadline;
    }
    // Higher priority first when several are due at once.
    std::vector<Subscription*> due;
    for (auto& [id, sub] : subscriptions_)
      if (sub->next_cycle <= now) due.push_back(sub.get());
    std::stable_sort(due.begin(), due.end(),
                     [](auto* a, auto* b) { return a->priority > b->priority; });
    std::vector<std::uint32_t> ids;
    for (auto* sub : due) ids.push_back(sub->id);
    for (const auto id : ids) {
      const auto it = subscriptions_.find(id);
      if (it == subscriptions_.end()) continue;
      auto& sub = *it->second;
      const auto period =
          std::chrono::microseconds(static_cast<std::int64_t>(sub.publishing_interval * 1000));
      sub.next_cycle += period;
      if (sub.next_cycle <= now) sub.next_cycle = now + period;  // fell behind: no burst
      cycle(sub, now, out, expired);
    }
    for (auto& [id, sub] : subscriptions_)
      if (!next || sub->next_cycle < *next) next = sub->next_cycle;
    end_detached(lock, expired, ended);
  }
  deliver(out);
  return next;
}

std::uint32_t Engine::cancel(std::uint32_t session_id, std::uint32_t request_handle) {
  Outbox out;
  {
    std::lock_guard lock(mutex_);
    const auto found = sessions_.find(session_id);
    if (found == sessions_.end()) return 0;
    auto& parked = found->second->parked;
    for (auto it = parked.begin(); it != parked.end();) {
      if (it->request_handle != request_handle) {
        ++it;
        continue;
      }
      auto r = response_for(*it);
      r.response_header.service_result = status::BadRequestCancelledByClient;
      out.emplace_back(std::move(it->respond), std::move(r));
      it = parked.erase(it);
    }
  }
  const auto count = static_cast<std::uint32_t>(out.size());
  deliver(out);
  return count;
}

void Engine::expire_parked(SessionState& s, Clock::time_point now, Outbox& out) {
  for (auto it = s.parked.begin(); it != s.parked.end();) {
    if (it->deadline > now) {
      ++it;
      continue;
    }
    auto r = response_for(*it);
    r.response_header.service_result = status::BadTimeout;
    out.emplace_back(std::move(it->respond), std::move(r));
    it = s.parked.erase(it);
  }
}

void Engine::publish(std::uint32_t session_id, const PublishRequest& request, Responder respond,
                     Clock::time_point now, std::size_t max_response_size) {
  Outbox out;
  {
    std::lock_guard lock(mutex_);
    Parked parked;
    parked.request_handle = request.request_header.request_handle;
    parked.max_response_size = max_response_size;
    parked.respond = std::move(respond);
    if (request.request_header.timeout_hint != 0)
      parked.deadline = now + std::chrono::milliseconds(request.request_header.timeout_hint);
    if (stopped_) {
      auto r = response_for(parked);
      r.response_header.service_result = status::BadShutdown;
      out.emplace_back(std::move(parked.respond), std::move(r));
    } else {
      auto& s = session(session_id);
      for (const auto& ack : request.subscription_acknowledgements) {
        auto* sub = find_subscription(session_id, ack.subscription_id);
        if (!sub) {
          parked.results.push_back(status::BadSubscriptionIdInvalid);
          continue;
        }
        auto& q = sub->retransmission;
        const auto it = std::find_if(q.begin(), q.end(), [&](const NotificationMessage& m) {
          return m.sequence_number == ack.sequence_number;
        });
        if (it == q.end()) {
          parked.results.push_back(status::BadSequenceNumberUnknown);
        } else {
          q.erase(it);
          parked.results.push_back(status::Good);
        }
      }
      for (const auto id : s.subscriptions) subscriptions_.at(id)->lifetime_counter = 0;
      if (!s.status_changes.empty()) {
        auto [id, message] = std::move(s.status_changes.front());
        s.status_changes.pop_front();
        auto r = response_for(parked);
        r.subscription_id = id;
        r.notification_message = std::move(message);
        out.emplace_back(std::move(parked.respond), std::move(r));
      } else if (s.subscriptions.empty()) {
        auto r = response_for(parked);
        r.response_header.service_result = status::BadNoSubscription;
        out.emplace_back(std::move(parked.respond), std::move(r));
      } else {
        // A late subscription (the highest priority first) takes it at once.
        Subscription* late = nullptr;
        for (const auto id : s.subscriptions) {
          auto* sub = subscriptions_.at(id).get();
          if (sub->late && (!late || sub->priority > late->priority)) late = sub;
        }
        if (late) {
          send(*late, std::move(parked), out, now);
        } else {
          s.parked.push_back(std::move(parked));
          if (limits_.max_pending_publish_requests != 0 &&
              s.parked.size() > limits_.max_pending_publish_requests) {
            Parked oldest = std::move(s.parked.front());
            s.parked.pop_front();
            auto r = response_for(oldest);
            r.response_header.service_result = status::BadTooManyPublishRequests;
            out.emplace_back(std::move(oldest.respond), std::move(r));
          }
        }
      }
    }
  }
  deliver(out);
}

RepublishResponse Engine::republish(std::uint32_t session_id, const RepublishRequest& request) {
  RepublishResponse response;
  std::lock_guard lock(mutex_);
  auto* sub = find_subscription(session_id, request.subscription_id);
  if (!sub) {
    response.response_header.service_result = status::BadSubscriptionIdInvalid;
    return response;
  }
  ++sub->counters.republish_requests;
  for (const auto& m : sub->retransmission) {
    if (m.sequence_number == request.retransmit_sequence_number) {
      response.notification_message = m;
      ++sub->counters.republished_messages;
      return response;
    }
  }
  response.response_header.service_result = status::BadMessageNotAvailable;
  return response;
}

// ---- The cache ----------------------------------------------------------------

}  // namespace opcua::subscription

namespace opcua {

void SubscriptionCache::notify_data_changes(std::span<const DataChange> changes) const {
  if (engine_ && !changes.empty()) engine_->notify(changes);
}

void SubscriptionCache::notify_data_changes(std::span<const KeyedChange> changes) const {
  if (engine_ && !changes.empty()) engine_->notify(changes);
}

}  // namespace opcua
