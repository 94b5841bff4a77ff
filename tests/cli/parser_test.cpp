// The command line: argv to the parsed command, or to the help, version or
// usage error that ends the process instead.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "base/buildinfo.h"
#include "cli/parser.h"

namespace {

using korvo::Cli;
using korvo::CliCommand;
using korvo::CliExit;
using korvo::parse_cli;

using Args = std::vector<std::string>;

// Returns the parsed command. On an exit it records a failure with the exit text and returns
// Uninstall, so the caller still has a command to compare.
CliCommand parsed(const Args& args) {
  auto r = parse_cli(args);
  if (auto* e = std::get_if<CliExit>(&r)) {
    ADD_FAILURE() << "exit " << e->exit_code << ": " << e->text;
    return CliCommand::Uninstall{};
  }
  return std::get<Cli>(r).command;
}

// Returns the exit, or records a failure and returns a default CliExit when the arguments parsed.
CliExit exited(const Args& args) {
  auto r = parse_cli(args);
  if (auto* e = std::get_if<CliExit>(&r)) return *e;
  ADD_FAILURE() << "parsed, expected an exit";
  return {};
}

// Starts from a default Run and applies the edits, so each case states only what differs. The
// lambdas passed in must not capture, since only a lambda without captures converts to this
// function pointer.
CliCommand::Run run_with(void (*edit)(CliCommand::Run&)) {
  CliCommand::Run r;
  edit(r);
  return r;
}

// Each argv must parse to a command equal to the expected one, so any field a case leaves unset
// must match the default that parse_cli fills in.
TEST(CliParse, CommandsAndTheirFields) {
  CliCommand::Browse browse_min;
  browse_min.prog_id = "OPC.X.1";
  CliCommand::Browse browse_full;
  browse_full.prog_id = "OPC.X.1";
  browse_full.host = "plc-01";
  browse_full.down = {"HSI", "I/O - Assigned"};
  browse_full.out = "tree.txt";
  browse_full.max = 10;
  browse_full.depth = 2;
  browse_full.types = true;
  browse_full.interactive = true;
  browse_full.log = "s.log";
  browse_full.aliases = "a.csv";
  browse_full.filter = "*PV";
  CliCommand::Read read_three;
  read_three.prog_id = "P";
  read_three.items = {"a", "b", "c"};
  CliCommand::Read read_opts = read_three;
  read_opts.host = "h";
  // The mode is stored as typed; the read command checks it and lowercases it later.
  read_opts.mode = "Cache";
  // repeat 0 is a valid value, not an absent one; the read help says it reads until Ctrl-C.
  read_opts.repeat = 0;
  read_opts.interval = 5;
  read_opts.groups = 3;
  // The item after '--' keeps its leading dashes as a plain item.
  read_opts.items = {"a", "--b", "c"};

  const struct {
    Args args;
    CliCommand want;
  } cases[] = {
      {{"run"}, CliCommand::Run{}},
      {{"run",   "-c",          "k.toml",    "--prog-id",      "",      "--port",
        "0",     "--bind",      "127.0.0.1", "--allow-writes", "--sim", "--sim-tags",
        "5000",  "--sim-depth", "20",        "--sim-path-len", "010",   "--keep-quickedit",
        "--log", "korvo=debug"},
       run_with([](CliCommand::Run& r) {
         r.config = "k.toml";
         // An empty value is accepted for --prog-id and kept as given.
         r.prog_id = "";
         r.port = 0;
         r.bind = "127.0.0.1";
         r.allow_writes = r.sim = r.keep_quickedit = true;
         r.sim_tags = 5000;
         r.sim_depth = 20;
         // '010' is decimal 10: leading zeros are allowed and do not mean octal.
         r.sim_path_len = 10;
         r.log = "korvo=debug";
       })},
      {{"run", "--config=x=y.toml", "--port=65535"}, run_with([](CliCommand::Run& r) {
         // Only the first '=' separates the option name from its value.
         r.config = "x=y.toml";
         r.port = 65535;
       })},
      {{"list"}, CliCommand::List{}},
      {{"list", "--host", "plant-01"}, CliCommand::List{"plant-01"}},
      {{"browse", "OPC.X.1"}, browse_min},
      // Options before, between and after the positional value; --down in
      // order, a slash kept inside its name.
      {{"browse", "--host",   "plc-01", "--down",    "HSI",     "OPC.X.1",  "--down=I/O - Assigned",
        "--out",  "tree.txt", "--max",  "10",        "--depth", "2",        "--types",
        "-i",     "--log",    "s.log",  "--aliases", "a.csv",   "--filter", "*PV"},
       browse_full},
      {{"read", "P", "a", "b", "c"}, read_three},
      {{"read", "--host", "h", "P", "a", "--mode", "Cache", "--repeat", "0", "--interval", "5",
        "--groups", "3", "--", "--b", "c"},
       read_opts},
      {{"init-config"}, CliCommand::InitConfig{}},
      {{"init-config", "cfg/k.toml", "--force"}, CliCommand::InitConfig{"cfg/k.toml", true}},
      {{"install", "-c", "C:\\k.toml", "--account", ".\\opcuser", "--password", "pw"},
       CliCommand::Install{"C:\\k.toml", ".\\opcuser", "pw"}},
      {{"install", "--config", "k.toml"}, CliCommand::Install{"k.toml", {}, {}}},
      {{"uninstall"}, CliCommand::Uninstall{}},
      {{"service", "--config", "k.toml"}, CliCommand::Service{"k.toml"}},
  };
  // Each case runs under a trace of its argv, so a failure names the case.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The commands are compared with == under EXPECT_TRUE, so a mismatch prints only the traced
    // argv, not the commands.
    EXPECT_TRUE(parsed(c.args) == c.want);
  }
}

