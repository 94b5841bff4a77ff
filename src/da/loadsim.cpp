/*
 * Implements the load-test DaSource over a LoadSimTree. Browsing walks the tree's folders, groups
 * map item handles to tag numbers, and reads compute each value from the tag number instead of
 * storing one. connect() must come first: describe, disconnect, is_connected, query_organization
 * and write are the only calls that do not return not_connected before it. Static tags always read
 * the same value with the creation time. Dynamic tags add a read counter that rises with every
 * read on any group.
 */
#include "da/loadsim.h"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "platform/com.h"

namespace korvo {

namespace {

constexpr std::uint32_t kBadHandle = 0xC0040001;      // OPC_E_INVALIDHANDLE
constexpr std::uint32_t kUnknownItemId = 0xC0040007;  // OPC_E_UNKNOWNITEMID
constexpr std::uint32_t kUnknownPath = 0xC004000A;    // OPC_E_UNKNOWNPATH
// The quality reported for every successful read.
constexpr std::uint16_t kGood = 0xC0;

// The canonical VARIANT type of each tag kind, indexed by LoadSimTag::kind (0..4), matching the
// value type tag_value builds for that kind.
constexpr std::array<VarType, 5> kKindType = {VT_I4, VT_R4, VT_BOOL, VT_BSTR, VT_R8};

// The value of a tag of this kind for the number n (the tag number for a
// static tag, tag number plus read count for a dynamic one).
opcua::Variant tag_value(std::uint8_t kind, bool dynamic, std::uint64_t n) {
  switch (kind) {
    case 0:
      // Truncates n to 32 bits, then reinterprets as signed: n = 4294967297 gives 1.
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(n));
    case 1:
      // Dynamic floats swing within -1..1 (n = 15 gives sin(1.5), about 0.997); static ones are
      // n/2, so tag 7 reads 3.5.
      if (dynamic) return std::sin(static_cast<float>(n) * 0.1f);
      return static_cast<float>(static_cast<double>(n) * 0.5);
    case 2:
      return n % 2 == 0;
    case 3:
      return dynamic ? fmt::format("tick {}", n) : fmt::format("tag {}", n);
    default:
      return static_cast<double>(n);
  }
}

}  // namespace

LoadSimDaSource::LoadSimDaSource(std::uint64_t tags, std::uint64_t depth, std::uint64_t path_len,
                                 std::uint64_t dynamic_interval)
    : tree_(tags, depth, path_len, dynamic_interval), created_(opcua::DateTime::now()) {}

std::string LoadSimDaSource::describe() const {
  return fmt::format("load simulator ({} tags)", tree_.tag_count());
}

// Reconnecting resets the browse position and drops all groups, but the handle counters keep
// counting, so earlier handles are not reissued until the 32-bit counters wrap.
DaResult<void> LoadSimDaSource::connect() {
  connected_ = true;
  groups_.clear();
  path_.clear();
  folder_path_.clear();
  return {};
}

// Keeps the browse position; only connect or browse_to_root resets it.
void LoadSimDaSource::disconnect() {
  connected_ = false;
  groups_.clear();
}

bool LoadSimDaSource::is_connected() const {
  return connected_;
}

DaResult<DaServerStatus> LoadSimDaSource::get_status() {
  if (!connected_) return DaError::not_connected();
  DaServerStatus status;
  status.vendor_info = "korvo load simulator";
  status.version = "1.0";
  status.server_state = 1;
  status.group_count = static_cast<std::uint32_t>(groups_.size());
  return status;
}

DaResult<bool> LoadSimDaSource::query_organization() {
  return false;
}

DaResult<void> LoadSimDaSource::browse_to_root() {
  if (!connected_) return DaError::not_connected();
  path_.clear();
  folder_path_.clear();
  return {};
}

DaResult<void> LoadSimDaSource::browse_down(std::string_view branch) {
  if (!connected_) return DaError::not_connected();
  // folder_path_ is empty at the root, so the current folder is kRoot then, and its last entry
  // otherwise.
  const auto here = folder_path_.empty() ? LoadSimTree::kRoot : folder_path_.back();
  const auto child = tree_.find_child(here, branch);
  if (child == LoadSimTree::kNone) {
    // Reports a server-style unknown-path error for a branch name not among the current folder's
    // children; the position is left unchanged.
    return DaError::com(kUnknownPath, fmt::format("ChangeBrowsePosition('{}')", branch),
                        "The item's access path is not known to the server");
  }
  path_.emplace_back(branch);
  folder_path_.push_back(child);
  return {};
}

DaResult<void> LoadSimDaSource::browse_up() {
  if (!connected_) return DaError::not_connected();
  // At the root this does nothing rather than fail.
  if (!path_.empty()) {
    path_.pop_back();
    folder_path_.pop_back();
  }
  return {};
}

