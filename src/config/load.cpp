// Loading a configuration file, completing and validating the result.

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "config/config.h"
#include "config/internal.h"
#include "config/log_filter.h"

namespace korvo {

namespace {

#ifdef _WIN32
constexpr char preferred_separator = '\\';
#else
constexpr char preferred_separator = '/';
#endif

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// "C:" at the start of a path.
bool has_drive(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' &&
         ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}

}  // namespace

// Builds the path from a UTF-8 u8string, so the bytes are read as UTF-8 and never in the narrow or
// ANSI encoding; the text is not checked here.
std::filesystem::path path_from_utf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// A drive counts only with a separator right after it ("C:\x" is absolute, "C:x" is not);
// otherwise two leading separators (UNC) are needed, so a single "/x" is not absolute even off
// Windows.
bool detail::is_absolute_path(std::string_view p) {
  if (has_drive(p)) return p.size() >= 3 && is_separator(p[2]);
  return p.size() >= 2 && is_separator(p[0]) && is_separator(p[1]);
}

// Example "C:\cfg\korvo.toml": the root is "C:\", rest "cfg\korvo.toml", the cut drops
// "korvo.toml" and then the separator, giving "C:\cfg"; "korvo.toml" gives "" and "C:\" gives
// nullopt.
std::optional<std::string> detail::parent_path(std::string_view p) {
  const std::size_t prefix = has_drive(p) ? 2 : 0;
  std::size_t root = prefix;
  while (root < p.size() && is_separator(p[root])) ++root;
  std::string_view rest = p.substr(root);
  while (!rest.empty() && is_separator(rest.back())) rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  std::size_t cut = rest.size();
  while (cut > 0 && !is_separator(rest[cut - 1])) --cut;
  while (cut > 0 && is_separator(rest[cut - 1])) --cut;
  // The root (drive and leading separators) is kept as written, so "\\srv\x" yields "\\srv".
  return std::string(p.substr(0, root)) + std::string(rest.substr(0, cut));
}

// The separator is the one the base itself uses, else the platform's own (a
// backslash would make one odd file name of "cfg\pki" off Windows). A path
// with a root but no drive (\x) keeps the base's drive; a drive-relative path
// (C:x) stands on its own.
std::string detail::join_path(const std::string& base, const std::string& path) {
  // An empty base (a bare file name's parent) leaves the path relative to the working directory.
  if (base.empty() || is_absolute_path(path) || has_drive(path)) return path;
  if (path.empty()) return base;
  // Example: base "C:\cfg", path "\pki" gives "C:\pki".
  if (is_separator(path.front())) return (has_drive(base) ? base.substr(0, 2) : "") + path;
  // "C:" plus "pki" gives "C:pki", and "C:\cfg\" plus "pki" gives "C:\cfg\pki", with no doubled
  // separator.
  if (is_separator(base.back()) || (base.size() == 2 && has_drive(base))) return base + path;
  const std::size_t last = base.find_last_of("/\\");
  const char sep = last == std::string::npos ? preferred_separator : base[last];
  return base + sep + path;
}

namespace {

// Reads the whole file in binary mode and rejects text that is not valid UTF-8 before any TOML
// parsing.
Result<std::string> read_file(const std::string& path) {
#ifdef _WIN32
  // The path is UTF-8; the narrow fopen would read it in the ANSI code page.
  std::FILE* raw = _wfopen(path_from_utf8(path).c_str(), L"rb");
#else
  std::FILE* raw = std::fopen(path.c_str(), "rb");
#endif
  // The deleter closes the file on every return below; a null pointer is never passed to fclose.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(raw, &std::fclose);
  if (!f) return Error(std::strerror(errno));
  std::string text;
  char buf[65536];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, got);
  if (std::ferror(f.get())) return Error(std::strerror(errno));
  if (!detail::valid_utf8(text)) return Error("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

Result<Config> load_config(const std::string& path) {
  // Cleared so an error path that does not set errno reports no error code rather than one left by
  // an earlier call.
  errno = 0;
  Result<std::string> text = read_file(path);
  if (!text.ok()) return std::move(text).error().context(fmt::format("cannot read {}", path));
  Result<Config> parsed = parse_config_text(*text);
  if (!parsed.ok()) return std::move(parsed).error().context(fmt::format("cannot parse {}", path));
  Config config = std::move(parsed).value();

  // Relative paths are taken from the configuration file's directory; with no parent the paths
  // stay as they are.
  if (const std::optional<std::string> base = detail::parent_path(path)) {
    UaConfig& ua = config.ua;
    // A blank pki_dir is not absolute, and joining "" returns the base, so it becomes the file's
    // own directory.
    if (!detail::is_absolute_path(ua.pki_dir)) ua.pki_dir = detail::join_path(*base, ua.pki_dir);
    // A blank log.dir means console only, so it is left blank instead of being turned into a
    // directory.
    if (!detail::is_blank(config.log.dir) && !detail::is_absolute_path(config.log.dir)) {
      config.log.dir = detail::join_path(*base, config.log.dir);
    }
    if (ua.aliases_csv && !detail::is_absolute_path(*ua.aliases_csv)) {
      ua.aliases_csv = detail::join_path(*base, *ua.aliases_csv);
    }
  }
  return config;
}

// Checks run in a fixed order and the first broken rule is returned. Rotation is checked only when
// file logging is on, and the Event Log filter only when the Event Log is on.
Result<void> validate_config(const Config& config) {
  const DaConfig& da = config.da;
  const UaConfig& ua = config.ua;
  const LogConfig& log = config.log;
  if (da.sampling_rates_ms.empty()) {
    return Error("da.sampling_rates_ms must list at least one rate");
  }
  if (da.add_chunk == 0 || da.read_chunk == 0) {
    return Error("da.add_chunk and da.read_chunk must be > 0");
  }
  if (da.read_timeout_ms == 0 || da.write_timeout_ms == 0) {
    return Error("da.read_timeout_ms and da.write_timeout_ms must be > 0");
  }
  if (da.read_mode == ReadMode::Auto && da.limp_after_s == 0) {
    return Error(
        "da.limp_after_s must be > 0 in auto read mode (use read_mode = \"device\" for device "
        "reads from the start)");
  }
  if (ua.security.empty()) {
    return Error("ua.security must list at least one endpoint profile");
  }
  if (!ua.anonymous && ua.users.empty()) {
    return Error("ua.anonymous is false and no ua.users are configured: nobody could log in");
  }
  if (file_logging_enabled(log) && log.rotation != "daily" && log.rotation != "hourly" &&
      log.rotation != "never") {
    return Error("log.rotation must be \"daily\", \"hourly\", or \"never\"");
  }
  if (log.eventlog) {
    std::string why;
    if (!validate_filter(log.eventlog_level, why)) {
      return Error(fmt::format("log.eventlog_level is not a valid tracing filter: {}", why));
    }
  }
  if (ua.max_message_size == 0 || ua.max_chunk_count == 0) {
    return Error("ua.max_message_size and ua.max_chunk_count must be > 0");
  }
  if (ua.max_array_length == 0 || ua.max_string_length == 0) {
    return Error("ua.max_array_length and ua.max_string_length must be > 0");
  }
  return {};
}

}  // namespace korvo
