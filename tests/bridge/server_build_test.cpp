// What the [ua] settings make of the server: endpoints, tokens, limits, and
// the DA side's label.

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "bridge/server_build.h"
#include "config/config.h"
#include "nodemanager/nodemanager.h"
#include "opcua/server.h"

namespace korvo {
namespace {

// Each case fixes the label for one mix of ProgID, CLSID and host: a host that is blank, including
// the ideographic space U+3000, is dropped; a non-blank host adds " on <host>"; surrounding spaces
// are kept as given; and with nothing set the label is "simulator".
TEST(DaLabel, Cases) {
  struct Case {
    std::string prog_id;
    std::optional<std::string> clsid, host;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"Vendor.DA.1", std::nullopt, std::string("  "), "Vendor.DA.1"},
      {"P", std::nullopt, std::string("H"), "P on H"},
      {"", std::string("{1234}"), std::nullopt, "{1234}"},
      {"", std::nullopt, std::nullopt, "simulator"},
      {"", std::string("{1234}"), std::string("H"), " on H"},
      // Unicode white space counts as blank, as the COM client sees it.
      {"P", std::nullopt, std::string("\u3000"), "P"},
      {" P ", std::nullopt, std::string(" H "), " P  on  H "},
  };
  for (const auto& c : cases) {
    DaConfig da = default_da_config();
    da.prog_id = c.prog_id;
    da.clsid = c.clsid;
    da.host = c.host;
    // The ProgID and host ("-" when absent) are streamed so that a failing case can be told apart.
    EXPECT_EQ(da_label(da), c.label) << c.prog_id << "/" << c.host.value_or("-");
  }
}

// Starts from the defaults and fixes the endpoint path to "/korvo", so the tests can check that
// the path reaches every endpoint; the profiles are kept in the order given.
UaConfig ua_with(std::vector<SecurityProfile> security) {
  UaConfig ua = default_ua_config();
  ua.endpoint_path = "/korvo";
  ua.security = std::move(security);
  return ua;
}

TEST(ServerPlan, EndpointsFollowTheProfiles) {
  using P = SecurityProfile;
  using opcua::MessageSecurityMode;
  using opcua::SecurityPolicy;

  // Endpoints come out in the order of the profile list, not in the order of their strength.
  auto two = plan_server(ua_with({P::Basic256Sha256SignEncrypt, P::None}));
  ASSERT_EQ(two.endpoints.size(), 2u);
  EXPECT_EQ(two.endpoints[0].id, "basic256sha256-sign-encrypt");
  EXPECT_EQ(two.endpoints[1].id, "none");

  // A repeated profile yields one endpoint, and the first occurrence keeps its place: {None, Sign,
  // None} gives two endpoints with "none" first.
  auto repeated = plan_server(ua_with({P::None, P::Basic256Sha256Sign, P::None}));
  ASSERT_EQ(repeated.endpoints.size(), 2u);
  EXPECT_EQ(repeated.endpoints[0].id, "none");

  struct Shape {
    P profile;
    SecurityPolicy policy;
    MessageSecurityMode mode;
    int level;
  };
  // This is the expected policy, mode and security level for each profile. The levels do not
  // follow list order: 0, 4, 14, 12, 15.
  const std::vector<Shape> shapes = {
      {P::None, SecurityPolicy::None, MessageSecurityMode::None, 0},
      {P::Basic256Sha256Sign, SecurityPolicy::Basic256Sha256, MessageSecurityMode::Sign, 4},
      {P::Basic256Sha256SignEncrypt, SecurityPolicy::Basic256Sha256,
       MessageSecurityMode::SignAndEncrypt, 14},
      {P::Aes128Sha256RsaOaepSignEncrypt, SecurityPolicy::Aes128Sha256RsaOaep,
       MessageSecurityMode::SignAndEncrypt, 12},
      {P::Aes256Sha256RsaPssSignEncrypt, SecurityPolicy::Aes256Sha256RsaPss,
       MessageSecurityMode::SignAndEncrypt, 15},
  };
  std::vector<P> all;
  for (const auto& s : shapes) all.push_back(s.profile);
  auto plan = plan_server(ua_with(all));
  ASSERT_EQ(plan.endpoints.size(), shapes.size());
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    const auto& e = plan.endpoints[i];
    SCOPED_TRACE(e.id);
    // The id is to_string of the profile, the same text checked literally above.
    EXPECT_EQ(e.id, to_string(shapes[i].profile));
    EXPECT_EQ(e.endpoint.policy, shapes[i].policy);
    EXPECT_EQ(e.endpoint.mode, shapes[i].mode);
    EXPECT_EQ(e.endpoint.security_level, shapes[i].level);
    EXPECT_EQ(e.endpoint.path, "/korvo");
  }
}

