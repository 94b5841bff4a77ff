/*
 * Exercises the server's browse code against a FakeServer request context and a list of managers.
 * It covers paging by reference count and by byte budget, reference-type and mask filters,
 * translate_paths, encoded_size, and ContinuationStore limits and eviction. BrowsePlumbing builds
 * requests with fresh and drives browse_nodes to the end by feeding each returned continuation
 * back in. browse_budgeted does the same for several nodes per call and maps each outcome back to
 * its node. Results are compared as sets of target ids, plus a total count that exposes repeats.
 */
#include <gtest/gtest.h>

#include <set>

#include "fixture.h"
#include "opcua/encoding/encoder.h"
#include "opcua/encoding/services.h"
#include "server/browse_engine.h"

namespace opcua::server {
namespace {

using namespace opcua::testing;

class BrowsePlumbing : public ::testing::Test {
 protected:
  ManagerList managers{std::make_shared<Ns0Manager>(nullptr), std::make_shared<PlantManager>()};
  FakeServer server;
  // Declared after server so that server is constructed before its context is taken.
  RequestContext context = server.context();

  // A max of 0 sets no reference limit, so the unlimited browses below come back in one page.
  // Subtypes of the reference type are included unless a test clears the flag.
  BrowseContinuation fresh(NodeId node, std::uint32_t max, NodeId ref_type = NodeId(0, 33u),
                           BrowseDirection direction = BrowseDirection::Forward) {
    BrowseContinuation c;
    c.request.node_id = std::move(node);
    c.request.direction = direction;
    c.request.reference_type = std::move(ref_type);
    c.request.include_subtypes = true;
    c.max_references = max;
    return c;
  }

