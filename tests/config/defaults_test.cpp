/*
 * Pins down two things the configuration code builds on: how an Error renders a chain of contexts,
 * and every value default_config yields. The enum test checks that each config enum's text maps
 * back to the same value through its _field parser, and that a text outside the accepted set is
 * refused with a message that lists every accepted spelling.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "config/config.h"

namespace korvo {
namespace {

TEST(ErrorChain, RendersOutermostFirstJoinedByColons) {
  Error e("No such file or directory");
  // Each context call wraps the error from outside, so the last one added ("cannot start") is
  // rendered first, while message() keeps only the innermost cause.
  e.context("cannot read korvo.toml").context("cannot start");
  EXPECT_EQ(e.text(), "cannot start: cannot read korvo.toml: No such file or directory");
  EXPECT_EQ(e.message(), "No such file or directory");

  Result<int> r = Error("boom");
  EXPECT_FALSE(r.ok());
  // On a failing Result, context prefixes the error text; it is called on the moved Result, so r
  // gives up its error here.
  EXPECT_EQ(std::move(r).context("outer").error().text(), "outer: boom");
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  // On a success, context leaves the value as it is and adds no text.
  EXPECT_EQ(good.context("unused").value(), 7);
}

TEST(ConfigDefaults, EveryDefaultValue) {
  const Config c = default_config();
  EXPECT_EQ(c.log_level, "info");
  // Each section is also compared whole with its own default function, so the field-by-field
  // checks below hold for those functions too.
  EXPECT_EQ(c.log, default_log_config());
  EXPECT_EQ(c.da, default_da_config());
  EXPECT_EQ(c.ua, default_ua_config());

  const LogConfig& log = c.log;
  EXPECT_EQ(log.dir, "logs");
  EXPECT_EQ(log.rotation, "daily");
  EXPECT_EQ(log.keep, 365u);
  EXPECT_FALSE(log.eventlog);
  EXPECT_EQ(log.eventlog_level, "korvo=info,warn");
  EXPECT_FALSE(log.requests);
  EXPECT_FALSE(log.timing);

  const DaConfig& da = c.da;
  EXPECT_EQ(da.prog_id, "");
  // Fields checked with EXPECT_FALSE test false by default: no value set for those that hold an
  // optional, off for the flags.
  EXPECT_FALSE(da.clsid);
  EXPECT_FALSE(da.host);
  EXPECT_EQ(da.client_name, "korvo");
  EXPECT_EQ(da.sampling_rates_ms, (std::vector<std::uint32_t>{1000, 5000, 60000}));
  EXPECT_EQ(da.deadband_percent, 0.0f);
  EXPECT_EQ(da.source_timestamp, TimestampMode::Da);
  EXPECT_EQ(da.read_mode, ReadMode::Auto);
  EXPECT_EQ(da.limp_after_s, 10u);
  EXPECT_EQ(da.limp_retry_s, 300u);
  EXPECT_EQ(da.browse_root, "");
  EXPECT_EQ(da.leaf_filter, "");
  EXPECT_EQ(da.flat_separator, ".");
  EXPECT_EQ(da.browse_cache_s, 1800u);
  EXPECT_FALSE(da.read_cache_ms);
  EXPECT_EQ(da.deactivate_grace_s, 60u);
  EXPECT_EQ(da.ondemand_idle_s, 600u);
  EXPECT_FALSE(da.allow_writes);
  EXPECT_EQ(da.write_timeout_ms, 5000u);
  EXPECT_EQ(da.read_timeout_ms, 30000u);
  EXPECT_EQ(da.reconnect_s, 5u);
  EXPECT_EQ(da.add_chunk, 500u);
  EXPECT_EQ(da.read_chunk, 1000u);
  EXPECT_EQ(da.delivery, DeliveryMode::Chunk);

  const UaConfig& ua = c.ua;
  EXPECT_EQ(ua.application_name, "korvo");
  EXPECT_EQ(ua.application_uri, "");
  EXPECT_EQ(ua.product_uri, "https://tessaly.example/korvo");
  EXPECT_EQ(ua.manufacturer, "Tessaly, LLC");
  EXPECT_EQ(ua.host, "");
  EXPECT_EQ(ua.bind, "0.0.0.0");
  EXPECT_EQ(ua.port, 4840);
  EXPECT_EQ(ua.endpoint_path, "/");
  EXPECT_EQ(ua.max_message_size, 16777216u);
  EXPECT_EQ(ua.max_chunk_count, 256u);
  EXPECT_EQ(ua.max_array_length, 65535u);
  EXPECT_EQ(ua.max_string_length, 65535u);
  // Seven request limits are walked through pointers; each tests false, so no limit is configured
  // for any of them by default.
  for (const auto* limit :
       {&ua.max_nodes_per_read, &ua.max_nodes_per_browse, &ua.max_monitored_items_per_call,
        &ua.max_monitored_items_per_sub, &ua.max_subscriptions_per_session,
        &ua.max_notifications_per_publish, &ua.max_pending_publish_requests}) {
    EXPECT_FALSE(*limit);
  }
  // Vector equality also fixes the order: None first, then the signed and encrypted profile.
  EXPECT_EQ(ua.security, (std::vector<SecurityProfile>{
                             SecurityProfile::None, SecurityProfile::Basic256Sha256SignEncrypt}));
  EXPECT_TRUE(ua.anonymous);
  EXPECT_TRUE(ua.users.empty());
  EXPECT_FALSE(ua.trust_client_certs);
  EXPECT_EQ(ua.pki_dir, "pki");
  EXPECT_FALSE(ua.root_name);
  EXPECT_FALSE(ua.namespace_uri);
  EXPECT_TRUE(ua.diagnostics);
  EXPECT_FALSE(ua.aliases_csv);
  EXPECT_EQ(ua.aliases_folder, "Aliases");
}

TEST(ConfigEnums, TextsRoundTripAndUnknownTextsAreRefused) {
  // Round trip: to_string of each listed value, parsed back by the _field function, must give that
  // same value.
  for (auto m : {ReadMode::Auto, ReadMode::Cache, ReadMode::Device}) {
    EXPECT_EQ(read_mode_field(to_string(m)).value(), m);
  }
  for (auto m : {TimestampMode::Da, TimestampMode::Poll}) {
    EXPECT_EQ(timestamp_mode_field(to_string(m)).value(), m);
  }
  for (auto m : {DeliveryMode::Chunk, DeliveryMode::Poll}) {
    EXPECT_EQ(delivery_mode_field(to_string(m)).value(), m);
  }
  const std::vector<std::pair<SecurityProfile, std::string_view>> profiles = {
      {SecurityProfile::None, "none"},
      {SecurityProfile::Basic256Sha256Sign, "basic256sha256-sign"},
      {SecurityProfile::Basic256Sha256SignEncrypt, "basic256sha256-sign-encrypt"},
      {SecurityProfile::Aes128Sha256RsaOaepSignEncrypt, "aes128-sha256-rsaoaep-sign-encrypt"},
      {SecurityProfile::Aes256Sha256RsaPssSignEncrypt, "aes256-sha256-rsapss-sign-encrypt"},
  };
  for (const auto& [p, text] : profiles) {
    EXPECT_EQ(to_string(p), text);
    EXPECT_EQ(security_profile_field(text).value(), p);
  }
  // Matching is case-sensitive, so "Device" is refused. An enum with two values words the message
  // "expected `a` or `b`"; one with three or more says "expected one of" and lists them.
  EXPECT_EQ(read_mode_field("Device").error().text(),
            "unknown variant `Device`, expected one of `auto`, `cache`, `device`");
  EXPECT_EQ(timestamp_mode_field("server").error().text(),
            "unknown variant `server`, expected `da` or `poll`");
  EXPECT_EQ(delivery_mode_field("band").error().text(),
            "unknown variant `band`, expected `chunk` or `poll`");
  // The profile texts are lower case too, so "None" fails and the message lists all five spellings
  // in the order of the table above.
  EXPECT_EQ(security_profile_field("None").error().text(),
            "unknown variant `None`, expected one of `none`, `basic256sha256-sign`, "
            "`basic256sha256-sign-encrypt`, `aes128-sha256-rsaoaep-sign-encrypt`, "
            "`aes256-sha256-rsapss-sign-encrypt`");
}

}  // namespace
}  // namespace korvo