// Every case must exit with 2 to standard error, with text starting 'error: '.
TEST(CliParse, UsageErrorsGoToStandardErrorWithExitCode2) {
  // The cases show the parser's rules. A long option is not matched by a prefix ('--pro'), a short
  // option takes no attached value ('-cfoo') and short flags are not bundled ('-ti'). An option
  // given twice or a flag given a value is an error. An option name where a value is due counts as
  // a missing value. Bytes that are not UTF-8 are rejected in option values and positionals alike.
  const struct {
    Args args;
    std::string usage;  // the usage line of the command concerned
    std::string key;    // a part of the message
  } cases[] = {
      {{"frobnicate"}, "Usage: korvo <COMMAND>", "unrecognized subcommand 'frobnicate'"},
      {{"--verbose"}, "Usage: korvo <COMMAND>", "'--verbose'"},
      {{"run", "-V"}, "Usage: korvo run [OPTIONS]", "'-V'"},
      {{"run", "--sim", "--sim"}, "Usage: korvo run", "'--sim' cannot be used multiple times"},
      {{"run", "--port", "1", "--port", "2"}, "Usage: korvo run", "cannot be used multiple times"},
      {{"run", "--sim=yes"}, "Usage: korvo run", "takes no value"},
      {{"run", "--log", "--sim"}, "Usage: korvo run", "a value is required for '--log <LOG>'"},
      {{"run", "--port"}, "Usage: korvo run", "a value is required for '--port <PORT>'"},
      {{"run", "--port", "-1"}, "Usage: korvo run", "invalid value '-1' for '--port <PORT>'"},
      {{"run", "--sim-tags", "-5"}, "Usage: korvo run", "invalid value '-5'"},
      {{"run", "--pro", "X"}, "Usage: korvo run", "unexpected argument '--pro'"},
      {{"run", "extra"}, "Usage: korvo run", "unexpected argument 'extra'"},
      {{"run", "-cfoo"}, "Usage: korvo run", "unexpected argument '-cfoo'"},
      {{"browse"}, "Usage: korvo browse [OPTIONS] <PROG_ID>", "<PROG_ID>"},
      {{"browse", "--prog-id", "X"}, "Usage: korvo browse", "unexpected argument '--prog-id'"},
      {{"browse", "A", "B"}, "Usage: korvo browse", "unexpected argument 'B'"},
      {{"browse", "A", "-ti"}, "Usage: korvo browse", "unexpected argument '-ti'"},
      {{"read", "P"}, "Usage: korvo read [OPTIONS] <PROG_ID> <ITEMS>...", "<ITEMS>..."},
      {{"read", "P", "a", "--repeat", "1", "--repeat", "2"},
       "Usage: korvo read",
       "'--repeat <REPEAT>' cannot be used multiple times"},
      {{"install"}, "Usage: korvo install [OPTIONS] --config <CONFIG>", "--config <CONFIG>"},
      {{"service"}, "Usage: korvo service --config <CONFIG>", "--config <CONFIG>"},
      {{"init-config", "a", "b"}, "Usage: korvo init-config [OPTIONS] [PATH]", "'b'"},
      {{"uninstall", "now"}, "Usage: korvo uninstall\n", "unexpected argument 'now'"},
      {{"help", "frobnicate"}, "Usage: korvo help [COMMAND]", "unrecognized subcommand"},
      {{"help", "help", "run"}, "Usage: korvo help [COMMAND]", "unexpected argument 'run'"},
      {{"list", "--host", "ok\xff"}, "Usage: korvo list", "invalid UTF-8 in the value of '--host"},
      {{"read", "P\xc3", "a"}, "Usage: korvo read", "invalid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const CliExit e = exited(c.args);
    EXPECT_EQ(e.exit_code, 2);
    EXPECT_TRUE(e.to_stderr);
    // rfind from position 0 tests for a prefix without scanning the rest.
    EXPECT_EQ(e.text.rfind("error: ", 0), 0u) << e.text;
    // The usage line is matched anywhere, so 'Usage: korvo run' also matches the longer forms;
    // uninstall's case ends in a newline so nothing may follow its name.
    EXPECT_NE(e.text.find(c.usage), std::string::npos) << e.text;
    EXPECT_NE(e.text.find(c.key), std::string::npos) << e.text;
  }
}

// The password must not appear in an error. This holds whether the error concerns --password
// itself (given twice, or with bytes that are not UTF-8), --password on a command that lacks it,
// or another option whose value equals the password.
TEST(CliParse, PasswordNeverEchoed) {
  const Args cases[] = {
      {"install", "-c", "k", "--password", "s3cret", "--password", "s3cret"},
      {"install", "-c", "k", "--password=s3cret\xff"},
      {"run", "--password=s3cret"},
      {"install", "-c", "k", "--password=s3cret", "--account=a", "--account=s3cret"},
  };
  for (const auto& args : cases) {
    const CliExit e = exited(args);
    EXPECT_EQ(e.exit_code, 2);
    // Checked on the whole text; exit 2 shows that each case is a usage error.
    EXPECT_EQ(e.text.find("s3cret"), std::string::npos) << e.text;
  }
}

// Numbers are ASCII decimal digits only, with leading zeros allowed: no sign, space, hex prefix,
// exponent or empty text. Anything above the type's maximum is an error, so --port stops at 65535,
// --repeat at 4294967295, and --interval and --max at 18446744073709551615. 184467440737095516150
// checks overflow from the last digit.
TEST(CliParse, NumbersAreStrictDecimalWithinTheirType) {
  const std::string u64_max = "18446744073709551615";
  const struct {
    const char* option;  // of `run`, `browse` or `read`
    std::string text;
    bool ok;
    std::uint64_t value;
  } cases[] = {
      {"--port", "0", true, 0},
      {"--port", "010", true, 10},
      {"--port", "65535", true, 65535},
      {"--port", "65536", false, 0},
      {"--port", "-1", false, 0},
      {"--port", "+7", false, 0},
      {"--port", " 7", false, 0},
      {"--port", "7 ", false, 0},
      {"--port", "0x10", false, 0},
      {"--port", "1e3", false, 0},
      {"--port", "", false, 0},
      {"--port", "99999999999999999999999", false, 0},
      {"--repeat", "4294967295", true, 4294967295u},
      {"--repeat", "4294967296", false, 0},
      {"--interval", u64_max, true, UINT64_MAX},
      {"--interval", "18446744073709551616", false, 0},
      {"--max", u64_max, true, SIZE_MAX},
      {"--max", "18446744073709551616", false, 0},
      {"--max", "184467440737095516150", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " '" + c.text + "'");
    const std::string opt = c.option;
    Args args;
    // Each option goes to the command that has it, after that command's required positionals;
    // --max uses the name=value form.
    if (opt == "--port") args = {"run", "--port", c.text};
    if (opt == "--repeat" || opt == "--interval") args = {"read", "P", "a", opt, c.text};
    if (opt == "--max") args = {"browse", "P", "--max=" + c.text};
    auto r = parse_cli(args);
    // Only the exit code is checked for rejected values.
    if (!c.ok) {
      ASSERT_TRUE(std::holds_alternative<CliExit>(r));
      EXPECT_EQ(std::get<CliExit>(r).exit_code, 2);
      continue;
    }
    // The streamed text is evaluated only when the assertion fails, so get<CliExit> runs only when
    // the result is an exit.
    ASSERT_TRUE(std::holds_alternative<Cli>(r)) << std::get<CliExit>(r).text;
    const auto& cmd = std::get<Cli>(r).command;
    std::uint64_t got = 0;
    // port is held as an optional, and an accepted --port must set it.
    if (opt == "--port") got = *std::get<CliCommand::Run>(cmd).port;
    if (opt == "--repeat") got = std::get<CliCommand::Read>(cmd).repeat;
    if (opt == "--interval") got = std::get<CliCommand::Read>(cmd).interval;
    if (opt == "--max") got = std::get<CliCommand::Browse>(cmd).max;
    EXPECT_EQ(got, c.value);
  }
}

// With no arguments, the root help is printed as an error: exit 2 to standard error. --help, -h
// and help print the same text with exit 0 to standard output.
TEST(CliParse, HelpAndVersion) {
  // No arguments: the root help as an error.
  const CliExit none = exited({});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_TRUE(none.to_stderr);
  const CliExit help = exited({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_FALSE(help.to_stderr);
  EXPECT_EQ(help.text, none.text);
  EXPECT_EQ(exited({"-h"}).text, help.text);
  EXPECT_EQ(exited({"help"}).text, help.text);

  // -h wins over anything wrong around it, up to "--".
  const CliExit read_help = exited({"read", "--port", "x", "-h", "--bogus"});
  EXPECT_EQ(read_help.exit_code, 0);
  EXPECT_FALSE(read_help.to_stderr);
  // The command help is one text whether reached as help read, read --help or -h among bad
  // arguments.
  EXPECT_EQ(read_help.text, exited({"help", "read"}).text);
  EXPECT_EQ(read_help.text, exited({"read", "--help"}).text);
  // After '--', -h is an item, so the parse succeeds instead of printing help.
  EXPECT_TRUE(std::holds_alternative<Cli>(parse_cli(Args{"read", "P", "--", "-h"})));
  // service is left out of the command list but still has a help.
  EXPECT_EQ(exited({"help", "service"}).exit_code, 0);
  // help is listed among the commands, so it has a help of its own.
  const CliExit help_help = exited({"help", "help"});
  EXPECT_EQ(help_help.exit_code, 0);
  EXPECT_FALSE(help_help.to_stderr);
  // The whole text is pinned, and it has no Options section.
  EXPECT_EQ(help_help.text,
            "Print this message or the help of the given subcommand(s)\n\nUsage: korvo help "
            "[COMMAND]\n\nArguments:\n  [COMMAND]  Print help for the subcommand(s)\n");

  // -V prints the name and version only; --version adds the build revision and time from
  // build_info, then two further fixed lines.
  const auto& b = korvo::build_info();
  const CliExit v = exited({"-V"});
  EXPECT_EQ(v.exit_code, 0);
  // The two literals pin the version in both the short output and build_info.
  EXPECT_EQ(v.text, "korvo 0.1.0\n");
  EXPECT_EQ(b.version, "0.1.0");
  EXPECT_EQ(exited({"--version"}).text, "korvo 0.1.0 (build " + std::string(b.revision) + ", " +
                                            std::string(b.build_time) +
                                            ")\nTessaly, LLC\nhttps://tessaly.example/korvo\n");
}

// After the opening line, each command row must appear, indented two spaces, at or after the
// previous row's match. This fixes the order without pinning the text between rows. service must
// not be listed, and -V, --version must be.
TEST(CliHelp, RootListsTheVisibleCommandsInOrder) {
  const std::string text = exited({"--help"}).text;
  EXPECT_EQ(text.rfind("Expose a local OPC DA (COM) server as an OPC UA server\n", 0), 0u);
  const char* rows[] = {
      "run          Run the bridge (reads korvo.toml from the current directory unless --config "
      "is given)\n",
      "list         List the OPC DA servers registered on this machine (via OPCEnum)\n",
      "browse       Browse (dump) a DA server's address space as a tree\n",
      "read         Read one or more items (from the device by default; --mode cache polls the "
      "server's cache with the items active, as a subscription does)\n",
      "init-config  Write a commented example configuration file\n",
      "install      Install korvo as a Windows service (run from an elevated prompt)\n",
      "uninstall    Remove the korvo Windows service (run from an elevated prompt)\n",
      "help         Print this message or the help of the given subcommand(s)\n",
  };
  std::size_t at = 0;
  for (const char* row : rows) {
    const auto found = text.find(std::string("  ") + row, at);
    EXPECT_NE(found, std::string::npos) << row;
    // The search resumes at the match itself rather than past it; distinct rows cannot match at
    // the same place, so the order is still enforced.
    if (found != std::string::npos) at = found;
  }
  EXPECT_EQ(text.find("\n  service"), std::string::npos);
  EXPECT_NE(text.find("-V, --version"), std::string::npos);
}

// For each command, --help exits 0 and the parts must appear in the given order. A part ending in
// a newline is an option with no help text after it; a part ending in two spaces is followed by
// its help on the same line.
TEST(CliHelp, CommandsShowEveryTextAndTheirDefaults) {
  const struct {
    const char* command;
    std::vector<std::string> parts;  // in this order
    // Texts that must not occur anywhere. Browse takes its ProgID as a positional, its log and
    // aliases defaults are stated in the help text with no [default] suffix, and uninstall has no
    // options.
    std::vector<std::string> absent;
  } cases[] = {
      {"run",
       {"Run the bridge (reads korvo.toml from the current directory unless --config is given)",
        "Usage: korvo run [OPTIONS]",
        "-c, --config <CONFIG>\n",
        "--prog-id <PROG_ID>\n",
        "--port <PORT>\n",
        "--bind <BIND>\n",
        "--allow-writes  ",
        "Enable UA writes to writable DA items (da.allow_writes = true)\n",
        "--sim  ",
        "Use the built-in simulated DA source instead of COM\n",
        "--sim-tags <SIM_TAGS>  ",
        "With --sim: a generated DeltaV-style tree with this many tags instead of the small fixed "
        "catalog (for load tests; see also --sim-depth, --sim-path-len) [default: 0]\n",
        "--sim-depth <SIM_DEPTH>  ",
        "Folder depth of the generated tree (4..=11) [default: 11]\n",
        "--sim-path-len <SIM_PATH_LEN>  ",
        "Longest generated item id, in characters [default: 250]\n",
        "--keep-quickedit  ",
        "Keep the console's QuickEdit mode (by default it is turned off so a stray click in the "
        "window does not freeze output until you press Enter)\n",
        "--log <LOG>\n",
        "-h, --help"},
       {}},
      {"list",
       {"List the OPC DA servers registered on this machine (via OPCEnum)",
        "Usage: korvo list [OPTIONS]", "--host <HOST>\n"},
       {}},
      {"browse",
       {"Browse (dump) a DA server's address space as a tree",
        "Usage: korvo browse [OPTIONS] <PROG_ID>",
        "Arguments:\n  <PROG_ID>\n",
        "--host <HOST>\n",
        "--down <DOWN>  ",
        "Step down into this branch (by browse name) before dumping; repeat for each level. Use "
        "this, not a slashed path, to target a subtree (names may contain \"/\"). Example: --down "
        "\"HSI\" --down \"DeltaV Network 1\" --down \"I/O - Assigned\"\n",
        "--out <OUT>  ",
        "Write the tree to this file instead of the console\n",
        "--max <MAX>  ",
        "Stop after this many items (0 = all) [default: 0]\n",
        "--depth <DEPTH>  ",
        "Maximum branch depth below the starting point (0 = unlimited) [default: 0]\n",
        "--types  ",
        "Also resolve each item's data type and access rights (slower)\n",
        "-i, --interactive  ",
        "Open an interactive full-screen browser instead of a one-shot dump\n",
        "--log <LOG>  ",
        "Session log file for --interactive (default: korvo-browse.log)\n",
        "--aliases <ALIASES>  ",
        "Aliases CSV that --interactive appends to on 'a' (default: korvo-aliases.csv)\n",
        "--filter <FILTER>\n"},
       {"--prog-id", "korvo-browse.log) [default", "korvo-aliases.csv) [default"}},
      {"read",
       {"Read one or more items (from the device by default; --mode cache polls the server's "
        "cache with the items active, as a subscription does)",
        "Usage: korvo read [OPTIONS] <PROG_ID> <ITEMS>...", "<PROG_ID>\n", "<ITEMS>...\n",
        "--host <HOST>\n", "--mode <MODE>  ",
        "device (default), cache, or both (cache and device side by side) [default: device]\n",
        "--repeat <REPEAT>  ", "Read this many times (0 = until Ctrl-C) [default: 1]\n",
        "--interval <INTERVAL>  ",
        "Milliseconds between reads (also the DA group update rate) [default: 1000]\n",
        "--groups <GROUPS>  ",
        "Create this many DA groups before reading, to check whether the server limits groups "
        "per client (the AMS OPC server refuses a second group with a \"permission\" error) "
        "[default: 1]\n"},
       {}},
      {"init-config",
       {"Write a commented example configuration file", "Usage: korvo init-config [OPTIONS] [PATH]",
        "[PATH]  ", "[default: korvo.toml]\n", "--force\n"},
       {}},
      {"install",
       {"Install korvo as a Windows service (run from an elevated prompt)",
        "Usage: korvo install [OPTIONS] --config <CONFIG>", "-c, --config <CONFIG>  ",
        "Path to the korvo.toml the service should use\n", "--account <ACCOUNT>  ",
        "Run the service as this account instead of LocalSystem (e.g. \".\\\\opcuser\")\n",
        "--password <PASSWORD>  ", "Password for --account\n"},
       {}},
      {"uninstall",
       {"Remove the korvo Windows service (run from an elevated prompt)",
        "Usage: korvo uninstall\n"},
       {"[OPTIONS]"}},
      {"service",
       {"Internal: entry point the Service Control Manager launches",
        "Usage: korvo service --config <CONFIG>", "-c, --config <CONFIG>\n"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const CliExit e = exited({c.command, "--help"});
    EXPECT_EQ(e.exit_code, 0);
    std::size_t at = 0;
    for (const auto& part : c.parts) {
      const auto found = e.text.find(part, at);
      EXPECT_NE(found, std::string::npos) << "missing in order: " << part << "\n" << e.text;
      // The next part is searched for after the end of this one, so the parts cannot overlap.
      if (found != std::string::npos) at = found + part.size();
    }
    for (const auto& part : c.absent) {
      EXPECT_EQ(e.text.find(part), std::string::npos) << part;
    }
  }
}

}  // namespace
