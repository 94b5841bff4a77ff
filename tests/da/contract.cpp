/*
 * Checks that DA sources behave alike, as a parameterised suite run once per DaContractTarget.
 * Each target supplies a factory, ids known to its server and flags for the places where sources
 * may differ: whether some calls need a connection, how writes are refused, what an unknown branch
 * gives and whether connect resets browsing. Tests build sources through target().make() or
 * connected() and compare outcomes with error_of, which reduces any result to its error.
 * target_name turns a target's name into the test name suffix.
 */
#include "contract.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace korvo::testing_contract {

namespace {

// Gives the error, or nothing on success, so results of any value type compare alike and fit one
// table.
template <class T>
std::optional<DaError> error_of(const DaResult<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// The target's text is a runtime format string taking the group handle, so the expected message
// matches each source's own wording.
std::string unknown_group(const DaContractTarget& t, GroupHandle g) {
  return fmt::format(fmt::runtime(t.unknown_group_text), g);
}

constexpr std::int32_t kUnknownItemId = static_cast<std::int32_t>(0xC0040007u);

}  // namespace

// At least two readable ids are needed, since the tests use the first two.
void DaSourceContract::SetUp() {
  ASSERT_GE(target().readable_ids.size(), 2u);
}

// EXPECT rather than ASSERT, since ASSERT cannot be used in a function returning a value; a failed
// connect still hands back the source.
std::unique_ptr<DaSource> DaSourceContract::connected() {
  auto source = target().make();
  EXPECT_TRUE(source->connect().ok());
  return source;
}

// Every character that is not a letter or digit becomes an underscore, as test names allow: a name
// such as com/da-1 becomes com_da_1.
std::string target_name(const ::testing::TestParamInfo<DaContractTarget>& info) {
  std::string name = info.param.name;
  std::replace_if(
      name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
  return name;
}

TEST_P(DaSourceContract, ConnectionFollowsConnectAndDisconnect) {
  auto s = target().make();
  EXPECT_FALSE(s->is_connected());
  EXPECT_EQ(s->describe(), target().description);
  s->disconnect();  // allowed while not connected
  EXPECT_FALSE(s->is_connected());
  ASSERT_TRUE(s->connect().ok());
  EXPECT_TRUE(s->is_connected());
  EXPECT_EQ(s->describe(), target().description);
  auto status = s->get_status();
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(status->server_state, 1u);
  EXPECT_EQ(status->group_count, 0u);
  s->disconnect();
  EXPECT_FALSE(s->is_connected());
  ASSERT_TRUE(s->connect().ok());
  EXPECT_TRUE(s->is_connected());
}

// Every operation that needs the connection, before the first connect and
// after a disconnect.
TEST_P(DaSourceContract, OperationsWithoutConnectionFail) {
  const auto& t = target();
  const std::vector<std::string> ids = t.readable_ids;
  const std::vector<DaServerHandle> one = {1};
  const std::vector<DaServerHandle> none;
  struct Op {
    const char* name;
    std::function<std::optional<DaError>(DaSource&)> call;
    bool needs_connection;
  };
  // Calls whose need for a connection varies between sources take the target's flag; the rest must
  // fail with NotConnected.
  const Op ops[] = {
      {"get_status", [](DaSource& s) { return error_of(s.get_status()); }, true},
      {"query_organization", [](DaSource& s) { return error_of(s.query_organization()); },
       t.query_organization_needs_connection},
      {"browse_to_root", [](DaSource& s) { return error_of(s.browse_to_root()); }, true},
      {"browse_down", [&](DaSource& s) { return error_of(s.browse_down(t.root_branch)); }, true},
      {"browse_up", [](DaSource& s) { return error_of(s.browse_up()); }, true},
      {"browse_children", [](DaSource& s) { return error_of(s.browse_children()); }, true},
      {"browse_path", [&](DaSource& s) { return error_of(s.browse_path(t.leaf_path)); }, true},
      {"add_group", [](DaSource& s) { return error_of(s.add_group("g", 1000)); }, true},
      {"remove_group", [](DaSource& s) { return error_of(s.remove_group(1)); }, true},
      {"add_items", [&](DaSource& s) { return error_of(s.add_items(1, ids, true)); }, true},
      {"remove_items", [&](DaSource& s) { return error_of(s.remove_items(1, one)); }, true},
      {"read_cache", [&](DaSource& s) { return error_of(s.read_cache(1, one)); }, true},
      {"read_device", [&](DaSource& s) { return error_of(s.read_device(1, one)); }, true},
      {"remove_items []", [&](DaSource& s) { return error_of(s.remove_items(1, none)); },
       t.empty_lists_need_connection},
      {"read_cache []", [&](DaSource& s) { return error_of(s.read_cache(1, none)); },
       t.empty_lists_need_connection},
      {"read_device []", [&](DaSource& s) { return error_of(s.read_device(1, none)); },
       t.empty_lists_need_connection},
  };
  auto fresh = t.make();
  // Checked on a source never connected and on one disconnected after connecting.
  auto dropped = connected();
  dropped->disconnect();
  for (DaSource* s : {fresh.get(), dropped.get()}) {
    for (const auto& op : ops) {
      const auto e = op.call(*s);
      if (op.needs_connection) {
        ASSERT_TRUE(e.has_value()) << op.name;
        EXPECT_EQ(e->kind, DaError::Kind::NotConnected) << op.name << ": " << e->debug();
        EXPECT_EQ(e->message(), "not connected to the DA server");
      } else {
        EXPECT_FALSE(e.has_value()) << op.name << ": " << e->debug();
      }
    }
    // Write stays out of the table because a target that refuses writes returns that refusal
    // instead of NotConnected.
    const auto w = error_of(s->write(1, 1, 3, opcua::Variant(std::int32_t{1})));
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(*w, t.write_refusal.value_or(DaError::not_connected())) << w->debug();
  }
  // Where empty lists need no connection, an empty read also answers with an empty list.
  const auto empty = fresh->read_cache(1, none);
  if (!t.empty_lists_need_connection) {
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
  }
}

TEST_P(DaSourceContract, GroupsAndHandles) {
  const auto& t = target();
  auto s = connected();
  const auto g1 = s->add_group("korvo-band-0", 1000);
  const auto g2 = s->add_group("korvo-band-1", 500);
  ASSERT_TRUE(g1.ok() && g2.ok());
  EXPECT_NE(*g1, 0u);
  EXPECT_NE(*g1, *g2);
  EXPECT_EQ(s->get_status()->group_count, 2u);

  // One entry per id, in order; an unknown id is an entry, not a failure.
  const std::vector<std::string> ids = {t.readable_ids[0], t.unknown_id, t.readable_ids[1]};
  auto added = s->add_items(*g1, ids, true);
  ASSERT_TRUE(added.ok()) << added.error().message();
  ASSERT_EQ(added->size(), 3u);
  ASSERT_TRUE((*added)[0].ok());
  ASSERT_FALSE((*added)[1].ok());
  ASSERT_TRUE((*added)[2].ok());
  const DaError& unknown = (*added)[1].error();
  EXPECT_EQ(unknown.kind, DaError::Kind::Com);
  EXPECT_EQ(unknown.hr, kUnknownItemId);
  EXPECT_EQ(unknown.context, fmt::format("AddItems('{}')", t.unknown_id));
  const DaServerHandle h0 = (*added)[0]->server_handle;
  const DaServerHandle h2 = (*added)[2]->server_handle;
  EXPECT_NE(h0, h2);
  // Tested as a bit, since the rights may carry other flags too.
  EXPECT_TRUE((*added)[0]->access_rights & kAccessReadable);

  // The same id again, in another group, is another item.
  auto again = s->add_items(*g2, std::vector<std::string>{t.readable_ids[0]}, false);
  ASSERT_TRUE(again.ok() && again->size() == 1 && (*again)[0].ok());
  EXPECT_NE((*again)[0]->server_handle, h0);
  EXPECT_NE((*again)[0]->server_handle, h2);
  EXPECT_EQ((*again)[0]->canonical_type, (*added)[0]->canonical_type);

  // Unknown groups: add and read fail as a whole, remove_group succeeds.
  const GroupHandle never = std::max(*g1, *g2) + 1000;
  EXPECT_TRUE(s->remove_group(never).ok());
  const std::vector<DaServerHandle> handles = {h0};
  const std::vector<std::string> one_id = {t.readable_ids[0]};
  for (auto e :
       {error_of(s->add_items(never, one_id, true)), error_of(s->read_cache(never, handles)),
        error_of(s->read_device(never, handles))}) {
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(*e, DaError::other(unknown_group(t, never)));
  }

  ASSERT_TRUE(s->remove_group(*g1).ok());
  // A removed group is unknown at once, and the count drops from 2 to 1.
  EXPECT_EQ(error_of(s->read_cache(*g1, handles)), DaError::other(unknown_group(t, *g1)));
  EXPECT_EQ(s->get_status()->group_count, 1u);

  // A new connection starts without groups and never reuses a handle.
  s->disconnect();
  ASSERT_TRUE(s->connect().ok());
  EXPECT_EQ(s->get_status()->group_count, 0u);
  EXPECT_EQ(error_of(s->read_cache(*g2, handles)), DaError::other(unknown_group(t, *g2)));
  const auto g3 = s->add_group("korvo-ondemand", 1000);
  ASSERT_TRUE(g3.ok());
  // Handles keep counting up across connections, so g3 is above both earlier ones.
  EXPECT_GT(*g3, std::max(*g1, *g2));
}

TEST_P(DaSourceContract, BrowsePositionIsKept) {
  const auto& t = target();
  auto s = connected();
  // An empty path lists the root.
  const auto root = s->browse_path({});
  ASSERT_TRUE(root.ok()) << root.error().message();
  const auto has_branch = [](const DaBrowseResult& r, const std::string& name) {
    return std::any_of(r.branches.begin(), r.branches.end(),
                       [&](const DaBrowseEntry& e) { return e.name == name; });
  };
  EXPECT_TRUE(has_branch(*root, t.root_branch));

  const auto leafy = s->browse_path(t.leaf_path);
  ASSERT_TRUE(leafy.ok()) << leafy.error().message();
  EXPECT_TRUE(std::any_of(leafy->leaves.begin(), leafy->leaves.end(),
                          [&](const DaBrowseEntry& e) { return e.item_id == t.leaf_in_path; }));
  // Listing does not move; an unknown branch leaves the position alone.
  EXPECT_EQ(s->browse_children().value(), *leafy);
  const auto bad = s->browse_down("no such branch");
  ASSERT_FALSE(bad.ok());
  // The kind and code differ between sources, so both come from the target.
  EXPECT_EQ(bad.error().kind, t.unknown_browse_kind);
  EXPECT_EQ(bad.error().hr, t.unknown_browse_hr);
  EXPECT_EQ(s->browse_children().value(), *leafy);

  // Up by one level lists the parent.
  ASSERT_TRUE(s->browse_up().ok());
  const auto parent = s->browse_children();
  // The leaf path without its last branch: for A, B, C that is A, B.
  std::vector<std::string> parent_path(t.leaf_path.begin(), t.leaf_path.end() - 1);
  EXPECT_EQ(parent.value(), s->browse_path(parent_path).value());

  // The path walk stops at the first bad branch and lists nothing.
  const std::vector<std::string> broken = {t.leaf_path[0], "no such branch"};
  const auto walk = s->browse_path(broken);
  ASSERT_FALSE(walk.ok());
  EXPECT_EQ(walk.error().kind, t.unknown_browse_kind);
  EXPECT_NE(walk.error().context.find("no such branch"), std::string::npos) << walk.error().debug();

  // The root listing again, by steps.
  ASSERT_TRUE(s->browse_to_root().ok());
  EXPECT_EQ(s->browse_children().value(), *root);

  ASSERT_TRUE(s->browse_path(t.leaf_path).ok());
  s->disconnect();
  ASSERT_TRUE(s->connect().ok());
  // Sources that reset browsing on connect list the root; the others stay at the leaf path.
  EXPECT_EQ(s->browse_children().value(), t.connect_resets_browse_position ? *root : *leafy);
}

TEST_P(DaSourceContract, ReadsAnswerEveryHandleInOrder) {
  const auto& t = target();
  auto s = connected();
  const auto g = s->add_group("korvo-read", 1000);
  ASSERT_TRUE(g.ok());
  const auto added = s->add_items(*g, t.readable_ids, true);
  ASSERT_TRUE(added.ok());
  std::vector<DaServerHandle> handles;
  for (const auto& r : *added) handles.push_back(r->server_handle);
  // 1000 above the largest handle gives one the group never handed out.
  const DaServerHandle bogus = *std::max_element(handles.begin(), handles.end()) + 1000;

  using Read = DaResult<DaReadResults> (DaSource::*)(GroupHandle, std::span<const DaServerHandle>);
  for (Read read :
       {static_cast<Read>(&DaSource::read_cache), static_cast<Read>(&DaSource::read_device)}) {
    // The unknown handle sits between good ones and handles[0] appears twice, so the answers must
    // keep both size and position.
    const std::vector<DaServerHandle> asked = {handles[0], bogus, handles[1], handles[0]};
    const auto r = (s.get()->*read)(*g, asked);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->size(), asked.size());
    for (std::size_t i : {0u, 2u, 3u}) {
      ASSERT_TRUE((*r)[i].ok()) << (*r)[i].error().message();
      // Both top quality bits must be set in every good entry.
      EXPECT_EQ((*r)[i]->quality & 0xC0, 0xC0) << quality_text((*r)[i]->quality);
      EXPECT_FALSE((*r)[i]->timestamp.is_null());
    }
    ASSERT_FALSE((*r)[1].ok());
    EXPECT_EQ((*r)[1].error().kind, DaError::Kind::Com);
    EXPECT_EQ((*r)[1].error().hr, static_cast<std::int32_t>(0xC0040001u));
    EXPECT_EQ((*r)[1].error().text, t.bad_read_handle_text);
    // Twice in one call: the same value.
    EXPECT_EQ((*r)[0]->value, (*r)[3]->value);

    // An empty handle list gives an empty result, not an error.
    const auto empty = (s.get()->*read)(*g, {});
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
  }

  // A removed item is unknown to the group; unknown handles are ignored.
  const std::vector<DaServerHandle> first = {handles[0]};
  const std::vector<DaServerHandle> removed = {handles[0], bogus};
  ASSERT_TRUE(s->remove_items(*g, removed).ok());
  const auto after = s->read_cache(*g, first);
  ASSERT_TRUE(after.ok());
  // Reading the removed handle then fails for that entry only, with the same code as the unknown
  // handle above.
  ASSERT_FALSE((*after)[0].ok());
  EXPECT_EQ((*after)[0].error().hr, static_cast<std::int32_t>(0xC0040001u));
}

TEST_P(DaSourceContract, WritesFollowTheSourcesRules) {
  const auto& t = target();
  auto s = connected();
  const auto g = s->add_group("korvo-ondemand", 1000);
  ASSERT_TRUE(g.ok());
  // Without a writable id the first readable id is used; only refusing targets may lack one, as
  // the assertion below requires.
  const std::string id = t.writable_id.value_or(t.readable_ids[0]);
  const auto added = s->add_items(*g, std::vector<std::string>{id}, true);
  ASSERT_TRUE(added.ok() && (*added)[0].ok());
  const DaItemInfo info = *(*added)[0];
  const std::vector<DaServerHandle> handle = {info.server_handle};
  const opcua::Variant value(std::int16_t{7});

  // A refusing target must give exactly its refusal, and nothing further is checked.
  if (t.write_refusal) {
    EXPECT_EQ(error_of(s->write(*g, info.server_handle, info.canonical_type, value)),
              t.write_refusal);
    return;
  }
  ASSERT_TRUE(t.writable_id.has_value());
  EXPECT_TRUE(info.access_rights & kAccessWritable);
  const auto w = s->write(*g, info.server_handle, info.canonical_type, value);
  ASSERT_TRUE(w.ok()) << w.error().message();
  const auto r = s->read_device(*g, handle);
  ASSERT_TRUE(r.ok() && (*r)[0].ok());
  // Compared as text, so the value reads back as 7 whatever the item's canonical type.
  EXPECT_EQ(value_text((*r)[0]->value), "7");

  ASSERT_TRUE(t.bad_handle_write.has_value());
  // 1000 above the item's handle gives a handle that was never handed out.
  EXPECT_EQ(error_of(s->write(*g, info.server_handle + 1000, info.canonical_type, value)),
            t.bad_handle_write);
  // An unknown group fails either as such or like a bad handle, as the target's flag says.
  EXPECT_EQ(error_of(s->write(*g + 1000, info.server_handle, info.canonical_type, value)),
            t.unknown_group_write_is_other ? DaError::other(unknown_group(t, *g + 1000))
                                           : *t.bad_handle_write);
}

}  // namespace korvo::testing_contract
