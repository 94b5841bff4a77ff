// The manager's frame: its build in a real server, the stack's interface
// rows it answers itself, the session table, type definitions and Call.

#include <gtest/gtest.h>

#include "opcua/ns0_ids.h"
#include "opcua/server.h"
#include "opcua/status_codes.h"
#include "support.h"

namespace korvo {
namespace {

using test::FakeView;
using test::ManagerFixture;
using test::TempDir;

// The manager's builder is handed to a real server build, and the manager only reaches the test
// through on_built, so the build must call that hook before build() returns.
TEST(NodeManagerBuild, InARealServer) {
  auto [sender, receiver] = request_channel();
  const DaConfig da = test::test_da_config();
  auto builder = std::make_unique<DaNodeManagerBuilder>(
      da, sender, "urn:test:bridge", "Root", std::make_shared<BrowseCache>(),
      std::make_shared<SharedDaStatus>(new_da_status(da, "simulator")),
      std::make_shared<const AliasTable>(new_alias_table("Aliases")), user_token_names({}), true);
  std::shared_ptr<DaNodeManager> manager;
  // The callback keeps the built manager; the assert further down fails if the server never built
  // this manager.
  builder->on_built = [&](const std::shared_ptr<DaNodeManager>& m) { manager = m; };
  TempDir pki;  // not the working directory's pki folder
  opcua::ServerBuilder server;
  // A single endpoint with no security and only the anonymous token is enough for the build. The
  // PKI folder is a temporary directory.
  server.application_uri("urn:test:server")
      .pki_dir(pki.path())
      .add_node_manager(std::move(builder))
      .add_endpoint("none", opcua::Endpoint{"/",
                                            opcua::SecurityPolicy::None,
                                            opcua::MessageSecurityMode::None,
                                            0,
                                            {opcua::kAnonymousTokenId}});
  // build() consumes the builder. Its result carries either error() or a pair whose second member
  // is the server.
  auto built = std::move(server).build();
  ASSERT_TRUE(built) << built.error();
  ASSERT_TRUE(manager);
  // The index the server gave the bridge URI must match the one the manager holds. Indices 0 and 1
  // belong to the OPC UA standard and server namespaces, hence at least 2.
  const auto index = built->second.namespace_index("urn:test:bridge");
  ASSERT_TRUE(index);
  EXPECT_EQ(manager->namespace_index(), *index);
  EXPECT_GE(*index, 2);
  EXPECT_TRUE(manager->started());
  EXPECT_EQ(manager->manager_name(), "korvo");
  // Ownership is judged by namespace index alone: a numeric id in our namespace is claimed, while
  // "@root" under namespace 0 is not.
  EXPECT_TRUE(manager->is_own_node(opcua::NodeId(*index, 12345)));  // no such node, still ours
  EXPECT_TRUE(manager->is_own_node(opcua::NodeId(*index, "@root")));
  EXPECT_FALSE(manager->is_own_node(opcua::NodeId(0, "@root")));

  FakeView view;
  // One namespace entry is reported for the bridge. Static id type 1 is the OPC UA String id type,
  // matching the string ids the manager parses.
  const auto spaces = manager->user_namespaces(test::context_of(view, nullptr, "user1"));
  ASSERT_EQ(spaces.size(), 1u);
  EXPECT_EQ(spaces[0].namespace_uri, "urn:test:bridge");
  EXPECT_EQ(spaces[0].namespace_index, *index);
  EXPECT_EQ(spaces[0].static_node_id_types, std::vector<std::uint8_t>{1});
  EXPECT_FALSE(spaces[0].is_namespace_subset);
  EXPECT_EQ(spaces[0].default_access_restrictions, 0);
}

// Each configured user, in order, gets the token name "user" plus its 1-based position, mapped to
// the first text of its pair.
TEST(UserTokenNames, OnePerUserInOrder) {
  EXPECT_EQ(user_token_names({{"alice", "a"}, {"bob", "b"}}),
            (std::map<std::string, std::string>{{"user1", "alice"}, {"user2", "bob"}}));
}

// Compares only the listed detail fields, and is false when no details were recorded.
bool same(const std::optional<SessionDetails>& a, const SessionDetails& b) {
  const auto fields = [](const SessionDetails& d) {
    return std::tie(d.session_name, d.client_application_name, d.client_application_uri,
                    d.client_product_uri, d.endpoint_url, d.security_policy, d.security_mode);
  };
  return a && fields(*a) == fields(b);
}

TEST(NoteSessionActivity, Records) {
  const auto names = user_token_names({{"alice", "a"}, {"bob", "b"}});
  FakeView view;
  const opcua::Session::Details details{"s", "c", "urn:c", "urn:p", "opc.tcp://x/", "None", "None"};

  {  // Diagnostics off: nothing, ever.
    // With the fixture's flag false, a live session's request leaves the table empty.
    ManagerFixture f(test::test_da_config(), new_alias_table("A"), false, names);
    auto s = test::live_session(1, details);
    f.manager->note_session_activity(test::context_of(view, s));
    EXPECT_EQ(f.manager->session_count(), 0u);
  }

  ManagerFixture f(test::test_da_config(), new_alias_table("A"), true, names);
  struct Label {
    std::string token;
    std::string user;
  };
  // Each token maps to the stored user label: ANONYMOUS to "anonymous", a user token to "user:"
  // plus the configured name (user2 to bob), x509 as is.
  const std::vector<Label> labels = {
      {"ANONYMOUS", "anonymous"}, {"user2", "user:bob"}, {"x509", "x509"}, {"", ""}};
  std::vector<std::shared_ptr<opcua::Session>> sessions;
  // Sessions get ids 10 to 13. Each first request sets both connected_at and last_request_at to
  // the fixture's wall clock, copies the details, and starts the subscription count at zero.
  for (std::size_t i = 0; i < labels.size(); ++i) {
    sessions.push_back(test::live_session(static_cast<std::uint32_t>(10 + i), details));
    f.manager->note_session_activity(test::context_of(view, sessions.back(), labels[i].token));
    const auto r = f.manager->session_record(static_cast<std::uint32_t>(10 + i));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->user, labels[i].user);
    EXPECT_EQ(r->connected_at, f.wall);
    EXPECT_EQ(r->last_request_at, f.wall);
    EXPECT_TRUE(same(r->details, details));
    EXPECT_EQ(r->last_counts.subscriptions, 0u);
  }

