// Writes against the test DA server: every canonical type, refusals by the
// item and by the call, and values that are never sent.

#include "server_support.h"

namespace {

using comtest::W;
using korvo::DaError;
using testda::Rule;
using testda::State;

class ComWrite : public comtest::ServerScenario {};

// Each value goes to the leaf named after its type, must be sent as that VARTYPE, and, except for
// CY, reads back equal.
TEST_F(ComWrite, EveryCanonicalType) {
  auto& s = connected();
  const auto g = s.add_group("g", 1000).value();
  struct Case {
    const char* name;
    opcua::Variant value;
    VARTYPE sent;
  };
  const Case cases[] = {
      {"I1", opcua::Variant(std::int8_t{-3}), VT_I1},
      {"UI1", opcua::Variant(std::uint8_t{3}), VT_UI1},
      {"I2", opcua::Variant(std::int16_t{-300}), VT_I2},
      {"UI2", opcua::Variant(std::uint16_t{300}), VT_UI2},
      {"I4", opcua::Variant(std::int32_t{-70000}), VT_I4},
      {"UI4", opcua::Variant(std::uint32_t{70000}), VT_UI4},
      {"INT", opcua::Variant(std::int32_t{-8}), VT_INT},
      {"UINT", opcua::Variant(std::uint32_t{8}), VT_UINT},
      {"I8", opcua::Variant(std::int64_t{-1} << 40), VT_I8},
      {"UI8", opcua::Variant(std::uint64_t{1} << 63), VT_UI8},
      {"R4", opcua::Variant(0.5f), VT_R4},
      {"R8", opcua::Variant(0.25), VT_R8},
      {"BOOL", opcua::Variant(true), VT_BOOL},
      {"CY", opcua::Variant(12.3457), VT_CY},
      {"DATE", opcua::Variant(opcua::DateTime::from_ticks(133500000000000000)), VT_DATE},
      {"BSTR", opcua::Variant("caf\xC3\xA9"), VT_BSTR},
  };
  for (const auto& c : cases) {
    const std::string id = std::string("Plant.Values.") + c.name;
    // Added inactive and one at a time, so each write uses that item's reported canonical type.
    const auto added = s.add_items(g, std::vector<std::string>{id}, false);
    ASSERT_TRUE(added.ok() && (*added)[0].ok()) << id;
    const auto info = *(*added)[0];
    const auto w = s.write(g, info.server_handle, info.canonical_type, c.value);
    ASSERT_TRUE(w.ok()) << id << ": " << w.error().message();
    state([&](State& st) {
      ASSERT_FALSE(st.writes.empty());
      const auto& call = st.writes.back();
      // One handle per write call: the item just added.
      ASSERT_EQ(call.handles, std::vector<OPCHANDLE>{info.server_handle});
      EXPECT_EQ(call.values[0].vt(), c.sent) << id;
    });
    const auto back = s.read_device(g, std::vector<korvo::DaServerHandle>{info.server_handle});
    ASSERT_TRUE(back.ok() && (*back)[0].ok()) << id;
    // CY is checked only for the type it was sent as; its read-back is not compared.
    if (c.sent != VT_CY) {
      EXPECT_EQ((*back)[0]->value, c.value) << id;
    }
  }
  state([](State& st) {
    // BSTR is the last case, so the final recorded write holds the string, whose wide text must
    // match the UTF-8 input.
    const auto& bstr = st.writes.back().values[0].get();
    EXPECT_EQ(platform::wstring(bstr.bstrVal, SysStringLen(bstr.bstrVal)), W("caf\xC3\xA9"));
  });
}

TEST_F(ComWrite, RefusalsAndValuesNeverSent) {
  state([](State& st) {
    st.error_texts[OPC_E_BADRIGHTS] = W("The item's access rights do not allow the operation");
    // The item answers with a success code other than S_OK, which the write must accept.
    st.find_leaf(W("Plant.Area1.Pump1.SP"))->write_result = OPC_S_CLAMP;
  });
  auto& s = connected();
  const auto g = s.add_group("g", 1000).value();
  const auto h = add(s, g, {"Plant.Values.ReadOnly", "Plant.Area1.Pump1.SP"});
  const opcua::Variant one(1.0);

  // A refusal by the item comes back as an item result carrying the server's text for the code.
  EXPECT_EQ(
      s.write(g, h[0], VT_R8, one).error(),
      DaError::com(0xC0040006u, "write item", "The item's access rights do not allow the operation")
          .as_item_result());
  EXPECT_TRUE(s.write(g, h[1], VT_R8, one).ok());  // a success code is success

  // Counted so that the next two failures can be shown to send nothing.
  const int writes = state([](State& st) { return st.calls["Write"]; });
  const auto array = s.write(g, h[1], VT_R8, opcua::Variant::array(std::vector<double>{1.0, 2.0}));
  ASSERT_FALSE(array.ok());
  // An array value cannot be sent and fails as a conversion.
  EXPECT_EQ(array.error().kind, DaError::Kind::Conversion);
  // Group 9 was never created, so the write fails before any call.
  EXPECT_EQ(s.write(9, h[1], VT_R8, one).error(), DaError::other("unknown DA group 9"));
  state([&](State& st) { EXPECT_EQ(st.calls["Write"], writes); });

  rule(Rule::failing("Write", E_ACCESSDENIED).only(1));
  EXPECT_EQ(s.write(g, h[1], VT_R8, one).error(),
            DaError::com(0x80070005u, "IOPCSyncIO::Write", "Access is denied."));
  // A success without the item codes is no success.
  rule(Rule::without_output("Write").only(1));
  EXPECT_EQ(s.write(g, h[1], VT_R8, one).error(),
            DaError::other("IOPCSyncIO::Write returned null arrays"));
  s.disconnect();
  // After disconnect, even a known group and handle fail as not connected.
  EXPECT_EQ(s.write(g, h[1], VT_R8, one).error(), DaError::not_connected());
}

}  // namespace
