#pragma once

// The load-test source: a read-only DaSource over a generated tree of any
// number of tags (see loadsim_tree.h), for loading the bridge without a DA
// server.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "da/loadsim_tree.h"
#include "da/sim.h"
#include "da/source.h"

namespace korvo {

class LoadSimDaSource final : public DaSource {
 public:
  // Builds the whole tree; the depth is clamped to 4..11, the path length
  // raised to at least 60; every tag whose number is a multiple of
  // `dynamic_interval` (when not 0) changes with every read.
  LoadSimDaSource(std::uint64_t tags, std::uint64_t depth, std::uint64_t path_len,
                  std::uint64_t dynamic_interval);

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

  const LoadSimTree& tree() const { return tree_; }
  opcua::DateTime created() const { return created_; }

 private:
  LoadSimTree tree_;
  std::vector<std::string> path_;  // the browse position, root first; empty is the root
  std::vector<LoadSimTree::FolderIndex> folder_path_;  // the folders along path_
  std::map<GroupHandle, SimGroup> groups_;
  std::uint64_t ticks_ = 0;
  opcua::DateTime created_;
  std::uint32_t next_group_ = 1;
  std::uint32_t next_item_ = 1;
  bool connected_ = false;
};

// The factory of the load-test source: one dynamic tag in every 10.
DaSourceFactory make_loadsim_source(std::uint64_t tags, std::uint64_t depth,
                                    std::uint64_t path_len);

}  // namespace korvo
