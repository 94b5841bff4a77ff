/*
 * Parses the command line into either a Cli value or a CliExit holding text and an exit code,
 * driven by constant tables of commands and their arguments. parse_cli scans for the global help
 * and version switches and the subcommand name. parse_command then matches the remaining words
 * against that command's ArgDef table and collects the values into Matches, keyed by argument id.
 * parse_cli_matches copies those values into the command's struct. The same tables produce the
 * usage lines and help texts, so a new argument needs an entry in its table and a line in
 * parse_cli_matches.
 */
#include "cli/parser.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "base/buildinfo.h"
#include "config/internal.h"
#include "platform/text.h"

namespace korvo {

namespace {

// How a value is read: Flag takes none, Text and Path keep the word, and the numeric kinds are
// parsed as decimal up to their type's maximum from kind_max.
enum class Kind : std::uint8_t { Flag, Text, Path, U16, U32, U64, Usize };

enum class Occurs : std::uint8_t {
  Once,          // an option given at most once
  Repeat,        // an option given any number of times, one value each
  Required,      // an option that must be given, once
  Positional,    // a required positional value
  OptionalPos,   // an optional positional value
  PositionalAll  // one or more positional values: all that remain
};

// One argument of a command. id keys its values in Matches and must equal the name used in
// parse_cli_matches. default_value is only shown in help as "[default: ...]"; the real default is
// the field's initial value in the command struct.
struct ArgDef {
  std::string_view id;
  char short_name = 0;
  std::string_view long_name;  // empty for positional values
  std::string_view value_name;
  Kind kind = Kind::Text;
  std::string_view default_value;  // empty: no parser default
  Occurs occurs = Occurs::Once;
  std::string_view help;