  // A later request: only the request time moves; the label of the later
  // request and changed details are not taken.
  const auto first = f.wall;
  // Adds 10,000,000 ticks of 100 ns, so the wall clock moves on by one second.
  f.wall = opcua::DateTime::from_ticks(first.ticks() + 10'000'000);
  SessionDetails renamed;
  renamed.session_name = "renamed";
  // Changing session 10's details shows the record keeps those of its first request.
  sessions[0]->set_details(renamed);
  // This token would map to "user:alice", yet the record keeps "anonymous" from its first request.
  f.manager->note_session_activity(test::context_of(view, sessions[0], "user1"));
  auto r = f.manager->session_record(10);
  EXPECT_EQ(r->user, "anonymous");
  EXPECT_EQ(r->connected_at, first);
  EXPECT_EQ(r->last_request_at, f.wall);
  EXPECT_TRUE(same(r->details, details));

  // Gone and expired sessions are pruned by the next request of any session.
  sessions[1].reset();
  sessions[2]->set_timeout(std::chrono::milliseconds(1000));
  sessions[2]->touch(f.mono - std::chrono::seconds(5));
  EXPECT_EQ(f.manager->session_count(), 4u);  // until then, they stay
  // Session 10's request prunes 11 and 12, leaving 10 and 13.
  f.manager->note_session_activity(test::context_of(view, sessions[0]));
  EXPECT_EQ(f.manager->session_ids(), (std::vector<std::uint32_t>{10, 13}));

