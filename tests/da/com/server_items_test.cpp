// Groups, items and reads against the test DA server: arguments, chunks,
// per-item results with the server's texts, and whole-call failures.

#include "server_support.h"

namespace {

using comtest::U8;
using comtest::W;
using korvo::DaError;
using korvo::DaServerHandle;
using testda::Rule;
using testda::State;

// A code with no standard meaning; the server is given a text for it, and two leaves fail their
// device reads with it.
constexpr HRESULT kVendorCode = static_cast<HRESULT>(0xE0001234u);

class ComGroups : public comtest::ServerScenario {};
class ComItems : public comtest::ServerScenario {};

// The recorded arguments come from the call and the configuration: client handles count up from 1
// and come back as the group handles, the deadband is the configured percentage, no time bias is
// passed, the locale is 0, and the group is made active with the item management interface asked
// for. The server's minimum rate of 500 revises the 100 ms request without failing it.
TEST_F(ComGroups, AddGroupArgumentsAndRevisedRate) {
  config_.deadband_percent = 12.5f;
  state([](State& s) { s.min_rate = 500; });
  auto& s = connected();
  ASSERT_EQ(s.add_group("korvo-band-0", 100).value(), 1u);
  ASSERT_EQ(s.add_group("korvo-band-1", 1000).value(), 2u);
  state([](State& st) {
    ASSERT_EQ(st.add_groups.size(), 2u);
    const auto& g = st.add_groups[0];
    EXPECT_EQ(U8(g.name), "korvo-band-0");
    EXPECT_EQ(g.active, TRUE);
    EXPECT_EQ(g.rate, 100u);
    EXPECT_EQ(g.client_handle, 1u);
    EXPECT_FALSE(g.time_bias_given);
    EXPECT_EQ(g.deadband, 12.5f);
    EXPECT_EQ(g.lcid, 0u);
    EXPECT_TRUE(g.riid == IID_IOPCItemMgt);
    EXPECT_EQ(st.add_groups[1].client_handle, 2u);
  });
}

TEST_F(ComGroups, FailedGroupsUseUpHandlesAndLeaveNothingBehind) {
  auto& s = connected();
  state([](State& st) { st.error_texts[OPC_E_DUPLICATENAME] = W("name taken"); });
  // Only the first AddGroup is refused; the error joins the raw code, the call with the group
  // name, and the server's text from error_texts.
  rule(Rule::failing("AddGroup", OPC_E_DUPLICATENAME).only(1));
  EXPECT_EQ(s.add_group("g", 1000).error(),
            DaError::com(0xC004000Cu, "IOPCServer::AddGroup('g')", "name taken"));

  // Interfaces missing after AddGroup: the group goes again.
  struct Case {
    std::function<void(State&)> fault;
    DaError error;
  };
  // One case has the server return no interface at all, the other refuses IOPCSyncIO on a group
  // that was made; each must end with exactly one RemoveGroup and no live group.
  const Case cases[] = {
      {[](State& st) { st.rules.push_back(Rule::without_output("AddGroup").only(1)); },
       DaError::other("AddGroup returned no interface")},
      {[](State& st) { st.group_missing = {"IOPCSyncIO"}; },
       DaError::com(0x80004002u, "QueryInterface(IOPCSyncIO)", "No such interface supported")},
  };
  for (const auto& c : cases) {
    state([&](State& st) {
      // Cleared per case so that only the RemoveGroup of this attempt is counted.
      st.remove_groups.clear();
      c.fault(st);
    });
    const auto r = s.add_group("g", 1000);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error) << r.error().debug();
    state([](State& st) {
      EXPECT_EQ(st.remove_groups.size(), 1u);
      EXPECT_EQ(st.live_groups, 0);
      // Undone here because the next case and the later adds need every interface back.
      st.group_missing.clear();
    });
  }
  EXPECT_EQ(s.get_status()->group_count, 0u);
  // Handles 1 to 3 went to the three failed attempts above, so the next groups get 4 and 5 and no
  // number is reused.
  EXPECT_EQ(s.add_group("g", 1000).value(), 4u);
  EXPECT_EQ(s.add_group("h", 1000).value(), 5u);