  // Browses a node and follows every continuation point.
  std::vector<std::vector<BrowseReference>> browse_all(BrowseContinuation start,
                                                       StatusCode* status = nullptr) {
    std::vector<std::vector<BrowseReference>> pages;
    std::vector<BrowseContinuation> states;
    states.push_back(std::move(start));
    // Only one state goes in per call, so outcomes[0] is the sole outcome. The loop ends when a
    // call returns no continuation.
    while (!states.empty()) {
      auto outcomes = run_sync(browse_nodes(context, managers, std::move(states)));
      states.clear();
      if (status && pages.empty()) *status = outcomes[0].status;
      // Pages are kept even when empty, so an unknown node still yields one empty page.
      pages.push_back(std::move(outcomes[0].references));
      if (outcomes[0].continuation) states.push_back(std::move(*outcomes[0].continuation));
    }
    return pages;
  }
};

// Distinct targets as strings. total counts every reference, so a total larger than the set's size
// means a target came twice.
std::set<std::string> targets(const std::vector<std::vector<BrowseReference>>& pages,
                              std::size_t* total = nullptr) {
  std::set<std::string> out;
  std::size_t n = 0;
  for (const auto& page : pages) {
    for (const auto& r : page) {
      out.insert(r.target.node_id().to_string());
      ++n;
    }
  }
  if (total) *total = n;
  return out;
}

TEST_F(BrowsePlumbing, ContinuationAcrossTwoManagersLosesAndRepeatsNothing) {
  // The Objects folder gets references from the standard namespace and from
  // the plant manager; the whole set must arrive once whatever the page size.
  const auto unlimited = browse_all(fresh(objects_folder(), 0));
  // Without a limit the whole answer fits one page, which gives the reference set to compare
  // against.
  ASSERT_EQ(unlimited.size(), 1u);
  const auto expected = targets(unlimited);
  ASSERT_TRUE(expected.count("ns=2;s=Plant"));
  ASSERT_TRUE(expected.count("i=2253"));  // Server
  // Page sizes 1 and 2 force continuation points, including ones that fall between the two
  // managers' references. Equal sets and a total equal to the set's size mean nothing was lost and
  // nothing repeated.
  for (std::uint32_t max : {1u, 2u}) {
    std::size_t total = 0;
    const auto pages = browse_all(fresh(objects_folder(), max));
    for (const auto& page : pages) EXPECT_LE(page.size(), max);
    EXPECT_EQ(targets(pages, &total), expected) << max;
    EXPECT_EQ(total, expected.size()) << max;
  }
  // A manager's own continuation point with three variables and a maximum of 1.
  std::size_t total = 0;
  const auto plant = browse_all(fresh(NodeId(2, "Plant"), 1, has_component()));
  EXPECT_EQ(targets(plant, &total).size(), 3u);
  EXPECT_EQ(total, 3u);
  // The stack holds the maximum itself, also when a manager adds a
  // reference to another manager's node once its page is full.
  const auto all = browse_all(fresh(NodeId(2, "Plant"), 0, NodeId(), BrowseDirection::Both));
  ASSERT_EQ(all.size(), 1u);
  ASSERT_EQ(all[0].size(), 5u);  // three variables, the folder above, the type definition
  // Limits 1 to 4 cut the five references at every position, and no page may exceed the limit.
  for (std::uint32_t max : {1u, 2u, 3u, 4u}) {
    const auto pages = browse_all(fresh(NodeId(2, "Plant"), max, NodeId(), BrowseDirection::Both));
    for (const auto& page : pages) EXPECT_LE(page.size(), max);
    EXPECT_EQ(targets(pages, &total), targets(all)) << max;
    EXPECT_EQ(total, 5u) << max;
  }
}

TEST_F(BrowsePlumbing, ReferenceTypeFilterFollowsTheTypeTree) {
  struct Case {
    const char* name;
    NodeId filter;
    bool subtypes;
    bool organizes;
    bool has_component;
    bool has_type_definition;
  };
  // Expected presence of each reference kind per filter. The hierarchical type alone, without
  // subtypes, matches none of them.
  const Case cases[] = {
      {"hierarchical with subtypes", hierarchical(), true, true, true, false},
      {"hierarchical alone", hierarchical(), false, false, false, false},
      {"HasTypeDefinition", has_type_definition(), false, false, false, true},
      {"no filter", NodeId(), true, true, true, true},
  };
  for (const auto& c : cases) {
    auto start = fresh(NodeId(2, "Plant"), 0, c.filter, BrowseDirection::Both);
    start.request.include_subtypes = c.subtypes;
    std::set<std::uint32_t> types;
    for (const auto& page : browse_all(std::move(start))) {
      for (const auto& r : page) types.insert(r.reference_type.numeric());
    }
    EXPECT_EQ(types.count(35) == 1, c.organizes) << c.name;
    EXPECT_EQ(types.count(47) == 1, c.has_component) << c.name;
    EXPECT_EQ(types.count(40) == 1, c.has_type_definition) << c.name;
  }
}

TEST_F(BrowsePlumbing, ExternalTargetsAreCompletedAndUnknownNodesStayUnknown) {
  StatusCode status;
  // Plant's type definition points to a node of namespace 0, and its browse name and node class
  // come back filled in, not blank.
  const auto pages = browse_all(fresh(NodeId(2, "Plant"), 0, has_type_definition()), &status);
  EXPECT_EQ(status, status::Good);
  ASSERT_EQ(pages[0].size(), 1u);
  const auto& r = pages[0][0];
  EXPECT_EQ(r.target.node_id(), folder_type());
  EXPECT_EQ(r.browse_name, QualifiedName(0, String("FolderType")));
  EXPECT_EQ(r.node_class, NodeClass::ObjectType);

  // No manager in this list serves namespace 3, so the status is BadNodeIdUnknown and the one page
  // is empty.
  const auto unknown = browse_all(fresh(NodeId(3, "nowhere"), 0), &status);
  EXPECT_EQ(status, status::BadNodeIdUnknown);
  EXPECT_TRUE(unknown[0].empty());
}

TEST_F(BrowsePlumbing, ResultMaskBlanksFieldsAndClassMaskFilters) {
  auto start = fresh(objects_folder(), 0);
  // Asking only for BrowseName leaves reference_type and display_name blank while browse_name is
  // kept.
  start.request.result_mask = browse_result_mask::BrowseName;
  // The class mask keeps only targets of class Object.
  start.request.node_class_mask = static_cast<std::uint32_t>(NodeClass::Object);
  const auto pages = browse_all(std::move(start));
  ASSERT_FALSE(pages[0].empty());
  for (const auto& r : pages[0]) {
    EXPECT_TRUE(r.reference_type.is_null());
    EXPECT_TRUE(r.display_name.text.is_null());
    EXPECT_FALSE(r.browse_name.name.empty());
  }
  auto variables = fresh(NodeId(2, "Plant"), 0, NodeId(), BrowseDirection::Both);
  // With a Variable mask, only Plant's three variables remain of its five references.
  variables.request.node_class_mask = static_cast<std::uint32_t>(NodeClass::Variable);
  EXPECT_EQ(browse_all(std::move(variables))[0].size(), 3u);
}

TEST_F(BrowsePlumbing, TranslatesPathsFromTheStandardNamespaceIntoAnother) {
  BrowsePathItem into_plant;
  into_plant.starting_node = objects_folder();
  // Each element names a reference type, two flags and the target's browse name. The path crosses
  // from the Objects folder into Plant's namespace and on to V1.
  into_plant.path = {{organizes(), false, true, QualifiedName(2, String("Plant"))},
                     {has_component(), false, true, QualifiedName(2, String("V1"))}};
  BrowsePathItem server_status;
  server_status.starting_node = objects_folder();
  server_status.path = {{hierarchical(), false, true, QualifiedName(0, String("Server"))},
                        {hierarchical(), false, true, QualifiedName(0, String("ServerStatus"))}};
  BrowsePathItem no_match;
  no_match.starting_node = objects_folder();
  no_match.path = {{hierarchical(), false, true, QualifiedName(2, String("Nope"))}};
  BrowsePathItem empty;
  empty.starting_node = objects_folder();
  BrowsePathItem unknown_start;
  // The start node is unknown, so the status is BadNodeIdUnknown even though the same path also
  // gives BadNoMatch from a known start.
  unknown_start.starting_node = NodeId(5, "x");
  unknown_start.path = no_match.path;
  BrowsePathItem* items[] = {&into_plant, &server_status, &no_match, &empty, &unknown_start};
  // translate_paths writes each item's status and targets in place.
  run_sync(translate_paths(context, managers, items));
  EXPECT_EQ(into_plant.status, status::Good);
  ASSERT_EQ(into_plant.targets.size(), 1u);
  EXPECT_EQ(into_plant.targets[0].target_id.node_id(), NodeId(2, "Plant/V1"));
  ASSERT_EQ(server_status.targets.size(), 1u);
  EXPECT_EQ(server_status.targets[0].target_id.node_id(), NodeId(0, 2256u));
  EXPECT_EQ(no_match.status, status::BadNoMatch);
  EXPECT_EQ(empty.status, status::BadNothingToDo);
  EXPECT_EQ(unknown_start.status, status::BadNodeIdUnknown);
}

// Browses nodes in one call under a byte budget and follows every
// continuation point, all of them in each BrowseNext, as a client does.
struct BudgetedBrowse {
  std::vector<std::vector<std::string>> joined;  // per node, the targets in order
  std::vector<std::size_t> page_bytes;           // references' size per call
  std::vector<std::size_t> pages_of;             // per node, the calls it took
  std::vector<StatusCode> statuses;              // per node, of the first call
};

BudgetedBrowse browse_budgeted(const RequestContext& context, const ManagerList& managers,
                               std::vector<BrowseContinuation> starts, std::size_t budget) {
  BudgetedBrowse b;
  const auto n = starts.size();
  b.joined.resize(n);
  b.pages_of.assign(n, 0);
  // owner[k] is the node index of the k-th state in the current call. As finished nodes drop out,
  // next_owner is built in the same order the continuations are queued.
  std::vector<std::size_t> owner(n);
  for (std::size_t i = 0; i < n; ++i) owner[i] = i;
  auto states = std::move(starts);
  // The cap of 100000 calls turns a browse that never ends into a failed test rather than a hang.
  while (!states.empty() && b.page_bytes.size() < 100000) {
    auto outcomes = run_sync(browse_nodes(context, managers, std::move(states), budget));
    states.clear();
    std::vector<std::size_t> next_owner;
    std::size_t bytes = 0;
    for (std::size_t k = 0; k < outcomes.size(); ++k) {
      auto& o = outcomes[k];
      // The first call has one outcome per node, so its statuses fill the list in node order.
      if (b.statuses.size() < n) b.statuses.push_back(o.status);
      ++b.pages_of[owner[k]];
      std::size_t own = 0;
      for (const auto& r : o.references) {
        // encoded_size is checked against the real encoding in ReferenceSize below.
        own += encoded_size(r);
        b.joined[owner[k]].push_back(r.target.node_id().to_string());
      }
      // What the response's buffer is sized with.
      EXPECT_EQ(o.reference_bytes, budget == kNoByteBudget ? 0 : own);
      bytes += own;
      if (o.continuation) {
        states.push_back(std::move(*o.continuation));
        next_owner.push_back(owner[k]);
      }
    }
    // A call's bytes are summed over all its nodes, since the budget covers the whole call.
    b.page_bytes.push_back(bytes);
    owner = std::move(next_owner);
  }
  return b;
}

class ByteBudget : public BrowsePlumbing {
 protected:
  ByteBudget() { managers.push_back(std::make_shared<WideManager>(2, 3000)); }
};

TEST_F(ByteBudget, PagesFitAndJoinToEveryReferenceInOrder) {
  // Three thousand references of 170-byte ids: ~650 KB in one answer.
  for (std::uint32_t max : {0u, 1000u}) {
    SCOPED_TRACE(max);
    const auto start = [&] {
      std::vector<BrowseContinuation> one;
      one.push_back(fresh(WideManager::folder(0), max, NodeId(), BrowseDirection::Both));
      return one;
    };
    const auto whole = browse_budgeted(context, managers, start(), kNoByteBudget);
    ASSERT_EQ(whole.joined[0].size(), 3001u);  // the children and the type definition
    constexpr std::size_t kBudget = 64 * 1024;
    // A 64 KiB budget splits the roughly 650 KB answer into at least ten calls.
    const auto cut = browse_budgeted(context, managers, start(), kBudget);
    // Full pages, short of a reference at most, but for the last.
    EXPECT_GE(cut.page_bytes.size(), 10u);
    for (const auto bytes : cut.page_bytes) EXPECT_LE(bytes, kBudget);
    // Every page but the last must come within 300 bytes of the budget, so a page ends only once
    // the next reference would not fit.
    for (std::size_t p = 0; p + 1 < cut.page_bytes.size(); ++p)
      EXPECT_GT(cut.page_bytes[p], kBudget - 300) << p;
    // The joined pages equal the unbudgeted answer element by element, order included.
    EXPECT_EQ(cut.joined[0], whole.joined[0]);
  }
}

TEST_F(ByteBudget, SmallNodesAreAnsweredWholeBesideLargeOnes) {
  // Two large folders around small nodes and an unknown one: the small ones
  // need no continuation point, the large ones share the rest.
  const NodeId nodes[] = {WideManager::folder(0), NodeId(2, "Plant"), objects_folder(),
                          NodeId(3, "nowhere"), WideManager::folder(1)};
  const auto starts = [&] {
    std::vector<BrowseContinuation> all;
    // Every node is browsed in the same call, so they share the budget.
    for (const auto& node : nodes) all.push_back(fresh(node, 0, NodeId(), BrowseDirection::Both));
    return all;
  };
  const auto whole = browse_budgeted(context, managers, starts(), kNoByteBudget);
  constexpr std::size_t kBudget = 100 * 1024;
  const auto cut = browse_budgeted(context, managers, starts(), kBudget);
  for (const auto bytes : cut.page_bytes) EXPECT_LE(bytes, kBudget);
  EXPECT_EQ(cut.statuses, whole.statuses);
  EXPECT_EQ(cut.statuses[3], status::BadNodeIdUnknown);
  for (std::size_t i = 0; i < std::size(nodes); ++i) {
    EXPECT_EQ(cut.joined[i], whole.joined[i]) << i;
    const std::set<std::string> distinct(cut.joined[i].begin(), cut.joined[i].end());
    EXPECT_EQ(distinct.size(), cut.joined[i].size()) << i;
  }
  // Plant and the Objects folder finish in their first call, although they share it with two large
  // folders.
  EXPECT_EQ(cut.pages_of[1], 1u);
  EXPECT_EQ(cut.pages_of[2], 1u);
  EXPECT_GE(cut.pages_of[0], 4u);
  EXPECT_GE(cut.pages_of[4], 4u);
}

TEST_F(ByteBudget, EveryPageMovesOnEvenWhenNothingFits) {
  // A budget too small for a single reference still returns one per call:
  // the response is then too large for the client, never an endless run of
  // empty pages.
  std::vector<BrowseContinuation> starts;
  starts.push_back(fresh(NodeId(3, "W0"), 0, has_component()));
  starts.push_back(fresh(NodeId(2, "Plant"), 0, has_component()));
  auto small = std::make_shared<WideManager>(1, 20);
  // The list keeps the two base managers and puts the small WideManager in place of the large one.
  ManagerList list{managers[0], managers[1], small};
  // With a budget of 0, each call returns one reference over all nodes together, so 20 + 3
  // references take 23 calls.
  const auto cut = browse_budgeted(context, list, std::move(starts), 0);
  ASSERT_EQ(cut.joined[0].size(), 20u);
  ASSERT_EQ(cut.joined[1].size(), 3u);
  EXPECT_EQ(cut.page_bytes.size(), 23u);  // one reference per call
}

TEST(ReferenceSize, MatchesTheEncoding) {
  // Builds a reference with the given target, type definition and display name; the other fields
  // are fixed.
  const auto with = [](NodeId target, ExpandedNodeId type, LocalizedText display) {
    BrowseReference r;
    r.reference_type = NodeId(0, 47u);
    r.target = ExpandedNodeId(std::move(target));
    r.browse_name = QualifiedName(3, String("Name"));
    r.display_name = std::move(display);
    r.node_class = NodeClass::Variable;
    r.type_definition = std::move(type);
    return r;
  };
  const LocalizedText text(String("Display"));
  Guid guid;
  // Targets vary in namespace, numeric size and identifier kind (numeric, 170-character string,
  // Guid, ByteString). The type definition appears with and without a server URI, so each encoded
  // form is compared.
  const BrowseReference cases[] = {
      with(NodeId(0, 85u), ExpandedNodeId(NodeId(0, 61u)), text),
      with(NodeId(2, 1000u), ExpandedNodeId(), LocalizedText()),
      with(NodeId(300, 70000u), ExpandedNodeId(NodeId(0, 2004u)), text),
      with(NodeId(3, std::string(170, 'x')), ExpandedNodeId(NodeId(0, 63u)),
           LocalizedText(String("en"), String("Display"))),
      with(NodeId(4, guid), ExpandedNodeId(NodeId(2, "T"), String("urn:other"), 2), text),
      with(NodeId(5, ByteString(std::vector<std::uint8_t>{1, 2, 3})), ExpandedNodeId(), text),
      BrowseReference{},  // every field blanked by the result mask
  };
  for (const auto& r : cases) {
    // The same fields are copied into a ReferenceDescription, whose encoded size is what
    // encoded_size must predict.
    ReferenceDescription d;
    d.reference_type_id = r.reference_type;
    d.is_forward = r.is_forward;
    d.node_id = r.target;
    d.browse_name = r.browse_name;
    d.display_name = r.display_name;
    d.node_class = r.node_class;
    d.type_definition = r.type_definition;
    Encoder e;
    e.write(d);
    EXPECT_EQ(encoded_size(r), e.size()) << r.target.node_id().to_string();
  }
}

TEST(ContinuationStore, CountsAgainstItsLimit) {
  ContinuationStore store(2);
  const auto request = store.begin_request();
  const auto a = store.put(std::make_unique<BrowseContinuation>(), request);
  const auto b = store.put(std::make_unique<BrowseContinuation>(), request);
  EXPECT_FALSE(a.is_null());
  EXPECT_NE(a, b);
  // A third put for the same request while both points are held returns a null id.
  EXPECT_TRUE(store.put(std::make_unique<BrowseContinuation>(), request).is_null());
  EXPECT_NE(store.take(a), nullptr);
  EXPECT_EQ(store.take(a), nullptr);  // handed out once
  EXPECT_FALSE(store.put(std::make_unique<BrowseContinuation>(), request).is_null());
}

// A manager's state that shows whether it is still held.
struct Witnessed : ContinuationPoint {
  // The witness's use_count tells whether the store still keeps this state.
  explicit Witnessed(std::shared_ptr<int> w) : witness(std::move(w)) {}
  std::shared_ptr<int> witness;
};

std::unique_ptr<BrowseContinuation> witnessed(const std::shared_ptr<int>& witness) {
  auto c = std::make_unique<BrowseContinuation>();
  c->manager_point = std::make_unique<Witnessed>(witness);
  return c;
}

// A full store makes room for a later request by freeing the oldest point of
// an earlier one, and releases that point's state; a request's own points,
// and those of a request that began after it, are never freed for it.
TEST(ContinuationStore, AFullStoreFreesTheOldestPointOfAPriorRequest) {
  ContinuationStore store(2);
  auto first = std::make_shared<int>(0);
  auto second = std::make_shared<int>(0);
  const auto a = store.begin_request();
  const auto a0 = store.put(witnessed(first), a);
  const auto a1 = store.put(witnessed(second), a);
  const auto b = store.begin_request();
  // Request a may not free its own points; request b, begun later, may free both of a's.
  EXPECT_EQ(store.free_for(a), 0u);
  EXPECT_EQ(store.free_for(b), 2u);

  // b's put evicts a0, the oldest point, and drops its state, as first's use_count of 1 shows.
  const auto b0 = store.put(std::make_unique<BrowseContinuation>(), b);
  ASSERT_FALSE(b0.is_null());
  EXPECT_EQ(first.use_count(), 1) << "the freed point's state is still held";
  EXPECT_EQ(second.use_count(), 2);
  EXPECT_EQ(store.take(a0), nullptr);
  EXPECT_EQ(store.free_for(b), 1u);

  // Request a, still running, finds only a later request's point to free.
  EXPECT_TRUE(store.put(std::make_unique<BrowseContinuation>(), a).is_null());
  // b may free a1, and does, releasing second's state.
  EXPECT_FALSE(store.put(std::make_unique<BrowseContinuation>(), b).is_null());
  EXPECT_EQ(second.use_count(), 1);
  EXPECT_EQ(store.take(a1), nullptr);
  // The store now holds b0 and b's latest point, both b's own, so nothing can be freed.
  EXPECT_TRUE(store.put(std::make_unique<BrowseContinuation>(), b).is_null());
  EXPECT_NE(store.take(b0), nullptr);
  EXPECT_EQ(store.size(), 1u);
}

}  // namespace
}  // namespace opcua::server
