// What the COM client decides before a server answers: its label, the CLSID
// text, which server to create and the errors of failed lookups.

#include <string>

#include "da/com.h"
#include "support.h"

namespace {

using korvo::ComDaSource;
using korvo::DaConfig;
using korvo::DaError;

// Only the server-identity fields vary between cases; client name and chunk sizes are the same for
// every case.
DaConfig config_with(std::string prog_id, std::optional<std::string> clsid,
                     std::optional<std::string> host) {
  DaConfig c;
  c.prog_id = std::move(prog_id);
  c.clsid = std::move(clsid);
  c.host = std::move(host);
  c.client_name = "korvo";
  c.add_chunk = 500;
  c.read_chunk = 1000;
  return c;
}

TEST(ComDaSourceLabel, DescribesTheConfiguredServer) {
  struct Case {
    std::string prog_id;
    std::optional<std::string> clsid;
    std::optional<std::string> host;
    std::string label;
  };
  // Label rules these cases fix: the prog_id, followed by " on host" when the host is not blank. A
  // blank host is dropped. The CLSID, untrimmed, is used only when prog_id is empty and no host is
  // set. With a host set and an empty prog_id, the label is just " on plant-01".
  const Case cases[] = {
      {"Vendor.Server.1", std::nullopt, "plant-01", "Vendor.Server.1 on plant-01"},
      {"Vendor.Server.1", std::nullopt, "   ", "Vendor.Server.1"},
      {"Vendor.Server.1", "{6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DA01}", std::nullopt,
       "Vendor.Server.1"},
      {"", " {6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DA01}", std::nullopt,
       " {6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DA01}"},
      {"", "{6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DA01}", "plant-01", " on plant-01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ComDaSource(config_with(c.prog_id, c.clsid, c.host)).describe(), c.label);
  }
}

TEST(ComClsidText, ParsesTheConfiguredForms) {
  // The same identifier as the text cases, written field by field.
  const CLSID expected = {
      0x6A1C2F0E, 0x5D3B, 0x4C61, {0x9E, 0x2A, 0x0C, 0x0F, 0xFE, 0xE0, 0xDA, 0x01}};
  // Accepted forms: bare, lowercase with doubled braces and surrounding whitespace, and a missing
  // closing brace. All of them render back as the uppercase braced text.
  for (const char* text :
       {"6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DA01", " {{6a1c2f0e-5d3b-4c61-9e2a-0c0ffee0da01}} \t",
        "{6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DA01"}) {
    auto parsed = korvo::parse_clsid(text);
    ASSERT_TRUE(parsed.ok()) << text;
    EXPECT_TRUE(*parsed == expected) << text;
    EXPECT_EQ(korvo::clsid_text(*parsed), "{6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DA01}");
  }
  // Rejected forms: a short or long last group, a space in place of a dash, a non-hex digit, text
  // after the closing brace, and empty input. The error quotes the input exactly as given.
  for (const char* text :
       {" {6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DA0} ", "6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DA011",
        "6A1C2F0E 5D3B-4C61-9E2A-0C0FFEE0DA01", "6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DAG1",
        "{6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DA01}x", ""}) {
    auto parsed = korvo::parse_clsid(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error(), DaError::other(std::string("invalid CLSID '") + text + "'"));
  }
}

TEST(ComConnectionHint, OneFullStopBeforeTheHint) {
  struct Case {
    std::string description;
    std::string joined;
  };
  // A description already ending in a full stop gets one space before the hint, one without gets
  // ". ", and an empty one gives the hint alone.
  const Case cases[] = {
      {"The RPC server is unavailable.", "The RPC server is unavailable. Is it installed?"},
      {"Class not registered", "Class not registered. Is it installed?"},
      {"", "Is it installed?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(korvo::with_hint(c.description, "Is it installed?"), c.joined) << c.description;
  }
}

class ComConnectFailures : public comtest::SimulatedMachine {};

// Lookups that fail before any server object exists; COM stays balanced
// (the source undoes its own initialisation when dropped).
TEST_F(ComConnectFailures, ReportsLookupAndCreationErrors) {
  STANDIN_ONLY("the hosts of the simulated machine's class registry file");
  // Only plant-01 is listed as reachable. The plant-02 case fails as an unreachable server, while
  // plant-01 gets as far as the class lookup.
  write_registry("[hosts]\nreachable = plant-01\n");
  // This description appears in none of the expected errors, so each message text comes from the
  // failure itself, not from the last error description.
  comtest::set_error_description(PLATFORM_WTEXT("stale description"));
  const std::string hint64 =
      "The OPC class is not registered for 64-bit callers. DeltaV and most classic OPC servers "
      "are 32-bit and register only in the 32-bit view; run the 32-bit korvo (the x86 Windows "
      "build, made by scripts/winbuild x86), or install the 64-bit OPC Core Components.";
  const std::string general =
      "Is the OPC server (and the OPC Core Components) installed on this machine?";
  struct Case {
    DaConfig config;
    DaError error;
  };
  // Whitespace-only prog_id and clsid count as unset. A malformed CLSID fails before any lookup. A
  // blank clsid falls back to the prog_id lookup, with the prog_id quoted untrimmed. The host is
  // trimmed, and choosing to create on a host switches to CoCreateInstanceEx. Class lookup
  // failures carry the 64-bit hint; the unreachable host gets the general one.
  const Case cases[] = {
      {config_with("", std::nullopt, std::nullopt),
       DaError::other("no DA server configured (da.prog_id or da.clsid)")},
      {config_with("  ", "  ", "plant-01"),
       DaError::other("no DA server configured (da.prog_id or da.clsid)")},
      {config_with("Vendor.Server.1", "{6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DA0}", std::nullopt),
       DaError::other("invalid CLSID '{6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DA0}'")},
      {config_with("Vendor.Server.1", "   ", std::nullopt),
       DaError::com(0x800401F3u, "CLSIDFromProgID('Vendor.Server.1')",
                    "Invalid class string. " + hint64)},
      {config_with(" Vendor.Server.1", std::nullopt, "plant-01"),
       DaError::com(0x800401F3u, "CLSIDFromProgID(' Vendor.Server.1')",
                    "Invalid class string. " + hint64)},
      {config_with("", "{6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DA01}", std::nullopt),
       DaError::com(0x80040154u, "CoCreateInstance", "Class not registered. " + hint64)},
      {config_with("", "{6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DA01}", " plant-02 "),
       DaError::com(0x800706BAu, "CoCreateInstanceEx on plant-02",
                    "The RPC server is unavailable. " + general)},
      {config_with("", "{6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DA01}", "plant-01"),
       DaError::com(0x80040154u, "CoCreateInstanceEx on plant-01",
                    "Class not registered. " + hint64)},
  };
  // A fresh source per case, so each attempt's COM initialisation is counted separately.
  for (const auto& c : cases) {
    ComDaSource source(c.config);
    auto r = source.connect();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error) << r.error().debug();
    EXPECT_FALSE(source.is_connected());
#ifndef _WIN32
    // COM was initialised for the source (nested in the test's own).
    EXPECT_EQ(standin::apartment_depth(), 2);
    // A second attempt initialises nothing again.
    (void)source.connect();
    EXPECT_EQ(standin::apartment_depth(), 2);
#endif
  }
#ifndef _WIN32
  // Once every source is gone, only the fixture's own initialisation remains.
  EXPECT_EQ(standin::apartment_depth(), 1);
#endif
}

TEST_F(ComConnectFailures, KeepsAnApartmentItDidNotMake) {
  // A thread that already lives in the single-threaded apartment: the source
  // works there and never undoes what it did not do.
  CoUninitialize();
  // Re-enters the thread as a single-threaded apartment, so the apartment exists before the source
  // does.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  {
    ComDaSource source(config_with("", std::nullopt, std::nullopt));
    EXPECT_FALSE(source.connect().ok());
#ifndef _WIN32
    EXPECT_EQ(standin::apartment_depth(), 1);
#endif
  }
#ifndef _WIN32
  // The source neither left an extra level behind nor removed the test's own.
  EXPECT_EQ(standin::apartment_depth(), 1);
#else
  // Still the single-threaded apartment: a second initialisation nests.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
  // Balances the nested initialisation just made, leaving the fixture's single one.
  CoUninitialize();
#endif
}

}  // namespace
