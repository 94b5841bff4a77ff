// Connecting to the test DA server: by ProgID, CLSID or host, the creation
// failures, the client name, reconnecting, and the server status.

#include "server_support.h"

namespace {

using comtest::kProgId;
using comtest::kTestServerText;
using comtest::U8;
using korvo::DaError;
using testda::Rule;
using testda::State;

constexpr std::string_view kGeneralHint =
    "Is the OPC server (and the OPC Core Components) installed on this machine?";

class ComConnect : public comtest::ServerScenario {};

// Blank CLSID and host values are ignored. A braced CLSID padded with spaces is trimmed and used
// in place of an empty ProgID. A host padded with spaces is trimmed and switches creation to
// CoCreateInstanceEx.
TEST_F(ComConnect, ByProgIdClsidOrHost) {
  struct Case {
    std::string prog_id;
    std::optional<std::string> clsid;
    std::optional<std::string> host;
    std::string creation;  // the journal line of the creation
  };
  const std::string local =
      std::string("CoCreateInstance(") + kTestServerText + ", 0x17) = 0x00000000";
  const Case cases[] = {
      {kProgId, std::nullopt, std::nullopt, local},
      {kProgId, "  ", "   ", local},
      {"", std::string(" {") + kTestServerText + "} ", std::nullopt, local},
      {kProgId, std::nullopt, " plant-01 ",
       std::string("CoCreateInstanceEx(") + kTestServerText +
           ", 0x14, host=plant-01) = 0x00000000"},
  };
  for (const auto& c : cases) {
    config_.prog_id = c.prog_id;
    config_.clsid = c.clsid;
    config_.host = c.host;
    // The UTF-8 name with a non-ASCII character must reach the server and read back unchanged
    // through U8.
    config_.client_name = "bridge \xC3\xA9";
#ifdef _WIN32
    // Wine has no remote activation.
    if (c.host && c.host->find_first_not_of(' ') != std::string::npos) continue;
#else
    // Cleared so that the find below can only match this case's creation.
    standin::clear_journal();
#endif
    auto& s = source();
    ASSERT_TRUE(s.connect().ok());
    EXPECT_TRUE(s.is_connected());
#ifndef _WIN32
    const auto journal = standin::journal_entries();
    EXPECT_NE(std::find(journal.begin(), journal.end(), c.creation), journal.end())
        << ::testing::PrintToString(journal);
#endif
    s.disconnect();
    EXPECT_FALSE(s.is_connected());
  }
  state([&cases](State& s) {
    // Each connection that was made records one client name. On Wine the remote case is skipped,
    // so one name fewer is recorded.
    ASSERT_EQ(s.client_names.size(), std::size(cases) - (portable::on_wine() ? 1 : 0));
    EXPECT_EQ(U8(s.client_names.back()), "bridge \xC3\xA9");
  });
}

TEST_F(ComConnect, CreationFailuresCarryTheirDescriptionAndHint) {
  struct Case {
    Rule rule;
    std::optional<std::string> host;
    DaError error;
  };
  const std::string general(kGeneralHint);
  // Creation failures prefer the error info's description, without its CR LF, over the system
  // text, and append the general hint after ". ". S_OK without an interface reports code 0
  // locally. Remotely it becomes an Other error that has no hint.
  const Case cases[] = {
      {Rule::failing("CreateInstance", E_ACCESSDENIED).with_error_info("denied by the test\r\n"),
       std::nullopt,
       DaError::com(0x80070005u, "CoCreateInstance", "denied by the test. " + general)},
      {Rule::failing("CreateInstance", CO_E_SERVER_EXEC_FAILURE), std::nullopt,
       DaError::com(0x80080005u, "CoCreateInstance", "Server execution failed. " + general)},
      {Rule::without_output("CreateInstance"), std::nullopt,
       DaError::com(0u, "CoCreateInstance", "The operation completed successfully. " + general)},
      {Rule::failing("CreateInstance", E_ACCESSDENIED), "plant-01",
       DaError::com(0x80070005u, "CoCreateInstanceEx on plant-01", "Access is denied. " + general)},
      {Rule::without_output("CreateInstance"), "plant-01",
       DaError::other("CoCreateInstanceEx returned no interface")},
  };
  for (const auto& c : cases) {
    // Cleared so that the previous case's rule cannot fire here.
    state([](State& s) { s.rules.clear(); });
    rule(c.rule);
    config_.host = c.host;
    auto& s = source();
    auto r = s.connect();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error) << r.error().debug();
    EXPECT_FALSE(s.is_connected());
  }
  // A server object without IOPCServer.
  state([](State& s) {
    s.rules.clear();
    s.server_missing.insert("IOPCServer");
  });
  // The host is reset so that the missing IOPCServer case creates locally, under the
  // CoCreateInstance context.
  config_.host.reset();
  auto r = source().connect();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), DaError::com(0x80004002u, "CoCreateInstance",
                                    "No such interface supported. " + general));
}

