/*
 * Every DaSource call is forwarded to the owned inner source. add_items learns which returned
 * server handles belong to slow ids. read_cache, read_device and write then pass their handles to
 * delay before they forward. So a delay only takes effect for items added through this wrapper
 * after it was built.
 */
#pragma once

// A DaSource wrapper that stands in for a busy DA server: any read or write
// that includes one of the given items sleeps that item's time first. An
// optional observer sees the ids of every AddItems call (on the worker's
// thread).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "da/source.h"

namespace korvo::harness {

class SlowDaSource final : public DaSource {
 public:
  using AddObserver = std::function<void(std::span<const std::string> ids)>;

  // slow maps an item id string to its delay; the observer may be empty, and add_items then skips
  // it.
  SlowDaSource(std::unique_ptr<DaSource> inner,
               std::map<std::string, std::chrono::milliseconds> slow, AddObserver observer = {})
      : inner_(std::move(inner)), slow_(std::move(slow)), observer_(std::move(observer)) {}

  // These forwarders change nothing; connection, browsing and group calls reach the inner source
  // as they are.
  std::string describe() const override { return inner_->describe(); }
  DaResult<void> connect() override { return inner_->connect(); }
  void disconnect() override { inner_->disconnect(); }
  bool is_connected() const override { return inner_->is_connected(); }
  DaResult<DaServerStatus> get_status() override { return inner_->get_status(); }
  DaResult<bool> query_organization() override { return inner_->query_organization(); }
  DaResult<void> browse_to_root() override { return inner_->browse_to_root(); }
  DaResult<void> browse_down(std::string_view branch) override {
    return inner_->browse_down(branch);
  }
  DaResult<void> browse_up() override { return inner_->browse_up(); }
  DaResult<DaBrowseResult> browse_children() override { return inner_->browse_children(); }
  DaResult<GroupHandle> add_group(std::string_view name, std::uint32_t rate) override {
    return inner_->add_group(name, rate);
  }
  DaResult<void> remove_group(GroupHandle group) override { return inner_->remove_group(group); }
  DaResult<DaItemResults> add_items(GroupHandle group, std::span<const std::string> ids,
                                    bool active) override;
  DaResult<void> remove_items(GroupHandle group, std::span<const DaServerHandle> handles) override {
    return inner_->remove_items(group, handles);
  }
  DaResult<DaReadResults> read_cache(GroupHandle group,
                                     std::span<const DaServerHandle> handles) override {
    // The sleep comes before the forwarded call, so the caller waits the delay plus the inner
    // read's own time.
    delay(group, handles);
    return inner_->read_cache(group, handles);
  }
  DaResult<DaReadResults> read_device(GroupHandle group,
                                      std::span<const DaServerHandle> handles) override {
    delay(group, handles);
    return inner_->read_device(group, handles);
  }
  DaResult<void> write(GroupHandle group, DaServerHandle item, VarType type,
                       const opcua::Variant& value) override {
    // A single-element span over the one item, so a write uses the same lookup as a read.
    delay(group, {&item, 1});
    return inner_->write(group, item, type, value);
  }

 private:
  void delay(GroupHandle group, std::span<const DaServerHandle> handles) const;

  std::unique_ptr<DaSource> inner_;
  std::map<std::string, std::chrono::milliseconds> slow_;
  AddObserver observer_;
  // Filled only by add_items. The key is the group plus the server handle, so a handle matches
  // only in the group it was added to.
  std::map<std::pair<GroupHandle, DaServerHandle>, std::chrono::milliseconds> handles_;
};

}  // namespace korvo::harness
