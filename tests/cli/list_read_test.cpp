// list and read against the test DA server in process: the server table,
// the read lines in each mode, the group probe and the faults, and every
// group gone from the server when the command returns.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/commands.h"
#include "da/sim.h"
#include "forwarding_source.h"
#include "process.h"
#include "server_support.h"

namespace {

using clitest::Captured;
using korvo::CliCommand;

// 2024-05-06T07:08:09.010Z as FILETIME ticks.
constexpr std::int64_t kStamp = 133594528890100000;
// The instant that kStamp holds, written as the read lines print it; the tests compare both forms,
// so the two constants must change together.
constexpr const char* kAt = "2024-05-06T07:08:09.010Z";

// Runs list_command on the simulated machine, whose registry each test writes first with
// write_registry.
class ListCommand : public comtest::SimulatedMachine {
 protected:
  // The server list leaves COM initialised for the thread (the command ends
  // the process); the test balances it.
  korvo::Result<void> list(const CliCommand::List& args, std::FILE* out) {
    auto r = korvo::list_command(args, out);
    CoUninitialize();
    return r;
  }
};

// Rows come out in ProgID order, not in the registry's order. The columns are 46, 13 and 41
// characters wide: 'ProgID' takes 40 spaces, and the café id, 14 bytes but 13 characters, takes
// 33, so padding counts UTF-8 characters, not bytes. The 45-character Vendor id fills its column
// with a single space. Categories 'DA2 DA3' print as 'DA2,DA3', and three spaces follow each
// 38-character CLSID.
TEST_F(ListCommand, TableRowsPaddedByCharacters) {
  write_registry(
      "[{6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DA20}]\nprogid = Korvo.TestDA.1\n"
      "description = test DA server\ncategories = DA2 DA3\n"
      "[{6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DA21}]\nprogid = Caf\xC3\xA9.Server.1\n"
      "description = caf\xC3\xA9\ncategories = DA1\n"
      "[{6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DA22}]\n"
      "progid = Vendor.A.Very.Long.ProgId.Beyond.The.Column.1\ndescription = long\n"
      "categories = DA3\n");
  Captured out;
  auto r = list(CliCommand::List{}, out.file());
  ASSERT_TRUE(r.ok()) << r.error().text();
  const std::string clsid = "{6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DA2";
  EXPECT_EQ(out.text(), "ProgID" + std::string(40, ' ') + "Spec" + std::string(9, ' ') + "CLSID" +
                            std::string(36, ' ') +
                            "Description\n"
                            "Caf\xC3\xA9.Server.1" +
                            std::string(33, ' ') + "DA1" + std::string(10, ' ') + clsid +
                            "1}   caf\xC3\xA9\n"
                            "Korvo.TestDA.1" +
                            std::string(32, ' ') + "DA2,DA3" + std::string(6, ' ') + clsid +
                            "0}   test DA server\n"
                            "Vendor.A.Very.Long.ProgId.Beyond.The.Column.1 DA3" +
                            std::string(10, ' ') + clsid + "2}   long\n");
}

// With a host but no servers registered, the message names this machine or the given host. With
// the enumerator disabled, creating it fails and nothing is printed; only the error's prefix up to
// the HRESULT is checked.
TEST_F(ListCommand, EmptyListsAndAFailingServerBrowser) {
  write_registry("[hosts]\nreachable = plant-01\n");
  {
    Captured out;
    ASSERT_TRUE(list(CliCommand::List{}, out.file()).ok());
    EXPECT_EQ(out.text(), "No OPC DA servers are registered on this machine.\n");
  }
  {
    Captured out;
    ASSERT_TRUE(list(CliCommand::List{"plant-01"}, out.file()).ok());
    EXPECT_EQ(out.text(), "No OPC DA servers are registered on plant-01.\n");
  }
  write_registry("[opcenum]\nenabled = false\n");
  Captured out;
  auto r = list(CliCommand::List{}, out.file());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("CoCreateInstance (OPCEnum): HRESULT 0x80040154 ", 0), 0u)
      << r.error().text();
  EXPECT_EQ(out.text(), "");
}

