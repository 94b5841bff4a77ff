/*
 * Implements the scripted DA source the worker tests run against, and wires it, the fake clock,
 * sink and log into one Worker. Every source operation except disconnect first goes through begin.
 * begin logs a DaCall, counts it, may throw, lets scripted latency pass on the fake clock, runs
 * on_call and returns any scripted whole-call failure. Only after that come the connection and
 * group checks, so a scripted failure beats a disconnected source. Groups map server handles to
 * members, and both counters only grow, so a handle kept past remove_items or a reconnect fails
 * the way a stale one would. WorkerHarness builds a request channel stamped by the fake clock,
 * hands the source to the Worker and keeps a raw pointer to it.
 */
#include "harness.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

namespace korvo::test {

namespace {

// Codes put into the COM errors this source builds: for an unknown group or a browse_up at the
// root, for a handle not in its group, and for an id missing from the catalogue.
constexpr std::uint32_t kInvalidArg = 0x80070057u;
constexpr std::uint32_t kInvalidHandle = 0xC0040001u;
constexpr std::uint32_t kUnknownItemId = 0xC0040007u;

}  // namespace

// Never blocks: on an empty queue the whole timeout passes at once, so the worker's timed wait
// returns immediately with the clock moved on. When something was received the clock does not
// move.
Received FakeClock::receive(RequestReceiver& requests, Duration timeout) {
  Received got = requests.try_recv();
  if (got.status == Receive::Empty) advance(timeout);
  return got;
}

// ---------------------------------------------------------------------------
// ScriptedDaSource

void ScriptedDaSource::fail_call(std::string op, DaError error, int call_number) {
  // Failures are checked in the order they were scripted, and the first match wins. A call_number
  // of 0 matches every call of the op.
  call_failures_.push_back(CallFailure{std::move(op), call_number, std::move(error)});
}

void ScriptedDaSource::fail_item(std::string op, std::string item_id, DaError error) {
  item_failures_.push_back(ItemFailure{std::move(op), std::move(item_id), std::move(error)});
}

void ScriptedDaSource::clear_failures() {
  call_failures_.clear();
  item_failures_.clear();
}

void ScriptedDaSource::set_latency(std::string op, Duration per_call, Duration per_item) {
  // A later setting for the same op replaces the earlier one.
  latency_[std::move(op)] = Latency{per_call, per_item};
}

std::size_t ScriptedDaSource::count(std::string_view op) const {
  return static_cast<std::size_t>(
      std::count_if(calls_.begin(), calls_.end(), [&](const DaCall& c) { return c.op == op; }));
}

// add_group does not keep names unique; with duplicates, the ordered map makes this return the
// lowest handle.
std::optional<GroupHandle> ScriptedDaSource::group_named(std::string_view name) const {
  for (const auto& [handle, group] : groups_) {
    if (group.name == name) return handle;
  }
  return std::nullopt;
}

std::optional<DaError> ScriptedDaSource::begin(DaCall call, std::size_t items) {
  // The count rises before any failure check, so failed and throwing calls still use up a call
  // number; the first call of an op is number 1.
  const int number = ++call_counts_[call.op];
  const std::string op = call.op;
  calls_.push_back(std::move(call));
  // The call is already logged, so a throwing call still shows in calls() and count().
  if (!throw_on_.empty() && op == throw_on_) throw std::runtime_error("scripted fault in " + op);
  // Latency is per_call plus per_item times items; for example, 10ms plus 2ms for 3 items moves
  // the clock 16ms. Without a clock no time passes.
  if (auto it = latency_.find(op); it != latency_.end() && clock_ != nullptr) {
    clock_->advance(it->second.per_call + it->second.per_item * static_cast<int>(items));
  }
  if (on_call) on_call(calls_.back());
  for (const auto& f : call_failures_) {
    if (f.op == op && (f.call_number == 0 || f.call_number == number)) return f.error;
  }
  return std::nullopt;
}

// The returned pointer points into item_failures_ and stays valid only until the next fail_item or
// clear_failures.
const DaError* ScriptedDaSource::item_failure(std::string_view op, std::string_view item_id) const {
  for (const auto& f : item_failures_) {
    if (f.op == op && f.item_id == item_id) return &f.error;
  }
  return nullptr;
}

DaResult<void> ScriptedDaSource::connect() {
  if (auto e = begin(DaCall{"connect"}, 0)) return *e;
  // Reconnecting drops every group, but the handle and group counters are not reset, so earlier
  // handles are never handed out again.
  groups_.clear();
  connected_ = true;
  return {};
}

void ScriptedDaSource::disconnect() {
  // Only logged: no call number, latency, throw, on_call or scripted failure applies to
  // disconnect.
  calls_.push_back(DaCall{"disconnect"});
  groups_.clear();
  connected_ = false;
}

DaResult<DaServerStatus> ScriptedDaSource::get_status() {
  if (auto e = begin(DaCall{"get_status"}, 0)) return *e;
  if (!connected_) return DaError::not_connected();
  return status_;
}

DaResult<bool> ScriptedDaSource::query_organization() {
  if (auto e = begin(DaCall{"query_organization"}, 0)) return *e;
  if (!connected_) return DaError::not_connected();
  // A connected source always reports false here.
  return false;
}

DaResult<void> ScriptedDaSource::browse_to_root() {
  if (auto e = begin(DaCall{"browse_to_root"}, 0)) return *e;
  if (!connected_) return DaError::not_connected();
  browse_position_.clear();
  return {};
}

DaResult<void> ScriptedDaSource::browse_down(std::string_view branch) {
  if (auto e = begin(DaCall{"browse_down", 0, {std::string(branch)}}, 0)) return *e;
  if (!connected_) return DaError::not_connected();
  // The branch is not checked against the catalogue; an unknown branch just yields no children.
  browse_position_.emplace_back(branch);
  return {};
}

DaResult<void> ScriptedDaSource::browse_up() {
  if (auto e = begin(DaCall{"browse_up"}, 0)) return *e;
  if (!connected_) return DaError::not_connected();
  if (browse_position_.empty()) return DaError::com(kInvalidArg, "browse_up", "at the root");
  browse_position_.pop_back();
  return {};
}

// Every catalogue id is a leaf of the root; ids with a '.' also make their
// first part a branch.
DaResult<DaBrowseResult> ScriptedDaSource::browse_children() {
  if (auto e = begin(DaCall{"browse_children"}, 0)) return *e;
  if (!connected_) return DaError::not_connected();
  DaBrowseResult out;
  // The position joined with dots, for example ["A","B"] gives "A.B". At the root it is empty and
  // every id is considered.
  const std::string prefix = fmt::format("{}", fmt::join(browse_position_, "."));
  for (const auto& [id, item] : catalogue_) {
    std::string_view rest = id;
    if (!prefix.empty()) {
      // The id must begin with the prefix plus a dot. At "A", the id "A.x" matches, but "AB.x" and
      // "A" itself do not.
      if (rest.substr(0, prefix.size() + 1) != prefix + ".") continue;
      rest.remove_prefix(prefix.size() + 1);
    }
    // With no further dot the rest is a leaf. Otherwise its first part becomes a branch, listed
    // once; at "A", the id "A.B.c" yields branch "B" whose full id is "A.B".
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos) {
      out.leaves.push_back(DaBrowseEntry{std::string(rest), id});
      continue;
    }
    std::string name(rest.substr(0, dot));
    const bool seen = std::any_of(out.branches.begin(), out.branches.end(),
                                  [&](const DaBrowseEntry& b) { return b.name == name; });
    if (!seen) {
      out.branches.push_back(
          DaBrowseEntry{name, prefix.empty() ? name : fmt::format("{}.{}", prefix, name)});
    }
  }
  return out;
}

