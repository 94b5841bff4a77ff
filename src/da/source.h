#pragma once

// The interface of a DA data source and the records that cross it. Three
// implementations exist: the COM client of a real OPC DA server, the small
// simulated catalogue and the generated load-test tree. A source belongs to
// the thread that built it; its operations are synchronous and take no locks.

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "da/error.h"
#include "da/texts.h"
#include "opcua/datetime.h"
#include "opcua/variant.h"

namespace korvo {

using GroupHandle = std::uint32_t;     // a source's number for one of its groups
using DaServerHandle = std::uint32_t;  // the server's handle of an item in a group

// OPC DA access-rights bits.
inline constexpr std::uint32_t kAccessReadable = 1;
inline constexpr std::uint32_t kAccessWritable = 2;

struct DaServerStatus {
  std::string vendor_info;         // empty when the server gives none
  std::string version;             // "{major}.{minor}.{build}"
  std::uint32_t server_state = 0;  // 1 running, 2 failed, 3 no configuration, 4 suspended,
                                   // 5 test, 6 communication fault
  std::optional<opcua::DateTime> start_time;
  std::optional<opcua::DateTime> current_time;
  std::optional<opcua::DateTime> last_update_time;
  std::uint32_t group_count = 0;

  friend bool operator==(const DaServerStatus&, const DaServerStatus&) = default;
};

struct DaBrowseEntry {
  std::string name;     // the browse name as the server returned it
  std::string item_id;  // the fully qualified id; the name when the server gives none

  friend bool operator==(const DaBrowseEntry&, const DaBrowseEntry&) = default;
};

struct DaBrowseResult {
  std::vector<DaBrowseEntry> branches;  // in the server's order; none in a flat space
  std::vector<DaBrowseEntry> leaves;

  friend bool operator==(const DaBrowseResult&, const DaBrowseResult&) = default;
};

struct DaItemInfo {
  DaServerHandle server_handle = 0;
  std::uint32_t access_rights = 0;  // kAccessReadable | kAccessWritable
  VarType canonical_type = 0;

  friend bool operator==(const DaItemInfo&, const DaItemInfo&) = default;
};

struct DaItemState {
  opcua::Variant value;
  opcua::DateTime timestamp;  // the time of the read when the server sent none
  std::uint16_t quality = 0;  // the OPC DA quality word as sent, e.g. 0x00C0

  friend bool operator==(const DaItemState&, const DaItemState&) = default;
};

using DaItemResults = std::vector<DaResult<DaItemInfo>>;
using DaReadResults = std::vector<DaResult<DaItemState>>;

// A DA data source. The order of the operations is the order of the
// interface's operation table; the destructor comes last so that it does not
// shift them. A source is never copied or moved once built.
class DaSource {
 public:
  DaSource() = default;
  DaSource(const DaSource&) = delete;
  DaSource& operator=(const DaSource&) = delete;

  // A one-line label; needs no connection and never fails.
  virtual std::string describe() const = 0;
  // Connects; starts without groups (groups of an earlier connection are gone).
  virtual DaResult<void> connect() = 0;
  // Removes every group the source created and drops the connection; may be
  // called at any time.
  virtual void disconnect() = 0;
  virtual bool is_connected() const = 0;
  virtual DaResult<DaServerStatus> get_status() = 0;
  // True when the address space is flat.
  virtual DaResult<bool> query_organization() = 0;
  virtual DaResult<void> browse_to_root() = 0;
  virtual DaResult<void> browse_down(std::string_view branch) = 0;
  virtual DaResult<void> browse_up() = 0;
  // Lists the current browse position without moving.
  virtual DaResult<DaBrowseResult> browse_children() = 0;
  // browse_to_root, browse_down for each name in order, then
  // browse_children; the first failure ends the walk and is the result. The
  // same for every source.
  virtual DaResult<DaBrowseResult> browse_path(std::span<const std::string> path);
  // An active group polling at the requested rate.
  virtual DaResult<GroupHandle> add_group(std::string_view name, std::uint32_t update_rate_ms) = 0;
  // An unknown handle is no error.
  virtual DaResult<void> remove_group(GroupHandle group) = 0;
  // One entry per id, in input order; a failure of one item is an entry.
  virtual DaResult<DaItemResults> add_items(GroupHandle group,
                                            std::span<const std::string> item_ids, bool active) = 0;
  // Per-item failures are ignored.
  virtual DaResult<void> remove_items(GroupHandle group,
                                      std::span<const DaServerHandle> handles) = 0;
  // One entry per handle, in input order; a failure of one item is an entry.
  virtual DaResult<DaReadResults> read_cache(GroupHandle group,
                                             std::span<const DaServerHandle> handles) = 0;
  virtual DaResult<DaReadResults> read_device(GroupHandle group,
                                              std::span<const DaServerHandle> handles) = 0;
  // Writes one value, converted to the item's canonical type first.
  virtual DaResult<void> write(GroupHandle group, DaServerHandle item, VarType canonical_type,
                               const opcua::Variant& value) = 0;

  virtual ~DaSource() = default;
};

// A one-shot callable that builds an unconnected source on the thread that
// calls it. It can be moved to another thread; the call consumes it.
class DaSourceFactory {
 public:
  DaSourceFactory() = default;
  template <class F>
  requires(!std::same_as<std::remove_cvref_t<F>, DaSourceFactory> &&
           std::convertible_to<std::invoke_result_t<F&>, std::unique_ptr<DaSource>>)
      DaSourceFactory(F make)
      : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::move(make))) {}

  explicit operator bool() const { return impl_ != nullptr; }

  // Builds the source; the factory is empty afterwards. An empty factory
  // builds nothing (null).
  std::unique_ptr<DaSource> operator()() {
    if (!impl_) return nullptr;
    auto impl = std::move(impl_);
    return impl->make();
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual std::unique_ptr<DaSource> make() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    std::unique_ptr<DaSource> make() override { return f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

}  // namespace korvo
