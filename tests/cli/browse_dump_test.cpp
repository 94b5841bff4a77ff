// The browse dump: the tree over the test DA server in process and over the
// simulated sources, its limits, its faults, and the checked output.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "da/loadsim.h"
#include "da/sim.h"
#include "forwarding_source.h"
#include "process.h"
#include "server_support.h"

namespace {

namespace fs = std::filesystem;
using clitest::Captured;
using korvo::CliCommand;

// std::getline drops the final newline without producing an empty last element, so "a\nb\n" gives
// two lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The callbacks passed to state() edit or inspect the in-process test server's State, before and
// after each dump.
class BrowseDump : public comtest::ServerScenario {
 protected:
  // Dumps with a fresh COM client; the tree and the status lines go to one
  // stream (`both`) so that their order shows, unless `err` is given.
  korvo::Result<void> dump(CliCommand::Browse args, std::FILE* err = nullptr) {
    // Every dump targets the test server's ProgID, whatever the args say.
    args.prog_id = comtest::kProgId;
    // A fresh capture per call makes text() show only the latest dump.
    both_ = std::make_unique<Captured>();
    korvo::ComDaSource source(korvo::browse_da_config(args));
    auto r = korvo::browse_dump(source, args, both_->file(), err ? err : both_->file());
    // The source let go of the server before the command returned.
    state([](testda::State& s) {
      EXPECT_EQ(s.live_groups, 0);
      EXPECT_EQ(s.live_connections, 0);
    });
    return r;
  }
  std::string text() const { return both_->text(); }

  // Builds args holding only the branch names to step into before dumping.
  static CliCommand::Browse down(std::vector<std::string> names) {
    CliCommand::Browse b;
    b.down = std::move(names);
    return b;
  }

  // Replaces the server's whole tree. With flat set, the server reports a flat namespace.
  void use_tree(testda::Branch root, bool flat = false) {
    state([&](testda::State& s) {
      s.root = std::move(root);
      s.flat = flat;
    });
  }

  std::unique_ptr<Captured> both_;
};

// The first line of every dump. When `err` is given, it goes there instead of into the tree
// output.
constexpr const char* kStatus = "Korvo.TestDA.1 - korvo test DA server (3.0.7), state Running\n";

TEST_F(BrowseDump, TypedSubtreeMatchesTheFixture) {
  state([](testda::State& s) {
    // One leaf fails on add and another has no access rights, so the typed dump must show both
    // cases as the fixture file expects.
    s.find_leaf(comtest::W("Plant.Area1.Pump2.Name"))->add_error = OPC_E_UNKNOWNITEMID;
    s.find_leaf(comtest::W("Plant.Area1.Pump2.Running"))->rights = 0;
  });
  CliCommand::Browse args = down({"Plant", "Area1"});
  args.types = true;
  ASSERT_TRUE(dump(args).ok());
  EXPECT_EQ(text(), clitest::read_file(fs::path(CLI_FIXTURES) / "dump-plant-area1-types.txt"));
  state([](testda::State& s) {
    // Typing the leaves uses exactly one group, "korvo-browse" at rate 1000, and adds every item
    // inactive.
    ASSERT_EQ(s.add_groups.size(), 1u);
    EXPECT_EQ(comtest::U8(s.add_groups[0].name), "korvo-browse");
    EXPECT_EQ(s.add_groups[0].rate, 1000u);
    for (const auto& call : s.add_items) {
      for (const auto& item : call.items) EXPECT_FALSE(item.active);
    }
  });
}

TEST_F(BrowseDump, FlatSpaceAndTheLimits) {
  use_tree(testda::plant_tree(), true);
  ASSERT_TRUE(dump({}).ok());
  auto lines = lines_of(text());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front() + "\n", kStatus);
  EXPECT_EQ(lines[1], "Plant.Area1.Pump1.PV  Plant.Area1.Pump1.PV");
  // In a flat namespace every line between the status and the summary is "name  itemid", with no
  // indentation and no trailing '/'. The count is the line total minus those two lines.
  EXPECT_EQ(lines.back(), std::to_string(lines.size() - 2) + " items, flat namespace");
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_NE(lines[i][0], ' ') << lines[i];
    EXPECT_NE(lines[i].back(), '/') << lines[i];
  }
}