DaResult<DaBrowseResult> LoadSimDaSource::browse_children() {
  if (!connected_) return DaError::not_connected();
  const auto here = folder_path_.empty() ? LoadSimTree::kRoot : folder_path_.back();
  DaBrowseResult result;
  const auto children = tree_.children(here);
  result.branches.reserve(children.size());
  for (auto child : children) {
    result.branches.push_back(DaBrowseEntry{std::string(tree_.folder_name(child)),
                                            std::string(tree_.folder_path_id(child))});
  }
  const auto leaves = tree_.leaves(here);
  result.leaves.reserve(leaves.size());
  for (auto tag : leaves) {
    // Every leaf is named "Value", matching the "/Value" ending of each tag's item id.
    result.leaves.push_back(DaBrowseEntry{"Value", std::string(tree_.tag(tag).item_id)});
  }
  return result;
}

DaResult<GroupHandle> LoadSimDaSource::add_group(std::string_view, std::uint32_t) {
  if (!connected_) return DaError::not_connected();
  // Group handles count up from 1 per source object; the name and update rate are ignored.
  const GroupHandle handle = next_group_++;
  groups_.emplace(handle, SimGroup{});
  return handle;
}

DaResult<void> LoadSimDaSource::remove_group(GroupHandle group) {
  if (!connected_) return DaError::not_connected();
  groups_.erase(group);
  return {};
}

DaResult<DaItemResults> LoadSimDaSource::add_items(GroupHandle group,
                                                   std::span<const std::string> item_ids,
                                                   bool active) {
  if (!connected_) return DaError::not_connected();
  const auto g = groups_.find(group);
  if (g == groups_.end()) return DaError::other(fmt::format("unknown group {}", group));
  DaItemResults results;
  results.reserve(item_ids.size());
  for (const auto& id : item_ids) {
    const std::uint32_t tag = tree_.find_tag(id);
    // An unknown id fails only its own entry; the other ids are still added.
    if (tag == LoadSimTree::kNone) {
      results.emplace_back(DaError::com(kUnknownItemId, fmt::format("AddItems('{}')", id),
                                        "The item ID is not defined in the server address space"));
      continue;
    }
    // Item handles are unique across all groups, since one counter serves them all.
    const DaServerHandle handle = next_item_++;
    g->second.items[handle] = SimGroupItem{tag, active};
    results.emplace_back(DaItemInfo{handle, kAccessReadable, kKindType[tree_.tag(tag).kind]});
  }
  return results;
}

DaResult<void> LoadSimDaSource::remove_items(GroupHandle group,
                                             std::span<const DaServerHandle> handles) {
  if (!connected_) return DaError::not_connected();
  // An unknown group or handle is ignored, so removing twice still succeeds.
  if (const auto g = groups_.find(group); g != groups_.end()) {
    for (DaServerHandle h : handles) g->second.items.erase(h);
  }
  return {};
}

DaResult<DaReadResults> LoadSimDaSource::read_cache(GroupHandle group,
                                                    std::span<const DaServerHandle> handles) {
  if (!connected_) return DaError::not_connected();
  // The counter moves before the group is checked, so even a read of an unknown group shifts later
  // dynamic values.
  const std::uint64_t ticks = ++ticks_;
  const auto g = groups_.find(group);
  if (g == groups_.end()) return DaError::other(fmt::format("unknown group {}", group));

  DaReadResults results;
  results.reserve(handles.size());
  const auto& items = g->second.items;
  for (DaServerHandle h : handles) {
    const auto found = items.find(h);
    if (found == items.end()) {
      // A handle not in this group fails just its own entry.
      results.emplace_back(DaError::com(kBadHandle, "read", "invalid handle"));
      continue;
    }
    const std::uint64_t number = found->second.catalogue_index;
    const LoadSimTag& tag = tree_.tag(number);
    if (tag.dynamic) {
      // Dynamic tag 20 on the third read call gets the value for 23, stamped with the read time.
      results.emplace_back(
          DaItemState{tag_value(tag.kind, true, number + ticks), opcua::DateTime::now(), kGood});
    } else {
      results.emplace_back(DaItemState{tag_value(tag.kind, false, number), created_, kGood});
    }
  }
  return results;
}

DaResult<DaReadResults> LoadSimDaSource::read_device(GroupHandle group,
                                                     std::span<const DaServerHandle> handles) {
  // There is no device behind the simulator, so a device read is a cache read and also advances
  // the counter.
  return read_cache(group, handles);
}

DaResult<void> LoadSimDaSource::write(GroupHandle, DaServerHandle, VarType, const opcua::Variant&) {
  return DaError::unsupported("the load simulator is read-only");
}

DaSourceFactory make_loadsim_source(std::uint64_t tags, std::uint64_t depth,
                                    std::uint64_t path_len) {
  return [=] {
    // Fixes the dynamic interval at 10: tags 0, 10, 20 and so on change on every read.
    return std::unique_ptr<DaSource>(std::make_unique<LoadSimDaSource>(tags, depth, path_len, 10));
  };
}

}  // namespace korvo
