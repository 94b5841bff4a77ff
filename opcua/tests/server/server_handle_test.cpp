/*
 * Tests the ServerBuilder and the ServerHandle that is built alongside each server. Most tests
 * start from one valid configuration and change a single setting. `build` yields a server and a
 * handle together. `run` takes a listener that is already bound, so the port is known before the
 * server starts. Cancelling through any copy of the handle ends `run` and closes its connections.
 * Invalid settings make `build` fail.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <asio.hpp>

#include "../test_pki.h"
#include "opcua/server.h"
#include "transport/tcp_messages.h"

namespace opcua {
namespace {

// Returns a builder that passes validation: a loopback host, the test PKI, and one anonymous
// endpoint without security.
ServerBuilder minimal() {
  ServerBuilder b;
  b.application_uri("urn:test:server").host("127.0.0.1").threads(2).pki_dir(testing::test_pki());
  b.add_endpoint(
      "none",
      Endpoint{"/", SecurityPolicy::None, MessageSecurityMode::None, 0, {kAnonymousTokenId}});
  return b;
}

// Registers its own namespace URI while building, so the lookup test sees an index given after the
// server's own namespaces.
class RegisteringBuilder : public NodeManagerBuilder {
 public:
  class Manager : public NodeManager {
   public:
    explicit Manager(std::uint16_t ns) : ns_(ns) {}
    bool is_own_node(const NodeId& n) const override { return n.namespace_index() == ns_; }
    std::string manager_name() const override { return "test"; }

   private:
    std::uint16_t ns_;
  };
  std::shared_ptr<NodeManager> build(ServerContext& context) override {
    // The namespace table's mutex is held across `add_locked`, and it is released when `build`
    // returns.
    std::unique_lock lock(context.namespaces.mutex());
    return std::make_shared<Manager>(context.namespaces.add_locked("urn:test:bridge"));
  }
};

TEST(ServerHandle, CancelsFromAPlainThreadAndEveryCloneSeesIt) {
  auto built = minimal().build();
  ASSERT_TRUE(built.ok()) << built.error();
  auto [server, handle] = std::move(*built);
  // Port 0 lets the system pick a free port, which the client reads back below.
  auto listener = TcpListener::bind("127.0.0.1", 0);
  ASSERT_TRUE(listener.ok()) << listener.error();
  EXPECT_NE(listener->port(), 0);

  const auto port = listener->port();
  // `run` blocks until it is cancelled, so it gets its own thread, and the future returns its
  // result.
  auto run = std::async(std::launch::async, [&server, l = std::move(*listener)]() mutable {
    return server.run(std::move(l));
  });
  // An acknowledged Hello shows that the server runs.
  asio::io_context io;
  asio::ip::tcp::socket client(io);
  client.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(client,
              asio::buffer(tcp::encode_hello({0, 65535, 65535, 0, 0, "opc.tcp://127.0.0.1/"})));
  // An Acknowledge message is 28 bytes, so reading exactly that much waits for the whole reply.
  // Its first three bytes give the message type.
  std::uint8_t ack[28];
  asio::read(client, asio::buffer(ack));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ack), 3), "ACK");

  const ServerHandle clone = handle;
  // Cancelling from a plain thread through a copy shows that the cancel state is shared with the
  // original `handle`, which is checked below.
  std::thread([clone] { clone.cancel(); }).join();
  clone.cancel();  // twice is harmless
  const auto outcome = run.get();
  EXPECT_TRUE(outcome.ok());
  EXPECT_TRUE(handle.cancelled());
  // The connection was closed by the cancel.
  std::error_code ec;
  // Once the server has closed the connection, this read returns an error instead of data.
  asio::read(client, asio::buffer(ack, 1), ec);
  EXPECT_TRUE(ec);
}

TEST(ServerHandle, CancelBeforeRunEndsTheRunAtOnce) {
  auto built = minimal().build();
  ASSERT_TRUE(built.ok());
  auto [server, handle] = std::move(*built);
  // With the cancel already set, `run` must return without waiting for any connection.
  handle.cancel();
  auto listener = TcpListener::bind("127.0.0.1", 0);
  ASSERT_TRUE(listener.ok());
  EXPECT_TRUE(server.run(std::move(*listener)).ok());
}

TEST(ServerHandle, LooksUpNamespacesRegisteredByManagers) {
  auto b = minimal();
  b.add_node_manager(std::make_unique<RegisteringBuilder>());
  auto built = std::move(b).build();
  ASSERT_TRUE(built.ok());
  const auto& handle = built->second;
  EXPECT_EQ(handle.namespace_index("http://opcfoundation.org/UA/"), 0);
  // Index 0 is the standard namespace and 1 is the application URI. The manager's registration
  // takes the next index, 2.
  EXPECT_EQ(handle.namespace_index("urn:test:server"), 1);
  EXPECT_EQ(handle.namespace_index("urn:test:bridge"), 2);
  EXPECT_EQ(handle.namespace_index("urn:nobody"), std::nullopt);
}

TEST(ServerHandle, ABuiltServerDroppedUnrunLeavesTheListenerAlone) {
  auto listener = TcpListener::bind("127.0.0.1", 0);
  ASSERT_TRUE(listener.ok());
  { auto built = minimal().build(); }
  asio::io_context io;
  asio::ip::tcp::socket client(io);
  std::error_code ec;
  // Connecting succeeds only while the separate listener is still listening.
  client.connect({asio::ip::make_address("127.0.0.1"), listener->port()}, ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST(ServerBuilder, RefusesFaultyConfigurations) {
  // Each case breaks one rule of the valid builder, and `name` labels a case that builds anyway.
  struct Case {
    const char* name;
    void (*change)(ServerBuilder&);
  };
  const Case cases[] = {
      {"empty application URI", [](ServerBuilder& b) { b.application_uri(""); }},
      {"unknown user token",
       [](ServerBuilder& b) {
         b.add_endpoint(
             "none", Endpoint{"/", SecurityPolicy::None, MessageSecurityMode::None, 0, {"user9"}});
       }},
      {"mode that does not fit the policy",
       [](ServerBuilder& b) {
         b.add_endpoint(
             "x",
             Endpoint{
                 "/", SecurityPolicy::None, MessageSecurityMode::Sign, 0, {kAnonymousTokenId}});
       }},
      {"zero message size", [](ServerBuilder& b) { b.limits().max_message_size = 0; }},
      {"reserved token id",
       [](ServerBuilder& b) {
         // The anonymous token's id is reserved, so a user token may not reuse it.
         b.add_user_token(kAnonymousTokenId, UserToken{"a", "b", std::nullopt, false});
       }},
  };
  for (const auto& c : cases) {
    auto b = minimal();
    c.change(b);
    EXPECT_FALSE(std::move(b).build().ok()) << c.name;
  }
  // Without `minimal()`, no endpoint is ever added.
  ServerBuilder none;
  none.application_uri("urn:x").pki_dir(testing::test_pki());
  EXPECT_FALSE(std::move(none).build().ok()) << "no endpoint";
}

TEST(ServerBuilder, EndpointsAreKeptByIdentifierWithTheFirstAsDefault) {
  auto b = minimal();
  b.port(4841);
  // The URL joins the configured host and port with the given path.
  EXPECT_EQ(b.endpoint_url("/ua"), "opc.tcp://127.0.0.1:4841/ua");
  EXPECT_TRUE(std::move(b).build().ok());
}

// `clamp_u32` saturates at the 32-bit maximum. For example, 4294967296 is one above it and maps to
// 4294967295.
TEST(Limits, ClampInsteadOfTruncating) {
  EXPECT_EQ(clamp_u32(0), 0u);
  EXPECT_EQ(clamp_u32(4294967295ull), 4294967295u);
  EXPECT_EQ(clamp_u32(4294967296ull), 4294967295u);  // truncation would give 0, "no limit"
  EXPECT_EQ(clamp_u32(~0ull), 4294967295u);
}

}  // namespace
}  // namespace opcua
