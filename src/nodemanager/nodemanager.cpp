// The node manager's frame: the builder, the stack's interface rows it
// answers itself, the session table, the node descriptions and the Rebrowse
// method.

#include "nodemanager/nodemanager.h"

#include <mutex>

#include "opcua/ns0_ids.h"
#include "opcua/server.h"

namespace korvo {

// Copies every field into the reference, so the description stays usable afterwards; the target is
// the node id wrapped as an ExpandedNodeId, and direction and reference type come from the caller.
opcua::BrowseReference NodeDescription::reference(const opcua::NodeId& type, bool forward) const& {
  opcua::BrowseReference r;
  r.reference_type = type;
  r.is_forward = forward;
  r.target = opcua::ExpandedNodeId(node_id);
  r.browse_name = browse_name;
  r.display_name = display_name;
  r.node_class = node_class;
  r.type_definition = type_definition;
  return r;
}

// Moves the node id, browse name, display name and type definition into the reference, leaving
// this description's texts moved-from; only node_class, a plain enum, is copied.
opcua::BrowseReference NodeDescription::reference(const opcua::NodeId& type, bool forward) && {
  opcua::BrowseReference r;
  r.reference_type = type;
  r.is_forward = forward;
  r.target = opcua::ExpandedNodeId(std::move(node_id));
  r.browse_name = std::move(browse_name);
  r.display_name = std::move(display_name);
  r.node_class = node_class;
  r.type_definition = std::move(type_definition);
  return r;
}

// For example, n = 3 gives "user3"; n is 1-based, so the first configured user is "user1".
std::string user_token_id(std::size_t n) {
  return fmt::format("user{}", n);
}

std::map<std::string, std::string> user_token_names(const std::vector<UserCredential>& users) {
  std::map<std::string, std::string> out;
  // Entry i of ua.users gets token id i + 1, so keys never collide even when two entries share a
  // user name.
  for (std::size_t i = 0; i < users.size(); ++i) {
    out.emplace(user_token_id(i + 1), users[i].user);
  }
  return out;
}

DaNodeManagerBuilder::DaNodeManagerBuilder(DaConfig da, RequestSender requests,
                                           std::string namespace_uri, std::string root_name,
                                           std::shared_ptr<BrowseCache> browse_cache,
                                           std::shared_ptr<SharedDaStatus> status,
                                           std::shared_ptr<const AliasTable> aliases,
                                           std::map<std::string, std::string> user_names,
                                           bool diagnostics)
    : da(std::move(da)),
      requests(std::move(requests)),
      namespace_uri(std::move(namespace_uri)),
      root_name(std::move(root_name)),
      browse_cache(std::move(browse_cache)),
      status(std::move(status)),
      aliases(std::move(aliases)),
      user_names(std::move(user_names)),
      diagnostics(diagnostics) {}

// Registers the namespace URI under the namespace table's mutex and releases the lock before the
// manager is made.
std::shared_ptr<opcua::NodeManager> DaNodeManagerBuilder::build(opcua::ServerContext& context) {
  std::uint16_t index = 0;
  {
    std::unique_lock lock(context.namespaces.mutex());
    index = context.namespaces.add_locked(namespace_uri);
  }
  // on_built is taken out first because the next line moves the whole builder into the manager;
  // after build returns, this builder's members are spent.
  auto notify = std::move(on_built);
  auto manager = std::make_shared<DaNodeManager>(std::move(*this), index);
  if (notify) notify(manager);
  return manager;
}

// A null browse cache is replaced by a fresh empty one, and null aliases by a new alias table
// named "Aliases".
DaNodeManager::DaNodeManager(DaNodeManagerBuilder&& builder, std::uint16_t namespace_index)
    : da_(std::move(builder.da)),
      requests_(std::move(builder.requests)),
      root_name_(std::move(builder.root_name)),
      browse_cache_(builder.browse_cache ? std::move(builder.browse_cache)
                                         : std::make_shared<BrowseCache>()),
      status_(std::move(builder.status)),
      aliases_(builder.aliases ? std::move(builder.aliases)
                               : std::make_shared<const AliasTable>(new_alias_table("Aliases"))),
      user_names_(std::move(builder.user_names)),
      namespace_index_(namespace_index),
      diagnostics_(builder.diagnostics),
      clock_(std::move(builder.clock)) {
  namespace_.namespace_uri = std::move(builder.namespace_uri);
  namespace_.namespace_index = namespace_index;
  namespace_.static_node_id_types = {1};  // String
  namespace_.is_namespace_subset = false;
  namespace_.default_access_restrictions = 0;
}

std::vector<opcua::NamespaceMetadata> DaNodeManager::user_namespaces(
    const opcua::RequestContext&) const {
  // The same single namespace entry is returned whatever the request context.
  return {namespace_};
}

// ---------------------------------------------------------------------------
// Sessions

std::string DaNodeManager::user_label(std::string_view user_token_id) const {
  // For example, the anonymous token gives "anonymous", a token id found in user_names_ gives
  // "user:" plus its mapped name, and any other token id is returned unchanged.
  if (user_token_id == opcua::kAnonymousTokenId) return "anonymous";
  if (const auto it = user_names_.find(std::string(user_token_id)); it != user_names_.end()) {
    return "user:" + it->second;
  }
  return std::string(user_token_id);
}

void DaNodeManager::note_session_activity(const opcua::RequestContext& context) {
  // With diagnostics off nothing is recorded, so the session table stays empty.
  if (!diagnostics_) return;
  // The label, both clock readings and the locked session handle are taken before sessions_mutex_,
  // keeping the exclusive section short.
  std::string label = user_label(context.user_token_id);
  const Instant mono = clock_.now();
  const opcua::DateTime now = clock_.wall_now();
  const auto session = context.session.lock();

  std::unique_lock lock(sessions_mutex_);
  // Every call prunes the whole table, not just this request's session: a record goes once its
  // handle no longer locks or its session has expired at the current monotonic time.
  std::erase_if(sessions_, [&](const auto& entry) {
    const auto s = entry.second.handle.lock();
    return !s || s->expired(mono);
  });
  // The stack's own calls (monitored items ended at a time-out or at
  // shutdown) come without a live session: nothing to record.
  if (!session || session->expired(mono)) return;
  // The first request of a session sets the user label, handle and connection time; later requests
  // only move last_request_at forward.
  auto [it, inserted] = sessions_.try_emplace(context.session_id);
  SessionRecord& record = it->second;
  if (inserted) {
    record.user = std::move(label);
    record.handle = context.session;
    record.connected_at = now;
  }
  record.last_request_at = now;
  // Details are copied once, on the first request that finds them absent; later changes to the
  // session's texts are not picked up.
  if (!record.details) record.details = session->details();
}

// Returns a copy taken under the shared lock, so the caller holds no lock while using it.
std::optional<SessionRecord> DaNodeManager::session_record(std::uint32_t session_id) const {
  std::shared_lock lock(sessions_mutex_);
  const auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::uint32_t> DaNodeManager::session_ids() const {
  std::shared_lock lock(sessions_mutex_);
  std::vector<std::uint32_t> ids;
  ids.reserve(sessions_.size());
  // std::map iterates in key order, which is what makes the returned ids ascending.
  for (const auto& [id, record] : sessions_) ids.push_back(id);
  return ids;
}

std::size_t DaNodeManager::session_count() const {
  std::shared_lock lock(sessions_mutex_);
  return sessions_.size();
}

std::optional<SessionNames> DaNodeManager::session_names(std::uint32_t session_id) const {
  std::shared_lock lock(sessions_mutex_);
  const auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  SessionNames names;
  // For example, session 7 with client application name "Viewer" shows "Session 7 (Viewer)"; with
  // that name empty it falls back to the session name, and with both empty or no details it shows
  // just "Session 7".
  names.browse_name = fmt::format("Session {}", session_id);
  std::string_view shown;
  if (const auto& details = it->second.details) {
    shown = details->client_application_name.empty() ? std::string_view(details->session_name)
                                                     : details->client_application_name;
  }
  names.display_name =
      shown.empty() ? names.browse_name : fmt::format("Session {} ({})", session_id, shown);
  return names;
}

// The stack's counts are tried before sessions_mutex_ is taken. For an unknown session the fresh
// counts, or zeros, are returned without being stored; for a known one, fresh counts are stored
// and returned, otherwise the last stored counts are returned, zeros until the first success.
opcua::SubscriptionCounts DaNodeManager::session_counts(const opcua::RequestContext& context,
                                                        std::uint32_t session_id) {
  // Only when the stack's state can be had without waiting.
  const auto fresh = context.try_subscription_counts(session_id);
  // Exclusive, not shared, because last_counts may be written.
  std::unique_lock lock(sessions_mutex_);
  const auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return fresh.value_or(opcua::SubscriptionCounts{});
  if (fresh) {
    it->second.last_counts = *fresh;
    return *fresh;
  }
  return it->second.last_counts;
}

// ---------------------------------------------------------------------------
// Node descriptions

NodeDescription DaNodeManager::folder_description(std::string_view node_id,
                                                  std::string_view name) const {
  // The browse name is qualified by the bridge's namespace index, the display name carries the
  // same text, and the type definition is FolderType in namespace 0.
  return {this->node_id(node_id), opcua::QualifiedName(namespace_index_, opcua::String(name)),
          opcua::LocalizedText(opcua::String(name)), opcua::NodeClass::Object,
          opcua::ExpandedNodeId(opcua::NodeId(0, opcua::ns0::FolderType))};
}

NodeDescription DaNodeManager::variable_description(std::string_view node_id,
                                                    std::string_view name) const {
  // Same shape as a folder, but with the Variable node class and BaseDataVariableType.
  return {this->node_id(node_id), opcua::QualifiedName(namespace_index_, opcua::String(name)),
          opcua::LocalizedText(opcua::String(name)), opcua::NodeClass::Variable,
          opcua::ExpandedNodeId(opcua::NodeId(0, opcua::ns0::BaseDataVariableType))};
}

NodeDescription DaNodeManager::rebrowse_description() const {
  // A method node here gets a null type definition.
  return {node_id(kRebrowseId), opcua::QualifiedName(namespace_index_, "Rebrowse"),
          opcua::LocalizedText("Rebrowse"), opcua::NodeClass::Method, opcua::ExpandedNodeId()};
}

std::optional<NodeDescription> DaNodeManager::session_folder_description(
    std::uint32_t session_id) const {
  // An unknown or pruned session yields no description, so an ended session drops out of browse
  // results.
  auto names = session_names(session_id);
  if (!names) return std::nullopt;
  // Session folders are typed BaseObjectType rather than FolderType.
  return NodeDescription{
      node_id(session_folder_id(session_id)),
      opcua::QualifiedName(namespace_index_, opcua::String(std::move(names->browse_name))),
      opcua::LocalizedText(opcua::String(std::move(names->display_name))), opcua::NodeClass::Object,
      opcua::ExpandedNodeId(opcua::NodeId(0, opcua::ns0::BaseObjectType))};
}

std::vector<NodeDescription> DaNodeManager::da_listing_descriptions(
    const BranchListing& listing) const {
  std::vector<NodeDescription> out;
  // Capacity for every entry up front; branches are added before leaves, so folders precede
  // variables in the result.
  out.reserve(listing.branch_count() + listing.leaf_count());
  for (std::size_t i = 0; i < listing.branch_count(); ++i) {
    const auto e = listing.branch(i);
    out.push_back(folder_description(e.item_id, e.name));
  }
  for (std::size_t i = 0; i < listing.leaf_count(); ++i) {
    const auto e = listing.leaf(i);
    out.push_back(variable_description(e.item_id, e.name));
  }
  return out;
}

std::vector<NodeDescription> DaNodeManager::da_listing_descriptions(
    const DaBrowseResult& listing) const {
  std::vector<NodeDescription> out;
  out.reserve(listing.branches.size() + listing.leaves.size());
  for (const auto& e : listing.branches) out.push_back(folder_description(e.item_id, e.name));
  for (const auto& e : listing.leaves) out.push_back(variable_description(e.item_id, e.name));
  return out;
}

void DaNodeManager::add_type_definition_reference(opcua::BrowseNode& node,
                                                  const opcua::TypeTree& types,
                                                  const opcua::NodeId& type_definition) {
  // The HasTypeDefinition reference added below is forward-only, so an Inverse browse gets none; a
  // browse in both directions still gets it.
  if (node.direction() == opcua::BrowseDirection::Inverse) return;
  const opcua::NodeId has_type_definition(0, opcua::ns0::HasTypeDefinition);
  // The node's reference-type filter is checked against the type tree, so subtypes allowed by the
  // filter also admit it.
  if (!node.admits_reference_type(has_type_definition, types)) return;
  node.add_external_reference(has_type_definition, true, type_definition);
}

// ---------------------------------------------------------------------------
// Call

asio::awaitable<void> DaNodeManager::call(const opcua::RequestContext& context,
                                          std::span<opcua::CallItem* const> items) {
  // Activity is recorded before any item is handled.
  note_session_activity(context);
  for (auto* item : items) {
    // Each Rebrowse item in the list clears the cached branch listings again, each time under the
    // cache's write lock, and succeeds with no output arguments.
    if (std::holds_alternative<node_ref::RebrowseMethod>(parse_node_id(item->method_id))) {
      // The node map stays, so DA ids keep their kind.
      browse_cache_->write([](BrowseCacheContents& cache) { cache.clear_branches(); });
      item->output_arguments.clear();
      item->status = opcua::status::Good;
    } else if (item->method_id.namespace_index() == namespace_index_) {
      item->status = opcua::status::BadMethodInvalid;
    }
  }
  co_return;
}

}  // namespace korvo
