#pragma once

// The stack's node manager for the standard namespace: the whole namespace-0
// address space from the generated table, with the Server object's dynamic
// variables answered live through `DynamicValues`.

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "opcua/node_manager.h"

namespace opcua::server {}  // namespace opcua::server
namespace opcua::ns0 {
struct NodeRow;
}
namespace opcua::server {

class Ns0Manager final : public NodeManager {
 public:
  // Answers the value of a dynamic namespace-0 variable, or nullopt for a
  // variable whose value is static.
  using DynamicValues = std::function<std::optional<DataValue>(std::uint32_t id)>;

  explicit Ns0Manager(DynamicValues dynamic);

  bool is_own_node(const NodeId& node) const override { return node.namespace_index() == 0; }
  std::string manager_name() const override { return "standard namespace"; }
  bool may_key_elsewhere(const NodeId&) const override { return false; }
  void start(ServerContext& context) override;

  asio::awaitable<void> describe_external_nodes(
      const RequestContext&, std::span<ExternalNodeRequest* const> requests) override;
  asio::awaitable<void> read(const RequestContext&, double max_age, TimestampsToReturn,
                             std::span<ReadItem* const> items) override;
  asio::awaitable<void> browse(const RequestContext& context,
                               std::span<BrowseNode* const> nodes) override;

  // Synchronous forms, for the stack's own use and for tests.
  DataValue read_attribute(const NodeId& node, AttributeId attribute) const;
  void browse_node(BrowseNode& node, const TypeTree& types) const;
  bool describe(ExternalNodeRequest& request) const;
  std::size_t node_count() const { return nodes_.size(); }

  // Fills a type tree with every HasSubtype relation of the table.
  static void fill_type_tree(TypeTree& types);

 private:
  struct Ref {
    std::uint32_t type;
    std::uint32_t target;
    bool forward;
  };
  struct Node {
    const ns0::NodeRow* row;
    std::vector<Ref> refs;
    std::uint32_t type_definition = 0;
    std::optional<Variant> value;
  };
  const Node* find(const NodeId& id) const;
  BrowseReference describe_target(const Ref& ref) const;

  DynamicValues dynamic_;
  std::unordered_map<std::uint32_t, Node> nodes_;
};

}  // namespace opcua::server
