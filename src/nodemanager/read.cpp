// Read of the bridge namespace: Values and the type and access attributes of
// DA items (and aliases, which read as their items) through the worker, in
// at most one Read and one Attributes request per call; everything else from
// the attribute answers. A DA Value read with an index range answers the
// elements the range selects: a client reading one element of an array must
// not get the whole array back as if it were that element.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>

#include "nodemanager/nodemanager.h"
#include "opcua/prefetch.h"
#include "worker/id_hash.h"

namespace korvo {

namespace {

using opcua::AttributeId;

bool is_type_or_access(std::uint32_t attribute) {
  switch (static_cast<AttributeId>(attribute)) {
    case AttributeId::DataType:
    case AttributeId::ValueRank:
    case AttributeId::AccessLevel:
    case AttributeId::UserAccessLevel:
    case AttributeId::AccessLevelEx:
      return true;
    default:
      return false;
  }
}

// The DA id behind item i when it is a DA item or an alias; nullopt for
// other kinds.
std::optional<std::string_view> da_item_of(const ReadRefs& refs, std::size_t i) {
  if (refs.refs[i].kind == ReadRef::Kind::DaItem) return refs.refs[i].da_id;
  if (const NodeRef* other = refs.other(i)) {
    if (auto* alias = std::get_if<node_ref::AliasItem>(other)) return alias->item_id;
  }
  return std::nullopt;
}

constexpr std::uint32_t kNoSlot = UINT32_MAX;
// How many items ahead the result loop claims the lines it will store to.
constexpr std::uint32_t kResultsAhead = 8;

// The distinct DA ids of the items `wanted`, in the order of their first
// appearance, with their hashes; `id_of(i)` gives item i's id and its
// id_hash. Each wanted item's index among them goes to `slot`. A table of
// first appearances, keyed by hash, finds the repeats: each entry holds the
// high half of its id's hash beside the id's index, so that a probe reads
// the table alone, and texts are compared only where two hashes are equal:
// a request without repeats compares none. The ids stay views of the
// Read's items.
struct UniqueIds {
  std::vector<std::string_view> ids;
  std::vector<std::size_t> hashes;
};
template <class IdOf>
UniqueIds unique_ids(std::span<const std::uint32_t> wanted, IdOf id_of,
                     std::vector<std::uint32_t>& slot) {
  UniqueIds out;
  if (wanted.empty()) return out;
  out.ids.reserve(wanted.size());
  out.hashes.reserve(wanted.size());
  // Open addressing, at most a quarter full: most probes end at once. An
  // index is below 2^32 - 1, so no entry is all ones.
  constexpr std::uint64_t kEmpty = UINT64_MAX;
  constexpr std::uint64_t kHigh = 0xFFFFFFFF00000000ull;
  const std::size_t size = std::bit_ceil(wanted.size() * 4);
  const std::size_t mask = size - 1;
  std::vector<std::uint64_t> table(size, kEmpty);
  for (const std::uint32_t i : wanted) {
    const auto [id, hash] = id_of(i);
    const std::uint64_t high = static_cast<std::uint64_t>(hash) & kHigh;
    std::size_t at = hash & mask;
    std::uint64_t entry = table[at];
    for (; entry != kEmpty; at = (at + 1) & mask, entry = table[at]) {
      const auto k = static_cast<std::uint32_t>(entry);
      if ((entry & kHigh) == high && out.hashes[k] == hash && out.ids[k] == id) break;
    }
    if (entry == kEmpty) {
      entry = high | out.ids.size();
      table[at] = entry;
      out.ids.push_back(id);
      out.hashes.push_back(hash);
    }
    slot[i] = static_cast<std::uint32_t>(entry);
  }
  return out;
}

// Item i's DA id and its id_hash, for a DA item or an alias. An alias's
// node id is not its item's: its item's id is hashed here.
std::pair<std::string_view, std::size_t> id_and_hash(const ReadRefs& refs, std::size_t i) {
  const ReadRef& ref = refs.refs[i];
  if (ref.kind == ReadRef::Kind::DaItem) return {ref.da_id, ref.hash};
  const std::string_view id = *da_item_of(refs, i);
  return {id, id_hash(id)};
}

// The loops over a Read's items run in functions of their own, not in the
// coroutine: what lives across its suspension is kept in its frame, and a
// loop there loads and stores its vectors' ends in memory on every item.

// The items that ask the worker: Values (with a well-formed range) and the
// type and access attributes, of DA items and of aliases (which read as
// their items). Each Value item asks for its id, repeats too: the worker
// finds the repeats on its item records, which it reads anyway, and serves
// each item once.
struct WorkerAsks {
  std::vector<std::uint32_t> value_slot;  // per item: its place in `value_ids`, or kNoSlot
  std::vector<std::string_view> value_ids;
  std::vector<std::size_t> value_hashes;
  std::size_t value_bytes = 0;  // of all the ids' texts
  // Whether the worker may take the Values' ids as views of the Read's own
  // copy of its ids, kept for it by id_text_keeper: not when one is an
  // alias's item (its text is the alias table's) or was decoded as a
  // string of its item's own, which goes with the Read.
  bool ids_kept = false;
  std::vector<std::uint32_t> attribute_items;
};
WorkerAsks worker_asks(const ReadRefs& refs, std::span<opcua::ReadItem* const> items, bool keeper) {
  // How many items ahead their attribute and range are loaded: the items
  // were last read before their ids were hashed and checked.
  constexpr std::size_t kItemsAhead = 16;
  const std::size_t n = items.size();
  WorkerAsks out;
  out.value_slot.assign(n, kNoSlot);
  // Written by index, the vectors' ends stay out of the loop.
  out.value_ids.resize(n);
  out.value_hashes.resize(n);
  std::string_view* ids = out.value_ids.data();
  std::size_t* hashes = out.value_hashes.data();
  std::uint32_t* slot = out.value_slot.data();
  std::uint32_t k = 0;
  std::size_t bytes = 0;
  bool kept = keeper;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (i + kItemsAhead < n) opcua::prefetch_line(&items[i + kItemsAhead]->attribute_id);
    const ReadRef& ref = refs.refs[i];
    const bool direct = ref.kind == ReadRef::Kind::DaItem;
    if (!direct && !da_item_of(refs, i)) continue;
    const opcua::ReadItem& item = *items[i];
    if (item.attribute_id == AttributeId::Value) {
      // A malformed range is answered without asking the DA server.
      if (!item.range.valid()) continue;
      if (direct) {
        ids[k] = ref.da_id;
        hashes[k] = ref.hash;
      } else {
        std::tie(ids[k], hashes[k]) = id_and_hash(refs, i);
      }
      bytes += ids[k].size();
      slot[i] = k++;
      kept = kept && direct && item.id_text.data() != nullptr;
    } else if (is_type_or_access(static_cast<std::uint32_t>(item.attribute_id))) {
      out.attribute_items.push_back(i);
    }
  }
  out.value_ids.resize(k);
  out.value_hashes.resize(k);
  out.value_bytes = bytes;
  out.ids_kept = kept;
  return out;
}

// Stores the worker's answers into the Value items that asked for them
// (`failed` for all when the round trip failed; `failure(status)` for a
// slot without an answer) and hands every other item to `other`.
template <class Failure, class Other>
void store_results(std::span<opcua::ReadItem* const> items,
                   const std::vector<std::uint32_t>& value_slot,
                   std::vector<opcua::DataValue>& values,
                   const std::optional<opcua::DataValue>& failed, Failure failure, Other other) {
  const std::size_t n = items.size();
  for (std::size_t i = 0; i < n; ++i) {
    // The results are stored into items last touched before the worker
    // was asked, likely from another core: their lines are claimed ahead.
    if (i + kResultsAhead < n) {
      opcua::prefetch_lines_for_write(&items[i + kResultsAhead]->result, sizeof(opcua::DataValue));
      // The worker wrote the answers on its own core.
      if (const std::uint32_t slot = value_slot[i + kResultsAhead]; slot < values.size()) {
        opcua::prefetch_lines(&values[slot], sizeof(opcua::DataValue));
      }
    }
    opcua::ReadItem& item = *items[i];
    if (const std::uint32_t slot = value_slot[i]; slot != kNoSlot) {
      if (failed) {
        item.set_ranged_result(*failed);
      } else if (slot >= values.size()) {
        item.set_ranged_result(failure(opcua::status::BadNotConnected));
      } else {
        item.set_ranged_result(std::move(values[slot]));
      }
      continue;
    }
    other(i, item);
  }
}

}  // namespace