TEST_F(ComConnect, ClientNameIsOptional) {
  // A failing SetClientName, or a server without IOPCCommon, still connects.
  rule(Rule::failing("SetClientName", E_NOTIMPL).with_error_info("names are not kept"));
  EXPECT_TRUE(connected().is_connected());
  state([](State& s) {
    s.rules.clear();
    s.server_missing.insert("IOPCCommon");
  });
  EXPECT_TRUE(connected().is_connected());
  state([](State& s) {
    s.server_missing.clear();
    s.server_null.insert("IOPCCommon");
  });
  EXPECT_TRUE(connected().is_connected());
  // Across three connections, only the first reaches SetClientName; neither the missing nor the
  // null IOPCCommon calls it.
  state([](State& s) { EXPECT_EQ(s.calls["SetClientName"], 1); });  // the failing one
}

TEST_F(ComConnect, ReconnectDropsTheGroupsFirst) {
  auto& s = connected();
  ASSERT_EQ(s.add_group("a", 1000).value(), 1u);
  ASSERT_EQ(s.add_group("b", 1000).value(), 2u);
  state([&](State& st) {
    ASSERT_EQ(st.add_groups.size(), 2u);
    st.remove_groups.clear();
  });
  ASSERT_TRUE(s.connect().ok());
  state([&](State& st) {
    ASSERT_EQ(st.remove_groups.size(), 2u);
    // Reconnecting removes both old groups with force TRUE before the new connection is made, and
    // it leaves a single live connection.
    for (const auto& [handle, force] : st.remove_groups) EXPECT_EQ(force, TRUE);
    EXPECT_EQ(st.live_connections, 1);
  });
  // Old handles are gone; new ones keep counting.
  EXPECT_EQ(s.read_cache(1, std::vector<korvo::DaServerHandle>{1}).error(),
            DaError::other("unknown DA group 1"));
  // Group handles keep counting across the reconnect, giving 3 here rather than starting again at
  // 1.
  EXPECT_EQ(s.add_group("a", 1000).value(), 3u);
}

TEST_F(ComConnect, ServerStatus) {
  auto& s = connected();
  ASSERT_TRUE(s.add_group("g", 1000).ok());
  // A missing vendor becomes an empty string. A negative start time and a zero last update time
  // both become absent. The current time's ticks pass through unchanged, and server_state carries
  // the suspended state's numeric value.
  state([](State& st) {
    st.status.vendor.reset();
    st.status.start_time = -5;
    st.status.current_time = 133500000000000000;
    st.status.last_update_time = 0;
    st.status.state = OPC_STATUS_SUSPENDED;
  });
  auto status = s.get_status();
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(status->vendor_info, "");
  EXPECT_EQ(status->version, "3.0.7");
  EXPECT_EQ(status->server_state, 4u);
  EXPECT_EQ(status->group_count, 1u);
  EXPECT_FALSE(status->start_time.has_value());
  EXPECT_EQ(status->current_time, opcua::DateTime::from_ticks(133500000000000000));
  EXPECT_FALSE(status->last_update_time.has_value());

  state([](State& st) {
    st.status.vendor = comtest::W("vendor \xE2\x9C\x93");
    // The server's error text is trimmed on both sides before it becomes the error text of
    // GetStatus.
    st.error_texts[static_cast<HRESULT>(0x80040200u)] = comtest::W("  status is secret \r\n");
  });
  EXPECT_EQ(s.get_status()->vendor_info, "vendor \xE2\x9C\x93");
  rule(Rule::failing("GetStatus", static_cast<HRESULT>(0x80040200u)).only(1));
  EXPECT_EQ(s.get_status().error(),
            DaError::com(0x80040200u, "IOPCServer::GetStatus", "status is secret"));
  // S_OK with no status struct is reported as an Other error, not as a COM one.
  rule(Rule::without_output("GetStatus").only(1));
  EXPECT_EQ(s.get_status().error(), DaError::other("GetStatus returned null"));
}

TEST_F(ComConnect, LostServer) {
  auto& s = connected();
  const auto g = s.add_group("g", 1000).value();
  const auto h = add(s, g, {"Plant.Area1.Pump1.PV"});
  // This counts the error text queries made before the server dies.
  const int asked = state([](State& st) { return static_cast<int>(st.error_string_calls.size()); });
  device_->kill(HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE));
  EXPECT_EQ(s.read_device(g, h).error(),
            DaError::com(0x800706BAu, "IOPCSyncIO::Read", "The RPC server is unavailable."));
  // The lost server is not asked for a text, so the count stays the same; the message is the
  // system text.
  state([&](State& st) { EXPECT_EQ(static_cast<int>(st.error_string_calls.size()), asked); });
  // Dropping a dead connection works; a new one waits for the server.
  s.disconnect();
  // Disconnecting still works, but creation fails until restart() brings the server back.
  EXPECT_EQ(s.connect().error().hr, CO_E_SERVER_EXEC_FAILURE);
  device_->restart();
  ASSERT_TRUE(s.connect().ok());
  const auto g2 = s.add_group("g", 1000).value();
  EXPECT_TRUE(s.read_device(g2, add(s, g2, {"Plant.Area1.Pump1.PV"})).ok());
}

}  // namespace
