// Drives a real connection and its secure channel over loopback with
// arbitrary bytes cut into pieces, with pauses between them: what a peer that
// stalls does to the deadlines (Hello, the channel's opening, the token's
// lifetime, the rest of a chunk), to the shared budget for half-received
// messages, and to a connection closed while a deadline or a request is
// pending. The deadlines are a few milliseconds, so that each input runs in
// well under a second.
//
// Input: a sequence of steps. A byte below 0xF0 sends the next (byte + 1)
// bytes; a byte of 0xF0 or above waits (byte - 0xF0) milliseconds, at most
// 40 ms per input in all. The connection is then closed from the peer's end.

#include <asio.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "server/server_core.h"
#include "transport/connection.h"

namespace {

using namespace std::chrono_literals;

std::shared_ptr<opcua::server::ServerCore> make_core() {
  opcua::server::Settings s;
  s.endpoints.emplace_back("none", opcua::Endpoint{"/",
                                                   opcua::SecurityPolicy::None,
                                                   opcua::MessageSecurityMode::None,
                                                   0,
                                                   {opcua::kAnonymousTokenId}});
  s.limits.max_message_size = 1 << 20;
  s.limits.hello_timeout_ms = 3;
  s.limits.chunk_timeout_ms = 3;
  s.limits.min_token_lifetime_ms = 4;
  s.limits.max_partial_message_bytes = 64 << 10;
  // Every build reads or makes a certificate: never in the working directory.
  s.pki_dir = std::filesystem::temp_directory_path() / "opcua-fuzz-pki";
  auto core = std::make_shared<opcua::server::ServerCore>(std::move(s));
  core->initialise();
  return core;
}

opcua::tcp::ConnectionSettings connection_settings(const opcua::server::ServerCore& core) {
  const auto& l = core.settings().limits;
  opcua::tcp::ConnectionSettings cs;
  cs.limits.max_message_size = static_cast<std::uint32_t>(l.max_message_size);
  cs.hello_timeout = std::chrono::milliseconds(l.hello_timeout_ms);
  cs.chunk_timeout = std::chrono::milliseconds(l.chunk_timeout_ms);
  cs.write_budget = core.response_budget();
  return cs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto core = make_core();
  static const auto settings = connection_settings(*core);
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket peer(io);
  peer.connect(acceptor.local_endpoint());
  auto connection = std::make_shared<opcua::tcp::Connection>(acceptor.accept(), settings);
  connection->start(opcua::server::make_channel(core, connection));
  peer.non_blocking(true);
  // Whatever the server answers is read and dropped, so that its writes
  // never wait on us.
  std::uint8_t sink[4096];
  const auto drain = [&] {
    std::error_code ec;
    while (peer.read_some(asio::buffer(sink), ec) > 0) {
    }
  };

  std::span<const std::uint8_t> in(data, size);
  auto idle_left = 40ms;
  while (!in.empty()) {
    const auto step = in.front();
    in = in.subspan(1);
    if (step >= 0xF0) {
      const auto pause =
          std::min<std::chrono::milliseconds>(std::chrono::milliseconds(step - 0xF0), idle_left);
      idle_left -= pause;
      io.restart();
      io.run_for(pause);
    } else {
      const auto piece = in.first(std::min<std::size_t>(step + 1u, in.size()));
      in = in.subspan(piece.size());
      std::error_code ec;
      asio::write(peer, asio::buffer(piece.data(), piece.size()), ec);
      if (ec && ec != asio::error::would_block) break;
    }
    io.restart();
    io.poll();
    drain();
  }
  std::error_code ignored;
  peer.close(ignored);
  // The connection sees the close and lets go of its channel, its timers and
  // its share of the budgets.
  connection->close();
  io.restart();
  io.run_for(20ms);
  return 0;
}
