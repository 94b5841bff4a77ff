/*
 * Tests `parse_config_text`, which reads a TOML document into a `Config` or returns an error
 * report. `read_ok` and `report_of` run the parser and flag the wrong outcome through gtest, but
 * still return a value the caller can compare. `message_of` keeps only the report's last line, so
 * the message cases can ignore position and layout. The tests cover: defaults, every key reaching
 * its field, equivalent section and value forms, the wording for each error kind, reporting the
 * first error in document order, the report's gutter and caret layout, and the masking of
 * passwords in reports.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "config/internal.h"

namespace korvo {
namespace {

// Records a failed parse as a non-fatal failure that shows the document and error text, then
// returns a default `Config`, so the caller's own comparison still runs and reports the mismatch.
Config read_ok(std::string_view doc) {
  Result<Config> r = parse_config_text(doc);
  EXPECT_TRUE(r.ok()) << doc << "\n" << (r.ok() ? "" : r.error().text());
  return r.ok() ? r.value() : Config{};
}

// The reverse of `read_ok`: expects the parse to fail and returns the whole multi-line report, or
// an empty string if the document unexpectedly parsed.
std::string report_of(std::string_view doc) {
  Result<Config> r = parse_config_text(doc);
  EXPECT_FALSE(r.ok()) << doc;
  return r.ok() ? std::string() : r.error().text();
}

// The message: the last line of the report.
std::string message_of(std::string_view doc) {
  std::string report = report_of(doc);
  // Drops one trailing newline, so `rfind` finds the break before the last line rather than the
  // final terminator. For example, "A\nB\n" becomes "A\nB", `rfind` gives 1 and `substr(2)` is
  // "B". With no newline at all, `rfind` gives npos, npos + 1 wraps to 0, and the whole report is
  // returned.
  if (!report.empty() && report.back() == '\n') report.pop_back();
  return report.substr(report.rfind('\n') + 1);
}

// Expected-key list printed for an unknown key under `[da]`. The names follow the order the reader
// lists them in, and with more than two names the list takes the "one of" form.
const char* const kDaKeys =
    "one of `prog_id`, `clsid`, `host`, `client_name`, `sampling_rates_ms`, "
    "`deadband_percent`, `source_timestamp`, `read_mode`, `limp_after_s`, `limp_retry_s`, "
    "`browse_root`, `leaf_filter`, `flat_separator`, `browse_cache_s`, `read_cache_ms`, "
    "`deactivate_grace_s`, `ondemand_idle_s`, `allow_writes`, `write_timeout_ms`, "
    "`read_timeout_ms`, `reconnect_s`, `add_chunk`, `read_chunk`, `delivery`";
// Expected-key list for an unknown key under `[ua]`, in the order the reader lists them.
const char* const kUaKeys =
    "one of `application_name`, `application_uri`, `product_uri`, `manufacturer`, `host`, "
    "`bind`, `port`, `endpoint_path`, `max_message_size`, `max_chunk_count`, "
    "`max_array_length`, `max_string_length`, `max_nodes_per_read`, `max_nodes_per_browse`, "
    "`max_monitored_items_per_call`, `max_monitored_items_per_sub`, "
    "`max_subscriptions_per_session`, `max_notifications_per_publish`, "
    "`max_pending_publish_requests`, `security`, `anonymous`, `users`, `trust_client_certs`, "
    "`pki_dir`, `root_name`, `namespace_uri`, `diagnostics`, `aliases_csv`, `aliases_folder`";
// Expected-key list for `[log]`. The positional array form of `log` assigns its elements in this
// same order.
const char* const kLogKeys =
    "one of `dir`, `rotation`, `keep`, `eventlog`, `eventlog_level`, `requests`, `timing`";

// Five documents must all equal `default_config()`: empty, comments and blank lines only, three
// bare headers, three empty inline tables, and three empty arrays. So an empty array section also
// reads as all defaults.
TEST(ReadConfig, EmptyOrCommentOnlyDocumentsAndEmptySectionsGiveTheDefaults) {
  for (const char* doc : {"", "# nothing here\n\n   # at all\n", "[log]\n[da]\n[ua]\n",
                          "log = {}\nda = {}\nua = {}\n", "log = []\nda = []\nua = []\n"}) {
    EXPECT_EQ(read_ok(doc), default_config()) << doc;
  }
}

// Sets each key of every section once. 4294967295 and 65535 are the largest u32 and u16 values, so
// they test the upper edge of those widths. `security` repeats "none", and `users` mixes a table
// entry with a two-element array entry.
TEST(ReadConfig, EveryKeyReachesItsField) {
  const Config c = read_ok(R"(
log_level = "debug"
[log]
dir = "L"
rotation = "hourly"
keep = 7
eventlog = true
eventlog_level = "warn"
requests = true
timing = true
[da]
prog_id = "Vendor.Server.1"
clsid = "{0000}"
host = "plc-host"
client_name = "me"
sampling_rates_ms = [250, 0, 4294967295]
deadband_percent = 2.5
source_timestamp = "poll"
read_mode = "cache"
limp_after_s = 11
limp_retry_s = 12
browse_root = "Root"
leaf_filter = "*.PV"
flat_separator = "/"
browse_cache_s = 13
read_cache_ms = 14
deactivate_grace_s = 15
ondemand_idle_s = 16
allow_writes = true
write_timeout_ms = 17
read_timeout_ms = 18
reconnect_s = 19
add_chunk = 20
read_chunk = 21
delivery = "poll"
[ua]
application_name = "app"
application_uri = "urn:app"
product_uri = "https://p"
manufacturer = "M"
host = "h"
bind = "127.0.0.1"
port = 65535
endpoint_path = "/x"
max_message_size = 101
max_chunk_count = 102
max_array_length = 103
max_string_length = 104
max_nodes_per_read = 105
max_nodes_per_browse = 106
max_monitored_items_per_call = 107
max_monitored_items_per_sub = 108
max_subscriptions_per_session = 109
max_notifications_per_publish = 110
max_pending_publish_requests = 0
security = ["aes256-sha256-rsapss-sign-encrypt", "basic256sha256-sign", "none", "none"]
anonymous = false
users = [{ user = "u1", pass = "p1" }, ["u2", "p2"]]
trust_client_certs = true
pki_dir = "P"
root_name = ""
namespace_uri = "urn:ns"
diagnostics = false
aliases_csv = "a.csv"
aliases_folder = "AF"
)");
  // Starts from the defaults, so only fields named in the document need assigning. `LogConfig` is
  // built positionally as dir, rotation, keep, eventlog, eventlog_level, requests, timing.
  Config want = default_config();
  want.log_level = "debug";
  want.log = LogConfig{"L", "hourly", 7, true, "warn", true, true};
  DaConfig& da = want.da;
  da.prog_id = "Vendor.Server.1";
  da.clsid = "{0000}";
  da.host = "plc-host";
  da.client_name = "me";
  // The middle 0 shows zero is a valid sampling rate, not a removed entry.
  da.sampling_rates_ms = {250, 0, 4294967295u};
  da.deadband_percent = 2.5f;
  da.source_timestamp = TimestampMode::Poll;
  da.read_mode = ReadMode::Cache;
  da.limp_after_s = 11;
  da.limp_retry_s = 12;
  da.browse_root = "Root";
  da.leaf_filter = "*.PV";
  da.flat_separator = "/";
  da.browse_cache_s = 13;
  da.read_cache_ms = 14;
  da.deactivate_grace_s = 15;
  da.ondemand_idle_s = 16;
  da.allow_writes = true;
  da.write_timeout_ms = 17;
  da.read_timeout_ms = 18;
  da.reconnect_s = 19;
  da.add_chunk = 20;
  da.read_chunk = 21;
  da.delivery = DeliveryMode::Poll;
  UaConfig& ua = want.ua;
  ua.application_name = "app";
  ua.application_uri = "urn:app";
  ua.product_uri = "https://p";
  ua.manufacturer = "M";
  ua.host = "h";
  ua.bind = "127.0.0.1";
  ua.port = 65535;
  ua.endpoint_path = "/x";
  ua.max_message_size = 101;
  ua.max_chunk_count = 102;
  ua.max_array_length = 103;
  ua.max_string_length = 104;
  ua.max_nodes_per_read = 105;
  ua.max_nodes_per_browse = 106;
  ua.max_monitored_items_per_call = 107;
  ua.max_monitored_items_per_sub = 108;
  ua.max_subscriptions_per_session = 109;
  ua.max_notifications_per_publish = 110;
  ua.max_pending_publish_requests = 0;
  // The list keeps document order and its duplicate "none"; it is not deduplicated or sorted.
  ua.security = {SecurityProfile::Aes256Sha256RsaPssSignEncrypt,
                 SecurityProfile::Basic256Sha256Sign, SecurityProfile::None, SecurityProfile::None};
  ua.anonymous = false;
  // Both the `{ user, pass }` table and the `[user, pass]` array give the same `UserCredential`.
  ua.users = {{"u1", "p1"}, {"u2", "p2"}};
  ua.trust_client_certs = true;
  ua.pki_dir = "P";
  ua.root_name = "";
  ua.namespace_uri = "urn:ns";
  ua.diagnostics = false;
  ua.aliases_csv = "a.csv";
  ua.aliases_folder = "AF";
  EXPECT_EQ(c, want);
}

// Four ways to write `keep = 10`: header, inline table, dotted key, and positional array. The
// array form gives dir, rotation, keep, and the result must equal the default log, so "logs" and
// "daily" must match the default dir and rotation.
TEST(ReadConfig, SectionFormsReadTheSame) {
  LogConfig keep10 = default_log_config();
  keep10.keep = 10;
  for (const char* doc : {"[log]\nkeep = 10\n", "log = { keep = 10 }\n", "log.keep = 10\n",
                          "log = [\"logs\", \"daily\", 10]\n"}) {
    EXPECT_EQ(read_ok(doc).log, keep10) << doc;
  }

  // Array forms: missing trailing keys take their defaults, extra elements
  // are not read.
  DaConfig da = default_da_config();
  da.prog_id = "Vendor.Server.1";
  // A one-element array sets only the first `[da]` field; every later field keeps its default.
  EXPECT_EQ(read_ok("da = [\"Vendor.Server.1\"]").da, da);
  UaConfig ua = default_ua_config();
  ua.application_name = "n";
  ua.application_uri = "urn:u";
  EXPECT_EQ(read_ok("ua = [\"n\", \"urn:u\"]").ua, ua);
  // Nine elements: the first seven fill every `LogConfig` field in order, and "extra" and 5 are
  // ignored without a type check.
  EXPECT_EQ(read_ok("log = [\"d\", \"never\", 1, true, \"x\", true, true, \"extra\", 5]").log,
            (LogConfig{"d", "never", 1, true, "x", true, true}));

  DaConfig chunk10 = default_da_config();
  chunk10.read_chunk = 10;
  // A section with no trailing newline after its last value still reads.
  EXPECT_EQ(read_ok("[da]\nread_chunk = 10").da, chunk10);
}

TEST(ReadConfig, ValueForms) {
  // An enumeration value may be a bare string, or a table with exactly one key whose value is an
  // empty table or empty array. The table can be written inline, as a header, or with a dotted
  // key.
  for (const char* doc : {"[da]\nread_mode = \"device\"", "[da]\nread_mode = { device = {} }",
                          "[da]\nread_mode = { device = [] }", "[da.read_mode]\ndevice = {}",
                          "[da]\nread_mode.device = {}"}) {
    EXPECT_EQ(read_ok(doc).da.read_mode, ReadMode::Device) << doc;
  }
  // Security entries may mix the one-key table form and the string form in one list.
  EXPECT_EQ(
      read_ok("[ua]\nsecurity = [{ basic256sha256-sign = {} }, \"none\"]").ua.security,
      (std::vector<SecurityProfile>{SecurityProfile::Basic256Sha256Sign, SecurityProfile::None}));
  // An integer is accepted where f32 is expected; the reverse (float for an integer) is rejected
  // in `RecordLevelMessages`.
  EXPECT_EQ(read_ok("[da]\ndeadband_percent = 1").da.deadband_percent, 1.0f);
  // Optional fields keep an empty string or a zero as an engaged value; only an absent key leaves
  // them empty.
  EXPECT_EQ(read_ok("[da]\nclsid = \"\"").da.clsid, std::optional<std::string>(""));
  EXPECT_EQ(read_ok("[da]\nread_cache_ms = 0").da.read_cache_ms, std::optional<std::uint64_t>(0));
  EXPECT_EQ(read_ok("[ua]\nport = 0").ua.port, 0);

  const std::vector<UserCredential> users = {{"u1", "p1"}, {"u2", "p2"}};
  // Three spellings of the same two users: inline tables in either key order, `[[ua.users]]`
  // tables, and two-element arrays where a third element is ignored.
  for (const char* doc : {
           "[ua]\nusers = [{ user = \"u1\", pass = \"p1\" }, { pass = \"p2\", user = \"u2\" }]",
           "[[ua.users]]\nuser = \"u1\"\npass = \"p1\"\n[[ua.users]]\nuser = \"u2\"\npass = \"p2\"",
           "ua.users = [[\"u1\", \"p1\"], [\"u2\", \"p2\", \"ignored\"]]",
       }) {
    EXPECT_EQ(read_ok(doc).ua.users, users) << doc;
  }
}

// A document paired with the exact last line its report must end with.
struct ErrorCase {
  const char* doc;
  std::string message;
};

TEST(ReadConfig, RecordLevelMessages) {
  // Keys are case-sensitive ("Keep"), and each section checks against its own key set, so "timing"
  // under `[da]` or "read_mode" under `[ua]` is unknown there. Strings are quoted and escaped in
  // messages, while numbers and booleans appear between backticks.
  const std::vector<ErrorCase> cases = {
      // Unknown fields, with the lists of two, four and more keys.
      {"keep = 10", "unknown field `keep`, expected one of `log_level`, `log`, `da`, `ua`"},
      {"[log]\nKeep = 10", std::string("unknown field `Keep`, expected ") + kLogKeys},
      {"[da]\ntiming = true", std::string("unknown field `timing`, expected ") + kDaKeys},
      {"[da]\nport = 4840", std::string("unknown field `port`, expected ") + kDaKeys},
      {"[ua]\nread_mode = \"auto\"", std::string("unknown field `read_mode`, expected ") + kUaKeys},
      {"[[ua.users]]\nuser = \"a\"\npass = \"b\"\nrole = \"x\"",
       "unknown field `role`, expected `user` or `pass`"},
      // Invalid type, for each kind that can be found.
      {"[log]\neventlog = \"yes\"", "invalid type: string \"yes\", expected a boolean"},
      {"[ua]\nport = 'a\"b\\c'", "invalid type: string \"a\\\"b\\\\c\", expected u16"},
      {"[ua]\nport = \"x\\ty\"", "invalid type: string \"x\\ty\", expected u16"},
      // Characters that cannot be seen or that join the one before them are
      // escaped; other characters, within and beyond the BMP, stand as they are.
      {"[ua]\nport = \"\\u0000\\u001b\\u007f\\u0085\"",
       "invalid type: string \"\\0\\u{1b}\\u{7f}\\u{85}\", expected u16"},
      {"[ua]\nport = \"soft\\u00ADhyphen zero\\u200Bwidth\\uFEFFbom\"",
       "invalid type: string \"soft\\u{ad}hyphen zero\\u{200b}width\\u{feff}bom\", expected u16"},
      {"[ua]\nport = \"\\u0301e\\u0301 \\u20DD\"",
       "invalid type: string \"\\u{301}e\\u{301} \\u{20dd}\", expected u16"},
      {"[ua]\nport = \"a\\u00A0b\\u3000c\\u2028d\\u2029e\"",
       "invalid type: string \"a\\u{a0}b\\u{3000}c\\u{2028}d\\u{2029}e\", expected u16"},
      {"[ua]\nport = \"\\uE000\\U000F0000\\U0010FFFD\\U000E0001\"",
       "invalid type: string \"\\u{e000}\\u{f0000}\\u{10fffd}\\u{e0001}\", expected u16"},
      {"[ua]\nport = \"\u00e9 \u20ac \U0001F600 \u0628\u0645\"",
       "invalid type: string \"\u00e9 \u20ac \U0001F600 \u0628\u0645\", expected u16"},
      {"[log]\neventlog = 1", "invalid type: integer `1`, expected a boolean"},
      {"[log]\nkeep = 2.5", "invalid type: floating point `2.5`, expected usize"},
      {"[da]\nread_timeout_ms = 2.0", "invalid type: floating point `2.0`, expected u64"},
      {"[da]\nread_chunk = 1e6", "invalid type: floating point `1000000.0`, expected usize"},
      {"[da]\nreconnect_s = -inf", "invalid type: floating point `-inf`, expected u64"},
      {"[log]\ndir = false", "invalid type: boolean `false`, expected a string"},
      {"[log]\ndir = [\"logs\"]", "invalid type: sequence, expected a string"},
      {"[log]\ndir = { a = 1 }", "invalid type: map, expected a string"},
      {"[log]\ndir = 1979-05-27T07:32:00Z", "invalid type: map, expected a string"},
      {"log_level = 07:32:00", "invalid type: map, expected a string"},
      {"log = \"logs\"", "invalid type: string \"logs\", expected struct LogConfig"},
      {"da = \"x\"", "invalid type: string \"x\", expected struct DaConfig"},
      {"ua = 5", "invalid type: integer `5`, expected struct UaConfig"},
      {"[ua]\nusers = [true]", "invalid type: boolean `***`, expected struct UserCredential"},
      {"[da]\nsampling_rates_ms = 1000", "invalid type: integer `1000`, expected a sequence"},
      {"[da]\nsampling_rates_ms = [\"1\"]", "invalid type: string \"1\", expected u32"},
      {"[ua]\nsecurity = \"none\"", "invalid type: string \"none\", expected a sequence"},
      {"[ua]\nusers = { user = \"a\", pass = \"b\" }", "invalid type: map, expected a sequence"},
      {"[da]\ndeadband_percent = \"1\"", "invalid type: string \"1\", expected f32"},
      {"[da]\nallow_writes = \"true\"", "invalid type: string \"true\", expected a boolean"},
      {"[ua]\nport = \"4840\"", "invalid type: string \"4840\", expected u16"},
      // Out of range.
      {"[log]\nkeep = -1", "invalid value: integer `-1`, expected usize"},
      {"[da]\nadd_chunk = -1", "invalid value: integer `-1`, expected usize"},
      {"[da]\nlimp_after_s = -3", "invalid value: integer `-3`, expected u64"},
      {"[da]\nsampling_rates_ms = [1000, -5]", "invalid value: integer `-5`, expected u32"},
      {"[da]\nsampling_rates_ms = [4294967296]",
       "invalid value: integer `4294967296`, expected u32"},
      {"[ua]\nport = 65536", "invalid value: integer `65536`, expected u16"},
      {"[ua]\nport = -1", "invalid value: integer `-1`, expected u16"},
      {"[ua]\nmax_nodes_per_read = -1", "invalid value: integer `-1`, expected usize"},
      {"[ua]\nmax_notifications_per_publish = -1", "invalid value: integer `-1`, expected u64"},
      // Enumerations.
      {"[da]\nread_mode = \"Device\"",
       "unknown variant `Device`, expected one of `auto`, `cache`, `device`"},
      {"[da]\nsource_timestamp = \"server\"", "unknown variant `server`, expected `da` or `poll`"},
      {"[da]\ndelivery = \"band\"", "unknown variant `band`, expected `chunk` or `poll`"},
      {"[da]\nread_mode = { turbo = {} }",
       "unknown variant `turbo`, expected one of `auto`, `cache`, `device`"},
      {"[ua]\nsecurity = [\"None\"]",
       "unknown variant `None`, expected one of `none`, `basic256sha256-sign`, "
       "`basic256sha256-sign-encrypt`, `aes128-sha256-rsaoaep-sign-encrypt`, "
       "`aes256-sha256-rsapss-sign-encrypt`"},
      {"[da]\nread_mode = {}", "wanted exactly 1 element, found 0 elements"},
      {"[da.read_mode]", "wanted exactly 1 element, found 0 elements"},
      {"[da]\nread_mode = { auto = {}, cache = {} }",
       "wanted exactly 1 element, more than 1 element"},
      {"[da]\nread_mode = { device = 1 }", "expected table, found integer"},
      {"[da]\nread_mode = { device = \"x\" }", "expected table, found string"},
      {"[da]\nread_mode = { device = 1.5 }", "expected table, found float"},
      {"[da]\nread_mode = { device = false }", "expected table, found boolean"},
      {"[da]\nread_mode = { device = 1979-05-27 }", "expected table, found datetime"},
      {"[da]\nread_mode = { device = { x = 1 } }", "expected empty table"},
      {"[da]\nread_mode = { device = [1] }", "expected empty table"},
      {"[da]\nread_mode = { device = [{}] }", "expected empty table"},
      {"[[da.read_mode.device]]", "expected empty array"},
      {"[da]\nread_mode = 2", "wanted string or table"},
      {"[da]\ndelivery = true", "wanted string or table"},
      {"[da]\nsource_timestamp = 1979-05-27", "wanted string or table"},
      {"[da]\nread_mode = [\"auto\"]", "wanted string or table"},
      {"[ua]\nsecurity = [[\"none\"]]", "wanted string or table"},
      // User entries: missing keys and short arrays.
      {"[ua]\nusers = [{ user = \"a\" }]", "missing field `pass`"},
      {"[ua]\nusers = [{ pass = \"a\" }]", "missing field `user`"},
      {"[[ua.users]]", "missing field `user`"},
      {"[ua]\nusers = [[\"a\"]]",
       "invalid length 1, expected struct UserCredential with 2 elements"},
      {"[ua]\nusers = [[]]", "invalid length 0, expected struct UserCredential with 2 elements"},
      {"[ua]\nusers = [[1]]", "invalid type: integer `1`, expected a string"},
      // A date-time where a record is expected reads as a one-entry table.
      {"log = 1979-05-27",
       std::string("unknown field `$__toml_private_datetime`, expected ") + kLogKeys},
      {"[ua]\nusers = [07:32:00]",
       "unknown field `$__toml_private_datetime`, expected `user` or `pass`"},
  };
  // Compares only the final message line. Position, gutter and carets are checked in
  // `ReadConfigReport`.
  for (const auto& c : cases) EXPECT_EQ(message_of(c.doc), c.message) << c.doc;
}

TEST(ReadConfig, TheFirstErrorInDocumentOrderIsReported) {
  // toml++ keeps keys sorted by name; the reading must follow the document.
  EXPECT_EQ(message_of("[log]\ntiming = 1\ndir = 2"),
            "invalid type: integer `1`, expected a boolean");
  // Across sections, the error that comes first in the text wins, whichever section it sits in.
  EXPECT_EQ(message_of("[ua]\nport = -1\n[log]\nkeep = -2"),
            "invalid value: integer `-1`, expected u16");
  EXPECT_EQ(message_of("[log]\nkeep = -2\n[ua]\nport = -1"),
            "invalid value: integer `-2`, expected usize");
  // Within one inline table, the unknown key "zeta" comes before "pass", so its error is reported,
  // not the integer-for-string error on "pass".
  EXPECT_EQ(message_of("[ua]\nusers = [{ zeta = 1, pass = 2 }]"),
            "unknown field `zeta`, expected `user` or `pass`");
}

TEST(ReadConfig, ReaderSyntaxErrorsStopBeforeAnyRecord) {
  // Two [log] headers: the reader's own error, positioned at the second one.
  const std::string r = report_of("[log]\nkeep = 1\n[log]\nkeep = -1\n");
  // `rfind` with start 0 can only match at position 0, so this checks that the report begins with
  // the header pointing at the second `[log]`.
  EXPECT_EQ(r.rfind("TOML parse error at line 3, column 1\n  |\n3 | [log]\n  | ^\n", 0), 0u) << r;
  // No record-level text (the `keep = -1` usize error) appears, so record reading never ran.
  EXPECT_EQ(r.find("usize"), std::string::npos) << r;
}

// Each report has a header with a 1-based line and column, an empty gutter line, the source line
// after its number, a caret line, and the message. The gutter is as wide as the line number plus
// one space.
TEST(ReadConfigReport, LayoutColumnsAndCarets) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // The key is the span of an unknown field.
      {"keep = 10\n",
       "TOML parse error at line 1, column 1\n"
       "  |\n"
       "1 | keep = 10\n"
       "  | ^^^^\n"
       "unknown field `keep`, expected one of `log_level`, `log`, `da`, `ua`\n"},
      // A two-digit line number widens the gutter; non-ASCII text before the
      // value counts one column per character.
      {"\n\n\n\n\n\n\n\n\n\n\nlog = { dir = \"äö\", keep = -1 }\n",
       "TOML parse error at line 12, column 28\n"
       "   |\n"
       "12 | log = { dir = \"äö\", keep = -1 }\n"
       "   |                            ^^\n"
       "invalid value: integer `-1`, expected usize\n"},
      // A table value is marked up to its closing brace, and a string with
      // non-ASCII text over its characters.
      {"[log]\r\ndir = { a = 1, b = { c = 2 } }\r\n",
       "TOML parse error at line 2, column 7\n"
       "  |\n"
       "2 | dir = { a = 1, b = { c = 2 } }\n"
       "  |       ^^^^^^^^^^^^^^^^^^^^^^^^\n"
       "invalid type: map, expected a string\n"},
      {"[ua]\nhost = \"ħøšŧ\"\nport = \"ħøšŧ\"\n",
       "TOML parse error at line 3, column 8\n"
       "  |\n"
       "3 | port = \"ħøšŧ\"\n"
       "  |        ^^^^^^\n"
       "invalid type: string \"ħøšŧ\", expected u16\n"},
      // A value spanning lines is marked to the end of its first line; a
      // missing field points at the entry that lacks it.
      {"[ua]\nsecurity = [\n  \"none\",\n  \"nine\",\n]\nusers = [\n  { user = \"a\" },\n]\n",
       "TOML parse error at line 4, column 3\n"
       "  |\n"
       "4 |   \"nine\",\n"
       "  |   ^^^^^^\n"
       "unknown variant `nine`, expected one of `none`, `basic256sha256-sign`, "
       "`basic256sha256-sign-encrypt`, `aes128-sha256-rsaoaep-sign-encrypt`, "
       "`aes256-sha256-rsapss-sign-encrypt`\n"},
      {"[ua]\nusers = [\n  { user = \"a\" },\n]\n",
       "TOML parse error at line 3, column 3\n"
       "  |\n"
       "3 |   { user = \"a\" },\n"
       "  |   ^^^^^^^^^^^^^^\n"
       "missing field `pass`\n"},
      {"[ua]\n[[ua.users]]\nuser = \"a\"\n",
       "TOML parse error at line 2, column 1\n"
       "  |\n"
       "2 | [[ua.users]]\n"
       "  | ^^^^^^^^^^^^\n"
       "missing field `pass`\n"},
  };
  // In the `äö` case, column 28 counts each of ä and ö as one column; counting UTF-8 bytes would
  // give 30. CRLF endings are stripped from the echoed line and do not move columns.
  for (const auto& [doc, want] : cases) EXPECT_EQ(report_of(doc), want) << doc;
}

// Every report below must hide both the password text and the 12345 number and show `***` instead.
// The cases cover syntax errors on a password line, record errors on a line holding a password,
// and misplaced or wrongly typed passwords.
TEST(ReadConfigReport, PasswordsNeverShow) {
  const char* const kSecret = "hunter2";
  const std::vector<std::string> docs = {
      // Syntax errors on the password line, in the header form.
      "[[ua.users]]\nuser = \"bob\"\npass = \"hunter2",
      "[[ua.users]]\nuser = \"bob\"\npass = hunter2",
      "[[ua.users]]\nuser = \"bob\"\npass = \"hunter2\" x",
      "[[ua.users]]\nuser = \"bob\"\n\"pass\" = 'hunter2' 'x'",
      "[[ua.users]]\nuser = \"bob\"\npass = \"\"\"first line\nhunter2",
      "[[ua.users]]\nuser = \"bob\"\npass = \"\"\"first line\nhunter2\"\"\" x",
      // Record errors on a line that also holds a password.
      "[ua]\nusers = [{ user = \"bob\", pass = \"hunter2\", role = \"x\" }]",
      "ua.users = [{ user = \"bob\", \"pass\" = 'hunter2', role = 1 }]",
      "[ua]\nusers = [[\"bob\", \"hunter2\"], [\"amy\"]]",
      "[ua]\nusers = [{ user = \"bob\", pas = \"hunter2\" }]",
      "[ua]\npass = \"hunter2\"",
      "ua = [\"n\", \"u\", \"p\", \"m\", \"h\", \"b\", 1, \"/\", 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, "
      "[\"none\"], true, [[\"bob\", \"hunter2\"]], \"not a boolean\"]",
      // A password of the wrong kind shows up in the message itself.
      "[ua]\nusers = [{ user = \"bob\", pass = 12345 }]",
      "[ua]\nusers = [[\"bob\", 12345]]",
      "[ua]\nusers = [\"bob:hunter2\"]",
  };
  // A document that unexpectedly parses gives an empty report, so the `***` check fails for it
  // too.
  for (const auto& doc : docs) {
    const std::string r = report_of(doc);
    EXPECT_EQ(r.find(kSecret), std::string::npos) << r;
    EXPECT_EQ(r.find("12345"), std::string::npos) << r;
    EXPECT_NE(r.find("***"), std::string::npos) << r;
  }
  // The caret still points at the offending key in the shortened line.
  EXPECT_EQ(report_of("[ua]\nusers = [{ user = \"bob\", pass = \"hunter2\", role = \"x\" }]"),
            "TOML parse error at line 2, column 44\n"
            "  |\n"
            "2 | users = [{ user = \"bob\", pass = \"***\", role = \"***\" }]\n"
            "  |                                        ^^^^\n"
            "unknown field `role`, expected `user` or `pass`\n");
  // A bad password value itself is marked where it stood.
  EXPECT_EQ(report_of("[ua]\nusers = [{ user = \"bob\", pass = 12345 }]"),
            "TOML parse error at line 2, column 33\n"
            "  |\n"
            "2 | users = [{ user = \"bob\", pass = *** }]\n"
            "  |                                 ^^^\n"
            "invalid type: integer `***`, expected a string\n");
}

// One name stands alone, two are joined by "or", and three or more get the "one of" prefix with
// commas.
TEST(ReadConfigReport, ExpectedListForms) {
  EXPECT_EQ(detail::expected_list({"a"}), "`a`");
  EXPECT_EQ(detail::expected_list({"a", "b"}), "`a` or `b`");
  EXPECT_EQ(detail::expected_list({"a", "b", "c"}), "one of `a`, `b`, `c`");
}

}  // namespace
}  // namespace korvo