DaResult<GroupHandle> ScriptedDaSource::add_group(std::string_view name,
                                                  std::uint32_t update_rate_ms) {
  if (auto e = begin(DaCall{"add_group", 0, {std::string(name)}}, 0)) return *e;
  if (!connected_) return DaError::not_connected();
  // Group handles start at 1 and grow by one per add.
  const GroupHandle handle = next_group_++;
  groups_[handle] = Group{std::string(name), update_rate_ms, {}};
  return handle;
}

DaResult<void> ScriptedDaSource::remove_group(GroupHandle group) {
  if (auto e = begin(DaCall{"remove_group", group}, 0)) return *e;
  if (!connected_) return DaError::not_connected();
  // Removing an unknown group still succeeds.
  groups_.erase(group);
  return {};
}

DaResult<DaItemResults> ScriptedDaSource::add_items(GroupHandle group,
                                                    std::span<const std::string> item_ids,
                                                    bool active) {
  DaCall call{"add_items", group, {item_ids.begin(), item_ids.end()}, {}, active};
  // Per-item latency counts every requested id, including those that later fail.
  if (auto e = begin(std::move(call), item_ids.size())) return *e;
  if (!connected_) return DaError::not_connected();
  auto g = groups_.find(group);
  if (g == groups_.end()) return DaError::com(kInvalidArg, "AddItems", "unknown group");
  DaItemResults out;
  out.reserve(item_ids.size());
  for (const auto& id : item_ids) {
    const DaError* e = item_failure("add_items", id);
    // A failure scripted for plain "add_items" takes precedence over the active or inactive
    // variant.
    if (e == nullptr) e = item_failure(active ? "add_items_active" : "add_items_inactive", id);
    if (e != nullptr) {
      out.emplace_back(*e);
      continue;
    }
    auto it = catalogue_.find(id);
    if (it == catalogue_.end()) {
      out.emplace_back(DaError::com(kUnknownItemId, fmt::format("AddItems('{}')", id),
                                    "The item ID is not defined in the server address space."));
      continue;
    }
    // Each successful add gets a fresh handle, so adding the same id twice makes two members.
    const DaServerHandle handle = next_handle_++;
    g->second.members[handle] = Member{id, active};
    out.emplace_back(DaItemInfo{handle, it->second.access_rights, it->second.canonical_type});
  }
  return out;
}

