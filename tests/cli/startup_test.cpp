// The start-up of `run` up to the call that runs the bridge, with a stub in
// its place: the configuration the bridge would get, the DA server check,
// the source factory and the console's QuickEdit mode.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "cli/startup.h"
#include "platform/standin.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using korvo::CliCommand;
using korvo::Config;
using korvo::DaSourceFactory;
using korvo::Result;

// A temporary working directory that is also the simulated machine.
class RunStartup : public ::testing::Test {
 protected:
  // Relative config names and the lookup of korvo.toml resolve inside the temporary directory.
  // KORVO_WINSIM makes that same directory the simulated machine, so console-mode-input lives
  // there too.
  void SetUp() override {
    saved_cwd_ = fs::current_path();
    fs::current_path(dir_.path());
    setenv("KORVO_WINSIM", dir_.path().c_str(), 1);
    standin::clear_journal();
  }
  // The working directory is restored before the fixture's members are destroyed, so `dir_` is not
  // removed while it is still the current directory.
  void TearDown() override {
    fs::current_path(saved_cwd_);
    unsetenv("KORVO_WINSIM");
    // Clears a `fail_next` that a case left unused, so it cannot affect the next test.
    standin::clear_failures();
  }

  // Runs the start-up with a stub that records what it was given.
  Result<void> run(const CliCommand::Run& args) {
    // Cleared first so that a start-up failing before the stub runs leaves `got_` empty, which the
    // failure cases check.
    got_.reset();
    described_.clear();
    mode_during_.reset();
    return korvo::run_command(args, [this](Config config, DaSourceFactory factory) -> Result<void> {
      got_ = std::move(config);
      // A factory that yields no source leaves `described_` empty.
      if (auto source = factory()) described_ = source->describe();
      // Sampled inside the stub to see the console mode while the bridge would run, as opposed to
      // `console_mode()` after the start-up has returned.
      mode_during_ = console_mode();
      return {};
    });
  }

  // An absent file means the simulated machine has no console.
  std::optional<unsigned> console_mode() const {
    const auto p = dir_.path() / "console-mode-input";
    if (!fs::exists(p)) return std::nullopt;
    return static_cast<unsigned>(std::stoul(clitest::read_file(p)));
  }

  clitest::TempDir dir_;
  fs::path saved_cwd_;
  std::optional<Config> got_;
  std::string described_;
  std::optional<unsigned> mode_during_;
};

CliCommand::Run sim() {
  CliCommand::Run r;
  r.sim = true;
  return r;
}

TEST_F(RunStartup, OverridesReplaceOnlyWhatWasGiven) {
  clitest::write_file("k.toml",
                      "log_level = \"warn\"\n[log]\ndir = \"\"\n[da]\nprog_id = \"A.B.1\"\n"
                      "allow_writes = true\n[ua]\nport = 4000\nbind = \"10.0.0.1\"\n");
  CliCommand::Run none;
  none.config = "k.toml";
  ASSERT_TRUE(run(none).ok());
  ASSERT_TRUE(got_);
  EXPECT_EQ(got_->log_level, "warn");
  EXPECT_EQ(got_->da.prog_id, "A.B.1");
  EXPECT_TRUE(got_->da.allow_writes);  // absent flag keeps the file's true
  EXPECT_EQ(got_->ua.port, 4000);
  EXPECT_EQ(got_->ua.bind, "10.0.0.1");
  // The file sets no root name; the start-up fills it from `da.prog_id`.
  EXPECT_EQ(got_->ua.root_name, "A.B.1");  // completed
  EXPECT_EQ(described_, "A.B.1");

  // An empty prog_id and port 0 still replace the file's values, so an override counts by being
  // given, not by being non-empty.
  CliCommand::Run all = sim();
  all.config = "k.toml";
  all.prog_id = "";
  all.port = 0;
  all.bind = "127.0.0.1";
  all.allow_writes = true;
  all.log = "korvo=debug";
  ASSERT_TRUE(run(all).ok());
  ASSERT_TRUE(got_);
  EXPECT_EQ(got_->log_level, "korvo=debug");
  EXPECT_EQ(got_->da.prog_id, "");
  EXPECT_EQ(got_->ua.port, 0);
  EXPECT_EQ(got_->ua.bind, "127.0.0.1");
  EXPECT_TRUE(got_->da.allow_writes);
  EXPECT_EQ(described_, "simulator");

  // The file has no allow_writes; the flag alone makes it true.
  clitest::write_file("w.toml", "[log]\ndir = \"\"\n[da]\nprog_id = \"A.B.1\"\n");
  CliCommand::Run writes;
  writes.config = "w.toml";
  writes.allow_writes = true;
  ASSERT_TRUE(run(writes).ok());
  EXPECT_TRUE(got_->da.allow_writes);
}