// Reads through a fresh COM client against the test DA server, with fixed item timestamps and a
// clock that always moves on.
class ReadCommand : public comtest::ServerScenario {
 protected:
  void SetUp() override {
    ServerScenario::SetUp();
    state([](testda::State& s) {
      for (const char* id : {"Plant.Area1.Pump1.PV", "Plant.Area1.Pump1.Name"}) {
        // Fixed timestamps make every line end in kAt.
        s.find_leaf(comtest::W(id))->timestamp = kStamp;
      }
      // Every call a second later: the cache is always due for an update.
      s.clock = [t = kStamp]() mutable { return t += 10'000'000; };
    });
  }

  // Reads with a fresh COM client over the console command's settings.
  korvo::Result<void> read(CliCommand::Read args) {
    // Set here so callers of items() need give only the items and options.
    args.prog_id = comtest::kProgId;
    korvo::ComDaSource source(korvo::da_config_from_cli(comtest::kProgId, std::nullopt));
    auto r = korvo::read_items(source, args, out_.file());
    // The groups left the server before the command returned.
    state([](testda::State& s) { EXPECT_EQ(s.live_groups, 0); });
    return r;
  }

  // interval 0 keeps the cycles from waiting, and the group rate then comes out at the 10 ms
  // floor.
  static CliCommand::Read items(std::vector<std::string> ids) {
    CliCommand::Read r;
    r.items = std::move(ids);
    r.interval = 0;
    return r;
  }

  Captured out_;
};

// Mode text is matched without regard to case. Device mode adds the items inactive and makes one
// device read. Cache mode adds them active and makes one cache read. Both makes a cache read and
// then a device read, and prints an indented pair of lines under each item.
TEST_F(ReadCommand, TheThreeModes) {
  const std::string pv = std::string("11 [VT_R8] quality Good (192) at ") + kAt;
  const std::string name = std::string("pump [VT_BSTR] quality Good (192) at ") + kAt;
  const struct {
    std::string mode;
    bool active;
    std::vector<OPCDATASOURCE> reads;
    std::string text;
  } cases[] = {
      {"device",
       false,
       {OPC_DS_DEVICE},
       "Plant.Area1.Pump1.PV = " + pv + "\nPlant.Area1.Pump1.Name = " + name + "\n"},
      {"Cache",
       true,
       {OPC_DS_CACHE},
       "Plant.Area1.Pump1.PV = " + pv + "\nPlant.Area1.Pump1.Name = " + name + "\n"},
      {"BOTH",
       true,
       {OPC_DS_CACHE, OPC_DS_DEVICE},
       "Plant.Area1.Pump1.PV\n    cache : " + pv + "\n    device: " + pv +
           "\nPlant.Area1.Pump1.Name\n    cache : " + name + "\n    device: " + name + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Clear the records so each case sees only its own calls.
    state([](testda::State& s) {
      s.add_items.clear();
      s.reads.clear();
      s.add_groups.clear();
    });
    Captured out;
    CliCommand::Read args = items({"Plant.Area1.Pump1.PV", "Plant.Area1.Pump1.Name"});
    args.prog_id = comtest::kProgId;
    args.mode = c.mode;
    korvo::ComDaSource source(korvo::da_config_from_cli(comtest::kProgId, std::nullopt));
    auto r = korvo::read_items(source, args, out.file());
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(out.text(), c.text);
    state([&](testda::State& s) {
      ASSERT_EQ(s.add_groups.size(), 1u);
      EXPECT_EQ(comtest::U8(s.add_groups[0].name), "korvo-read");
      EXPECT_EQ(s.add_groups[0].rate, 10u);  // --interval 0: the 10 ms floor
      ASSERT_EQ(s.add_items.size(), 1u);
      // Only device mode adds the items inactive.
      for (const auto& item : s.add_items[0].items) EXPECT_EQ(item.active != 0, c.active);
      std::vector<OPCDATASOURCE> sources;
      for (const auto& call : s.reads) sources.push_back(call.source);
      EXPECT_EQ(sources, c.reads);
      EXPECT_EQ(s.live_groups, 0);
    });
  }
}

// The interval becomes the group rate, raised to 10 and capped at the 32-bit maximum: 5 gives 10,
// 250 stays 250, and 4294967296 and UINT64_MAX both give 4294967295.
TEST_F(ReadCommand, GroupRateIsTheIntervalLimitedTo32Bits) {
  for (const auto& [interval, rate] : std::vector<std::pair<std::uint64_t, DWORD>>{
           {5, 10}, {250, 250}, {4294967296u, 4294967295u}, {UINT64_MAX, 4294967295u}}) {
    state([](testda::State& s) { s.add_groups.clear(); });
    CliCommand::Read args = items({"Plant.Area1.Pump1.PV"});
    args.interval = interval;
    ASSERT_TRUE(read(args).ok());
    state([&](testda::State& s) {
      ASSERT_EQ(s.add_groups.size(), 1u);
      EXPECT_EQ(s.add_groups[0].rate, rate) << interval;
    });
  }
}

// 'Cached' is rejected with its lower-cased text in the message. No client name reached the server
// and nothing was printed, so the check comes before connecting.
TEST_F(ReadCommand, ModeIsCheckedBeforeAnyComCall) {
  CliCommand::Read args = items({"Plant.Area1.Pump1.PV"});
  args.mode = "Cached";
  auto r = read(args);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "--mode must be device, cache or both (got cached)");
  state([](testda::State& s) { EXPECT_TRUE(s.client_names.empty()); });
  EXPECT_EQ(out_.text(), "");
}