DaResult<void> ScriptedDaSource::remove_items(GroupHandle group,
                                              std::span<const DaServerHandle> handles) {
  DaCall call{"remove_items", group, {}, {handles.begin(), handles.end()}};
  if (auto e = begin(std::move(call), handles.size())) return *e;
  if (!connected_) return DaError::not_connected();
  auto g = groups_.find(group);
  if (g == groups_.end()) return DaError::com(kInvalidArg, "RemoveItems", "unknown group");
  // Handles that are not members are ignored without an error.
  for (auto h : handles) g->second.members.erase(h);
  return {};
}

DaResult<DaReadResults> ScriptedDaSource::read(std::string_view op, GroupHandle group,
                                               std::span<const DaServerHandle> handles,
                                               bool cache) {
  // Handles are resolved to ids before begin, so the log and on_call see the ids; a handle unknown
  // to the group logs as "?".
  DaCall call{std::string(op), group, {}, {handles.begin(), handles.end()}};
  auto g = groups_.find(group);
  for (auto h : handles) {
    const Member* m = nullptr;
    if (g != groups_.end()) {
      if (auto it = g->second.members.find(h); it != g->second.members.end()) m = &it->second;
    }
    call.item_ids.push_back(m ? m->item_id : "?");
  }
  if (auto e = begin(std::move(call), handles.size())) return *e;
  if (!connected_) return DaError::not_connected();
  if (g == groups_.end()) return DaError::com(kInvalidArg, "IOPCSyncIO::Read", "unknown group");
  DaReadResults out;
  out.reserve(handles.size());
  for (auto h : handles) {
    auto it = g->second.members.find(h);
    if (it == g->second.members.end()) {
      out.emplace_back(DaError::com(kInvalidHandle, "IOPCSyncIO::Read", "invalid handle"));
      continue;
    }
    const auto& id = it->second.item_id;
    // Scripted item failures are keyed by the op name, read_cache or read_device, and are checked
    // before the catalogue.
    if (const DaError* e = item_failure(op, id)) {
      out.emplace_back(*e);
      continue;
    }
    auto item = catalogue_.find(id);
    // A member whose id was removed from the catalogue since it was added reads as unknown item.
    if (item == catalogue_.end()) {
      out.emplace_back(DaError::com(kUnknownItemId, "IOPCSyncIO::Read", "unknown item"));
      continue;
    }
    if (cache && !it->second.active) {
      // An inactive item has no cache value: out of service.
      out.emplace_back(DaItemState{opcua::Variant(), item->second.timestamp, 0x1C});
      continue;
    }
    // A device read ignores the member's active flag.
    out.emplace_back(DaItemState{item->second.value, item->second.timestamp, item->second.quality});
  }
  return out;
}