  // Removing twice: the second time is no call at all.
  ASSERT_TRUE(s.remove_group(4).ok());
  ASSERT_TRUE(s.remove_group(4).ok());
  // The last failed case left one entry; the first removal of group 4 made two, and the repeat
  // added none.
  state([](State& st) { EXPECT_EQ(st.remove_groups.size(), 2u); });
  // The rule has no only(), so it refuses every RemoveGroup from here on.
  rule(Rule::failing("RemoveGroup", E_INVALIDARG));
  EXPECT_EQ(s.remove_group(5).error(),
            DaError::com(0x80070057u, "IOPCServer::RemoveGroup", "The parameter is incorrect."));
  EXPECT_EQ(s.get_status()->group_count, 1u);  // refused by the server, forgotten by us
}

// Ids repeat every 600, so item i should read the tag number i % 600 + 1. Adds and removes are
// split by add_chunk and reads by read_chunk: 1200 items in chunks of 500 go as 500, 500, 200, and
// reads of 200 take six calls.
TEST_F(ComItems, AddRemoveAndReadInChunks) {
  struct Case {
    std::uint64_t add_chunk;
    std::uint64_t read_chunk;
    std::size_t items;
    std::vector<std::size_t> adds;
    std::vector<std::size_t> reads;
  };
  const Case cases[] = {
      {500, 200, 1200, {500, 500, 200}, {200, 200, 200, 200, 200, 200}},
      {1000, 1000, 2500, {1000, 1000, 500}, {1000, 1000, 500}},
  };
  for (const auto& c : cases) {
    config_.add_chunk = c.add_chunk;
    config_.read_chunk = c.read_chunk;
    // The recorded calls are cleared because every case runs against the same server state.
    state([](State& st) {
      st.add_items.clear();
      st.remove_items.clear();
      st.reads.clear();
    });
    // A new source per case, made over the current configuration, so it uses that case's chunk
    // sizes.
    auto& s = connected();
    const auto g = s.add_group("g", 1000).value();
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < c.items; ++i) {
      ids.push_back("Plant.Folder600.Tag" + std::to_string(i % 600 + 1));
    }
    const auto handles = add(s, g, ids, false);
    ASSERT_EQ(handles.size(), c.items);
    const auto read = s.read_device(g, handles);
    ASSERT_TRUE(read.ok()) << read.error().message();
    ASSERT_EQ(read->size(), c.items);
    // A stride of 97 samples every chunk without checking every item.
    for (std::size_t i = 0; i < c.items; i += 97) {
      ASSERT_TRUE((*read)[i].ok());
      EXPECT_EQ((*read)[i]->value, opcua::Variant(static_cast<std::int32_t>(i % 600 + 1)));
    }
    ASSERT_TRUE(s.remove_items(g, handles).ok());
    state([&](State& st) {
      std::vector<std::size_t> adds, removes, reads;
      for (const auto& call : st.add_items) {
        adds.push_back(call.items.size());
        for (std::size_t i = 0; i < call.items.size(); ++i) {
          const auto& d = call.items[i];
          // Client handles restart at 0 within each AddItems call, numbering the items by their
          // place in that chunk.
          ASSERT_EQ(d.client_handle, i);
          ASSERT_EQ(d.access_path, W(""));
          ASSERT_EQ(d.active, FALSE);
          ASSERT_EQ(d.requested_type, VT_EMPTY);
          ASSERT_FALSE(d.blob_given);
        }
      }
      for (const auto& call : st.remove_items) removes.push_back(call.handles.size());
      for (const auto& call : st.reads) {
        reads.push_back(call.handles.size());
        EXPECT_EQ(call.source, OPC_DS_DEVICE);
      }
      EXPECT_EQ(adds, c.adds);
      // RemoveItems follows the add chunking, not the read chunking.
      EXPECT_EQ(removes, c.adds);
      EXPECT_EQ(reads, c.reads);
    });
  }
}

