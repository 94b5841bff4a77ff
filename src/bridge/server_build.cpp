#include "bridge/server_build.h"

#include <algorithm>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "base/buildinfo.h"
#include "config/config.h"
#include "config/internal.h"
#include "nodemanager/nodemanager.h"

namespace korvo {

namespace {

struct ProfileShape {
  opcua::SecurityPolicy policy;
  opcua::MessageSecurityMode mode;
};

ProfileShape shape_of(SecurityProfile profile) {
  using opcua::MessageSecurityMode;
  using opcua::SecurityPolicy;
  switch (profile) {
    case SecurityProfile::None:
      return {SecurityPolicy::None, MessageSecurityMode::None};
    case SecurityProfile::Basic256Sha256Sign:
      return {SecurityPolicy::Basic256Sha256, MessageSecurityMode::Sign};
    case SecurityProfile::Basic256Sha256SignEncrypt:
      return {SecurityPolicy::Basic256Sha256, MessageSecurityMode::SignAndEncrypt};
    case SecurityProfile::Aes128Sha256RsaOaepSignEncrypt:
      return {SecurityPolicy::Aes128Sha256RsaOaep, MessageSecurityMode::SignAndEncrypt};
    case SecurityProfile::Aes256Sha256RsaPssSignEncrypt:
      break;
  }
  return {SecurityPolicy::Aes256Sha256RsaPss, MessageSecurityMode::SignAndEncrypt};
}

// A base per policy, plus 10 when messages are also encrypted.
std::uint8_t security_level(const ProfileShape& shape) {
  std::uint8_t base = 0;
  switch (shape.policy) {
    case opcua::SecurityPolicy::None:
      base = 0;
      break;
    case opcua::SecurityPolicy::Aes128Sha256RsaOaep:
      base = 2;
      break;
    case opcua::SecurityPolicy::Basic256Sha256:
      base = 4;
      break;
    case opcua::SecurityPolicy::Aes256Sha256RsaPss:
      base = 5;
      break;
  }
  return shape.mode == opcua::MessageSecurityMode::SignAndEncrypt ? base + 10 : base;
}

opcua::BuildInfo server_build_info(const UaConfig& ua) {
  const auto& build = build_info();
  opcua::BuildInfo info;
  info.product_uri = ua.product_uri;
  info.manufacturer_name = ua.manufacturer;
  info.product_name = ua.application_name;
  info.software_version = std::string(build.version);
  info.build_number = std::string(build.revision);
  // A build time that does not parse leaves the null date; it never stops
  // the bridge.
  info.build_date = opcua::DateTime::parse(build.build_time).value_or(opcua::DateTime{});
  return info;
}

}  // namespace

std::string da_label(const DaConfig& da) {
  if (da.host && !detail::is_blank(*da.host)) return fmt::format("{} on {}", da.prog_id, *da.host);
  if (!da.prog_id.empty()) return da.prog_id;
  if (da.clsid) return *da.clsid;
  return "simulator";
}

ServerPlan plan_server(const UaConfig& ua) {
  ServerPlan plan;
  if (ua.anonymous) plan.token_ids.push_back(opcua::kAnonymousTokenId);
  for (std::size_t i = 0; i < ua.users.size(); ++i) {
    auto id = user_token_id(i + 1);
    opcua::UserToken token;
    token.user_name = ua.users[i].user;
    token.password = ua.users[i].pass;
    plan.user_tokens.push_back({id, std::move(token)});
    plan.token_ids.push_back(std::move(id));
  }
  for (const auto profile : ua.security) {
    const auto shape = shape_of(profile);
    PlannedEndpoint planned{std::string(to_string(profile)),
                            opcua::Endpoint{ua.endpoint_path, shape.policy, shape.mode,
                                            security_level(shape), plan.token_ids}};
    auto same = std::find_if(plan.endpoints.begin(), plan.endpoints.end(),
                             [&](const PlannedEndpoint& e) { return e.id == planned.id; });
    if (same != plan.endpoints.end()) {
      *same = std::move(planned);
    } else {
      plan.endpoints.push_back(std::move(planned));
    }
  }

  auto& l = plan.limits;
  l.max_message_size = ua.max_message_size;
  l.max_byte_string_length = ua.max_message_size;
  l.max_chunk_count = ua.max_chunk_count;
  l.max_array_length = ua.max_array_length;
  l.max_string_length = ua.max_string_length;
  const auto set = [](std::uint64_t& limit, const std::optional<std::uint64_t>& value) {
    if (value) limit = *value;
  };
  set(l.max_nodes_per_read, ua.max_nodes_per_read);
  set(l.max_nodes_per_browse, ua.max_nodes_per_browse);
  set(l.max_monitored_items_per_call, ua.max_monitored_items_per_call);
  set(l.max_monitored_items_per_sub, ua.max_monitored_items_per_sub);
  set(l.max_subscriptions_per_session, ua.max_subscriptions_per_session);
  set(l.max_notifications_per_publish, ua.max_notifications_per_publish);
  set(l.max_pending_publish_requests, ua.max_pending_publish_requests);
  // The server-wide bounds never refuse what one session is allowed (say
  // 100,000 items in 10 subscriptions). A session limit of 0 ("no limit")
  // keeps the stack's server-wide bound: that is what stops one peer from
  // taking the whole bridge.
  const auto raise_to = [](std::uint64_t& limit, std::uint64_t wanted) {
    if (limit != 0 && wanted > limit) limit = wanted;
  };
  const auto per_sub = l.max_monitored_items_per_sub;
  const auto per_session = l.max_subscriptions_per_session;
  raise_to(l.max_subscriptions, per_session);
  if (per_sub != 0 && per_session != 0) {
    const auto most = std::numeric_limits<std::uint64_t>::max();
    raise_to(l.max_monitored_items, per_sub > most / per_session ? most : per_sub * per_session);
  }
  return plan;
}

Result<std::pair<opcua::Server, opcua::ServerHandle>> build_ua_server(
    const Config& config, std::unique_ptr<DaNodeManagerBuilder> node_manager, std::size_t threads) {
  const auto& ua = config.ua;
  const auto url = fmt::format("opc.tcp://{}:{}{}", ua.host, ua.port, ua.endpoint_path);
  auto plan = plan_server(ua);

  opcua::ServerBuilder builder;
  builder.application_name(ua.application_name)
      .application_uri(ua.application_uri)
      .product_uri(ua.product_uri)
      .build_info(server_build_info(ua))
      .locale_ids({"en"})
      .host(ua.host)
      .port(ua.port)
      .pki_dir(path_from_utf8(ua.pki_dir))
      .create_self_signed_certificate(true)
      .certificate_path("own/cert.der")
      .private_key_path("private/private.pem")
      .trust_client_certs(ua.trust_client_certs)
      .discovery_urls({url})
      .diagnostics(true)
      .threads(threads)
      // A Read of a thousand long item ids is a request of about 200 KB, and
      // its reply and the DA worker's answer are of that size too. With
      // glibc's default policy such blocks are mapped and unmapped for every
      // request, so each request pays page faults on fresh pages (a tenth of
      // the bridge's CPU time under Read load, and a first Read dearer than
      // later ones). The stack's policy keeps blocks up to 4 MiB in the heap
      // and at most 2 MiB of free heap top per arena, so a burst is still
      // given back. It changes malloc for the whole process, which the bridge
      // is; it does nothing on Windows.
      .tune_allocator(true);
  builder.limits() = plan.limits;
  // Named in the warning about monitored items a limit refused. The
  // server-wide bound follows those two settings (see plan_server).
  builder.limit_keys({"ua.max_monitored_items_per_sub",
                      "ua.max_monitored_items_per_sub and ua.max_subscriptions_per_session"});
  builder.add_node_manager(std::move(node_manager));
  for (auto& token : plan.user_tokens) builder.add_user_token(token.id, std::move(token.token));
  for (auto& endpoint : plan.endpoints)
    builder.add_endpoint(endpoint.id, std::move(endpoint.endpoint));

  auto built = std::move(builder).build();
  if (!built) return Error(built.error()).context("cannot build the OPC UA server");
  return std::move(*built);
}

}  // namespace korvo
