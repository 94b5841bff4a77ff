/*
 * Passes every korvo::DaSource call unchanged to an inner source that it owns, so a test can
 * subclass it, override only the calls whose answers it wants to change, and inherit the rest. The
 * wrapper keeps no state beyond the inner pointer. Connection, groups and item handles all live in
 * the inner source, which is why a handle returned by one forwarded call is valid in the next. An
 * override can call the ForwardingSource version first and then edit what it returns, as the read
 * tests' short-read source does.
 */
#pragma once

// A source that hands every call to another one; tests override the calls
// whose answers they change.

#include <memory>
#include <utility>

#include "da/source.h"

namespace clitest {

class ForwardingSource : public korvo::DaSource {
 public:
  // Takes ownership of the inner source, which lives exactly as long as the wrapper.
  explicit ForwardingSource(std::unique_ptr<korvo::DaSource> inner) : inner_(std::move(inner)) {}

  std::string describe() const override { return inner_->describe(); }
  korvo::DaResult<void> connect() override { return inner_->connect(); }
  // disconnect is forwarded as well, so a subclass that inherits it ends the inner source's
  // connection.
  void disconnect() override { inner_->disconnect(); }
  bool is_connected() const override { return inner_->is_connected(); }
  korvo::DaResult<korvo::DaServerStatus> get_status() override { return inner_->get_status(); }
  korvo::DaResult<bool> query_organization() override { return inner_->query_organization(); }
  korvo::DaResult<void> browse_to_root() override { return inner_->browse_to_root(); }
  korvo::DaResult<void> browse_down(std::string_view branch) override {
    return inner_->browse_down(branch);
  }
  korvo::DaResult<void> browse_up() override { return inner_->browse_up(); }
  korvo::DaResult<korvo::DaBrowseResult> browse_children() override {
    return inner_->browse_children();
  }
  korvo::DaResult<korvo::GroupHandle> add_group(std::string_view name,
                                                std::uint32_t rate) override {
    return inner_->add_group(name, rate);
  }
  korvo::DaResult<void> remove_group(korvo::GroupHandle g) override {
    return inner_->remove_group(g);
  }
  korvo::DaResult<korvo::DaItemResults> add_items(korvo::GroupHandle g,
                                                  std::span<const std::string> ids,
                                                  bool active) override {
    return inner_->add_items(g, ids, active);
  }
  korvo::DaResult<void> remove_items(korvo::GroupHandle g,
                                     std::span<const korvo::DaServerHandle> h) override {
    return inner_->remove_items(g, h);
  }
  korvo::DaResult<korvo::DaReadResults> read_cache(
      korvo::GroupHandle g, std::span<const korvo::DaServerHandle> h) override {
    return inner_->read_cache(g, h);
  }
  korvo::DaResult<korvo::DaReadResults> read_device(
      korvo::GroupHandle g, std::span<const korvo::DaServerHandle> h) override {
    return inner_->read_device(g, h);
  }
  // The type and the value go through as the caller paired them; the wrapper checks neither.
  korvo::DaResult<void> write(korvo::GroupHandle g, korvo::DaServerHandle item, korvo::VarType type,
                              const opcua::Variant& value) override {
    return inner_->write(g, item, type, value);
  }

 private:
  std::unique_ptr<korvo::DaSource> inner_;
};

}  // namespace clitest
