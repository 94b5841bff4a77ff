/*
 * Exercises load_config on real files: reading, the UTF-8 check, parse errors, and rebasing
 * relative paths onto the directory of the file, together with the detail path helpers that do the
 * rebasing by Windows rules. It also checks default_host_name's environment order,
 * normalize_endpoint_path, the derived names and rate cleanup of complete_config, and the order of
 * validate_config's rules. TempDir and HostEnv are scoped helpers that undo their change in the
 * destructor, so tests in one process see neither each other's files nor each other's variables.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/internal.h"
#include "config/log_filter.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;

// A fresh directory for one test, removed afterwards.
class TempDir {
 public:
  // The name joins the process id with a per-process counter, so two TempDirs in one test, or
  // tests in parallel processes, get different paths; any leftover with the same name is removed
  // first.
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("korvo-config-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  // Removes the whole tree, including every file written through write().
  ~TempDir() { fs::remove_all(path_); }
  // Binary mode keeps the bytes exactly as given, which the invalid-UTF-8 case depends on; the
  // full path is returned as a string to hand straight to load_config.
  std::string write(const std::string& name, const std::string& content) const {
    const fs::path p = path_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  const fs::path& path() const { return path_; }

 private:
  // Inline static, so all instances share one counter; it only grows, so a name is not repeated
  // within a process.
  static inline int counter_ = 0;
  fs::path path_;
};

// Sets (or unsets, with nullopt) the two host name variables for one test.
class HostEnv {
 public:
  // Both variables are saved before either is set, so the destructor can bring back the prior
  // state exactly, including a variable that was absent.
  HostEnv(std::optional<std::string> computername, std::optional<std::string> hostname) {
    save("COMPUTERNAME");
    save("HOSTNAME");
    set("COMPUTERNAME", computername);
    set("HOSTNAME", hostname);
  }
  ~HostEnv() {
    // Restores each saved variable; one that was absent (nullopt) is unset again rather than set
    // to empty.
    for (const auto& [name, value] : saved_) set(name, value);
  }

 private:
  void save(const char* name) {
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  // nullopt means unset, which differs from an empty value: DefaultHostName gives the two
  // different results.
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Relative paths from the file and from the defaults are joined onto the directory holding the
// file: with the file at <dir>/korvo.toml, the default pki becomes <dir>/pki.
TEST(LoadConfig, RelativePathsAreTakenFromTheFilesDirectory) {
  TempDir dir;
  const std::string base = dir.path().string();
  const std::string path =
      dir.write("korvo.toml", "[log]\ndir = \"logs\"\n[ua]\naliases_csv = \"sub/aliases.csv\"\n");
  const Config c = load_config(path).value();
  EXPECT_EQ(c.ua.pki_dir, base + "/pki");
  EXPECT_EQ(c.log.dir, base + "/logs");
  EXPECT_EQ(c.ua.aliases_csv, base + "/sub/aliases.csv");

  // Absolute paths, a blank log directory and an unset alias file stay.
  const Config d =
      load_config(dir.write("abs.toml", "[log]\ndir = \"  \"\n[ua]\npki_dir = 'C:\\pki'\n"))
          .value();
  // The single-quoted TOML string keeps the backslash; the drive path counts as absolute and
  // stays. A log directory of blanks is left untouched, and an unset alias file stays unset.
  EXPECT_EQ(d.ua.pki_dir, "C:\\pki");
  EXPECT_EQ(d.log.dir, "  ");
  EXPECT_FALSE(d.ua.aliases_csv);
}

// A bare file name has an empty parent, and joining onto "" returns the path as it is (see the
// join_path case {"", "pki"}).
TEST(LoadConfig, ABareFileNameRebasesNothing) {
  TempDir dir;
  dir.write("korvo.toml", "[ua]\naliases_csv = \"aliases.csv\"\n");
  const fs::path before = fs::current_path();
  // The working directory is changed for the relative load and put back before any assertion, so a
  // failing ASSERT cannot leave it changed for later tests.
  fs::current_path(dir.path());
  Result<Config> r = load_config("korvo.toml");
  fs::current_path(before);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->ua.pki_dir, "pki");
  EXPECT_EQ(r->log.dir, "logs");
  EXPECT_EQ(r->ua.aliases_csv, "aliases.csv");
}

// A relative directory is kept relative: the parent of "sub/k2.toml" is "sub", so pki becomes
// "sub/pki"; the parent of "./k3.toml" is ".", which gives "./logs".
TEST(LoadConfig, ARelativeDirectoryRebasesIntoThatDirectory) {
  TempDir dir;
  fs::create_directories(dir.path() / "sub");
  dir.write("sub/k2.toml", "[ua]\naliases_csv = \"a.csv\"\n");
  // An empty file still loads, with every default in place and rebased.
  dir.write("k3.toml", "");
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  Result<Config> sub = load_config("sub/k2.toml");
  Result<Config> dot = load_config("./k3.toml");
  fs::current_path(before);
  ASSERT_TRUE(sub.ok()) << sub.error().text();
  EXPECT_EQ(sub->ua.pki_dir, "sub/pki");
  EXPECT_EQ(sub->log.dir, "sub/logs");
  EXPECT_EQ(sub->ua.aliases_csv, "sub/a.csv");
  ASSERT_TRUE(dot.ok()) << dot.error().text();
  EXPECT_EQ(dot->log.dir, "./logs");
}

// The name is spelled as escaped UTF-8 bytes so the test does not depend on how the source file is
// encoded; path_from_utf8 must give a path whose name on disk is those same bytes.
TEST(PathFromUtf8, NonAsciiNamesReachTheFileSystemUnchanged) {
  TempDir dir;
  const std::string name = "K\xc3\xbchlung \xe6\xb8\xa9\xe5\xba\xa6 \xf0\x9f\x94\xa5";
  const std::string utf8 = dir.path().string() + "/" + name;
  const fs::path made = path_from_utf8(utf8);
  ASSERT_TRUE(fs::create_directory(made));
  std::ofstream(made / "korvo.toml") << "log_level = \"debug\"\n";
  // The directory as listed carries the same UTF-8 name, and the
  // configuration reader opens the file through the same text.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    // u8string yields UTF-8 whatever the platform's native path encoding, and it is copied byte
    // for byte into a std::string to compare with the input.
    const std::u8string n = e.path().filename().u8string();
    names.emplace_back(n.begin(), n.end());
  }
  EXPECT_EQ(names, std::vector<std::string>{name});
  const Result<Config> c = load_config(utf8 + "/korvo.toml");
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->log_level, "debug");
  // Rebasing keeps the UTF-8 text as well: the log directory is the input text plus "/logs".
  EXPECT_EQ(c->log.dir, utf8 + "/logs");
}

// Each failure reads "cannot read <path>: <cause>" or "cannot parse <path>: <cause>", with the
// path exactly as it was passed in.
TEST(LoadConfig, FailuresNameThePathAndTheCause) {
  TempDir dir;
  const std::string missing = (dir.path() / "missing.toml").string();
  Result<Config> r = load_config(missing);
  ASSERT_FALSE(r.ok());
  // The cause is the system's text for a missing file.
  EXPECT_EQ(r.error().text(), "cannot read " + missing + ": No such file or directory");

  // A lone \xe9 byte is not valid UTF-8, so the file is refused while reading, before any parsing.
  const std::string latin1 = dir.write("latin1.toml", "log_level = \"caf\xe9\"\n");
  r = load_config(latin1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "cannot read " + latin1 + ": stream did not contain valid UTF-8");

  const std::string bad = dir.write("bad.toml", "[log]\nkeep = -1\n");
  r = load_config(bad);
  ASSERT_FALSE(r.ok());
  // The expected cause comes from parse_config_text on the same text rather than being written
  // out, so this checks only how the load wraps a parse error.
  EXPECT_EQ(r.error().text(),
            "cannot parse " + bad + ": " + parse_config_text("[log]\nkeep = -1\n").error().text());
}

// parent_path gives nullopt when there is nothing above: an empty path or a bare drive root. A
// bare file name gives "", a drive root keeps its separator ("C:\"), and a doubled separator
// before the name is dropped.
TEST(ConfigPaths, WindowsRules) {
  struct Case {
    const char* path;
    std::optional<std::string> parent;
  };
  for (const Case& c : std::vector<Case>{{"korvo.toml", ""},
                                         {"C:\\cfg\\korvo.toml", "C:\\cfg"},
                                         {"C:\\korvo.toml", "C:\\"},
                                         {"/etc/korvo/korvo.toml", "/etc/korvo"},
                                         {"cfg/sub//korvo.toml", "cfg/sub"},
                                         {"", std::nullopt},
                                         {"C:\\", std::nullopt}}) {
    EXPECT_EQ(detail::parent_path(c.path), c.parent) << c.path;
  }
  struct Join {
    const char* base;
    const char* path;
    const char* joined;
  };
  // join_path keeps a second part that is absolute (drive or UNC share). A rooted path without a
  // drive, "\pki", takes the base's drive, giving C:\pki, and a base that already ends in a
  // separator does not get a second one.
  for (const Join& j : std::vector<Join>{{"", "pki", "pki"},
                                         {"C:\\cfg", "pki", "C:\\cfg\\pki"},
                                         {"C:\\", "pki", "C:\\pki"},
                                         {"/etc/korvo", "pki", "/etc/korvo/pki"},
                                         {"C:\\cfg", "D:\\pki", "D:\\pki"},
                                         {"C:\\cfg", "\\\\srv\\share\\pki", "\\\\srv\\share\\pki"},
                                         {"C:\\cfg", "\\pki", "C:\\pki"},
                                         // A base without a separator takes the platform's.
                                         {"cfg", "pki", "cfg/pki"},
                                         {".", "logs", "./logs"}}) {
    EXPECT_EQ(detail::join_path(j.base, j.path), j.joined) << j.base << " + " << j.path;
  }
  // A drive with a forward slash is absolute; a drive-relative "C:x" and a rooted "\x" are not,
  // which is why "\pki" above was joined with the base.
  EXPECT_TRUE(detail::is_absolute_path("c:/x"));
  EXPECT_FALSE(detail::is_absolute_path("C:x"));
  EXPECT_FALSE(detail::is_absolute_path("\\x"));
}

// COMPUTERNAME comes first and is used untrimmed (" PC1 "). An empty or blank COMPUTERNAME gives
// "localhost" without trying HOSTNAME, but the \xff value falls through to HOSTNAME; a blank or
// missing HOSTNAME also gives "localhost".
TEST(DefaultHostName, EnvironmentOrder) {
  struct Case {
    std::optional<std::string> computername, hostname;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"PC1", "h", "PC1"},
      {" PC1 ", "h", " PC1 "},
      {std::nullopt, "h", "h"},
      {"", "h", "localhost"},
      {" \t", "h", "localhost"},
      {"\xff", "h", "h"},
      {std::nullopt, " ", "localhost"},
      {std::nullopt, std::nullopt, "localhost"},
  };
  for (const auto& c : cases) {
    // HostEnv lives inside the loop, so each case restores the environment before the next case
    // sets it.
    HostEnv env(c.computername, c.hostname);
    EXPECT_EQ(default_host_name(), c.want) << c.computername.value_or("<unset>");
  }
}

// Blanks at both ends are trimmed, trailing slashes are dropped and a leading slash is added;
// empty input or only slashes gives "/", while a leading "//" is kept as written ("//a").
TEST(NormalizeEndpointPath, Forms) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"", "/"},
      {"/", "/"},
      {"korvo", "/korvo"},
      {"/korvo/", "/korvo"},
      {" /korvo// ", "/korvo"},
      {"a/b/", "/a/b"},
      {"//a", "//a"},
      {"///", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_endpoint_path(in), want) << in;
}

// complete_config takes the host from default_host_name only when ua.host is empty, but the
// application and namespace URIs always use the machine's name: with ua.host "public-name" the URI
// is still "urn:PC1:korvo". An empty ProgID gives the root name "OPC DA" and the namespace suffix
// "sim".
TEST(CompleteConfig, FillsDerivedValuesFromTheMachinesName) {
  HostEnv env("PC1", std::nullopt);
  Config c = default_config();
  complete_config(c);
  EXPECT_EQ(c.ua.host, "PC1");
  EXPECT_EQ(c.ua.application_uri, "urn:PC1:korvo");
  EXPECT_EQ(c.ua.root_name, "OPC DA");
  EXPECT_EQ(c.ua.namespace_uri, "urn:PC1:korvo:sim");
  EXPECT_EQ(c.ua.endpoint_path, "/");
  EXPECT_EQ(c.da.sampling_rates_ms, default_da_config().sampling_rates_ms);

  Config other = default_config();
  other.da.prog_id = "Vendor.Server.1";
  other.ua.host = "public-name";
  // A blank application URI counts as unset and is replaced, and the endpoint path is normalized
  // the same way as in NormalizeEndpointPath.
  other.ua.application_uri = " \t";
  other.ua.endpoint_path = " korvo/ ";
  complete_config(other);
  EXPECT_EQ(other.ua.host, "public-name");
  EXPECT_EQ(other.ua.application_uri, "urn:PC1:korvo");
  EXPECT_EQ(other.ua.root_name, "Vendor.Server.1");
  EXPECT_EQ(other.ua.namespace_uri, "urn:PC1:korvo:Vendor.Server.1");
  EXPECT_EQ(other.ua.endpoint_path, "/korvo");

  // A ProgID of blanks is not empty; names set in the file, even empty, stay.
  Config blanks = default_config();
  // A ProgID of blanks is used verbatim, both as root name and as namespace suffix.
  blanks.da.prog_id = "  ";
  complete_config(blanks);
  EXPECT_EQ(blanks.ua.root_name, "  ");
  EXPECT_EQ(blanks.ua.namespace_uri, "urn:PC1:korvo:  ");
  Config set = default_config();
  set.ua.root_name = "";
  set.ua.namespace_uri = "";
  complete_config(set);
  EXPECT_EQ(set.ua.root_name, "");
  EXPECT_EQ(set.ua.namespace_uri, "");

  // A second run over an already completed config changes nothing.
  Config twice = other;
  complete_config(twice);
  EXPECT_EQ(twice, other);
}

// Rates are sorted ascending with zeros and duplicates removed, e.g. {5000, 0, 1000, 5000} gives
// {1000, 5000}; if nothing is left, the default rates come back.
TEST(CompleteConfig, CleansSamplingRates) {
  HostEnv env("PC1", std::nullopt);
  const std::vector<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>> cases = {
      {{5000, 0, 1000, 5000}, {1000, 5000}},
      {{0}, {1000, 5000, 60000}},
      {{}, {1000, 5000, 60000}},
      {{4294967295u, 7, 7}, {7, 4294967295u}},
  };
  for (const auto& [in, want] : cases) {
    Config c = default_config();
    c.da.sampling_rates_ms = in;
    complete_config(c);
    EXPECT_EQ(c.da.sampling_rates_ms, want);
  }
}

// Each case changes one or two defaults and expects either success or the message of the first
// rule that fails, which shows the order: the chunk rule is checked before the security rule, and
// the rotation rule before the string-length rule.
TEST(ValidateConfig, RulesInOrder) {
  std::string filter_error;
  // The expected event-log message embeds this exact text, so both sides come from the same
  // validator.
  ASSERT_FALSE(validate_filter("korvo=loud", filter_error));

  struct Case {
    const char* what;
    std::function<void(Config&)> change;
    std::string message;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"defaults", [](Config&) {}, ""},
      {"no rates", [](Config& c) { c.da.sampling_rates_ms.clear(); },
       "da.sampling_rates_ms must list at least one rate"},
      {"add_chunk 0", [](Config& c) { c.da.add_chunk = 0; },
       "da.add_chunk and da.read_chunk must be > 0"},
      {"read_chunk 0", [](Config& c) { c.da.read_chunk = 0; },
       "da.add_chunk and da.read_chunk must be > 0"},
      {"read timeout 0", [](Config& c) { c.da.read_timeout_ms = 0; },
       "da.read_timeout_ms and da.write_timeout_ms must be > 0"},
      {"write timeout 0", [](Config& c) { c.da.write_timeout_ms = 0; },
       "da.read_timeout_ms and da.write_timeout_ms must be > 0"},
      {"limp 0 in auto", [](Config& c) { c.da.limp_after_s = 0; },
       "da.limp_after_s must be > 0 in auto read mode (use read_mode = \"device\" for device "
       "reads from the start)"},
      {"limp 0 in cache",
       [](Config& c) {
         // limp_after_s = 0 is refused only in auto read mode; cache and device modes accept it.
         c.da.limp_after_s = 0;
         c.da.read_mode = ReadMode::Cache;
       },
       ""},
      {"limp 0 in device",
       [](Config& c) {
         c.da.limp_after_s = 0;
         c.da.read_mode = ReadMode::Device;
       },
       ""},
      {"no security", [](Config& c) { c.ua.security.clear(); },
       "ua.security must list at least one endpoint profile"},
      {"nobody can log in", [](Config& c) { c.ua.anonymous = false; },
       "ua.anonymous is false and no ua.users are configured: nobody could log in"},
      {"users only",
       [](Config& c) {
         c.ua.anonymous = false;
         // Only an empty user list is refused; a user with an empty name and password passes.
         c.ua.users = {{"", ""}};
       },
       ""},
      {"rotation Daily", [](Config& c) { c.log.rotation = "Daily"; },
       "log.rotation must be \"daily\", \"hourly\", or \"never\""},
      {"rotation with blanks", [](Config& c) { c.log.rotation = " daily"; },
       "log.rotation must be \"daily\", \"hourly\", or \"never\""},
      {"rotation unused",
       [](Config& c) {
         // The rotation is checked only when log.dir is not blank, so a bad rotation with a blank
         // directory passes.
         c.log.rotation = "Daily";
         c.log.dir = " ";
       },
       ""},
      {"event log filter unused", [](Config& c) { c.log.eventlog_level = "korvo=loud"; }, ""},
      {"event log filter",
       [](Config& c) {
         // The event-log filter is validated only when the event log is on.
         c.log.eventlog = true;
         c.log.eventlog_level = "korvo=loud";
       },
       "log.eventlog_level is not a valid tracing filter: " + filter_error},
      {"message size 0", [](Config& c) { c.ua.max_message_size = 0; },
       "ua.max_message_size and ua.max_chunk_count must be > 0"},
      {"chunk count 0", [](Config& c) { c.ua.max_chunk_count = 0; },
       "ua.max_message_size and ua.max_chunk_count must be > 0"},
      {"array length 0", [](Config& c) { c.ua.max_array_length = 0; },
       "ua.max_array_length and ua.max_string_length must be > 0"},
      {"string length 0", [](Config& c) { c.ua.max_string_length = 0; },
       "ua.max_array_length and ua.max_string_length must be > 0"},
      // The first broken rule wins.
      {"rules 2 and 5",
       [](Config& c) {
         c.ua.security.clear();
         c.da.read_chunk = 0;
       },
       "da.add_chunk and da.read_chunk must be > 0"},
      {"rules 7 and 10",
       [](Config& c) {
         c.ua.max_string_length = 0;
         c.log.rotation = "weekly";
       },
       "log.rotation must be \"daily\", \"hourly\", or \"never\""},
  };
  for (const auto& c : cases) {
    Config config = default_config();
    c.change(config);
    const Result<void> r = validate_config(config);
    if (c.message.empty()) {
      EXPECT_TRUE(r.ok()) << c.what << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().text(), c.message) << c.what;
    }
  }
}

}  // namespace
}  // namespace korvo