  bool positional() const {
    return occurs == Occurs::Positional || occurs == Occurs::OptionalPos ||
           occurs == Occurs::PositionalAll;
  }
};

// hidden keeps a command out of the root help's list; find_command still finds it, so it can be
// run and asked for help by name.
struct CommandDef {
  std::string_view name;
  std::string_view about;
  std::span<const ArgDef> args;
  bool hidden = false;
};

constexpr std::string_view kAbout = "Expose a local OPC DA (COM) server as an OPC UA server";
constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

// Options with empty help show only their name in help. Defaults here appear in help only, so they
// must match the Run struct's field defaults.
constexpr ArgDef kRunArgs[] = {
    {"config", 'c', "config", "CONFIG", Kind::Path, "", Occurs::Once, ""},
    {"prog_id", 0, "prog-id", "PROG_ID", Kind::Text, "", Occurs::Once, ""},
    {"port", 0, "port", "PORT", Kind::U16, "", Occurs::Once, ""},
    {"bind", 0, "bind", "BIND", Kind::Text, "", Occurs::Once, ""},
    {"allow_writes", 0, "allow-writes", "", Kind::Flag, "", Occurs::Once,
     "Enable UA writes to writable DA items (da.allow_writes = true)"},
    {"sim", 0, "sim", "", Kind::Flag, "", Occurs::Once,
     "Use the built-in simulated DA source instead of COM"},
    {"sim_tags", 0, "sim-tags", "SIM_TAGS", Kind::Usize, "0", Occurs::Once,
     "With --sim: a generated DeltaV-style tree with this many tags instead of the small fixed "
     "catalog (for load tests; see also --sim-depth, --sim-path-len)"},
    {"sim_depth", 0, "sim-depth", "SIM_DEPTH", Kind::Usize, "11", Occurs::Once,
     "Folder depth of the generated tree (4..=11)"},
    {"sim_path_len", 0, "sim-path-len", "SIM_PATH_LEN", Kind::Usize, "250", Occurs::Once,
     "Longest generated item id, in characters"},
    {"keep_quickedit", 0, "keep-quickedit", "", Kind::Flag, "", Occurs::Once,
     "Keep the console's QuickEdit mode (by default it is turned off so a stray click in the "
     "window does not freeze output until you press Enter)"},
    {"log", 0, "log", "LOG", Kind::Text, "", Occurs::Once, ""},
};

constexpr ArgDef kListArgs[] = {
    {"host", 0, "host", "HOST", Kind::Text, "", Occurs::Once, ""},
};

// Positionals are filled in table order, whatever options are mixed in between; --down is the only
// option here that repeats.
constexpr ArgDef kBrowseArgs[] = {
    {"prog_id", 0, "", "PROG_ID", Kind::Text, "", Occurs::Positional, ""},
    {"host", 0, "host", "HOST", Kind::Text, "", Occurs::Once, ""},
    {"down", 0, "down", "DOWN", Kind::Text, "", Occurs::Repeat,
     "Step down into this branch (by browse name) before dumping; repeat for each level. Use "
     "this, not a slashed path, to target a subtree (names may contain \"/\"). Example: --down "
     "\"HSI\" --down \"DeltaV Network 1\" --down \"I/O - Assigned\""},
    {"out", 0, "out", "OUT", Kind::Path, "", Occurs::Once,
     "Write the tree to this file instead of the console"},
    {"max", 0, "max", "MAX", Kind::Usize, "0", Occurs::Once,
     "Stop after this many items (0 = all)"},
    {"depth", 0, "depth", "DEPTH", Kind::U32, "0", Occurs::Once,
     "Maximum branch depth below the starting point (0 = unlimited)"},
    {"types", 0, "types", "", Kind::Flag, "", Occurs::Once,
     "Also resolve each item's data type and access rights (slower)"},
    {"interactive", 'i', "interactive", "", Kind::Flag, "", Occurs::Once,
     "Open an interactive full-screen browser instead of a one-shot dump"},
    {"log", 0, "log", "LOG", Kind::Path, "", Occurs::Once,
     "Session log file for --interactive (default: korvo-browse.log)"},
    {"aliases", 0, "aliases", "ALIASES", Kind::Path, "", Occurs::Once,
     "Aliases CSV that --interactive appends to on 'a' (default: korvo-aliases.csv)"},
    {"filter", 0, "filter", "FILTER", Kind::Text, "", Occurs::Once, ""},
};

// items is PositionalAll and takes every remaining non-option word, so no positional after it
// could ever be filled.
constexpr ArgDef kReadArgs[] = {
    {"prog_id", 0, "", "PROG_ID", Kind::Text, "", Occurs::Positional, ""},
    {"items", 0, "", "ITEMS", Kind::Text, "", Occurs::PositionalAll, ""},
    {"host", 0, "host", "HOST", Kind::Text, "", Occurs::Once, ""},
    {"mode", 0, "mode", "MODE", Kind::Text, "device", Occurs::Once,
     "device (default), cache, or both (cache and device side by side)"},
    {"repeat", 0, "repeat", "REPEAT", Kind::U32, "1", Occurs::Once,
     "Read this many times (0 = until Ctrl-C)"},
    {"interval", 0, "interval", "INTERVAL", Kind::U64, "1000", Occurs::Once,
     "Milliseconds between reads (also the DA group update rate)"},
    {"groups", 0, "groups", "GROUPS", Kind::U32, "1", Occurs::Once,
     "Create this many DA groups before reading, to check whether the server limits groups per "
     "client (the AMS OPC server refuses a second group with a \"permission\" error)"},
};

// path is an optional positional; when it is absent, the field keeps its own default.
constexpr ArgDef kInitConfigArgs[] = {
    {"path", 0, "", "PATH", Kind::Path, "korvo.toml", Occurs::OptionalPos, ""},
    {"force", 0, "force", "", Kind::Flag, "", Occurs::Once, ""},
};

constexpr ArgDef kInstallArgs[] = {
    {"config", 'c', "config", "CONFIG", Kind::Path, "", Occurs::Required,
     "Path to the korvo.toml the service should use"},
    {"account", 0, "account", "ACCOUNT", Kind::Text, "", Occurs::Once,
     "Run the service as this account instead of LocalSystem (e.g. \".\\\\opcuser\")"},
    {"password", 0, "password", "PASSWORD", Kind::Text, "", Occurs::Once, "Password for --account"},
};

constexpr ArgDef kServiceArgs[] = {
    {"config", 'c', "config", "CONFIG", Kind::Path, "", Occurs::Required, ""},
};

// Built once as a function-local static; the array's order is the order of the root help's command
// list, and its size must equal the number of entries.
const std::array<CommandDef, 8>& commands() {
  static const std::array<CommandDef, 8> defs = {{
      {"run",
       "Run the bridge (reads korvo.toml from the current directory unless --config is given)",
       kRunArgs, false},
      {"list", "List the OPC DA servers registered on this machine (via OPCEnum)", kListArgs,
       false},
      {"browse", "Browse (dump) a DA server's address space as a tree", kBrowseArgs, false},
      {"read",
       "Read one or more items (from the device by default; --mode cache polls the server's "
       "cache with the items active, as a subscription does)",
       kReadArgs, false},
      {"init-config", "Write a commented example configuration file", kInitConfigArgs, false},
      {"install", "Install korvo as a Windows service (run from an elevated prompt)", kInstallArgs,
       false},
      {"uninstall", "Remove the korvo Windows service (run from an elevated prompt)", {}, false},
      {"service", "Internal: entry point the Service Control Manager launches", kServiceArgs, true},
  }};
  return defs;
}

// Linear lookup by exact name, hidden commands included; returns null for an unknown name.
const CommandDef* find_command(std::string_view name) {
  for (const auto& c : commands()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// ---- help and usage ----

std::string value_part(const ArgDef& a) {
  // Examples: an optional positional gives "[PATH]", a positional-all "<ITEMS>...", a required
  // positional "<PROG_ID>", a value option " <PORT>" with a leading space, and a flag an empty
  // string.
  if (a.positional()) {
    if (a.occurs == Occurs::OptionalPos) return fmt::format("[{}]", a.value_name);
    if (a.occurs == Occurs::PositionalAll) return fmt::format("<{}>...", a.value_name);
    return fmt::format("<{}>", a.value_name);
  }
  return a.kind == Kind::Flag ? std::string() : fmt::format(" <{}>", a.value_name);
}

// "--port <PORT>", as errors name an option.
std::string arg_name(const ArgDef& a) {
  if (a.positional()) return value_part(a);
  return fmt::format("--{}{}", a.long_name, value_part(a));
}

// "[OPTIONS]" appears only if some option is not required; required options and then positionals
// are spelled out. For install the result is "Usage: korvo install [OPTIONS] --config <CONFIG>".
std::string usage_line(const CommandDef& c) {
  std::string out = fmt::format("Usage: korvo {}", c.name);
  const bool options = std::any_of(c.args.begin(), c.args.end(), [](const ArgDef& a) {
    return !a.positional() && a.occurs != Occurs::Required;
  });
  if (options) out += " [OPTIONS]";
  for (const auto& a : c.args) {
    if (a.occurs == Occurs::Required) out += " " + arg_name(a);
  }
  for (const auto& a : c.args) {
    if (a.positional()) out += " " + value_part(a);
  }
  return out;
}

constexpr std::string_view kRootUsage = "Usage: korvo <COMMAND>";

// Rows of a help section: left column padded to a common width.
std::string help_rows(const std::vector<std::pair<std::string, std::string>>& rows) {
  // Rows with an empty right column print only their left text, yet still count toward the common
  // width.
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  std::string out;
  for (const auto& [left, right] : rows) {
    if (right.empty()) {
      out += fmt::format("  {}\n", left);
    } else {
      out += fmt::format("  {:<{}}  {}\n", left, width, right);
    }
  }
  return out;
}

// For example, "Stop after this many items (0 = all) [default: 0]"; an argument with neither help
// nor default gets an empty right column.
std::string arg_help(const ArgDef& a) {
  std::string text(a.help);
  if (!a.default_value.empty()) {
    if (!text.empty()) text += ' ';
    text += fmt::format("[default: {}]", a.default_value);
  }
  return text;
}

std::string command_help(const CommandDef& c) {
  std::string out = fmt::format("{}\n\n{}\n", c.about, usage_line(c));
  std::vector<std::pair<std::string, std::string>> positional;
  std::vector<std::pair<std::string, std::string>> options;
  for (const auto& a : c.args) {
    if (a.positional()) {
      positional.emplace_back(value_part(a), arg_help(a));
    } else {
      // Options without a short form are indented by four spaces, so that "--out" lines up under
      // the long name in "-c, --config".
      const std::string prefix = a.short_name ? fmt::format("-{}, ", a.short_name) : "    ";
      options.emplace_back(prefix + arg_name(a), arg_help(a));
    }
  }
  // Help is listed last and is handled before any other argument in parse_command.
  options.emplace_back("-h, --help", "Print help");
  if (!positional.empty()) out += "\nArguments:\n" + help_rows(positional);
  out += "\nOptions:\n" + help_rows(options);
  return out;
}

// Used for errors in "korvo help ..." so that they show the help command's usage instead of the
// root's.
constexpr std::string_view kHelpUsage = "Usage: korvo help [COMMAND]";

// The help sub-command's own help; it takes no options of its own.
std::string help_help() {
  return fmt::format("{}\n\n{}\n\nArguments:\n{}", kHelpAbout, kHelpUsage,
                     help_rows({{"[COMMAND]", "Print help for the subcommand(s)"}}));
}

// Hidden commands are left out, and "help" is added after the table's commands.
std::string root_help() {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& c : commands()) {
    if (!c.hidden) rows.emplace_back(std::string(c.name), std::string(c.about));
  }
  rows.emplace_back("help", std::string(kHelpAbout));
  return fmt::format("{}\n\n{}\n\nCommands:\n{}\nOptions:\n{}", kAbout, kRootUsage, help_rows(rows),
                     help_rows({{"-h, --help", "Print help"}, {"-V, --version", "Print version"}}));
}

// Every usage error gives exit code 2 and ends with a pointer to --help.
CliExit usage_error(std::string_view usage, std::string_view message) {
  return CliExit{
      fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, usage), true,
      2};
}

// Help and version texts exit with code 0.
CliExit help_exit(std::string text) {
  return CliExit{std::move(text), false, 0};
}

// ---- values ----

std::uint64_t kind_max(Kind k) {
  // Upper bound for each numeric kind; the non-numeric kinds return 0 and are never passed to
  // parse_decimal.
  switch (k) {
    case Kind::U16:
      return std::numeric_limits<std::uint16_t>::max();
    case Kind::U32:
      return std::numeric_limits<std::uint32_t>::max();
    case Kind::U64:
      return std::numeric_limits<std::uint64_t>::max();
    case Kind::Usize:
      return std::numeric_limits<std::size_t>::max();
    default:
      return 0;
  }
}

// ASCII decimal digits only; no sign, blank, prefix or exponent.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max,
                                           std::string& why) {
  // Rejects an empty word, any non-digit, and any value above max; leading zeros are accepted.
  if (text.empty()) {
    why = "a number is required";
    return std::nullopt;
  }
  std::uint64_t value = 0;
  bool too_big = false;
  for (char ch : text) {
    if (ch < '0' || ch > '9') {
      why = "not a decimal number";
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    // value*10+digit exceeds max exactly when value > (max-digit)/10 in integer division. For U16
    // (65535), value 6553 with digit 6 gives 6552, so 65536 is rejected, while digit 5 gives 6553
    // and 65535 passes. After an overflow the loop still checks every character, so a later
    // non-digit reports "not a decimal number".
    if (value > (max - digit) / 10) too_big = true;
    if (!too_big) value = value * 10 + digit;
  }
  if (too_big) {
    why = fmt::format("{} is not in 0..={}", text, max);
    return std::nullopt;
  }
  return value;
}

// "-5" counts as a value, so "--port -5" reaches parse_decimal and fails there, not as a missing
// value; "-" alone and "-x" do not count.
bool negative_number(std::string_view text) {
  return text.size() >= 2 && text[0] == '-' &&
         std::all_of(text.begin() + 1, text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// text holds the UTF-8 form, native the platform form used for paths, and number the parsed
// decimal for numeric kinds; a flag stores an empty Match.
struct Match {
  std::string text;
  std::filesystem::path native;
  std::uint64_t number = 0;
};

struct Matches {
  std::map<std::string_view, std::vector<Match>> values;

  // A flag is true when its id has any entry at all.
  bool flag(std::string_view id) const { return values.count(id) != 0; }
  // The first value of an id, or null; for non-repeating arguments it is the only one.
  const Match* one(std::string_view id) const {
    auto it = values.find(id);
    return it == values.end() || it->second.empty() ? nullptr : &it->second.front();
  }
  std::optional<std::string> text(std::string_view id) const {
    const Match* m = one(id);
    if (!m) return std::nullopt;
    return m->text;
  }
  std::optional<std::filesystem::path> path(std::string_view id) const {
    const Match* m = one(id);
    if (!m) return std::nullopt;
    return m->native;
  }
  std::vector<std::string> texts(std::string_view id) const {
    std::vector<std::string> out;
    auto it = values.find(id);
    if (it != values.end()) {
      for (const auto& m : it->second) out.push_back(m.text);
    }
    return out;
  }
  template <class T>
  void number(std::string_view id, T& field) const {
    // The cast narrows to the field type. parse_decimal kept the value within the kind's maximum,
    // so the field must be at least as wide as its kind.
    if (const Match* m = one(id)) field = static_cast<T>(m->number);
  }
  template <class T>
  void number(std::string_view id, std::optional<T>& field) const {
    if (const Match* m = one(id)) field = static_cast<T>(m->number);
  }
};

// Moves the parsed values into the command's fields; values not given keep
// the field's default, which is the parser default of the table.
CliCommand parse_cli_matches(const CommandDef& def, const Matches& m) {
  // Dereferencing text or path for required arguments relies on parse_command having already
  // rejected a missing one. The final return serves "service", the only table name that no earlier
  // branch handles.
  const std::string_view name = def.name;
  if (name == "run") {
    CliCommand::Run r;
    r.config = m.path("config");
    r.prog_id = m.text("prog_id");
    m.number("port", r.port);
    r.bind = m.text("bind");
    r.allow_writes = m.flag("allow_writes");
    r.sim = m.flag("sim");
    m.number("sim_tags", r.sim_tags);
    m.number("sim_depth", r.sim_depth);
    m.number("sim_path_len", r.sim_path_len);
    r.keep_quickedit = m.flag("keep_quickedit");
    r.log = m.text("log");
    return r;
  }
  if (name == "list") return CliCommand::List{m.text("host")};
  if (name == "browse") {
    CliCommand::Browse b;
    b.prog_id = *m.text("prog_id");
    b.host = m.text("host");
    b.down = m.texts("down");
    b.out = m.path("out");
    m.number("max", b.max);
    m.number("depth", b.depth);
    b.types = m.flag("types");
    b.interactive = m.flag("interactive");
    b.log = m.path("log");
    b.aliases = m.path("aliases");
    b.filter = m.text("filter");
    return b;
  }
  if (name == "read") {
    CliCommand::Read r;
    r.prog_id = *m.text("prog_id");
    r.items = m.texts("items");
    r.host = m.text("host");
    if (auto mode = m.text("mode")) r.mode = *mode;
    m.number("repeat", r.repeat);
    m.number("interval", r.interval);
    m.number("groups", r.groups);
    return r;
  }
  if (name == "init-config") {
    CliCommand::InitConfig c;
    if (auto p = m.path("path")) c.path = *p;
    c.force = m.flag("force");
    return c;
  }
  if (name == "install") {
    return CliCommand::Install{*m.path("config"), m.text("account"), m.text("password")};
  }
  if (name == "uninstall") return CliCommand::Uninstall{};
  return CliCommand::Service{*m.path("config")};
}

// The name an unknown argument is reported under: never the value of a
// "--name=value" form, which may be a password given to the wrong command.
std::string unknown_name(const CliArg& a) {
  // For example, "--password=secret" is reported as "--password"; "-x" and plain words are
  // reported as given.
  const std::string& t = a.text;
  if (t.rfind("--", 0) == 0) {
    const auto eq = t.find('=');
    if (eq != std::string::npos) return t.substr(0, eq);
  }
  return t;
}

std::variant<Cli, CliExit> parse_command(const CommandDef& def, std::span<const CliArg> args) {
  const std::string usage = usage_line(def);
  // -h/--help anywhere before "--" asks for this command's help, whatever
  // else is wrong.
  for (const auto& a : args) {
    // The help scan stops at "--", so a literal "--help" after it stays a positional value.
    if (a.text == "--") break;
    if (a.text == "-h" || a.text == "--help") return help_exit(command_help(def));
  }

  Matches m;
  // Positionals in table order; next_positional points at the one the next plain word fills.
  std::vector<const ArgDef*> positionals;
  for (const auto& a : def.args) {
    if (a.positional()) positionals.push_back(&a);
  }
  std::size_t next_positional = 0;

  // Invalid UTF-8 is refused only for Text. A Path value is kept in native form, which is what the
  // command field receives; numeric words are checked by parse_decimal.
  auto add_value = [&](const ArgDef& d, const CliArg& value) -> std::optional<CliExit> {
    Match match{value.text, value.native, 0};
    if (d.kind == Kind::Text && !value.valid) {
      return usage_error(usage, fmt::format("invalid UTF-8 in the value of '{}'", arg_name(d)));
    }
    if (d.kind != Kind::Text && d.kind != Kind::Path && d.kind != Kind::Flag) {
      std::string why;
      auto n = parse_decimal(value.text, kind_max(d.kind), why);
      if (!n) {
        return usage_error(
            usage, fmt::format("invalid value '{}' for '{}': {}", value.text, arg_name(d), why));
      }
      match.number = *n;
    }
    m.values[d.id].push_back(match);
    return std::nullopt;
  };

  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const CliArg& a = args[i];
    const std::string& t = a.text;
    if (!options_ended && t == "--") {
      options_ended = true;
      continue;
    }
    // A lone "-" is not an option and goes to the positionals; after "--", every word is
    // positional.
    const bool looks_like_option = !options_ended && t.size() > 1 && t[0] == '-';
    if (!looks_like_option) {
      if (next_positional >= positionals.size()) {
        return usage_error(usage, fmt::format("unexpected argument '{}' found", t));
      }
      const ArgDef& d = *positionals[next_positional];
      // A PositionalAll slot is never left, so every later plain word is added to it.
      if (d.occurs != Occurs::PositionalAll) ++next_positional;
      if (auto e = add_value(d, a)) return *e;
      continue;
    }

    // An option: "--name", "--name=value" or "-x".
    const ArgDef* def_found = nullptr;
    std::optional<std::string_view> inline_value;
    if (t.rfind("--", 0) == 0) {
      std::string_view name = std::string_view(t).substr(2);
      if (const auto eq = name.find('='); eq != std::string_view::npos) {
        inline_value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      for (const auto& d : def.args) {
        // Long names must match exactly, with no prefix abbreviation.
        if (!d.positional() && d.long_name == name) def_found = &d;
      }
    } else if (t.size() == 2) {
      for (const auto& d : def.args) {
        // Only a two-character "-x" is a short option; bundled flags and "-cVALUE" are reported as
        // unknown arguments.
        if (!d.positional() && d.short_name != 0 && d.short_name == t[1]) def_found = &d;
      }
    }
    if (!def_found) {
      return usage_error(usage, fmt::format("unexpected argument '{}' found", unknown_name(a)));
    }
    const ArgDef& d = *def_found;
    // The presence check covers flags too, so "--sim --sim" is an error; only Repeat options
    // collect several values.
    if (d.occurs != Occurs::Repeat && m.values.count(d.id) != 0) {
      return usage_error(
          usage, fmt::format("the argument '{}' cannot be used multiple times", arg_name(d)));
    }
    if (d.kind == Kind::Flag) {
      if (inline_value) {
        return usage_error(usage, fmt::format("the argument '{}' takes no value", arg_name(d)));
      }
      m.values[d.id].push_back(Match{});
      continue;
    }
    if (inline_value) {
      // The value is the rest of this argument; the name before '=' is ASCII,
      // so the native form splits at the same place.
      const std::size_t skip = t.size() - inline_value->size();
      // For example, "--out=tree.txt" is 14 characters with an 8-character value, so skip is 6 and
      // the native form is cut just after "--out=".
      CliArg value;
      value.text = std::string(*inline_value);
      value.valid = a.valid;
      value.native = std::filesystem::path(a.native.native().substr(skip));
      if (auto e = add_value(d, value)) return *e;
      continue;
    }
    const bool has_next = i + 1 < args.size();
    const std::string* next = has_next ? &args[i + 1].text : nullptr;
    // The next word is taken as the value unless it starts with "-" and is not a negative number.
    // So "--" after a value option is a missing value, while an empty word is accepted.
    if (!next || (next->size() > 0 && (*next)[0] == '-' && !negative_number(*next))) {
      return usage_error(
          usage, fmt::format("a value is required for '{}' but none was supplied", arg_name(d)));
    }
    ++i;
    if (auto e = add_value(d, args[i])) return *e;
  }

  // Required arguments.
  std::vector<std::string> missing;
  for (const auto& d : def.args) {
    // Required options and required positionals, PositionalAll included, need at least one value;
    // all missing arguments are listed together in table order.
    const bool required = d.occurs == Occurs::Required || d.occurs == Occurs::Positional ||
                          d.occurs == Occurs::PositionalAll;
    if (required && m.values.count(d.id) == 0) missing.push_back("  " + arg_name(d));
  }
  if (!missing.empty()) {
    std::string list;
    for (const auto& s : missing) list += "\n" + s;
    return usage_error(usage,
                       fmt::format("the following required arguments were not provided:{}", list));
  }
  return Cli{parse_cli_matches(def, m)};
}

}  // namespace

// The "-V" text: the name and version only.
std::string short_version_text() {
  return fmt::format("korvo {}", build_info().version);
}

// The "--version" text, with the build revision and time and two more lines taken from the build
// constants.
std::string long_version_text() {
  const auto& b = build_info();
  return fmt::format("korvo {} (build {}, {})\n{}\n{}", b.version, b.revision, b.build_time,
                     kManufacturer, kProductUri);
}

CliArg CliArg::from_native(std::filesystem::path::string_type native) {
  CliArg a;
#ifdef _WIN32
  // Valid UTF-16: every surrogate is part of a pair.
  for (std::size_t i = 0; i < native.size(); ++i) {
    const auto c = static_cast<unsigned>(native[i]);
    // A high surrogate followed by a low one skips both; any other surrogate marks the argument
    // invalid, but the text is still converted.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < native.size() &&
        static_cast<unsigned>(native[i + 1]) >= 0xDC00 &&
        static_cast<unsigned>(native[i + 1]) <= 0xDFFF) {
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      a.valid = false;
    }
  }
  a.text = platform::to_utf8(
      platform::wstring_view(reinterpret_cast<const WCHAR*>(native.data()), native.size()));
#else
  // On POSIX, bytes that are not valid UTF-8 get their text through a round trip via the wide
  // form, while native keeps the original bytes for paths.
  a.valid = detail::valid_utf8(native);
  a.text = a.valid ? native : platform::to_utf8(platform::to_wide(native));
#endif
  a.native = std::filesystem::path(std::move(native));
  return a;
}

// Words before the subcommand are scanned in order. Help and version switches take effect at once,
// "help" takes at most one command name, and any other dash word is an error. The first plain word
// must be a command, and everything after it goes to parse_command.
std::variant<Cli, CliExit> parse_cli(std::span<const CliArg> args) {
  // With no words at all, the root help is returned as an error exit with code 2, not as plain
  // help.
  if (args.empty()) return CliExit{root_help(), true, 2};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& t = args[i].text;
    if (t == "-h" || t == "--help") return help_exit(root_help());
    if (t == "-V") return help_exit(short_version_text() + "\n");
    if (t == "--version") return help_exit(long_version_text() + "\n");
    // "help help" prints the help command's own help; "help run extra" is an error naming "extra".
    if (t == "help") {
      if (i + 1 == args.size()) return help_exit(root_help());
      const std::string& name = args[i + 1].text;
      if (name == "-h" || name == "--help") return help_exit(root_help());
      const CommandDef* c = find_command(name);
      const bool itself = name == "help";
      // An argument with invalid text never names a command, even if its converted text matches
      // one.
      if ((!c && !itself) || !args[i + 1].valid) {
        return usage_error(kHelpUsage, fmt::format("unrecognized subcommand '{}'", name));
      }
      if (i + 2 < args.size()) {
        return usage_error(kHelpUsage,
                           fmt::format("unexpected argument '{}' found", args[i + 2].text));
      }
      return help_exit(itself ? help_help() : command_help(*c));
    }
    if (t.size() > 1 && t[0] == '-') {
      return usage_error(kRootUsage,
                         fmt::format("unexpected argument '{}' found", unknown_name(args[i])));
    }
    const CommandDef* c = args[i].valid ? find_command(t) : nullptr;
    if (!c) return usage_error(kRootUsage, fmt::format("unrecognized subcommand '{}'", t));
    return parse_command(*c, args.subspan(i + 1));
  }
  return CliExit{root_help(), true, 2};
}

// Turns UTF-8 strings into native arguments (through the wide form on Windows), so they pass
// through the same validity checks as real command-line words.
std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args) {
  std::vector<CliArg> converted;
  converted.reserve(args.size());
  for (const auto& a : args) {
#ifdef _WIN32
    const auto wide = platform::to_wide(a);
    converted.push_back(CliArg::from_native(
        std::wstring(reinterpret_cast<const wchar_t*>(wide.data()), wide.size())));
#else
    converted.push_back(CliArg::from_native(a));
#endif
  }
  return parse_cli(std::span<const CliArg>(converted));
}

}  // namespace korvo