DaResult<DaReadResults> ScriptedDaSource::read_cache(GroupHandle group,
                                                     std::span<const DaServerHandle> handles) {
  return read("read_cache", group, handles, true);
}

DaResult<DaReadResults> ScriptedDaSource::read_device(GroupHandle group,
                                                      std::span<const DaServerHandle> handles) {
  return read("read_device", group, handles, false);
}

DaResult<void> ScriptedDaSource::write(GroupHandle group, DaServerHandle item,
                                       VarType canonical_type, const opcua::Variant& value) {
  // As in read, the item id is resolved before begin so the logged call carries it.
  DaCall call{"write", group, {}, {item}};
  call.canonical_type = canonical_type;
  auto g = groups_.find(group);
  const Member* m = nullptr;
  if (g != groups_.end()) {
    if (auto it = g->second.members.find(item); it != g->second.members.end()) m = &it->second;
  }
  call.item_ids.push_back(m ? m->item_id : "?");
  if (auto e = begin(std::move(call), 1)) return *e;
  if (!connected_) return DaError::not_connected();
  if (g == groups_.end()) return DaError::com(kInvalidArg, "IOPCSyncIO::Write", "unknown group");
  if (m == nullptr) return DaError::com(kInvalidHandle, "IOPCSyncIO::Write", "invalid handle");
  // A scripted write failure is the item code of a call that succeeded.
  if (const DaError* e = item_failure("write", m->item_id)) return DaError(*e).as_item_result();
  // Later reads return this value with the old quality and timestamp. If the id was removed from
  // the catalogue, operator[] recreates it with the other fields defaulted.
  catalogue_[m->item_id].value = value;
  return {};
}

// ---------------------------------------------------------------------------

std::vector<std::string> LogCapture::texts(std::string_view target) const {
  // Copies under the lock, in the order the lines were written.
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& line : lines_) {
    if (line.target == target) out.push_back(line.text);
  }
  return out;
}

WorkerHarness::WorkerHarness(DaConfig config, std::uint16_t namespace_index) {
  // The status starts from the config, stamped with the fake clock's wall time.
  status = std::make_shared<SharedDaStatus>(new_da_status(config, "scripted", clock.wall_now()));
  // The channel's monotonic source is the fake clock, so queue stamps move only when the test
  // advances it.
  auto [tx, rx] = request_channel(clock.monotonic());
  sender.emplace(std::move(tx));
  // The raw pointer is taken before ownership moves into the Worker, and it stays valid as long as
  // worker does.
  auto owned = std::make_unique<ScriptedDaSource>(&clock);
  source = owned.get();
  worker = std::make_unique<Worker>(std::move(config), std::move(rx), std::move(owned), status,
                                    namespace_index, clock, sink, log);
}

void WorkerHarness::connect() {
  (void)source->connect();
  state().connected = true;
}

WorkerItem& WorkerHarness::place(const std::string& item_id, ItemSlot slot) {
  // For example, band 3 gives "korvo-band-3"; all on-demand items share one group.
  const std::string name = slot.kind == ItemSlot::Kind::Band
                               ? fmt::format("korvo-band-{}", slot.band)
                               : std::string("korvo-ondemand");
  auto group = source->group_named(name);
  // A missing group is created at a 1000 ms rate.
  if (!group) group = *source->add_group(name, 1000);
  const std::string ids[] = {item_id};
  // Items are added active only for Band slots, so cache reads of on-demand items report the
  // inactive state.
  auto added = source->add_items(*group, ids, slot.kind == ItemSlot::Kind::Band);
  WorkerItem& item = worker->item_entry(item_id);
  const auto& info = added->front().value();
  item.attributes = ItemAttributes::of(info.access_rights, info.canonical_type);
  // The record is fetched again from state().items after item_entry created it, and bound to the
  // group and server handle the source gave.
  worker->set_slot(*state().items.find(item_id), slot, *group, info.server_handle);
  return item;
}

}  // namespace korvo::test
