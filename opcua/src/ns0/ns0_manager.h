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
  // Answers the value of a dynamic namespace-0 variable for the reading
  // request (null: the stack's own read), or nullopt for a variable whose
  // value is static.
  using DynamicValues =
      std::function<std::optional<DataValue>(std::uint32_t id, const RequestContext* context)>;
  // Carries out a call of one of the Server object's executable methods
  // (`executable_methods`), setting its status and outputs.
  using ServerMethods = std::function<void(const RequestContext&, CallItem&)>;

  explicit Ns0Manager(DynamicValues dynamic, ServerMethods methods = {});

  // The methods of the Server object that calls are served for.
  static bool is_executable(std::uint32_t method);

  bool is_own_node(const NodeId& node) const override { return node.namespace_index() == 0; }
  std::string manager_name() const override { return "standard namespace"; }
  bool may_key_elsewhere(const NodeId&) const override { return false; }
  void start(ServerContext& context) override;

  asio::awaitable<void> describe_external_nodes(
      const RequestContext&, std::span<ExternalNodeRequest* const> requests) override;
  asio::awaitable<void> read(const RequestContext&, double max_age, TimestampsToReturn,
                             std::span<ReadItem* const> items) override;
  // Every attribute is at hand: a read never waits.
  bool read_at_once(const RequestContext&, double max_age, TimestampsToReturn,
                    std::span<ReadItem* const> items) override;
  asio::awaitable<void> browse(const RequestContext& context,
                               std::span<BrowseNode* const> nodes) override;
  asio::awaitable<void> call(const RequestContext& context,
                             std::span<CallItem* const> items) override;

  // Synchronous forms, for the stack's own use and for tests.
  DataValue read_attribute(const NodeId& node, AttributeId attribute,
                           const RequestContext* context = nullptr) const;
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
    const char* array_dimensions = nullptr;  // the NodeSet's, if it gives them
  };
  const Node* find(const NodeId& id) const;
  // The built-in type that values of a data type are carried in.
  BuiltinType builtin_of(std::uint32_t data_type) const;
  // What a variable without a value answers.
  DataValue no_value(const ns0::NodeRow& row) const;
  BrowseReference describe_target(const Ref& ref) const;

  DynamicValues dynamic_;
  ServerMethods methods_;
  std::unordered_map<std::uint32_t, Node> nodes_;
};

}  // namespace opcua::server
