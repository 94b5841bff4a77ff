/*
 * Helpers for driving node managers in tests without a network. run_sync runs one coroutine on a
 * fresh io_context and hands back its result, rethrowing its exception. FakeServer supplies the
 * RequestContext every manager call takes, and its type tree holds the standard hierarchy, which
 * offer and admits_reference_type consult. PlantManager and WideManager answer browse by offering
 * references to each BrowseNode. When the node reports Full, they keep what is left in their own
 * ContinuationPoint subtype and take it back through take_input_continuation_point on the next
 * browse of that node.
 */
#pragma once

// Shared helpers of the server tests: running a coroutine to its end, a
// request context over a type tree with the standard hierarchy, and a small
// node manager in namespace 2.

#include <algorithm>
#include <future>
#include <memory>
#include <string>

// asio after the standard library: asio picks how it allocates by what the
// library's configuration, once seen, says, and every translation unit must
// pick the same.
#include <asio.hpp>

#include "ns0/ns0_manager.h"
#include "opcua/node_manager.h"
#include "opcua/status_codes.h"

namespace opcua::testing {

// io.run() returns only once the coroutine and all work it queued on this io_context are done, so
// future.get() never blocks; it returns the value or rethrows what the coroutine threw. Nothing is
// shared between calls.
template <class T>
T run_sync(asio::awaitable<T> work) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return future.get();
}
// A non-template function, so overload resolution prefers it over the template for void
// coroutines; it only waits and rethrows.
inline void run_sync(asio::awaitable<void> work) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  future.get();
}

class FakeServer : public ServerView {
 public:
  // The tree is filled once here, so every context from context() sees the standard type
  // hierarchy; the namespace table stays default-constructed.
  FakeServer() { server::Ns0Manager::fill_type_tree(types); }
  const TypeTree& type_tree() const override { return types; }
  const NamespaceTable& namespaces() const override { return table; }
  // No subscription counts for any session id.
  std::optional<SubscriptionCounts> try_subscription_counts(std::uint32_t) const override {
    return std::nullopt;
  }
  // The context points back at this FakeServer, so it must not outlive it; each call builds a new
  // one with the same fixed session and token.
  RequestContext context() const {
    RequestContext c;
    c.session_id = 7;
    c.user_token_id = "ANONYMOUS";
    c.server = this;
    return c;
  }
  TypeTree types;
  NamespaceTable table;
};

// Namespace-0 numeric ids shared by the managers below and by the tests.
inline NodeId objects_folder() {
  return NodeId(0, 85u);
}
inline NodeId organizes() {
  return NodeId(0, 35u);
}
inline NodeId has_component() {
  return NodeId(0, 47u);
}
inline NodeId has_type_definition() {
  return NodeId(0, 40u);
}
inline NodeId hierarchical() {
  return NodeId(0, 33u);
}
inline NodeId folder_type() {
  return NodeId(0, 61u);
}

// A manager of namespace 2: a folder "Plant" under Objects holding the
// variables "Plant/V0" .. "Plant/V{n-1}"; it keeps overflowing references in
// its own continuation point type, as an application manager does.
class PlantManager : public NodeManager {
 public:
  explicit PlantManager(int variables = 3) : variables_(variables) {}

  // Derived from ContinuationPoint so the node can carry it between calls and dynamic_cast can
  // recognise it on return.
  struct Pending : ContinuationPoint {
    std::vector<BrowseReference> rest;
  };

  bool is_own_node(const NodeId& node) const override { return node.namespace_index() == 2; }
  std::string manager_name() const override { return "plant"; }

  asio::awaitable<void> browse(const RequestContext& context,
                               std::span<BrowseNode* const> nodes) override {
    // Counts calls, continuation calls included, not nodes.
    ++browse_calls;
    for (auto* node : nodes) {
      // Taking the point empties it from the node; a point of any other type is simply dropped and
      // the node is browsed from the start.
      if (auto input = node->take_input_continuation_point()) {
        if (auto* p = dynamic_cast<Pending*>(input.get())) {
          offer_all(*node, std::move(p->rest), context.type_tree());
          continue;
        }
      }
      std::vector<BrowseReference> refs;
      // The Objects folder gets one forward Organizes to Plant and keeps whatever status it had;
      // only Plant is marked Good.
      if (node->node_id() == objects_folder()) {
        refs.push_back(folder_ref(true));
      } else if (node->node_id() == NodeId(2, "Plant")) {
        node->set_status(status::Good);
        // With the default of 3 this yields V0, V1 and V2, then the inverse reference back to
        // Objects: four references in that order.
        for (int i = 0; i < variables_; ++i) {
          BrowseReference r;
          r.reference_type = has_component();
          r.target = ExpandedNodeId(NodeId(2, "Plant/V" + std::to_string(i)));
          r.browse_name = QualifiedName(2, String("V" + std::to_string(i)));
          r.display_name = LocalizedText(String("V" + std::to_string(i)));
          r.node_class = NodeClass::Variable;
          refs.push_back(r);
        }
        // Only target and browse name are replaced; display name, node class and type definition
        // stay those of Plant.
        BrowseReference up = folder_ref(false);
        up.target = ExpandedNodeId(objects_folder());
        up.browse_name = QualifiedName(0, String("Objects"));
        refs.push_back(up);
        // Added only when the browse direction and the reference type filter admit it; the node
        // receives just the type and target id.
        if (node->direction() != BrowseDirection::Inverse &&
            node->admits_reference_type(has_type_definition(), context.type_tree())) {
          node->add_external_reference(has_type_definition(), true, folder_type());
        }
      } else {
        // Nodes that are neither Objects nor Plant get no status and no references here.
        continue;
      }
      offer_all(*node, std::move(refs), context.type_tree());
    }
    co_return;
  }

