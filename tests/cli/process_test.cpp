// The korvo executable as a user runs it: streams, exit codes, and the test
// DA server reached through the class registry file of a simulated machine.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "process.h"

namespace {

namespace fs = std::filesystem;
using clitest::ProcessOptions;
using clitest::run_korvo;

// A simulated machine with the test DA server registered by ProgID.
class KorvoProcess : public ::testing::Test {
 protected:
  KorvoProcess() {
    clitest::write_file(machine_.path() / "com-registry.ini",
                        "[{6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DA40}]\n"
                        "progid      = Korvo.TestDA.1\n"
                        "description = test DA server\n"
                        "categories  = DA2 DA3\n"
                        "inproc      = " TESTDA_LIBRARY
                        "\n"
                        "args        = tree=plant\n"
                        "[hosts]\nreachable = plant-01\n");
    options_.cwd = work_.path();
    options_.env["KORVO_WINSIM"] = machine_.path().string();
  }

  clitest::TempDir machine_;
  clitest::TempDir work_;
  ProcessOptions options_;
};

TEST_F(KorvoProcess, HelpAndUsageErrors) {
  const auto none = run_korvo({}, options_);
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("Usage: korvo <COMMAND>"), std::string::npos);

  const auto help = run_korvo({"--help"}, options_);
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out, none.err);
  EXPECT_EQ(help.err, "");

  // A usage error reads nothing and creates nothing: the log folder that the
  // configuration names stays absent.
  clitest::write_file(work_.path() / "cfg.toml", "[log]\ndir = \"newlogs\"\n");
  const auto bad = run_korvo({"run", "-c", "cfg.toml", "--port", "99999"}, options_);
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("invalid value '99999' for '--port <PORT>'"), std::string::npos);
  EXPECT_NE(bad.err.find("Usage: korvo run [OPTIONS]"), std::string::npos);
  EXPECT_FALSE(fs::exists(work_.path() / "newlogs"));
}

TEST_F(KorvoProcess, ListAndReadAgainstTheTestServer) {
  const auto list = run_korvo({"list"}, options_);
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_NE(list.out.find("\nKorvo.TestDA.1" + std::string(32, ' ') + "DA2,DA3"), std::string::npos)
      << list.out;

  const auto read = run_korvo({"read", "Korvo.TestDA.1", "Plant.Area1.Pump1.PV"}, options_);
  EXPECT_EQ(read.exit_code, 0) << read.err;
  EXPECT_TRUE(std::regex_match(
      read.out, std::regex("Plant\\.Area1\\.Pump1\\.PV = 11 \\[VT_R8\\] quality Good \\(192\\) at "
                           "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z\n")))
      << read.out;
  EXPECT_EQ(read.err, "");
}

TEST_F(KorvoProcess, DumpWritesTheTreeToStdoutAndStatusToStderr) {
  const auto dump =
      run_korvo({"browse", "Korvo.TestDA.1", "--down", "Plant", "--down", "Area1"}, options_);
  EXPECT_EQ(dump.exit_code, 0) << dump.err;
  EXPECT_EQ(dump.err, "Korvo.TestDA.1 - korvo test DA server (3.0.7), state Running\n8 items\n");
  EXPECT_EQ(dump.out.rfind("Pump1/\n  PV  Plant.Area1.Pump1.PV\n", 0), 0u) << dump.out;
}

TEST_F(KorvoProcess, FailuresPrintOneErrorLine) {
  // Not registered: nothing on standard output, the COM client's text.
  const auto missing = run_korvo({"read", "Not.There.1", "X"}, options_);
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err.rfind("error: ", 0), 0u) << missing.err;
  EXPECT_NE(missing.err.find("Not.There.1"), std::string::npos) << missing.err;
  EXPECT_EQ(std::count(missing.err.begin(), missing.err.end(), '\n'), 1);

  const auto unreachable = run_korvo({"browse", "Korvo.TestDA.1", "--host", "nowhere"}, options_);
  EXPECT_EQ(unreachable.exit_code, 1);
  EXPECT_EQ(unreachable.out, "");
  EXPECT_NE(unreachable.err.find("nowhere"), std::string::npos) << unreachable.err;

  // The service commands: a missing configuration is refused before the
  // SCM is asked; `service` from a console cannot reach the SCM.
  const auto install = run_korvo({"install", "-c", "k.toml", "--password", "pw"}, options_);
  EXPECT_EQ(install.exit_code, 1);
  EXPECT_EQ(install.out, "");
  EXPECT_EQ(install.err,
            "error: config file " + (work_.path() / "k.toml").string() + " does not exist\n");
  const auto service = run_korvo({"service", "--config", "k.toml"}, options_);
  EXPECT_EQ(service.exit_code, 1);
  EXPECT_EQ(service.out, "");
  EXPECT_EQ(service.err,
            "error: could not connect to the Service Control Manager: The service process could "
            "not connect to the service controller. `korvo service` is launched by Windows; use "
            "`sc start korvo` instead.\n");
}