// --groups 3 creates probe groups korvo-read-extra-2 and -3 before korvo-read and reports each one
// as created or refused.
TEST_F(ReadCommand, GroupProbe) {
  // One group per client: the probes are refused, and so is korvo-read.
  state([](testda::State& s) { s.group_limit = 1; });
  CliCommand::Read args = items({"Plant.Area1.Pump1.PV"});
  args.groups = 3;
  // With limit 1, extra-2 takes the only slot. The refusal of extra-3 is printed but does not stop
  // the command; the refusal of korvo-read itself is what fails it.
  auto r = read(args);
  ASSERT_FALSE(r.ok());
  const std::string refused = ": HRESULT 0x80070005 Access is denied.";
  EXPECT_EQ(out_.text(),
            "group 2: created\ngroup 3: REFUSED - IOPCServer::AddGroup('korvo-read-extra-3')" +
                refused + "\n");
  EXPECT_EQ(r.error().text(), "IOPCServer::AddGroup('korvo-read')" + refused);

  // Three allowed: both probes are created and the read goes on.
  state([](testda::State& s) {
    s.group_limit = 3;
    s.add_groups.clear();
  });
  Captured out;
  // Set by hand because read_items is called directly here, without the read() helper.
  args.prog_id = comtest::kProgId;
  korvo::ComDaSource source(korvo::da_config_from_cli(comtest::kProgId, std::nullopt));
  ASSERT_TRUE(korvo::read_items(source, args, out.file()).ok());
  EXPECT_EQ(out.text(), std::string("group 2: created\ngroup 3: created\n") +
                            "Plant.Area1.Pump1.PV = 11 [VT_R8] quality Good (192) at " + kAt +
                            "\n");
  state([](testda::State& s) {
    std::vector<std::string> names;
    for (const auto& g : s.add_groups) names.push_back(comtest::U8(g.name));
    EXPECT_EQ(names,
              (std::vector<std::string>{"korvo-read-extra-2", "korvo-read-extra-3", "korvo-read"}));
  });
}

// A rejected item gets its own line before any reading and is left out of the reads. A failing
// device read prints ERROR with the type the server declared. Neither makes the command fail.
TEST_F(ReadCommand, RejectedItemsAndItemErrors) {
  state([](testda::State& s) {
    s.find_leaf(comtest::W("Plant.Area1.Pump1.Name"))->device_error = E_FAIL;
  });
  auto r = read(items({"Plant.Area1.Pump1.PV", "No.Such.Item", "Plant.Area1.Pump1.Name"}));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(
      out_.text(),
      "No.Such.Item: AddItems('No.Such.Item'): HRESULT 0xC0040007 The item ID is not defined in "
      "the server address space\n"
      "Plant.Area1.Pump1.PV = 11 [VT_R8] quality Good (192) at " +
          std::string(kAt) + "\n" +
          "Plant.Area1.Pump1.Name = ERROR read item: HRESULT 0x80004005 Unspecified error "
          "(server declares the item's type as VT_BSTR)\n");
}