  // Describes only Plant; any other request is left as it came.
  asio::awaitable<void> describe_external_nodes(
      const RequestContext&, std::span<ExternalNodeRequest* const> requests) override {
    for (auto* r : requests) {
      if (r->node_id == NodeId(2, "Plant")) {
        r->describe(QualifiedName(2, String("Plant")), LocalizedText(String("Plant")),
                    NodeClass::Object, ExpandedNodeId(folder_type()));
      }
    }
    co_return;
  }

  int browse_calls = 0;

 private:
  // Organizes reference to or from Plant, direction set by forward.
  static BrowseReference folder_ref(bool forward) {
    BrowseReference r;
    r.reference_type = organizes();
    r.is_forward = forward;
    r.target = ExpandedNodeId(NodeId(2, "Plant"));
    r.browse_name = QualifiedName(2, String("Plant"));
    r.display_name = LocalizedText(String("Plant"));
    r.node_class = NodeClass::Object;
    r.type_definition = ExpandedNodeId(folder_type());
    return r;
  }
  // The Pending is made at the first Full answer, so a complete answer creates none. Later
  // references are still offered: if r1 of r0..r3 is refused but r2 fits, r2 is returned now and
  // r1 waits.
  static void offer_all(BrowseNode& node, std::vector<BrowseReference> refs,
                        const TypeTree& types) {
    std::unique_ptr<Pending> pending;
    for (auto& r : refs) {
      if (node.offer(r, types) == BrowseNode::Offer::Full) {
        if (!pending) pending = std::make_unique<Pending>();
        pending->rest.push_back(std::move(r));
      }
    }
    if (pending) node.set_next_continuation_point(std::move(pending));
  }
  int variables_;
};

// A manager of namespace 3 with folders "W0" .. "W{n-1}", each holding
// `children` variables with ids of `id_length` characters (DA item ids that
// long are common), then a HasTypeDefinition reference to FolderType that
// the stack completes: answers too large for a client's message limit.
class WideManager : public NodeManager {
 public:
  // Defaults to ids 170 characters long.
  WideManager(int folders, int children, std::size_t id_length = 170)
      : folders_(folders), children_(children), id_length_(id_length) {}

  static NodeId folder(int k) { return NodeId(3, "W" + std::to_string(k)); }

  bool is_own_node(const NodeId& node) const override { return node.namespace_index() == 3; }
  std::string manager_name() const override { return "wide"; }

  asio::awaitable<void> browse(const RequestContext& context,
                               std::span<BrowseNode* const> nodes) override {
    const auto& types = context.type_tree();
    for (auto* node : nodes) {
      std::vector<BrowseReference> refs;
      // The input point must be one this manager made; the reference cast accepts no other type.
      if (auto input = node->take_input_continuation_point()) {
        refs = std::move(dynamic_cast<Pending&>(*input).rest);
      } else {
        int k = 0;
        while (k < folders_ && node->node_id() != folder(k)) ++k;
        if (k == folders_) continue;
        node->set_status(status::Good);
        for (int i = 0; i < children_; ++i) {
          // For k=1, i=12 the id starts as "W1.12." (6 characters) and is padded with 'x' to 170;
          // max keeps a longer id from being cut.
          auto id = "W" + std::to_string(k) + "." + std::to_string(i) + ".";
          id.resize(std::max(id.size(), id_length_), 'x');
          BrowseReference r;
          r.reference_type = has_component();
          r.target = ExpandedNodeId(NodeId(3, id));
          r.browse_name = QualifiedName(3, String("Item" + std::to_string(i)));
          r.display_name = LocalizedText(String("Item" + std::to_string(i)));
          r.node_class = NodeClass::Variable;
          r.type_definition = ExpandedNodeId(NodeId(0, 63u));
          refs.push_back(std::move(r));
        }
        if (node->direction() != BrowseDirection::Inverse &&
            node->admits_reference_type(has_type_definition(), types)) {
          node->add_external_reference(has_type_definition(), true, folder_type());
        }
      }
      std::unique_ptr<Pending> pending;
      for (auto& r : refs) {
        // Once one reference is refused, pending short-circuits the test, so every later one is
        // queued without being offered. With r2 of r0..r4 Full, r3 and r4 are never offered and
        // the order is kept.
        if (pending || node->offer(r, types) == BrowseNode::Offer::Full) {
          if (!pending) pending = std::make_unique<Pending>();
          pending->rest.push_back(std::move(r));
        }
      }
      if (pending) node->set_next_continuation_point(std::move(pending));
    }
    co_return;
  }

 private:
  // Private and distinct from PlantManager::Pending, so neither manager's cast matches the other's
  // point.
  struct Pending : ContinuationPoint {
    std::vector<BrowseReference> rest;
  };
  int folders_;
  int children_;
  std::size_t id_length_;
};

}  // namespace opcua::testing
