#pragma once

// The simulated catalogue: fifteen items in four folders, several of whose
// values change with every read. Needs no DA server and no COM.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "da/source.h"

namespace korvo {

// How a read makes an item's value.
enum class SimKind : std::uint8_t {
  Counter,
  Sine,
  Toggle,
  Ramp,
  Clock,
  Text,
  Static,
  Doubles,
  Bytes,
  Uncertain,
  NotConnected,
  LowLimit,
};

struct SimItem {
  std::string item_id;   // "{folder}.{name}"
  opcua::Variant value;  // the stored value (Static, Uncertain, LowLimit)
  std::string folder;
  std::string name;
  std::uint32_t access_rights = 0;
  VarType canonical_type = 0;
  SimKind kind = SimKind::Static;
};

struct SimGroupItem {
  std::size_t catalogue_index = 0;  // the item's position in the source's item list
  bool active = false;
};

// A group of a simulated source; its name and update rate are not kept.
struct SimGroup {
  std::unordered_map<DaServerHandle, SimGroupItem> items;
};

class SimDaSource final : public DaSource {
 public:
  SimDaSource();

  std::string describe() const override;
  DaResult<void> connect() override;
  void disconnect() override;
  bool is_connected() const override;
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

  const std::vector<SimItem>& items() const { return items_; }

 private:
  DaResult<DaReadResults> read(GroupHandle group, std::span<const DaServerHandle> handles,
                               bool from_cache);

  std::vector<SimItem> items_;
  std::optional<std::string> position_;  // none is the root
  std::chrono::steady_clock::time_point started_;
  std::map<GroupHandle, SimGroup> groups_;
  std::uint64_t ticks_ = 0;
  std::uint32_t next_group_ = 1;
  std::uint32_t next_item_ = 1;
  bool connected_ = false;
};

// The factory of the simulated catalogue.
DaSourceFactory make_sim_source();

}  // namespace korvo
