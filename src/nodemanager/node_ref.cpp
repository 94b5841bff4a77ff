#include "nodemanager/node_ref.h"

#include <algorithm>

#include <fmt/format.h>

#include "opcua/ns0_ids.h"
#include "opcua/prefetch.h"
#include "worker/id_hash.h"

namespace korvo {

namespace {

using namespace node_ref;

bool is_session_field(std::string_view text) {
  return std::find(kSessionVariables.begin(), kSessionVariables.end(), text) !=
         kSessionVariables.end();
}

// Everything but the browse cache lookup: nothing for a DA id, which the
// caller looks up in the cache.
std::optional<NodeRef> classify_text(const NodeRefScope& scope, std::string_view text);

std::optional<NodeRef> classify(const NodeRefScope& scope, const opcua::NodeId& id) {
  if (id.is_ns0(opcua::ns0::ObjectsFolder)) return ObjectsFolder{};
  if (id.namespace_index() != scope.namespace_index || !id.is_string() || id.string().is_null()) {
    return Unknown{};
  }
  return classify_text(scope, id.string().view());
}

// The same for the text of a String id of the bridge namespace.
std::optional<NodeRef> classify_text(const NodeRefScope& scope, std::string_view text) {
  // The bridge's own ids all start with '@'; a DA id of a large Read is
  // told apart by its first byte instead of five comparisons.
  static_assert(kRootId[0] == '@' && kDiagId[0] == '@' && kSessionsId[0] == '@' &&
                kRebrowseId[0] == '@' && kAliasRootId[0] == '@');
  if (text.empty() || text.front() != '@') return std::nullopt;
  if (text == kRootId) return Root{};
  if (text == kDiagId) return DiagFolder{};
  if (text == kSessionsId) return SessionsFolder{};
  if (text == kRebrowseId) return RebrowseMethod{};
  if (text.starts_with(kDiagId) && text.size() > kDiagId.size() && text[kDiagId.size()] == '/') {
    return DiagVariable{std::string(text.substr(kDiagId.size() + 1))};
  }
  if (text.starts_with(kSessionsId) && text.size() > kSessionsId.size() &&
      text[kSessionsId.size()] == '/') {
    const std::string_view rest = text.substr(kSessionsId.size() + 1);
    const auto slash = rest.find('/');
    const auto number = parse_session_number(rest.substr(0, slash));
    if (!number) return Unknown{};
    if (slash == std::string_view::npos) return SessionFolder{*number};
    const std::string_view field = rest.substr(slash + 1);
    if (!is_session_field(field)) return Unknown{};
    return SessionVariable{*number, std::string(field)};
  }
  if (text == kAliasRootId ||
      (text.starts_with(kAliasRootId) && text.size() > kAliasRootId.size() &&
       text[kAliasRootId.size()] == '/')) {
    if (scope.aliases.folders.find(text) != scope.aliases.folders.end()) {
      return node_ref::AliasFolder{std::string(text)};
    }
    if (const auto* alias = find_alias(scope.aliases, text)) {
      return node_ref::AliasItem{std::string(text), alias->item_id, alias->alias_name};
    }
    return Unknown{};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> parse_session_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

NodeRef parse_node_id(const NodeRefScope& scope, const opcua::NodeId& id) {
  if (auto ref = classify(scope, id)) return std::move(*ref);
  const std::string_view text = id.string().view();
  const std::size_t hash = BrowseCacheContents::branch_hash(text);
  return scope.cache.read([&](const BrowseCacheContents& cache) -> NodeRef {
    cache.branch_index().prefetch_filter(hash);
    std::string item_id(text);  // copied while the slot loads
    if (cache.is_branch(item_id, hash)) return DaBranch{std::move(item_id)};
    return DaItem{std::move(item_id)};
  });
}

namespace {

// `text_of(id)` gives a DA id's text as a string of its own.
// `hashes`, when not null, gets each id's hash (0 for the others).
template <class Id, class TextOf>
void parse_many(const NodeRefScope& scope, std::span<Id* const> ids, std::vector<NodeRef>& out,
                TextOf text_of, std::vector<std::size_t>* hashes) {
  out.clear();
  out.reserve(ids.size());
  if (hashes != nullptr) hashes->assign(ids.size(), 0);
  struct Da {
    std::size_t at;  // in out
    std::size_t hash;
  };
  std::vector<Da> da;
  for (Id* id : ids) {
    if (auto ref = classify(scope, *id)) {
      out.push_back(std::move(*ref));
      continue;
    }
    const std::size_t hash = BrowseCacheContents::branch_hash(id->string().view());
    if (hashes != nullptr) (*hashes)[out.size()] = hash;
    da.push_back({out.size(), hash});
    out.push_back(DaItem{text_of(*id)});
  }
  if (da.empty()) return;
  // Each lookup reads a filter bit, then (for the few the filter lets
  // through) a slot: the bit of the id kAhead places on and the slot of the
  // one half as far on load meanwhile.
  constexpr std::size_t kAhead = 8;
  scope.cache.read([&](const BrowseCacheContents& cache) {
    const BranchIndex& index = cache.branch_index();
    for (std::size_t j = 0; j < std::min(kAhead, da.size()); ++j) index.prefetch_filter(da[j].hash);
    for (std::size_t j = 0; j < da.size(); ++j) {
      if (j + kAhead < da.size()) index.prefetch_filter(da[j + kAhead].hash);
      if (j + kAhead / 2 < da.size()) index.prefetch_slot(da[j + kAhead / 2].hash);
      NodeRef& ref = out[da[j].at];
      auto& item = std::get<DaItem>(ref);
      if (cache.is_branch(item.item_id, da[j].hash)) ref = DaBranch{std::move(item.item_id)};
    }
  });
}

}  // namespace

NodeRef ReadRefs::materialized(std::size_t i) const {
  const ReadRef& r = refs[i];
  switch (r.kind) {
    case ReadRef::Kind::DaItem:
      return DaItem{std::string(r.da_id)};
    case ReadRef::Kind::DaBranch:
      return DaBranch{std::string(r.da_id)};
    case ReadRef::Kind::Other:
      break;
  }
  return others[r.other];
}

void parse_read_ids(const NodeRefScope& scope, std::span<opcua::ReadItem* const> items,
                    ReadRefs& out) {
  const std::size_t n = items.size();
  out.others.clear();
  // Written by index: `out` may alias anything, and appending would store
  // its end on every item. An entry not written is an Other.
  out.refs.assign(n, ReadRef{});
  ReadRef* refs = out.refs.data();
  const auto other = [&](std::size_t i, NodeRef ref) {
    refs[i].other = static_cast<std::uint32_t>(out.others.size());
    out.others.push_back(std::move(ref));
  };
  std::vector<std::size_t> da(n);  // the DA ids' places in out
  std::size_t das = 0;
  // The items were decoded some time ago: the fields with their ids are
  // loaded some items ahead, and the first line of each id's text half as
  // far ahead.
  constexpr std::size_t kItemsAhead = 16;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kItemsAhead < n) {
      const opcua::ReadItem* ahead = items[i + kItemsAhead];
      opcua::prefetch_line(&ahead->node_id);
      opcua::prefetch_line(&ahead->id_text);
    }
    if (i + kItemsAhead / 2 < n) {
      if (const char* next = items[i + kItemsAhead / 2]->id_text.data()) {
        opcua::prefetch_line(next);
      }
    }
    const opcua::ReadItem& item = *items[i];
    const auto text = item.string_id();
    if (!text || item.node_id.namespace_index() != scope.namespace_index) {
      other(i, item.node_id.is_ns0(opcua::ns0::ObjectsFolder) ? NodeRef(ObjectsFolder{})
                                                              : NodeRef(Unknown{}));
      continue;
    }
    // Only the bridge's own ids start with '@' (see classify_text): a DA
    // id is told apart here, without a call that builds no answer.
    if (!text->empty() && text->front() == '@') {
      if (auto ref = classify_text(scope, *text)) {
        other(i, std::move(*ref));
        continue;
      }
    }
    refs[i].kind = ReadRef::Kind::DaItem;
    refs[i].da_id = *text;
    da[das++] = i;
  }
  da.resize(das);
  if (da.empty()) return;
  // Hashed in a loop of their own (the branch index's hash is id_hash): a
  // long id's hash is a chain of rounds, and here the chains of several ids
  // run side by side.
  id_hash_each(
      da.size(), [&](std::size_t j) { return out.refs[da[j]].da_id; },
      [&](std::size_t j, std::size_t hash) { out.refs[da[j]].hash = hash; });
  // As in parse_many, but further ahead: a check here costs only a few
  // nanoseconds, and a large tree's filter does not stay in the cache.
  constexpr std::size_t kAhead = 32;
  scope.cache.read([&](const BrowseCacheContents& cache) {
    const BranchIndex& index = cache.branch_index();
    for (std::size_t j = 0; j < std::min(kAhead, da.size()); ++j) {
      index.prefetch_filter(out.refs[da[j]].hash);
    }
    for (std::size_t j = 0; j < da.size(); ++j) {
      if (j + kAhead < da.size()) index.prefetch_filter(out.refs[da[j + kAhead]].hash);
      if (j + kAhead / 2 < da.size()) index.prefetch_slot(out.refs[da[j + kAhead / 2]].hash);
      ReadRef& r = out.refs[da[j]];
      if (cache.is_branch(r.da_id, r.hash)) r.kind = ReadRef::Kind::DaBranch;
    }
  });
}

void parse_node_ids(const NodeRefScope& scope, std::span<const opcua::NodeId* const> ids,
                    std::vector<NodeRef>& out) {
  parse_many(
      scope, ids, out, [](const opcua::NodeId& id) { return std::string(id.string().view()); },
      nullptr);
}

void parse_node_ids_taking(const NodeRefScope& scope, std::span<opcua::NodeId* const> ids,
                           std::vector<NodeRef>& out, std::vector<std::size_t>* hashes) {
  parse_many(
      scope, ids, out, [](opcua::NodeId& id) { return id.release_string(); }, hashes);
}

std::string diag_variable_id(std::string_view name) {
  return fmt::format("{}/{}", kDiagId, name);
}

std::string session_folder_id(std::uint32_t session_id) {
  return fmt::format("{}/{}", kSessionsId, session_id);
}

std::string session_variable_id(std::uint32_t session_id, std::string_view field) {
  return fmt::format("{}/{}/{}", kSessionsId, session_id, field);
}

std::string node_id_text(const NodeRef& ref) {
  struct Text {
    std::string operator()(const ObjectsFolder&) const { return {}; }
    std::string operator()(const Root&) const { return std::string(kRootId); }
    std::string operator()(const DiagFolder&) const { return std::string(kDiagId); }
    std::string operator()(const DiagVariable& r) const { return diag_variable_id(r.name); }
    std::string operator()(const RebrowseMethod&) const { return std::string(kRebrowseId); }
    std::string operator()(const SessionsFolder&) const { return std::string(kSessionsId); }
    std::string operator()(const SessionFolder& r) const { return session_folder_id(r.session_id); }
    std::string operator()(const SessionVariable& r) const {
      return session_variable_id(r.session_id, r.field);
    }
    std::string operator()(const DaBranch& r) const { return r.item_id; }
    std::string operator()(const DaItem& r) const { return r.item_id; }
    std::string operator()(const node_ref::AliasFolder& r) const { return r.node_id; }
    std::string operator()(const node_ref::AliasItem& r) const { return r.node_id; }
    std::string operator()(const Unknown&) const { return {}; }
  };
  return std::visit(Text{}, ref);
}

opcua::NodeId node_id_of(const NodeRef& ref, std::uint16_t namespace_index) {
  if (std::holds_alternative<ObjectsFolder>(ref)) {
    return opcua::NodeId(0, opcua::ns0::ObjectsFolder);
  }
  if (std::holds_alternative<Unknown>(ref)) return opcua::NodeId();
  return opcua::NodeId(namespace_index, node_id_text(ref));
}

}  // namespace korvo
