#pragma once

// The command line: one sub-command with its arguments. Parsing is a pure
// function of the arguments; the caller prints what it returns and exits.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvo {

// The parsed arguments of each sub-command, one field per argument.
struct CliCommands {
  struct Run {
    std::optional<std::filesystem::path> config;
    std::optional<std::string> prog_id;
    std::optional<std::uint16_t> port;
    std::optional<std::string> bind;
    bool allow_writes = false;
    bool sim = false;
    std::size_t sim_tags = 0;
    std::size_t sim_depth = 11;
    std::size_t sim_path_len = 250;
    bool keep_quickedit = false;
    std::optional<std::string> log;
    bool operator==(const Run&) const = default;
  };
  struct List {
    std::optional<std::string> host;
    bool operator==(const List&) const = default;
  };
  struct Browse {
    std::string prog_id;
    std::optional<std::string> host;
    std::vector<std::string> down;
    std::optional<std::filesystem::path> out;
    std::size_t max = 0;
    std::uint32_t depth = 0;
    bool types = false;
    bool interactive = false;
    std::optional<std::filesystem::path> log;      // absent: "korvo-browse.log"
    std::optional<std::filesystem::path> aliases;  // absent: "korvo-aliases.csv"
    std::optional<std::string> filter;
    bool operator==(const Browse&) const = default;
  };
  struct Read {
    std::string prog_id;
    std::vector<std::string> items;
    std::optional<std::string> host;
    std::string mode = "device";
    std::uint32_t repeat = 1;
    std::uint64_t interval = 1000;
    std::uint32_t groups = 1;
    bool operator==(const Read&) const = default;
  };
  struct InitConfig {
    std::filesystem::path path = "korvo.toml";
    bool force = false;
    bool operator==(const InitConfig&) const = default;
  };
  struct Install {
    std::filesystem::path config;
    std::optional<std::string> account;
    std::optional<std::string> password;
    bool operator==(const Install&) const = default;
  };
  struct Uninstall {
    bool operator==(const Uninstall&) const = default;
  };
  struct Service {
    std::filesystem::path config;
    bool operator==(const Service&) const = default;
  };
};

struct CliCommand : std::variant<CliCommands::Run, CliCommands::List, CliCommands::Browse,
                                 CliCommands::Read, CliCommands::InitConfig, CliCommands::Install,
                                 CliCommands::Uninstall, CliCommands::Service> {
  using Run = CliCommands::Run;
  using List = CliCommands::List;
  using Browse = CliCommands::Browse;
  using Read = CliCommands::Read;
  using InitConfig = CliCommands::InitConfig;
  using Install = CliCommands::Install;
  using Uninstall = CliCommands::Uninstall;
  using Service = CliCommands::Service;
  using variant::variant;
};

struct Cli {
  CliCommand command;
};

// What the process prints and how it ends instead of running a command:
// help, version or a usage error.
struct CliExit {
  std::string text;
  bool to_stderr = false;
  int exit_code = 0;
};

// One process argument: the native form (for paths, kept exactly) and its
// UTF-8 text, which is only meaningful when `valid` (the argument was valid
// Unicode); otherwise `text` holds a lossy form for messages.
struct CliArg {
  std::string text;
  bool valid = true;
  std::filesystem::path native;

  static CliArg from_native(std::filesystem::path::string_type native);
};

// The arguments after the program's own name.
std::variant<Cli, CliExit> parse_cli(std::span<const CliArg> args);
std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args);

// The texts of -V and --version (without the final line break).
std::string short_version_text();
std::string long_version_text();

}  // namespace korvo