// Texts are fetched from the server once per code and connection, in locale 1033, and trimmed of
// surrounding whitespace; the E_FAIL entry shows that this code is never fetched.
TEST_F(ComItems, PerItemResultsCarryTheServersTexts) {
  state([](State& st) {
    st.error_texts[OPC_E_UNKNOWNITEMID] =
        W("The item ID is not defined in the server address space");
    st.error_texts[kVendorCode] = W("  vendor says no \r\n");
    st.error_texts[E_FAIL] = W("never asked");
    st.find_leaf(W("Plant.Area1.Pump1.SP"))->device_error = kVendorCode;
    st.find_leaf(W("Plant.Area1.Pump2.SP"))->device_error = kVendorCode;
    st.find_leaf(W("Plant.Area2.Pump1.SP"))->device_error = E_FAIL;
    // A zero time makes the read report a time at or after the moment the read began, so the
    // client fills in its own.
    st.find_leaf(W("Plant.Area1.Pump1.PV"))->timestamp = 0;
    st.find_leaf(W("Plant.Area1.Pump2.PV"))->timestamp = 133400000000000000;
    st.find_leaf(W("Plant.Area1.Pump2.PV"))->quality = 0x56;
    st.find_leaf(W("Plant.Area1.Pump1.Name"))->blob = true;
  });
  auto& s = connected();
  const auto g = s.add_group("g", 1000).value();
  const std::vector<std::string> ids = {"Plant.Area1.Pump1.PV", "Plant.Nothing",
                                        "Plant.Area1.Pump1.Name"};
  // Added active; the unknown id yields an entry with its error rather than failing the call.
  const auto added = s.add_items(g, ids, true);
  ASSERT_TRUE(added.ok());
  ASSERT_EQ(added->size(), 3u);
  EXPECT_EQ((*added)[0]->canonical_type, VT_R8);
  EXPECT_EQ((*added)[0]->access_rights, 1u);
  EXPECT_EQ((*added)[1].error(),
            DaError::com(0xC0040007u, "AddItems('Plant.Nothing')",
                         "The item ID is not defined in the server address space"));
  EXPECT_EQ((*added)[2]->canonical_type, VT_BSTR);

  const auto handles = add(s, g,
                           {"Plant.Area1.Pump1.PV", "Plant.Area1.Pump2.PV", "Plant.Area1.Pump1.SP",
                            "Plant.Area1.Pump2.SP", "Plant.Area2.Pump1.SP", "Plant.Values.Record"});
  const auto before = opcua::DateTime::now();
  const auto read = s.read_device(g, handles);
  ASSERT_TRUE(read.ok()) << read.error().message();
  ASSERT_EQ(read->size(), 6u);
  EXPECT_EQ((*read)[0]->value, opcua::Variant(11.0));
  EXPECT_GE((*read)[0]->timestamp, before);  // no time from the server
  EXPECT_EQ((*read)[1]->timestamp, opcua::DateTime::from_ticks(133400000000000000));
  EXPECT_EQ((*read)[1]->quality, 0x56);
  // The vendor text arrives without its leading spaces and trailing line break.
  EXPECT_EQ((*read)[2].error(), DaError::com(0xE0001234u, "read item", "vendor says no"));
  // Both leaves share the code, yet the count below shows its text was fetched once.
  EXPECT_EQ((*read)[3].error(), (*read)[2].error());
  // A code of a lost connection is never asked of the server.
  EXPECT_EQ((*read)[4].error(), DaError::com(0x80004005u, "read item", "Unspecified error"));
  // This leaf's value fails conversion, and only its own entry carries the error.
  EXPECT_EQ((*read)[5].error().kind, DaError::Kind::Conversion);
  state([](State& st) {
    std::map<HRESULT, int> asked;
    for (const auto& [hr, lcid] : st.error_string_calls) {
      ++asked[hr];
      EXPECT_EQ(lcid, 1033u);
    }
    // Only the two codes that needed a server text were asked, each once.
    EXPECT_EQ(asked, (std::map<HRESULT, int>{{OPC_E_UNKNOWNITEMID, 1}, {kVendorCode, 1}}));
  });

  // A new connection asks again.
  ASSERT_TRUE(s.connect().ok());
  const auto g2 = s.add_group("g", 1000).value();
  const auto again = s.add_items(g2, std::vector<std::string>{"Plant.Nothing"}, true);
  EXPECT_EQ((*again)[0].error().text, "The item ID is not defined in the server address space");
  // Two earlier calls plus one on the new connection: fetched texts are not kept across
  // connections.
  state([](State& st) { EXPECT_EQ(st.error_string_calls.size(), 3u); });
}