  // The stack's own calls: no session, empty token, id 0, or a session that
  // has just timed out. They prune, and record nothing.
  sessions[3]->set_timeout(std::chrono::milliseconds(1000));
  sessions[3]->touch(f.mono - std::chrono::seconds(5));
  // A context with a server view but no session stands for one of the stack's own calls.
  opcua::RequestContext internal;
  internal.server = &view;
  // Session 13 expired the same way as 12, so this internal call removes it without adding a
  // record.
  f.manager->note_session_activity(internal);
  EXPECT_EQ(f.manager->session_ids(), (std::vector<std::uint32_t>{10}));
  // A request from a session that has just timed out is not recorded again.
  f.manager->note_session_activity(test::context_of(view, sessions[3]));
  EXPECT_EQ(f.manager->session_ids(), (std::vector<std::uint32_t>{10}));
}

// add_type_definition_reference adds one forward HasTypeDefinition reference to the node's
// external list only when the browse direction and the reference type filter admit it.
TEST(TypeDefinitionReference, OnlyWhenTheFilterAdmitsIt) {
  FakeView view;
  // The test holds a shared lock on the view's type table while the method reads it.
  std::shared_lock lock(view.types.mutex());
  struct Row {
    opcua::BrowseDirection direction;
    opcua::NodeId filter;
    bool subtypes;
    bool added;
  };
  // A null filter admits any type, but Inverse never admits a forward reference. Id 32
  // (NonHierarchical) admits HasTypeDefinition only with subtypes included, and 33 (Hierarchical)
  // and Organizes never do.
  const std::vector<Row> rows = {
      {opcua::BrowseDirection::Forward, opcua::NodeId(), true, true},
      {opcua::BrowseDirection::Both, opcua::NodeId(), true, true},
      {opcua::BrowseDirection::Inverse, opcua::NodeId(), true, false},
      {opcua::BrowseDirection::Forward, opcua::NodeId(0, opcua::ns0::Organizes), true, false},
      {opcua::BrowseDirection::Forward, opcua::NodeId(0, opcua::ns0::HasTypeDefinition), false,
       true},
      {opcua::BrowseDirection::Both, opcua::NodeId(0, 32), true, true},    // NonHierarchical
      {opcua::BrowseDirection::Both, opcua::NodeId(0, 32), false, false},  // not itself
      {opcua::BrowseDirection::Both, opcua::NodeId(0, 33), true, false},   // Hierarchical
  };
  for (const auto& r : rows) {
    opcua::BrowseNode node(opcua::NodeId(2, "@root"), r.direction, r.filter, r.subtypes, 0, 0x3F,
                           0);
    DaNodeManager::add_type_definition_reference(node, view.types,
                                                 opcua::NodeId(0, opcua::ns0::FolderType));
    // Each external entry is a pair of the reference and a second, pending part.
    ASSERT_EQ(node.external().size(), r.added ? 1u : 0u) << r.filter.to_string();
    if (r.added) {
      const auto& [ref, pending] = node.external().front();
      EXPECT_EQ(ref.reference_type, opcua::NodeId(0, opcua::ns0::HasTypeDefinition));
      EXPECT_TRUE(ref.is_forward);
      EXPECT_EQ(ref.target, opcua::ExpandedNodeId(opcua::NodeId(0, opcua::ns0::FolderType)));
    }
  }
}

// Rebrowse is matched on the method id alone: item 1 names another object and passes arguments,
// yet it succeeds and has its outputs cleared.
TEST(Call, RebrowseAndOtherMethods) {
  ManagerFixture f;
  FakeView view;
  // The cache gets one root listing with one branch and one leaf, so after Rebrowse there are no
  // listings but still two nodes.
  f.cache->write([&](BrowseCacheContents& c) {
    update_browse_cache(c, "", {}, DaBrowseResult{{{"A", "P.A"}}, {{"T", "P.T"}}}, f.long_ago());
  });
  auto session = test::live_session(3);
  const auto ctx = test::context_of(view, session);

  std::vector<opcua::CallItem> items(6);
  items[0].object_id = opcua::NodeId(2, "@diag");
  items[0].method_id = opcua::NodeId(2, "@diag/Rebrowse");
  items[1].object_id = opcua::NodeId(0, 85);
  items[1].method_id = opcua::NodeId(2, "@diag/Rebrowse");
  items[1].input_arguments = {opcua::Variant(1.5), opcua::Variant("x")};
  items[1].output_arguments = {opcua::Variant(1)};  // replaced by none
  items[2].method_id = opcua::NodeId(2, "@diag/Other");
  // Other method ids in namespace 2, including a numeric one and a case variant of Rebrowse, get
  // BadMethodInvalid.
  items[3].method_id = opcua::NodeId(2, 7);
  items[4].method_id = opcua::NodeId(2, "@diag/rebrowse");
  items[5].method_id = opcua::NodeId(3, "@diag/Rebrowse");
  // The item from namespace 3 belongs to another manager, so its preset status must survive.
  items[5].status = opcua::status::Good;  // another manager's: left as it is
  std::vector<opcua::CallItem*> pointers;
  for (auto& i : items) pointers.push_back(&i);
  // run_sync drives the manager's call to completion before the checks.
  test::run_sync(f.manager->call(ctx, pointers));

  for (int i : {0, 1}) {
    EXPECT_EQ(items[i].status, opcua::status::Good) << i;
    EXPECT_TRUE(items[i].output_arguments.empty()) << i;
  }
  for (int i : {2, 3, 4}) EXPECT_EQ(items[i].status, opcua::status::BadMethodInvalid) << i;
  EXPECT_EQ(items[5].status, opcua::status::Good);
  f.cache->read([](const BrowseCacheContents& c) {
    EXPECT_EQ(c.listing_count(), 0u);
    EXPECT_EQ(c.node_count(), 2u);
  });
  EXPECT_TRUE(f.manager->session_record(3));  // the call was noted
}

}  // namespace
}  // namespace korvo
