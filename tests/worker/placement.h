#pragma once

// Helpers of the placement, connection and limp-mode tests: subscribing a
// record by hand (as the subscription requests do) and checking the
// worker's view of its groups against the scripted server's.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace korvo::test {

// One more (or one fewer) enabled subscriber of `id` in `band`, then
// place_item, as the subscription requests do.
inline void subscribe(WorkerHarness& h, const std::string& id, std::size_t band, int delta = 1) {
  WorkerItem& item = h.worker->item_entry(id);
  item.band_refs[band] = static_cast<std::uint32_t>(static_cast<int>(item.band_refs[band]) + delta);
  h.worker->note_item_changed(id);
  h.worker->place_item(id);
}

inline void unsubscribe(WorkerHarness& h, const std::string& id, std::size_t band) {
  subscribe(h, id, band, -1);
}

// The operations the source saw, in order.
inline std::vector<std::string> ops(const ScriptedDaSource& source) {
  std::vector<std::string> out;
  for (const auto& call : source.calls()) out.push_back(call.op);
  return out;
}

// Every placed record sits in the server group and under the handle it
// names, active exactly in band groups; every server-side member belongs to
// a record; and the kept lists and counters agree with the table.
inline void expect_matches_source(WorkerHarness& h) {
  const auto& groups = h.source->groups();
  std::size_t placed = 0;
  for (const auto& [id, item] : h.state().items) {
    if (item.slot.is_unassigned()) continue;
    ++placed;
    auto g = groups.find(item.group);
    ASSERT_NE(g, groups.end()) << id << " names a group the server does not have";
    auto m = g->second.members.find(item.server_handle);
    ASSERT_NE(m, g->second.members.end()) << id << " names a handle the server does not have";
    EXPECT_EQ(m->second.item_id, id);
    EXPECT_EQ(m->second.active, item.slot.kind == ItemSlot::Kind::Band) << id;
  }
  std::size_t members = 0;
  for (const auto& [handle, group] : groups) members += group.members.size();
  EXPECT_EQ(members, placed) << "the server holds items no record points at";
  EXPECT_EQ(h.worker->check_item_accounts(), "");
}

}  // namespace korvo::test