TEST_F(RunStartup, DaServerCheckAndFactoryChoice) {
  const std::string no_server =
      "no DA server configured: set da.prog_id in the config, pass --prog-id, or use --sim";
  const struct {
    std::string file;  // k.toml
    CliCommand::Run args;
    std::string described;  // empty: the start-up fails with `error`
    std::string error;
  } cases[] = {
      {"", {}, "", no_server},
      {"",
       [] {
         CliCommand::Run r;
         r.prog_id = "   ";
         return r;
       }(),
       "", no_server},
      {"[da]\nclsid = \"\"\n", {}, "", ""},  // a present CLSID passes, even empty
      {"[da]\nclsid = \"{6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DA20}\"\n",
       {},
       "{6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DA20}",
       ""},
      {"", sim(), "simulator", ""},
      {"",
       [] {
         CliCommand::Run r = sim();
         r.sim_tags = 5000;
         r.sim_depth = 20;
         r.sim_path_len = 10;
         return r;
       }(),
       "load simulator (5000 tags)", ""},
      {"[da]\nprog_id = \"Korvo.TestDA.1\"\n",
       [] {
         CliCommand::Run r;
         r.sim_tags = 100;  // without --sim: ignored
         return r;
       }(),
       "Korvo.TestDA.1", ""},
      {"",
       [] {
         CliCommand::Run r = sim();
         // 0xFFFFFFFF / 4 is 1073741823 after integer division; the expected message gives the
         // allowed maximum as one less.
         r.sim_tags = std::size_t{0xFFFFFFFFu} / 4;
         return r;
       }(),
       "", "--sim-tags 1073741823 is too large for the simulated source (at most 1073741822)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " / " + c.described + c.error);
    // Each case gets a fresh k.toml: an empty log directory setting followed by the case's own
    // text.
    clitest::write_file("k.toml", "[log]\ndir = \"\"\n" + c.file);
    CliCommand::Run args = c.args;
    args.config = "k.toml";
    auto r = run(args);
    // Only cases with an empty description and a non-empty error expect a failure. The empty-CLSID
    // case has both fields empty, so it takes the success branch and expects an empty description.
    if (c.described.empty() && !c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
      // An empty `got_` shows the stub was never reached.
      EXPECT_FALSE(got_);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(described_, c.described);
    }
  }
}

TEST_F(RunStartup, WithoutABridgeItSaysSoAfterTheStartUp) {
  // With no bridge, the start-up still runs and then reports that `run` is unavailable.
  auto r = korvo::run_command(sim(), nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "korvo run is not available in this build yet");
}

TEST_F(RunStartup, KorvoTomlOfTheWorkingDirectory) {
  // Absent: the defaults (which name no DA server).
  auto r = run({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "no DA server configured: set da.prog_id in the config, pass --prog-id, or use --sim");

  clitest::write_file("korvo.toml", "[log]\ndir = \"\"\n[da]\nprog_id = \"From.File.1\"\n");
  ASSERT_TRUE(run({}).ok());
  EXPECT_EQ(got_->da.prog_id, "From.File.1");

  fs::remove("korvo.toml");
  // A directory named korvo.toml exists but cannot be read, so the start-up must report an error
  // rather than treat it as absent.
  fs::create_directory("korvo.toml");
  r = run(sim());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("cannot read korvo.toml: ", 0), 0u) << r.error().text();

  // A broken file is an error, never a reason to take the defaults.
  fs::remove("korvo.toml");
  clitest::write_file("korvo.toml", "[da\n");
  r = run(sim());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("cannot parse korvo.toml: ", 0), 0u) << r.error().text();

  // --config given: korvo.toml is not looked at.
  clitest::write_file("other.toml", "[log]\ndir = \"\"\n");
  CliCommand::Run other = sim();
  other.config = "other.toml";
  EXPECT_TRUE(run(other).ok());
}

TEST_F(RunStartup, QuickEditIsTurnedOffForTheRunAndRestored) {
  clitest::write_file("k.toml", "[log]\ndir = \"\"\n");
  const struct {
    std::optional<unsigned> before;  // none: no console (input redirected)
    bool keep;
    bool set_fails;
    std::optional<unsigned> during, after;
  } cases[] = {
      {0x1F7, false, false, 0x1B7, 0x1F7}, {0x87, false, false, 0x87, 0x87},
      {0x07, false, false, 0x87, 0x07},    {std::nullopt, false, false, std::nullopt, std::nullopt},
      {0x1F7, true, false, 0x1F7, 0x1F7},  {0x1F7, false, true, 0x1F7, 0x1F7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.before.value_or(0) << " keep " << c.keep
                                    << " fails " << c.set_fails);
    // Removed each time, so a case with no `before` really has no console.
    fs::remove(dir_.path() / "console-mode-input");
    if (c.before)
      clitest::write_file(dir_.path() / "console-mode-input", std::to_string(*c.before));
    standin::clear_journal();
    // A failed SetConsoleMode leaves the mode unchanged, so there is nothing to restore
    // afterwards.
    if (c.set_fails) standin::fail_next("SetConsoleMode", E_ACCESSDENIED);
    CliCommand::Run args = sim();
    args.config = "k.toml";
    args.keep_quickedit = c.keep;
    ASSERT_TRUE(run(args).ok());
    EXPECT_EQ(mode_during_, c.during);
    EXPECT_EQ(console_mode(), c.after);

    std::vector<std::string> console_calls;
    for (const auto& line : standin::journal_entries()) {
      if (line.find("ConsoleMode") != std::string::npos) console_calls.push_back(line);
    }
    std::vector<std::string> want;
    // GetConsoleMode is called whenever QuickEdit is not kept, even when there is no console.
    if (!c.keep) want.push_back("GetConsoleMode(input)");
    if (!c.keep && c.before && *c.before != 0x87) {
      // Clears 0xC0 and sets 0x80. For example, 0x1F7 & ~0xC0 is 0x137, and | 0x80 gives 0x1B7.
      want.push_back("SetConsoleMode(input, 0x" +
                     fmt::format("{:X}", (*c.before & ~0xC0u) | 0x80u) + ")");
      // The restoring call is expected only after the first set succeeded.
      if (!c.set_fails)
        want.push_back("SetConsoleMode(input, 0x" + fmt::format("{:X}", *c.before) + ")");
    }
    EXPECT_EQ(console_calls, want);
  }
}

}  // namespace
