#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvo {

// How subscribed items sitting in a band group are read.
enum class ReadMode : std::uint8_t { Auto, Cache, Device };
// Which time a served value carries as its source timestamp.
enum class TimestampMode : std::uint8_t { Da, Poll };
// When the worker hands changed values to the UA side.
enum class DeliveryMode : std::uint8_t { Chunk, Poll };
// The endpoint security profiles; the text is also the endpoint's id.
enum class SecurityProfile : std::uint8_t {
  None,
  Basic256Sha256Sign,
  Basic256Sha256SignEncrypt,
  Aes128Sha256RsaOaepSignEncrypt,
  Aes256Sha256RsaPssSignEncrypt,
};

// Configuration texts ("auto", "basic256sha256-sign-encrypt", ...).
std::string_view to_string(ReadMode mode);
std::string_view to_string(TimestampMode mode);
std::string_view to_string(DeliveryMode mode);
std::string_view to_string(SecurityProfile profile);

// Exact, case-sensitive match of a configuration text; any other text fails
// with the "unknown variant" reading message.
Result<ReadMode> read_mode_field(std::string_view text);
Result<TimestampMode> timestamp_mode_field(std::string_view text);
Result<DeliveryMode> delivery_mode_field(std::string_view text);
Result<SecurityProfile> security_profile_field(std::string_view text);

// The [log] section.
struct LogConfig {
  std::string dir;
  std::string rotation;
  std::uint64_t keep = 0;
  bool eventlog = false;
  std::string eventlog_level;
  bool requests = false;
  bool timing = false;

  bool operator==(const LogConfig&) const = default;
};

// The [da] section.
struct DaConfig {
  std::string prog_id;
  std::optional<std::string> clsid;
  std::optional<std::string> host;
  std::string client_name;
  std::vector<std::uint32_t> sampling_rates_ms;
  float deadband_percent = 0.0f;
  TimestampMode source_timestamp = TimestampMode::Da;
  ReadMode read_mode = ReadMode::Auto;
  std::uint64_t limp_after_s = 0;
  std::uint64_t limp_retry_s = 0;
  std::string browse_root;
  std::string leaf_filter;
  std::string flat_separator;
  std::uint64_t browse_cache_s = 0;
  std::optional<std::uint64_t> read_cache_ms;
  std::uint64_t deactivate_grace_s = 0;
  std::uint64_t ondemand_idle_s = 0;
  bool allow_writes = false;
  std::uint64_t write_timeout_ms = 0;
  std::uint64_t read_timeout_ms = 0;
  std::uint64_t reconnect_s = 0;
  std::uint64_t add_chunk = 0;
  std::uint64_t read_chunk = 0;
  DeliveryMode delivery = DeliveryMode::Chunk;

  bool operator==(const DaConfig&) const = default;
};

// One user-name account of ua.users.
struct UserCredential {
  std::string user;
  std::string pass;

  bool operator==(const UserCredential&) const = default;
};

// The [ua] section.
struct UaConfig {
  std::string application_name;
  std::string application_uri;
  std::string product_uri;
  std::string manufacturer;
  std::string host;
  std::string bind;
  std::uint16_t port = 0;
  std::string endpoint_path;
  std::uint64_t max_message_size = 0;
  std::uint64_t max_chunk_count = 0;
  std::uint64_t max_array_length = 0;
  std::uint64_t max_string_length = 0;
  std::optional<std::uint64_t> max_nodes_per_read;
  std::optional<std::uint64_t> max_nodes_per_browse;
  std::optional<std::uint64_t> max_monitored_items_per_call;
  std::optional<std::uint64_t> max_monitored_items_per_sub;
  std::optional<std::uint64_t> max_subscriptions_per_session;
  std::optional<std::uint64_t> max_notifications_per_publish;
  std::optional<std::uint64_t> max_pending_publish_requests;
  std::vector<SecurityProfile> security;
  bool anonymous = false;
  std::vector<UserCredential> users;
  bool trust_client_certs = false;
  std::string pki_dir;
  std::optional<std::string> root_name;
  std::optional<std::string> namespace_uri;
  bool diagnostics = false;
  std::optional<std::string> aliases_csv;
  std::string aliases_folder;

  bool operator==(const UaConfig&) const = default;
};

// The whole configuration.
struct Config {
  std::string log_level;
  LogConfig log;
  DaConfig da;
  UaConfig ua;

  bool operator==(const Config&) const = default;
};

// The one source of every default value.
Config default_config();
LogConfig default_log_config();
DaConfig default_da_config();
UaConfig default_ua_config();

// Reads a TOML document into a Config. The error text is the positioned
// report (or the bare message when no position is known).
Result<Config> parse_config_text(std::string_view text);

// Reads and parses a file, then takes relative ua.pki_dir, log.dir and
// ua.aliases_csv from the file's own directory. Neither completes nor
// validates.
Result<Config> load_config(const std::string& path);

// Fills the derived values (host, URIs, root folder name) and cleans the
// endpoint path and the sampling rates. Running it twice changes nothing.
void complete_config(Config& config);

// The first broken rule of the whole configuration, if any.
Result<void> validate_config(const Config& config);

// Trims Unicode white space (UTF-8) at both ends: what a blank configured
// text is, wherever it is tested.
std::string_view trim_space(std::string_view text);

// A configured path (UTF-8 text) as a file system path. Use it wherever a
// configured path is opened: on Windows the narrow std::string constructor
// would read the text in the ANSI code page.
std::filesystem::path path_from_utf8(std::string_view utf8);

// COMPUTERNAME, else HOSTNAME, else "localhost".
std::string default_host_name();

// "" -> "/", " /korvo// " -> "/korvo".
std::string normalize_endpoint_path(std::string_view path);

// File logging is on when log.dir is not blank.
bool file_logging_enabled(const LogConfig& log);

}  // namespace korvo