TEST(ServerPlan, TokensAndUserNamesShareTheirIds) {
  struct Case {
    bool anonymous;
    std::vector<UserCredential> users;
    std::vector<std::string> ids;
  };
  // Token ids start with "ANONYMOUS" when anonymous access is on, then "user1".."userN" by
  // position in the users list. Every endpoint carries the full list.
  const std::vector<Case> cases = {
      {true, {}, {"ANONYMOUS"}},
      {false, {{"ann", "a1"}, {"bob", "b2"}}, {"user1", "user2"}},
      {true, {{"ann", "a1"}, {"bob", "b2"}}, {"ANONYMOUS", "user1", "user2"}},
  };
  for (const auto& c : cases) {
    UaConfig ua = ua_with({SecurityProfile::None, SecurityProfile::Basic256Sha256Sign});
    ua.anonymous = c.anonymous;
    ua.users = c.users;
    const auto plan = plan_server(ua);
    EXPECT_EQ(plan.token_ids, c.ids);
    for (const auto& e : plan.endpoints) EXPECT_EQ(e.endpoint.user_token_ids, c.ids);

    // The node manager names sessions by the same ids the server registers.
    const auto names = user_token_names(c.users);
    // user_tokens holds one entry per configured user, in config order. Anonymous access adds no
    // entry here, only an id.
    ASSERT_EQ(plan.user_tokens.size(), c.users.size());
    ASSERT_EQ(names.size(), c.users.size());
    for (std::size_t i = 0; i < c.users.size(); ++i) {
      const auto& token = plan.user_tokens[i];
      EXPECT_EQ(token.token.user_name, c.users[i].user);
      EXPECT_EQ(token.token.password, c.users[i].pass);
      // Password tokens carry no certificate and get no diagnostics access.
      EXPECT_FALSE(token.token.certificate.has_value());
      EXPECT_FALSE(token.token.diagnostics_access);
      // Each server-side token id is a key in the node manager's map and leads back to the same
      // user name.
      ASSERT_TRUE(names.count(token.id)) << token.id;
      EXPECT_EQ(names.at(token.id), c.users[i].user);
    }
  }
}

TEST(ServerPlan, Limits) {
  UaConfig ua = ua_with({SecurityProfile::None});
  // The message size also becomes the byte-string length bound, as the second check below shows.
  ua.max_message_size = 1048576;
  ua.max_chunk_count = 64;
  ua.max_array_length = 100;
  ua.max_string_length = 200;
  const auto absent = plan_server(ua).limits;
  EXPECT_EQ(absent.max_message_size, 1048576u);
  EXPECT_EQ(absent.max_byte_string_length, 1048576u);
  EXPECT_EQ(absent.max_chunk_count, 64u);
  EXPECT_EQ(absent.max_array_length, 100u);
  EXPECT_EQ(absent.max_string_length, 200u);
  // These are the values the plan uses for the fields default_ua_config leaves in place.
  // Notifications per publish comes out as 0.
  EXPECT_EQ(absent.max_nodes_per_read, 10000u);
  EXPECT_EQ(absent.max_nodes_per_browse, 1000u);
  EXPECT_EQ(absent.max_monitored_items_per_call, 1000u);
  EXPECT_EQ(absent.max_monitored_items_per_sub, 100000u);
  EXPECT_EQ(absent.max_subscriptions_per_session, 10u);
  EXPECT_EQ(absent.max_notifications_per_publish, 0u);
  EXPECT_EQ(absent.max_pending_publish_requests, 20u);

  // Explicit values pass through unchanged, including 0, which is not replaced by the default.
  ua.max_nodes_per_read = 0;
  ua.max_nodes_per_browse = 2;
  ua.max_monitored_items_per_call = 100000;
  ua.max_monitored_items_per_sub = 100000;
  ua.max_subscriptions_per_session = 5;
  ua.max_notifications_per_publish = 7;
  ua.max_pending_publish_requests = 0;
  const auto set = plan_server(ua).limits;
  EXPECT_EQ(set.max_nodes_per_read, 0u);
  EXPECT_EQ(set.max_nodes_per_browse, 2u);
  EXPECT_EQ(set.max_monitored_items_per_call, 100000u);
  EXPECT_EQ(set.max_monitored_items_per_sub, 100000u);
  EXPECT_EQ(set.max_subscriptions_per_session, 5u);
  EXPECT_EQ(set.max_notifications_per_publish, 7u);
  EXPECT_EQ(set.max_pending_publish_requests, 0u);
}

// The server-wide bounds follow what one session may hold; "no limit" on the
// session side keeps the server-wide bound.
TEST(ServerPlan, ServerWideLimitsAdmitOneFullSession) {
  constexpr auto kMost = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::optional<std::uint64_t> per_sub, per_session;
    std::uint64_t items, subscriptions;
  };
  // The expected values are items = max(1000000, per_sub × per_session) and subscriptions =
  // max(1000, per_session). For example, 1000 × 5000 gives 5000000 items and 5000 subscriptions. A
  // zero factor or an absent one keeps 1000000. The product kMost/2 × 3 overflows and saturates at
  // kMost.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 1000000, 1000},
      {100000, 10, 1000000, 1000},
      {200000, 10, 2000000, 1000},
      {1000, 5000, 5000000, 5000},
      {0, 10, 1000000, 1000},
      {100000, 0, 1000000, 1000},
      {kMost / 2, 3, kMost, 1000},
  };
  for (const auto& c : cases) {
    UaConfig ua = ua_with({SecurityProfile::None});
    ua.max_monitored_items_per_sub = c.per_sub;
    ua.max_subscriptions_per_session = c.per_session;
    const auto limits = plan_server(ua).limits;
    // 999 marks an absent value in the trace only.
    SCOPED_TRACE(testing::Message()
                 << c.per_sub.value_or(999) << " x " << c.per_session.value_or(999));
    EXPECT_EQ(limits.max_monitored_items, c.items);
    EXPECT_EQ(limits.max_subscriptions, c.subscriptions);
  }
}

}  // namespace
}  // namespace korvo
