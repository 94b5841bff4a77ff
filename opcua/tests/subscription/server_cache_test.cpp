// The subscription cache as the server handle gives it: usable before the
// run, after the server stopped and after the server is gone.

#include <gtest/gtest.h>

#include <future>

#include "../test_pki.h"
#include "opcua/server.h"

namespace opcua {
namespace {

TEST(ServerSubscriptionCache, UsableBeforeDuringAndAfterTheRun) {
  ServerBuilder builder;
  builder.application_uri("urn:test:server")
      .host("127.0.0.1")
      .threads(1)
      .pki_dir(testing::test_pki());
  builder.add_endpoint(
      "none",
      Endpoint{"/", SecurityPolicy::None, MessageSecurityMode::None, 0, {kAnonymousTokenId}});
  auto built = std::move(builder).build();
  ASSERT_TRUE(built.ok()) << built.error();
  auto [server, handle] = std::move(*built);
  const std::vector<DataChange> batch{
      DataChange{DataValue(Variant(1.0)), NodeId(2, "x"), AttributeId::Value}};
  const auto cache = handle.subscription_cache();
  cache.notify_data_changes(batch);  // before the run

  auto listener = TcpListener::bind("127.0.0.1", 0);
  ASSERT_TRUE(listener.ok()) << listener.error();
  handle.cancel();  // the run ends at once, and ends the subscriptions
  EXPECT_TRUE(server.run(std::move(*listener)).ok());
  cache.notify_data_changes(batch);
  { auto gone = std::move(server); }
  handle.subscription_cache().notify_data_changes(batch);
  cache.notify_data_changes(batch);
}

}  // namespace
}  // namespace opcua