asio::awaitable<void> DaNodeManager::read(const opcua::RequestContext& context, double,
                                          opcua::TimestampsToReturn,
                                          std::span<opcua::ReadItem* const> items) {
  note_session_activity(context);
  // The DA ids stay where the stack decoded them (usually one buffer of
  // the request's ids): they are hashed once here, and the worker reads
  // them there too when the stack keeps them for it; else they are copied
  // once, into the worker request's one buffer.
  ReadRefs refs;
  parse_read_ids(scope(), items, refs);

  const auto id_of = [&refs](std::uint32_t i) { return id_and_hash(refs, i); };
  WorkerAsks asks = worker_asks(refs, items, context.id_text_keeper != nullptr);
  const std::vector<std::uint32_t>& value_slot = asks.value_slot;
  const std::size_t asked = asks.value_ids.size();
  std::vector<std::uint32_t> attribute_slot;
  std::vector<std::string> attribute_ids;
  if (!asks.attribute_items.empty()) {
    attribute_slot.assign(items.size(), kNoSlot);
    for (const auto id : unique_ids(asks.attribute_items, id_of, attribute_slot).ids) {
      attribute_ids.emplace_back(id);
    }
  }

  std::optional<opcua::DateTime> failed_at;  // one server time for the failures of the call
  const auto failure = [&](opcua::StatusCode status) {
    if (!failed_at) failed_at = clock_.wall_now();
    auto dv = opcua::DataValue::from_status(status);
    dv.server_timestamp = *failed_at;
    return dv;
  };
  // The worker's answers by slot; fewer than asked for on a short reply.
  std::vector<opcua::DataValue> values;
  std::optional<opcua::DataValue> values_failed;  // for every slot when the round trip failed
  if (asked != 0) {
    // The worker may still serve the request after this call gave up
    // waiting: it holds what keeps the Read's ids, or a copy of them.
    ItemIdList list;
    if (asks.ids_kept) {
      list = ItemIdList(std::move(asks.value_ids), context.id_text_keeper);
    } else {
      list.reserve(asked, asks.value_bytes);
      for (const auto id : asks.value_ids) list.push_back(id);
    }
    // The label counts each item once, as the worker does; it is made only
    // for a line that is written.
    const auto label = [&] {
      std::vector<std::string_view> distinct;
      for (std::uint32_t i = 0; i < items.size(); ++i) {
        if (value_slot[i] != kNoSlot) distinct.push_back(id_of(i).first);
      }
      std::sort(distinct.begin(), distinct.end());
      const auto count = std::unique(distinct.begin(), distinct.end()) - distinct.begin();
      return fmt::format("read of {} items", count);
    };
    auto ask = queue_worker<
        std::vector<opcua::DataValue>>([&](ReplySender<std::vector<opcua::DataValue>> reply) {
      return WorkerRequest::Read{std::move(list), std::move(reply), std::move(asks.value_hashes)};
    });
    auto answer =
        co_await await_worker<std::vector<opcua::DataValue>>(label, da_.read_timeout_ms, ask);
    if (answer.reply) {
      values = std::move(*answer.reply);
      if (values.size() > asked) values.resize(asked);
    } else {
      values_failed = failure(answer.status);
    }
  }
  std::vector<ItemAttributes> attributes;
  if (!attribute_ids.empty()) {
    auto answer = co_await ask_worker<std::vector<ItemAttributes>>(
        fmt::format("attribute read of {} items", attribute_ids.size()), da_.read_timeout_ms,
        [&attribute_ids](ReplySender<std::vector<ItemAttributes>> reply) {
          return WorkerRequest::Attributes{attribute_ids, std::move(reply)};
        });
    if (answer.reply) {
      attributes = std::move(*answer.reply);
      if (attributes.size() > attribute_ids.size()) attributes.resize(attribute_ids.size());
    }
    // Only when something is to be stored.
    if (std::any_of(attributes.begin(), attributes.end(), [](const auto& a) { return a.known; })) {
      browse_cache_->write([&](BrowseCacheContents& c) {
        for (std::size_t k = 0; k < attributes.size(); ++k) {
          if (attributes[k].known) c.set_attributes(attribute_ids[k], attributes[k]);
        }
      });
    }
  }

  store_results(
      items, value_slot, values, values_failed, failure, [&](std::size_t i, opcua::ReadItem& item) {
        if (item.attribute_id == AttributeId::Value && da_item_of(refs, i)) {
          // A malformed range: the stack's range answers it.
          item.set_ranged_result(failure(opcua::status::BadNotConnected));
          return;
        }
        ItemAttributes known = ItemAttributes::unknown();
        if (const std::uint32_t slot = i < attribute_slot.size() ? attribute_slot[i] : kNoSlot;
            slot < attributes.size()) {
          known = attributes[slot];
        }
        const auto attribute = static_cast<std::uint32_t>(item.attribute_id);
        const NodeRef* other = refs.other(i);
        item.set_result(
            own_node_attribute(context, other ? *other : refs.materialized(i), attribute, known));
      });
}

}  // namespace korvo
