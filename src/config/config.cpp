/*
 * Supplies the defaults of each configuration section, the tables that turn enum values into their
 * configuration text and back, and complete_config, which fills derived fields once the
 * configuration is loaded and overridden. The enum conversions index the name arrays by the enum's
 * numeric value, so each array's order must match its enum. default_host_name accepts
 * COMPUTERNAME, then HOSTNAME, only as valid Unicode text. complete_config derives the host, URIs
 * and names, normalises the endpoint path and tidies the sampling rates.
 */
#include "config/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include "base/buildinfo.h"
#include "config/internal.h"
#include "platform/text.h"

namespace korvo {

namespace {

// Position i is the text of enum value i, so reordering an array changes both to_string and
// parsing.
constexpr std::array<std::string_view, 3> kReadModeNames = {"auto", "cache", "device"};
constexpr std::array<std::string_view, 2> kTimestampModeNames = {"da", "poll"};
constexpr std::array<std::string_view, 2> kDeliveryModeNames = {"chunk", "poll"};
constexpr std::array<std::string_view, 5> kSecurityProfileNames = {
    "none",
    "basic256sha256-sign",
    "basic256sha256-sign-encrypt",
    "aes128-sha256-rsaoaep-sign-encrypt",
    "aes256-sha256-rsapss-sign-encrypt",
};

// The match is exact and case-sensitive, and unknown text gets an error listing every accepted
// name.
template <class E, std::size_t N>
Result<E> match_variant(std::string_view text, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return Error(fmt::format("unknown variant `{}`, expected {}", text,
                           detail::expected_list({names.begin(), names.end()})));
}

}  // namespace

std::string_view to_string(ReadMode mode) {
  // at() throws std::out_of_range for a value outside the table instead of reading past it.
  return kReadModeNames.at(static_cast<int>(mode));
}
std::string_view to_string(TimestampMode mode) {
  return kTimestampModeNames.at(static_cast<int>(mode));
}
std::string_view to_string(DeliveryMode mode) {
  return kDeliveryModeNames.at(static_cast<int>(mode));
}
std::string_view to_string(SecurityProfile profile) {
  return kSecurityProfileNames.at(static_cast<int>(profile));
}

Result<ReadMode> read_mode_field(std::string_view text) {
  return match_variant<ReadMode>(text, kReadModeNames);
}
Result<TimestampMode> timestamp_mode_field(std::string_view text) {
  return match_variant<TimestampMode>(text, kTimestampModeNames);
}
Result<DeliveryMode> delivery_mode_field(std::string_view text) {
  return match_variant<DeliveryMode>(text, kDeliveryModeNames);
}
Result<SecurityProfile> security_profile_field(std::string_view text) {
  return match_variant<SecurityProfile>(text, kSecurityProfileNames);
}

LogConfig default_log_config() {
  LogConfig c;
  c.dir = "logs";
  c.rotation = "daily";
  c.keep = 365;
  c.eventlog = false;
  c.eventlog_level = "korvo=info,warn";
  c.requests = false;
  c.timing = false;
  return c;
}

DaConfig default_da_config() {
  DaConfig c;
  c.prog_id = "";
  c.clsid = std::nullopt;
  c.host = std::nullopt;
  c.client_name = "korvo";
  c.sampling_rates_ms = {1000, 5000, 60000};
  c.deadband_percent = 0.0f;
  c.source_timestamp = TimestampMode::Da;
  c.read_mode = ReadMode::Auto;
  c.limp_after_s = 10;
  c.limp_retry_s = 300;
  c.browse_root = "";
  c.leaf_filter = "";
  c.flat_separator = ".";
  c.browse_cache_s = 1800;
  c.read_cache_ms = std::nullopt;
  c.deactivate_grace_s = 60;
  c.ondemand_idle_s = 600;
  c.allow_writes = false;
  c.write_timeout_ms = 5000;
  c.read_timeout_ms = 30000;
  c.reconnect_s = 5;
  c.add_chunk = 500;
  c.read_chunk = 1000;
  c.delivery = DeliveryMode::Chunk;
  return c;
}

UaConfig default_ua_config() {
  UaConfig c;
  c.application_name = "korvo";
  c.application_uri = "";
  c.product_uri = std::string(kProductUri);
  c.manufacturer = std::string(kManufacturer);
  c.host = "";
  c.bind = "0.0.0.0";
  c.port = 4840;
  c.endpoint_path = "/";
  // 16777216 is 16 × 1024 × 1024 bytes.
  c.max_message_size = 16777216;
  c.max_chunk_count = 256;
  c.max_array_length = 65535;
  c.max_string_length = 65535;
  c.security = {SecurityProfile::None, SecurityProfile::Basic256Sha256SignEncrypt};
  c.anonymous = true;
  c.users = {};
  c.trust_client_certs = false;
  c.pki_dir = "pki";
  c.root_name = std::nullopt;
  c.namespace_uri = std::nullopt;
  c.diagnostics = true;
  c.aliases_csv = std::nullopt;
  c.aliases_folder = "Aliases";
  return c;
}

Config default_config() {
  Config c;
  c.log_level = "info";
  c.log = default_log_config();
  c.da = default_da_config();
  c.ua = default_ua_config();
  return c;
}

namespace {

// An environment variable's value when it is set and valid Unicode.
std::optional<std::string> unicode_environment(const char* name) {
#ifdef _WIN32
  // The wide API: the narrow environment is in the ANSI code page, where a
  // non-ASCII computer name is not valid UTF-8.
  const platform::wstring wide_name = platform::to_wide(name);
  platform::wstring value;
  // A zero-size buffer makes the call return the size needed including the NUL, or 0 when the
  // variable is not set.
  DWORD needed = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  while (needed != 0) {
    value.resize(needed);
    const DWORD got = GetEnvironmentVariableW(wide_name.c_str(), value.data(), needed);
    // On success the count excludes the NUL and so is below the buffer size; otherwise it is the
    // new size needed, and the loop retries with it.
    if (got < needed) {  // without the terminating NUL
      value.resize(got);
      break;
    }
    needed = got;  // the value grew in between
  }
  // A value that is not valid UTF-16, such as one with a lone surrogate, is treated as unset.
  if (needed == 0 || !platform::valid_utf16(value)) return std::nullopt;
  return platform::to_utf8(value);
#else
  const char* value = std::getenv(name);
  if (value == nullptr || !detail::valid_utf8(value)) return std::nullopt;
  return std::string(value);
#endif
}

}  // namespace

std::string default_host_name() {
  std::optional<std::string> value = unicode_environment("COMPUTERNAME");
  if (!value) value = unicode_environment("HOSTNAME");
  // A set but blank COMPUTERNAME is not replaced by HOSTNAME, because the fallback runs only when
  // the first value is absent; blank or absent both give "localhost".
  if (value && !detail::is_blank(*value)) return *value;
  return "localhost";
}

std::string normalize_endpoint_path(std::string_view path) {
  // Spaces are trimmed, trailing slashes stripped and one leading slash removed before a single
  // one is put back; for example, " /opc/ua// " becomes "/opc/ua", and "" or "///" become "/".
  std::string_view p = trim_space(path);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  if (p.front() == '/') p.remove_prefix(1);
  return "/" + std::string(p);
}

bool file_logging_enabled(const LogConfig& log) {
  // A blank directory turns file logging off.
  return !detail::is_blank(log.dir);
}

void complete_config(Config& config) {
  const std::string h = default_host_name();
  UaConfig& ua = config.ua;
  if (detail::is_blank(ua.host)) ua.host = h;
  // The URIs use the machine's default host name even when ua.host is configured; for example,
  // host name h gives "urn:h:korvo".
  if (detail::is_blank(ua.application_uri)) ua.application_uri = fmt::format("urn:{}:korvo", h);
  const std::string& prog_id = config.da.prog_id;
  // An empty prog id, as in a simulated run, gives the root name "OPC DA" and "sim" in the
  // namespace URI.
  if (!ua.root_name) ua.root_name = prog_id.empty() ? std::string("OPC DA") : prog_id;
  if (!ua.namespace_uri) {
    ua.namespace_uri = fmt::format("urn:{}:korvo:{}", h, prog_id.empty() ? "sim" : prog_id);
  }
  ua.endpoint_path = normalize_endpoint_path(ua.endpoint_path);

  auto& rates = config.da.sampling_rates_ms;
  // Zeros are dropped, then the rates are sorted and de-duplicated; for example, {5000, 0, 1000,
  // 5000} becomes {1000, 5000}, and an empty result takes the defaults {1000, 5000, 60000}.
  std::erase(rates, 0u);
  std::sort(rates.begin(), rates.end());
  rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
  if (rates.empty()) rates = default_da_config().sampling_rates_ms;
}

}  // namespace korvo
