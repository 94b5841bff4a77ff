#include <gtest/gtest.h>

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "../test_pki.h"
#include "server/server_core.h"
#include "transport/page_pool.h"
#include "transport/tcp_messages.h"

namespace opcua::server {
namespace {

TEST(ReclaimWatch, AMassReclaimEndsAtTheFirstQuietLook) {
  constexpr auto kMass = ReclaimWatch::kMass;
  struct Case {
    const char* name;
    std::vector<std::size_t> looks;  // peers reclaimed at each look
    std::vector<bool> ended;         // what each look says
  };
  const Case cases[] = {
      {"one burst", {kMass, 0, 0}, {false, true, false}},
      {"a burst over several looks", {kMass / 2, kMass / 2, 0}, {false, false, true}},
      {"too few", {kMass - 1, 0}, {false, false}},
      {"a trickle with quiet looks between", {kMass - 1, 0, 1, 0}, {false, false, false, false}},
      {"two bursts", {kMass, 0, kMass, 0}, {false, true, false, true}},
  };
  for (const auto& c : cases) {
    ReclaimWatch watch;
    for (std::size_t i = 0; i < c.looks.size(); ++i)
      EXPECT_EQ(watch.ended_wave(c.looks[i]), c.ended[i]) << c.name << ", look " << i;
    // The same looks against a watch of another mass (monitored items).
    ReclaimWatch items(kMass * 100);
    for (std::size_t i = 0; i < c.looks.size(); ++i) {
      EXPECT_EQ(items.ended_wave(c.looks[i] * 100), c.ended[i]) << c.name << ", look " << i;
    }
  }
  ReclaimWatch items(kMass * 100);
  EXPECT_FALSE(items.ended_wave(kMass));
  EXPECT_FALSE(items.ended_wave(0));  // a mass of peers is no mass of items
  // A watch that waits for three quiet looks: a look with some in between
  // starts the wait again.
  ReclaimWatch later(kMass, 3);
  const std::size_t looks[] = {kMass, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  const bool ended[] = {false, false, false, false, false, false, true, false, false, false};
  for (std::size_t i = 0; i < std::size(looks); ++i)
    EXPECT_EQ(later.ended_wave(looks[i]), ended[i]) << "look " << i;
}

bool wait_until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Peers that stop after their Hello are closed at their deadline. The
// server then lets go of them without waiting for another client to come
// (its list of connections would otherwise keep each one's memory), and
// once so many went at once, it hands the freed memory back, once: the
// pages of their receive buffers too.
TEST(ReclaimMemory, AMassOfIdlePeersIsForgottenAndItsMemoryGivenBack) {
  Settings s;
  s.host = "127.0.0.1";
  s.pki_dir = testing::test_pki();
  s.threads = 2;
  s.limits.hello_timeout_ms = 300;
  s.endpoints.emplace_back(
      "none",
      Endpoint{"/", SecurityPolicy::None, MessageSecurityMode::None, 0, {kAnonymousTokenId}});
  auto core = std::make_shared<ServerCore>(std::move(s));
  ASSERT_EQ(core->initialise(), "");
  auto listener = TcpListener::bind("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  const auto port = listener->port();
  auto run = std::async(std::launch::async, [&core, l = std::move(*listener)]() mutable {
    return core->run(std::move(l));
  });

  asio::io_context io;
  std::vector<asio::ip::tcp::socket> peers;
  for (std::size_t i = 0; i < ReclaimWatch::kMass; ++i) {
    auto& p = peers.emplace_back(io);
    p.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(p, asio::buffer(tcp::encode_hello({0, 65535, 65535, 0, 0, "opc.tcp://x/"})));
  }
  // Each is closed: an Acknowledge, then an ERR and the end.
  for (auto& p : peers) {
    std::error_code ec;
    std::vector<std::uint8_t> sink(4096);
    while (!ec) p.read_some(asio::buffer(sink), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
  EXPECT_TRUE(wait_until([&] { return core->memory_given_back() != 0; }));
  EXPECT_EQ(core->listed_connections(), 0u);
  EXPECT_EQ(core->memory_given_back(), 1u);
  EXPECT_EQ(tcp::PagePool::shared().mapped(), 0u);
  core->cancel();
  EXPECT_TRUE(run.get());
}

}  // namespace
}  // namespace opcua::server