TEST_F(BrowseDump, MaxStopsAfterThatManyLeaves) {
  CliCommand::Browse args;
  args.max = 10;
  ASSERT_TRUE(dump(args).ok());
  const auto lines = lines_of(text());
  // Status, Plant/, Area1/, Pump1/ (4 leaves), Pump2/ (4 leaves), Area2/,
  // Pump1/ (2 leaves), summary.
  ASSERT_EQ(lines.size(), 18u) << text();
  // Only leaves count toward max: 4 + 4 + 2 = 10, so the walk ends after the second leaf of
  // Area2/Pump1. Indentation is two spaces per level, so level 3 gives six spaces.
  EXPECT_EQ(lines[15], "      PV  Plant.Area2.Pump1.PV");
  EXPECT_EQ(lines[16], "      SP  Plant.Area2.Pump1.SP");
  EXPECT_EQ(lines[17], "10 items");
}

TEST_F(BrowseDump, DepthShowsThatManyBranchLevels) {
  // Deep holds L1/L2/.../L6 and the leaf Bottom inside L6.
  CliCommand::Browse args = down({"Plant", "Deep"});
  // Depth 1 shows only the first branch level, with none of its leaves, so the count is 0.
  args.depth = 1;
  ASSERT_TRUE(dump(args).ok());
  EXPECT_EQ(text(), std::string(kStatus) + "L1/\n0 items\n");

  args.depth = 5;
  ASSERT_TRUE(dump(args).ok());
  // The second-to-last line is the deepest entry, since the last one is the summary. L5/ sits at
  // level 4, so it has 4 × 2 = 8 spaces.
  EXPECT_EQ(lines_of(text()).end()[-2], "        L5/");
  args.depth = 6;  // six levels of branches and the leaves of the seventh
  ASSERT_TRUE(dump(args).ok());
  EXPECT_EQ(lines_of(text()).end()[-2], "            Bottom  Plant.Deep.L1.L2.L3.L4.L5.L6.Bottom");
}

TEST_F(BrowseDump, ProgressAtEveryMultipleOf500AtABranch) {
  // Builds a root with `leaves` leaves T1..Tn, followed by one empty branch B.
  auto tree = [](int leaves) {
    testda::Branch root;
    for (int i = 1; i <= leaves; ++i) {
      testda::Leaf l;
      l.name = comtest::W("T" + std::to_string(i));
      l.item_id = l.name;
      root.leaves.push_back(std::move(l));
    }
    testda::Branch b;
    b.name = b.item_id = comtest::W("B");
    root.branches.push_back(b);
    return root;
  };
  use_tree(tree(500));
  ASSERT_TRUE(dump({}).ok());
  // With exactly 500 leaves, the progress line is written on reaching branch B, indented as B's
  // child, not after T500 itself. With 499 leaves no progress line appears.
  EXPECT_NE(text().find("T500  T500\nB/\n  ... 500 items so far\n500 items\n"), std::string::npos);

  use_tree(tree(499));
  ASSERT_TRUE(dump({}).ok());
  EXPECT_EQ(text().find("so far"), std::string::npos);
}

TEST_F(BrowseDump, StepDownAndEnterFailures) {
  auto r = dump(down({"Plant", "Nowhere"}));
  ASSERT_FALSE(r.ok());
  // rfind(…, 0) == 0 checks that the error text starts with this prefix. Only the status line was
  // written.
  EXPECT_EQ(
      r.error().text().rfind("stepping into 'Nowhere': ChangeBrowsePosition(DOWN, 'Nowhere'): "
                             "HRESULT 0x80070057 ",
                             0),
      0u)
      << r.error().text();
  EXPECT_EQ(text(), kStatus);

  // A name holding "/" is one browse name.
  ASSERT_TRUE(dump(down({"Plant", "Names", "a/b"})).ok());
  EXPECT_EQ(text(), std::string(kStatus) + "x.y  Plant.Names.a/b.x.y\n1 items\n");

  // The second child of Plant is Area2. Its "Area2/" line is written before entering it fails, and
  // err receives the status line but no summary.
  state([](testda::State& s) { s.root.branches[0].branches[1].enter_error = E_ACCESSDENIED; });
  Captured err;
  r = dump(down({"Plant"}), err.file());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "entering branch 'Area2': ChangeBrowsePosition(DOWN, 'Area2'): HRESULT 0x80070005 "
            "Access is denied.");
  EXPECT_EQ(lines_of(text()).back(), "Area2/");
  EXPECT_EQ(err.text(), kStatus);  // no summary
}