// Any whole-call failure replaces all results with one error, including results of chunks that had
// already succeeded.
TEST_F(ComItems, WholeCallFailures) {
  auto& s = connected();
  const auto g = s.add_group("g", 1000).value();
  const std::vector<std::string> one = {"Plant.Area1.Pump1.PV"};
  const auto handles = add(s, g, {"Plant.Area1.Pump1.PV", "Plant.Area1.Pump2.PV"});
  const std::vector<DaServerHandle> none;

  rule(Rule::failing("AddItems", E_INVALIDARG).only(1));
  EXPECT_EQ(s.add_items(g, one, true).error(),
            DaError::com(0x80070057u, "IOPCItemMgt::AddItems", "The parameter is incorrect."));
  rule(Rule::without_output("AddItems").only(1));
  // A call that succeeds but leaves the output arrays null is still reported as a failure.
  EXPECT_EQ(s.add_items(g, one, true).error(),
            DaError::other("IOPCItemMgt::AddItems returned null arrays"));

  // The second chunk fails: earlier results are discarded.
  config_.read_chunk = 1;
  // A fresh source over read_chunk 1 reads the two items in two calls.
  auto& chunked = connected();
  const auto cg = chunked.add_group("g", 1000).value();
  const auto ch = add(chunked, cg, {"Plant.Area1.Pump1.PV", "Plant.Area1.Pump2.PV"});
  // after(1) lets the first Read through and fails the second.
  rule(Rule::failing("Read", RPC_E_DISCONNECTED).after(1).only(1));
  EXPECT_EQ(chunked.read_cache(cg, ch).error(),
            DaError::com(0x80010108u, "IOPCSyncIO::Read",
                         "The object invoked has disconnected from its clients."));
  rule(Rule::without_output("Read").only(1));
  EXPECT_EQ(s.read_device(g, handles).error(),
            DaError::other("IOPCSyncIO::Read returned null arrays"));
  EXPECT_TRUE(s.read_cache(g, none).ok());

  // A failed RemoveItems chunk stops the rest.
  config_.add_chunk = 1;
  auto& removing = connected();
  const auto rg = removing.add_group("g", 1000).value();
  const auto rh = add(removing, rg, {"Plant.Area1.Pump1.PV", "Plant.Area1.Pump2.PV"});
  const int before = state([](State& st) { return st.calls["RemoveItems"]; });
  rule(Rule::failing("RemoveItems", E_INVALIDARG).only(1));
  EXPECT_EQ(removing.remove_items(rg, rh).error().context, "IOPCItemMgt::RemoveItems");
  // Just one call more: with add_chunk 1 the failing first chunk kept the second from being sent.
  state([&](State& st) { EXPECT_EQ(st.calls["RemoveItems"], before + 1); });

  // Unknown groups, and nothing asked without a connection.
  EXPECT_EQ(s.remove_items(77, handles).error(), DaError::other("unknown DA group 77"));
  s.disconnect();
  EXPECT_EQ(s.add_items(g, one, true).error(), DaError::not_connected());
  // Empty lists succeed even without a connection, while the non-empty add fails.
  EXPECT_TRUE(s.read_device(g, none).ok());
  EXPECT_TRUE(s.remove_items(g, none).ok());
}

}  // namespace