TEST_F(KorvoProcess, InitConfigInTheWorkingDirectory) {
  const auto first = run_korvo({"init-config"}, options_);
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "wrote korvo.toml\n");
  EXPECT_EQ(clitest::read_file(work_.path() / "korvo.toml"),
            clitest::read_file(fs::path(CLI_FIXTURES) / "example-korvo.toml"));
  const auto second = run_korvo({"init-config"}, options_);
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err, "error: korvo.toml exists; use --force to overwrite\n");
}

TEST_F(KorvoProcess, RunStartUp) {
  // An empty directory: the defaults, which name no DA server; the log file
  // has the "logging to" line before the error is printed.
  const auto empty = run_korvo({"run"}, options_);
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.err,
            "error: no DA server configured: set da.prog_id in the config, pass --prog-id, or use "
            "--sim\n");
  EXPECT_NE(empty.out.find("logging to logs (rotation: daily, keep: 365)"), std::string::npos)
      << empty.out;
  ASSERT_TRUE(fs::is_directory(work_.path() / "logs"));
  std::string logged;
  for (const auto& e : fs::directory_iterator(work_.path() / "logs")) {
    logged += clitest::read_file(e.path());
  }
  EXPECT_NE(logged.find("logging to logs"), std::string::npos);

  // A log folder that cannot be made: the warning, and no claim to log there.
  clitest::write_file(work_.path() / "blocked", "");
  clitest::write_file(work_.path() / "blocked.toml", "[log]\ndir = \"blocked/logs\"\n");
  const auto blocked = run_korvo({"run", "-c", "blocked.toml"}, options_);
  EXPECT_EQ(blocked.exit_code, 1);
  EXPECT_EQ(blocked.err.rfind("warning: cannot create log directory ", 0), 0u) << blocked.err;
  EXPECT_EQ(blocked.out.find("logging to"), std::string::npos) << blocked.out;

  // The QuickEdit and simulator events with the numbers as given; the mode
  // is back when the process ends. The bridge then cannot listen on an
  // address that is not this machine's, which ends the run.
  clitest::write_file(work_.path() / "korvo.toml", "[ua]\nbind = \"192.0.2.1\"\n");
  clitest::write_file(machine_.path() / "console-mode-input", "503\n");
  const auto sim =
      run_korvo({"run", "--sim", "--sim-tags", "5000", "--sim-depth", "20", "--sim-path-len", "10"},
                options_);
  EXPECT_EQ(sim.exit_code, 1);
  EXPECT_EQ(sim.err.rfind("error: cannot listen on 192.0.2.1:4840: ", 0), 0u) << sim.err;
  EXPECT_NE(sim.out.find("turned off console QuickEdit mode so a click in the window will not "
                         "freeze output (use --keep-quickedit to keep it)"),
            std::string::npos)
      << sim.out;
  EXPECT_NE(sim.out.find("simulated DA source: generated tree with 5000 tags, depth 20, ids up to "
                         "10 chars"),
            std::string::npos)
      << sim.out;
  EXPECT_EQ(std::stoul(clitest::read_file(machine_.path() / "console-mode-input")), 503u);

  // A mode without QuickEdit: no event.
  clitest::write_file(machine_.path() / "console-mode-input", "135\n");
  const auto plain = run_korvo({"run", "--sim"}, options_);
  EXPECT_EQ(plain.out.find("QuickEdit"), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find("simulated DA source"), std::string::npos) << plain.out;
}

TEST_F(KorvoProcess, ClosedStandardOutputEndsAnEndlessRead) {
  clitest::Process p(
      {"read", "Korvo.TestDA.1", "Plant.Area1.Pump1.PV", "--repeat", "0", "--interval", "10"},
      options_);
  const std::string first = p.read_lines(3);
  EXPECT_EQ(first.rfind("--- read 1 at ", 0), 0u) << first;
  p.close_out();
  const auto r = p.wait();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: Broken pipe\n");
}

}  // namespace
