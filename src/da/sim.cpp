/*
 * Serves a fixed catalogue of fifteen items as a DA source with no server behind it: catalogue()
 * builds the items once, and each group maps its server handles to positions in that list.
 * Browsing keeps only an optional folder name as its position, so the space is two levels deep.
 * Each read call advances one tick counter that, together with the time since construction, drives
 * the changing values, while writes replace the stored value of writable items. Every operation
 * except describe, disconnect and is_connected first requires connect, which also drops all
 * groups.
 */
#include "da/sim.h"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "da/conversion.h"
#include "opcua/cast.h"

namespace korvo {

namespace {

// The four top-level branches, in the order browse_children lists them; browse_down matches a
// branch name against these exactly, byte for byte.
constexpr std::array<const char*, 4> kFolders = {"Dynamic", "Static", "Arrays", "Quality"};

constexpr std::uint32_t kBadHandle = 0xC0040001;      // OPC_E_INVALIDHANDLE
constexpr std::uint32_t kBadType = 0xC0040004;        // OPC_E_BADTYPE
constexpr std::uint32_t kBadRights = 0xC0040006;      // OPC_E_BADRIGHTS
constexpr std::uint32_t kUnknownItemId = 0xC0040007;  // OPC_E_UNKNOWNITEMID
constexpr std::uint32_t kUnknownPath = 0xC004000A;    // OPC_E_UNKNOWNPATH

constexpr std::uint16_t kGood = 0xC0;
constexpr std::uint16_t kOutOfService = 0x1C;

// The item id joins folder and name with a dot, e.g. "Static" and "Bool" give "Static.Bool"; an
// item given no value holds an empty Variant.
SimItem item(const char* folder, const char* name, std::uint32_t rights, VarType type, SimKind kind,
             opcua::Variant value = {}) {
  return SimItem{
      fmt::format("{}.{}", folder, name), std::move(value), folder, name, rights, type, kind};
}

// Only the Static items get read-write rights, so write rejects all the others; the value argument
// is the stored value that reads return for Static, Uncertain and LowLimit.
std::vector<SimItem> catalogue() {
  constexpr std::uint32_t r = kAccessReadable;
  constexpr std::uint32_t rw = kAccessReadable | kAccessWritable;
  return {
      item("Dynamic", "Counter", r, VT_I4, SimKind::Counter),
      item("Dynamic", "Sine", r, VT_R8, SimKind::Sine),
      item("Dynamic", "Toggle", r, VT_BOOL, SimKind::Toggle),
      item("Dynamic", "Ramp", r, VT_R4, SimKind::Ramp),
      item("Dynamic", "Clock", r, VT_DATE, SimKind::Clock),
      item("Dynamic", "Text", r, VT_BSTR, SimKind::Text),
      item("Static", "Int16", rw, VT_I2, SimKind::Static, std::int16_t{10}),
      item("Static", "Double", rw, VT_R8, SimKind::Static, 1.5),
      item("Static", "String", rw, VT_BSTR, SimKind::Static, "hello"),
      item("Static", "Bool", rw, VT_BOOL, SimKind::Static, true),
      item("Arrays", "Doubles", r, VT_ARRAY | VT_R8, SimKind::Doubles),
      item("Arrays", "Bytes", r, VT_ARRAY | VT_UI1, SimKind::Bytes),
      item("Quality", "Uncertain", r, VT_R8, SimKind::Uncertain, 99.0),
      item("Quality", "NotConnected", r, VT_I4, SimKind::NotConnected),
      item("Quality", "LowLimit", r, VT_R8, SimKind::LowLimit, 0.0),
  };
}

}  // namespace

SimDaSource::SimDaSource() : items_(catalogue()), started_(std::chrono::steady_clock::now()) {}

std::string SimDaSource::describe() const {
  return "simulator";
}

// Group and item handle counters are not reset, so a handle from an earlier connection is not
// handed out again unless its 32-bit counter wraps.
DaResult<void> SimDaSource::connect() {
  groups_.clear();
  connected_ = true;
  return {};
}

void SimDaSource::disconnect() {
  groups_.clear();
  connected_ = false;
}

bool SimDaSource::is_connected() const {
  return connected_;
}

DaResult<DaServerStatus> SimDaSource::get_status() {
  if (!connected_) return DaError::not_connected();
  const auto now = opcua::DateTime::now();
  DaServerStatus status;
  status.vendor_info = "korvo simulator";
  status.version = "0.1.0";
  status.server_state = 1;
  status.current_time = now;
  status.last_update_time = now;
  status.group_count = static_cast<std::uint32_t>(groups_.size());
  return status;
}

DaResult<bool> SimDaSource::query_organization() {
  if (!connected_) return DaError::not_connected();
  return false;
}

DaResult<void> SimDaSource::browse_to_root() {
  if (!connected_) return DaError::not_connected();
  position_.reset();
  return {};
}

// Only the root has branches, so inside a folder this always fails with kUnknownPath, as does any
// name other than the four folders.
DaResult<void> SimDaSource::browse_down(std::string_view branch) {
  if (!connected_) return DaError::not_connected();
  if (!position_) {
    for (const char* folder : kFolders) {
      if (branch == folder) {
        position_ = folder;
        return {};
      }
    }
  }
  return DaError::com(kUnknownPath, fmt::format("browse down '{}'", branch),
                      "The item's access path is not known to the server");
}

DaResult<void> SimDaSource::browse_up() {
  if (!connected_) return DaError::not_connected();
  position_.reset();  // one level only: up from a folder is the root
  return {};
}

// At the root each branch's item id is its bare folder name; inside a folder the leaves come from
// a linear scan, in catalogue order.
DaResult<DaBrowseResult> SimDaSource::browse_children() {
  if (!connected_) return DaError::not_connected();
  DaBrowseResult result;
  if (!position_) {
    for (const char* folder : kFolders) result.branches.push_back({folder, folder});
  } else {
    for (const auto& it : items_) {
      if (it.folder == *position_) result.leaves.push_back({it.name, it.item_id});
    }
  }
  return result;
}

// Name and update rate are dropped; handles count up from 1.
DaResult<GroupHandle> SimDaSource::add_group(std::string_view, std::uint32_t) {
  if (!connected_) return DaError::not_connected();
  const GroupHandle handle = next_group_++;
  groups_.emplace(handle, SimGroup{});
  return handle;
}

DaResult<void> SimDaSource::remove_group(GroupHandle group) {
  if (!connected_) return DaError::not_connected();
  groups_.erase(group);
  return {};
}

DaResult<DaItemResults> SimDaSource::add_items(GroupHandle group,
                                               std::span<const std::string> item_ids, bool active) {
  if (!connected_) return DaError::not_connected();
  const auto g = groups_.find(group);
  if (g == groups_.end()) return DaError::other(fmt::format("unknown group {}", group));
  DaItemResults results;
  results.reserve(item_ids.size());
  for (const auto& id : item_ids) {
    // Ids are matched exactly by a linear scan; an unknown id becomes that entry's error while the
    // others still get handles, and an id listed twice gets two separate handles.
    std::size_t index = 0;
    while (index < items_.size() && items_[index].item_id != id) ++index;
    if (index == items_.size()) {
      results.emplace_back(DaError::com(kUnknownItemId, fmt::format("AddItems('{}')", id),
                                        "The item ID is not defined in the server address space"));
      continue;
    }
    // One counter serves all groups, so an item handle is unique across groups.
    const DaServerHandle handle = next_item_++;
    g->second.items[handle] = SimGroupItem{index, active};
    results.emplace_back(
        DaItemInfo{handle, items_[index].access_rights, items_[index].canonical_type});
  }
  return results;
}

DaResult<void> SimDaSource::remove_items(GroupHandle group,
                                         std::span<const DaServerHandle> handles) {
  if (!connected_) return DaError::not_connected();
  // An unknown group or handle is skipped, as the interface allows.
  if (const auto g = groups_.find(group); g != groups_.end()) {
    for (DaServerHandle h : handles) g->second.items.erase(h);
  }
  return {};
}

DaResult<DaReadResults> SimDaSource::read_cache(GroupHandle group,
                                                std::span<const DaServerHandle> handles) {
  return read(group, handles, true);
}

DaResult<DaReadResults> SimDaSource::read_device(GroupHandle group,
                                                 std::span<const DaServerHandle> handles) {
  return read(group, handles, false);
}

DaResult<DaReadResults> SimDaSource::read(GroupHandle group,
                                          std::span<const DaServerHandle> handles,
                                          bool from_cache) {
  if (!connected_) return DaError::not_connected();
  // The tick is taken once per call, before the group check, so all items of one call see the same
  // c and even a call on an unknown group advances it; e.g. the third call reads Counter 3, Toggle
  // false, Ramp 3.0.
  const std::uint64_t c = ++ticks_;
  const auto g = groups_.find(group);
  if (g == groups_.end()) return DaError::other(fmt::format("unknown group {}", group));

  DaReadResults results;
  results.reserve(handles.size());
  for (DaServerHandle h : handles) {
    const auto found = g->second.items.find(h);
    if (found == g->second.items.end()) {
      results.emplace_back(DaError::com(kBadHandle, "read", "The value of the handle is invalid"));
      continue;
    }
    // Only cache reads honour the active flag: an inactive item yields an empty value with
    // kOutOfService, while a device read computes its value anyway.
    if (from_cache && !found->second.active) {
      results.emplace_back(DaItemState{{}, opcua::DateTime::now(), kOutOfService});
      continue;
    }
    const SimItem& it = items_[found->second.catalogue_index];
    DaItemState state;
    state.quality = kGood;
    switch (it.kind) {
      case SimKind::Counter:
        // Truncating to 32 bits and reading the result as signed wraps the counter, e.g. c = 2^31
        // reads as -2147483648.
        state.value = static_cast<std::int32_t>(static_cast<std::uint32_t>(c));
        break;
      case SimKind::Sine: {
        // Uses elapsed time since construction rather than ticks, so the sine repeats every 4π,
        // about 12.6 seconds, however often it is read.
        const std::chrono::duration<double> t = std::chrono::steady_clock::now() - started_;
        state.value = std::sin(0.5 * t.count());
        break;
      }
      case SimKind::Toggle:
        state.value = c % 2 == 0;
        break;
      case SimKind::Ramp:
        // Cycles through 0..99, e.g. c = 257 gives 57.0.
        state.value = static_cast<float>(c % 100);
        break;
      case SimKind::Clock:
        state.value = opcua::DateTime::now();
        break;
      case SimKind::Text:
        state.value = fmt::format("tick {}", c);
        break;
      case SimKind::Static:
        state.value = it.value;
        break;
      case SimKind::Doubles: {
        const auto d = static_cast<double>(c);
        // E.g. c = 7 gives {7, 7.25, 7.5, 7.75}.
        state.value = opcua::Variant::array(std::vector<double>{d, d + 0.25, d + 0.5, d + 0.75});
        break;
      }
      case SimKind::Bytes:
        // The last byte wraps at 256, e.g. c = 258 gives {1, 2, 3, 2}.
        state.value = opcua::ByteString{1, 2, 3, static_cast<std::uint8_t>(c % 256)};
        break;
      case SimKind::Uncertain:
        state.value = it.value;
        state.quality = 0x40;
        break;
      // The value stays empty; only the quality word is set.
      case SimKind::NotConnected:
        state.quality = 0x08;
        break;
      case SimKind::LowLimit:
        state.value = it.value;
        state.quality = 0xC1;
        break;
    }
    // Each item takes its own timestamp after its value, so items of one call may carry slightly
    // different times.
    state.timestamp = opcua::DateTime::now();
    results.emplace_back(std::move(state));
  }
  return results;
}

DaResult<void> SimDaSource::write(GroupHandle group, DaServerHandle item, VarType,
                                  const opcua::Variant& value) {
  if (!connected_) return DaError::not_connected();
  // An unknown group and an unknown handle in a known group are both reported as kBadHandle.
  const SimGroupItem* entry = nullptr;
  if (const auto g = groups_.find(group); g != groups_.end()) {
    if (const auto found = g->second.items.find(item); found != g->second.items.end()) {
      entry = &found->second;
    }
  }
  if (entry == nullptr) {
    return DaError::com(kBadHandle, "write", "The value of the handle is invalid");
  }
  SimItem& it = items_[entry->catalogue_index];
  if ((it.access_rights & kAccessWritable) == 0) {
    return DaError::com(kBadRights, fmt::format("write '{}'", it.item_id),
                        "The item's access rights do not allow the operation");
  }
  // The catalogue's type decides, not the caller's.
  opcua::Variant converted = opcua::cast(value, ua_type_of_vartype(it.canonical_type));
  // An empty result of the cast counts as a failed conversion, and the stored value is left
  // unchanged.
  if (converted.is_empty()) {
    return DaError::com(
        kBadType, fmt::format("write '{}'", it.item_id),
        "The server cannot convert the data between the requested data type and the canonical "
        "data type");
  }
  // The value lives in the catalogue entry, so every group holding this item reads the new value
  // from now on.
  it.value = std::move(converted);
  return {};
}

DaSourceFactory make_sim_source() {
  // Each call of the factory builds a fresh, unconnected source with its own catalogue and
  // counters.
  return [] { return std::unique_ptr<DaSource>(std::make_unique<SimDaSource>()); };
}

}  // namespace korvo