TEST_F(ReadCommand, EveryItemRejected) {
  auto r = read(items({"No.One", "No.Two"}));
  ASSERT_TRUE(r.ok()) << r.error().text();
  const std::string why =
      "'): HRESULT 0xC0040007 The item ID is not defined in the server address space\n";
  EXPECT_EQ(out_.text(), "No.One: AddItems('No.One" + why + "No.Two: AddItems('No.Two" + why);
  // With no item accepted, no read call reaches the server, yet the command succeeds.
  state([](testda::State& s) { EXPECT_TRUE(s.reads.empty()); });
}

// repeat 3 prints three '--- read N at' headers, each before its cycle's lines, the first at the
// very start of the output.
TEST_F(ReadCommand, RepeatedCyclesAndAFailureInTheSecond) {
  CliCommand::Read args = items({"Plant.Area1.Pump1.PV"});
  args.repeat = 3;
  ASSERT_TRUE(read(args).ok());
  const std::string text = out_.text();
  const std::string line =
      std::string("Plant.Area1.Pump1.PV = 11 [VT_R8] quality Good (192) at ") + kAt + "\n";
  std::size_t headers = 0;
  // ++at moves past each match so the same header is not counted twice.
  for (std::size_t at = 0; (at = text.find("--- read ", at)) != std::string::npos; ++at) ++headers;
  EXPECT_EQ(headers, 3u);
  EXPECT_EQ(text.find("--- read 1 at 20"), 0u) << text;
  EXPECT_NE(text.find(line + "--- read 2 at "), std::string::npos);
  EXPECT_NE(text.find(line + "--- read 3 at "), std::string::npos);

  // With repeat 0 the loop would go on; the failing Read rule ends it in the second cycle. That
  // cycle returns the Read error after the first line and the second header were printed, and it
  // still leaves no group on the server.
  state(
      [](testda::State& s) { s.rules.push_back(testda::Rule::failing("Read", E_FAIL).after(1)); });
  Captured out;
  args.prog_id = comtest::kProgId;
  args.repeat = 0;
  korvo::ComDaSource source(korvo::da_config_from_cli(comtest::kProgId, std::nullopt));
  auto r = korvo::read_items(source, args, out.file());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "IOPCSyncIO::Read: HRESULT 0x80004005 Unspecified error");
  EXPECT_NE(out.text().find(line + "--- read 2 at "), std::string::npos) << out.text();
  state([](testda::State& s) { EXPECT_EQ(s.live_groups, 0); });
}

// A source whose reads answer for fewer items than asked.
class ShortReads : public clitest::ForwardingSource {
 public:
  ShortReads() : ForwardingSource(std::make_unique<korvo::SimDaSource>()) {}
  // Drops the last result of each successful, non-empty device read, so the command gets fewer
  // results than the handles it passed.
  korvo::DaResult<korvo::DaReadResults> read_device(
      korvo::GroupHandle g, std::span<const korvo::DaServerHandle> handles) override {
    auto r = ForwardingSource::read_device(g, handles);
    if (r.ok() && !r->empty()) r->pop_back();
    return r;
  }
};

// The item left without a result prints 'no reading' and the command still succeeds; the source is
// disconnected when read_items returns.
TEST(ReadLines, MissingResultsAndTheLineForms) {
  ShortReads source;
  CliCommand::Read args;
  args.prog_id = "simulator";
  args.items = {"Static.Int16", "Static.String"};
  Captured out;
  ASSERT_TRUE(korvo::read_items(source, args, out.file()).ok());
  const std::string text = out.text();
  EXPECT_NE(text.find("\nStatic.String = no reading\n"), std::string::npos) << text;
  EXPECT_FALSE(source.is_connected());

  // Quality 0x40 is 64, printed as Uncertain; the milliseconds are the instant kAt shows, so the
  // line ends in the same text.
  korvo::DaItemState state{opcua::Variant(true),
                           opcua::DateTime::from_unix_milliseconds(1714979289010), 0x40};
  EXPECT_EQ(korvo::format_read_line(state, VT_BOOL),
            std::string("true [VT_BOOL] quality Uncertain (64) at ") + kAt);
  // An error in place of a state prints ERROR, then its text and the type the server declared.
  EXPECT_EQ(korvo::format_read_line(korvo::DaError::timeout(), VT_I4),
            "ERROR timed out waiting for the DA server (server declares the item's type as VT_I4)");
}

}  // namespace