TEST_F(BrowseDump, OutputFile) {
  clitest::TempDir dir;
  const fs::path path = dir.path() / "tree.txt";
  CliCommand::Browse args = down({"Plant", "Area1", "Pump1"});
  args.out = path;
  ASSERT_TRUE(dump(args).ok());
  // With `out` set, the tree goes to the file, and the main stream gets the status line plus "N
  // items -> path".
  EXPECT_EQ(text(), std::string(kStatus) + "4 items -> " + path.string() + "\n");
  EXPECT_EQ(clitest::read_file(path),
            "PV  Plant.Area1.Pump1.PV\nSP  Plant.Area1.Pump1.SP\nRunning  "
            "Plant.Area1.Pump1.Running\nName  Plant.Area1.Pump1.Name\n");

  // A missing parent directory fails with the system error text and is not created.
  args.out = dir.path() / "missing" / "tree.txt";
  Captured err;
  auto r = dump(args, err.file());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "No such file or directory");
  EXPECT_EQ(err.text(), kStatus);
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST_F(BrowseDump, AFailingWriteEndsTheDump) {
  // Every write to /dev/full fails with ENOSPC. The dump returns that error, yet the status line
  // still reaches err.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  CliCommand::Browse args;
  args.prog_id = comtest::kProgId;
  korvo::ComDaSource source(korvo::browse_da_config(args));
  Captured err;
  auto r = korvo::browse_dump(source, args, full, err.file());
  std::fclose(full);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "No space left on device");
  EXPECT_EQ(err.text(), kStatus);
}

// A server whose every branch holds itself again.
class LoopingSource : public clitest::ForwardingSource {
 public:
  // Each browse reports one branch "again", and stepping down or up succeeds without moving, so
  // the tree never ends.
  LoopingSource() : ForwardingSource(std::make_unique<korvo::SimDaSource>()) {}
  korvo::DaResult<korvo::DaBrowseResult> browse_children() override {
    return korvo::DaBrowseResult{{{"again", "again"}}, {}};
  }
  korvo::DaResult<void> browse_down(std::string_view) override { return {}; }
  korvo::DaResult<void> browse_up() override { return {}; }
};

TEST(BrowseWalk, CyclicBrowseEndsAtTheLevelCap) {
  // Depth 64 stops exactly at the cap: 64 lines and success. With depth 0 or 100, the walk fails
  // on the 65th level, whose line is indented 64 × 2 = 128 spaces, and the source is left
  // disconnected.
  for (std::uint32_t depth : {0u, 64u, 100u}) {
    SCOPED_TRACE(depth);
    LoopingSource source;
    CliCommand::Browse args;
    args.prog_id = "loop";
    args.depth = depth;
    Captured out;
    Captured err;
    auto r = korvo::browse_dump(source, args, out.file(), err.file());
    const auto lines = lines_of(out.text());
    if (depth == 64) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(lines.size(), 64u);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(),
              "address space deeper than 64 levels below the starting point at branch 'again' (is "
              "the server's browse cyclic?); use --depth to limit the dump");
    ASSERT_EQ(lines.size(), 65u);
    EXPECT_EQ(lines.back(), std::string(128, ' ') + "again/");
    EXPECT_FALSE(source.is_connected());
  }
}

TEST(BrowseWalk, SimulatedSources) {
  korvo::SimDaSource sim;
  ASSERT_TRUE(sim.connect().ok());
  Captured out;
  korvo::TreeWriter writer(out.file());
  korvo::BrowseWalk walk{sim, std::nullopt, writer, stderr, 0, 0, 0};
  // print_browse_tree is called directly, so no status line or summary is written, and
  // walk.counter ends at the number of leaves written.
  ASSERT_TRUE(korvo::print_browse_tree(walk, 0).ok());
  ASSERT_TRUE(writer.finish().ok());
  // The counter equals the simulator's item count, so every item is reached as a leaf once.
  EXPECT_EQ(walk.counter, sim.items().size());
  EXPECT_NE(out.text().find("Static/\n  Int16  Static.Int16\n"), std::string::npos) << out.text();
  // The position is back where the walk started.
  auto root = sim.browse_children();
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root->branches.size(), 4u);

  korvo::LoadSimDaSource load(300, 4, 60, 10);
  ASSERT_TRUE(load.connect().ok());
  ASSERT_TRUE(load.browse_to_root().ok());
  Captured load_out;
  korvo::TreeWriter load_writer(load_out.file());
  korvo::BrowseWalk load_walk{load, std::nullopt, load_writer, stderr, 0, 0, 0};
  ASSERT_TRUE(korvo::print_browse_tree(load_walk, 0).ok());
  ASSERT_TRUE(load_writer.finish().ok());
  EXPECT_EQ(load_walk.counter, 300u);
  const auto lines = lines_of(load_out.text());
  // Lines without a trailing '/' are leaves, and there must be exactly the 300 the counter
  // reports.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.back() != '/'; }),
            300);
}

}  // namespace
