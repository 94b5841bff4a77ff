#pragma once

// The demo address space in namespace "urn:korvo:demo": a folder "Demo" under
// Objects with a counter, two writable variables, a reset method and a
// folder of N changing Double variables.

#include <atomic>
#include <chrono>
#include <mutex>

#include "opcua/node_manager.h"

namespace demo {

class DemoManager final : public opcua::NodeManager {
 public:
  static constexpr const char* kNamespaceUri = "urn:korvo:demo";

  DemoManager(std::uint16_t ns, int variables);

  bool is_own_node(const opcua::NodeId& node) const override {
    return node.namespace_index() == ns_;
  }
  std::string manager_name() const override { return "demo"; }
  std::vector<opcua::NamespaceMetadata> user_namespaces(
      const opcua::RequestContext&) const override;

  asio::awaitable<void> describe_external_nodes(
      const opcua::RequestContext&, std::span<opcua::ExternalNodeRequest* const> requests) override;
  asio::awaitable<void> read(const opcua::RequestContext&, double, opcua::TimestampsToReturn,
                             std::span<opcua::ReadItem* const> items) override;
  asio::awaitable<void> write(const opcua::RequestContext&,
                              std::span<opcua::WriteItem* const> items) override;
  asio::awaitable<void> browse(const opcua::RequestContext& context,
                               std::span<opcua::BrowseNode* const> nodes) override;
  asio::awaitable<void> call(const opcua::RequestContext&,
                             std::span<opcua::CallItem* const> items) override;

 private:
  enum class Kind { Unknown, Folder, Counter, Double, String, Reset, Many, ManyVariable };
  struct Node {
    Kind kind = Kind::Unknown;
    int index = 0;
    std::string name;
  };
  Node parse(const opcua::NodeId& id) const;
  opcua::NodeId id(const std::string& text) const { return opcua::NodeId(ns_, text); }
  opcua::DataValue attribute(const Node& node, const opcua::NodeId& id,
                             opcua::AttributeId attribute) const;
  opcua::DataValue value(const Node& node) const;
  opcua::BrowseReference reference(const opcua::NodeId& type, bool forward, const Node& target,
                                   const std::string& target_id) const;

  std::uint16_t ns_;
  int variables_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> counter_base_ms_{0};
  mutable std::mutex mutex_;
  double double_value_ = 0;
  std::string string_value_;
};

}  // namespace demo
