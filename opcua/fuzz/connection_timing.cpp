// Drives a real connection and its secure channel over loopback with
// arbitrary bytes cut into pieces, with pauses between them: what a peer that
// stalls does to the deadlines (Hello, the channel's opening, the token's
// lifetime, the rest of a chunk), to the shared budget for half-received
// messages, and to a connection closed while a deadline or a request is
// pending. The deadlines are a few milliseconds, so that each input runs in
// well under a second.
//
// Input: a first byte that picks how the connection is served: bit 0 set,
// as the server's accepting loop hands it over to a loop of its own (after
// the Hello; with bit 1 also set, it keeps a handshake slot and moves only
// once its OPN is answered); else on one loop from the start. Then a
// sequence of steps. A byte below 0xF0 sends the next (byte + 1) bytes; a
// byte of 0xF0 or above waits (byte - 0xF0) milliseconds, at most 40 ms per
// input in all. The connection is then closed from the peer's end.
//
// With $KORVO_FUZZ_SEEDS set, inputs of a valid Hello, OPN, request and CLO,
// made by the stack's own encoder, are written there at start for every
// way of serving, whole and in pieces with pauses:
//   KORVO_FUZZ_SEEDS=/tmp/fz/corpus build/fuzz/opcua/fuzz_ua_connection_timing -runs=0

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

// asio after the standard library: asio picks how it allocates by what the
// library's configuration, once seen, says, and every translation unit must
// pick the same.
#include <asio.hpp>

#include "opcua/encoding/services.h"
#include "server/server_core.h"
#include "transport/chunking.h"
#include "transport/connection.h"
#include "transport/tcp_messages.h"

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

// What a client sends on a None channel: Hello, OPN, a Read, CLO.
std::vector<std::uint8_t> client_bytes() {
  using namespace opcua;
  tcp::Hello hello;
  hello.receive_buffer_size = hello.send_buffer_size = 65535;
  hello.endpoint_url = "opc.tcp://127.0.0.1:4840/";
  auto out = tcp::encode_hello(hello);
  tcp::NoneSecurity none;
  tcp::SequenceCounter sequence;
  const tcp::SendLimits limits{65535, 0, 0};
  OpenSecureChannelRequest open;
  open.request_type = SecurityTokenRequestType::Issue;
  open.security_mode = MessageSecurityMode::None;
  open.requested_lifetime = 60000;
  Encoder e;
  encode_message(e, open);
  tcp::AsymmetricHeader h;
  h.policy_uri = std::string(tcp::kSecurityPolicyNone);
  tcp::append_chunks(out, tcp::MessageType::Open, tcp::encode_asymmetric_header(0, h), 1, e.bytes(),
                     limits, sequence, none);
  ReadRequest read;
  read.nodes_to_read.push_back(ReadValueId{NodeId(0, 2258u), 13, String(), QualifiedName()});
  Encoder r;
  encode_message(r, read);
  tcp::append_chunks(out, tcp::MessageType::Message, tcp::encode_symmetric_header(1, 1), 2,
                     r.bytes(), limits, sequence, none);
  Encoder c;
  encode_message(c, CloseSecureChannelRequest{});
  tcp::append_chunks(out, tcp::MessageType::Close, tcp::encode_symmetric_header(1, 1), 3, c.bytes(),
                     limits, sequence, none);
  return out;
}

void write_seeds(const std::filesystem::path& dir) {
  const auto bytes = client_bytes();
  int count = 0;
  for (const std::uint8_t how : {0, 1, 3}) {
    for (const std::size_t piece : {std::size_t{240}, std::size_t{7}}) {
      std::vector<std::uint8_t> input = {how};
      for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const auto n = std::min(piece, bytes.size() - at);
        input.push_back(static_cast<std::uint8_t>(n - 1));
        input.insert(input.end(), bytes.begin() + at, bytes.begin() + at + n);
        if (piece < 240) input.push_back(0xF1);  // 1 ms
      }
      std::ofstream(dir / ("timing-" + std::to_string(count++)), std::ios::binary)
          .write(reinterpret_cast<const char*>(input.data()),
                 static_cast<std::streamsize>(input.size()));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* seeds = std::getenv("KORVO_FUZZ_SEEDS")) write_seeds(seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto core = make_core();
  static const auto settings = connection_settings(*core);
  if (size == 0) return 0;
  const auto how = data[0];
  asio::io_context io;    // the accepting loop
  asio::io_context home;  // the connection's own loop when it moves
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket peer(io);
  // libFuzzer's timeout alarm may interrupt the connect: tried again then.
  std::error_code connected;
  do {
    peer.connect(acceptor.local_endpoint(), connected);
  } while (connected == asio::error::interrupted);
  if (connected) return 0;
  asio::ip::tcp::socket accepted(io);
  std::error_code taken;
  do {
    acceptor.accept(accepted, taken);
  } while (taken == asio::error::interrupted);
  if (taken) return 0;
  std::shared_ptr<opcua::tcp::Connection> connection;
  if (how & 1) {
    std::shared_ptr<opcua::tcp::ByteBudget> slot;
    if (how & 2) {
      slot = std::make_shared<opcua::tcp::ByteBudget>(1);
      slot->take(1);
    }
    connection = std::make_shared<opcua::tcp::Connection>(
        std::move(accepted), settings, home.get_executor(), asio::ip::tcp::v4(), slot);
  } else {
    connection = std::make_shared<opcua::tcp::Connection>(std::move(accepted), settings);
  }
  connection->start(opcua::server::make_channel(core, connection));
  // Both loops run on this thread, in turns.
  const auto poll = [&] {
    io.restart();
    home.restart();
    while (io.poll() + home.poll() > 0) {
    }
  };
  const auto run_for = [&](std::chrono::milliseconds time) {
    const auto until = std::chrono::steady_clock::now() + time;
    do {
      io.restart();
      home.restart();
      io.run_for(std::chrono::microseconds(200));
      home.poll();
    } while (std::chrono::steady_clock::now() < until && !(io.stopped() && home.stopped()));
  };
  peer.non_blocking(true);
  // Whatever the server answers is read and dropped, so that its writes
  // never wait on us.
  std::uint8_t sink[4096];
  const auto drain = [&] {
    std::error_code ec;
    while (peer.read_some(asio::buffer(sink), ec) > 0) {
    }
  };

  std::span<const std::uint8_t> in(data + 1, size - 1);
  auto idle_left = 40ms;
  while (!in.empty()) {
    const auto step = in.front();
    in = in.subspan(1);
    if (step >= 0xF0) {
      const auto pause =
          std::min<std::chrono::milliseconds>(std::chrono::milliseconds(step - 0xF0), idle_left);
      idle_left -= pause;
      run_for(pause);
    } else {
      const auto piece = in.first(std::min<std::size_t>(step + 1u, in.size()));
      in = in.subspan(piece.size());
      std::error_code ec;
      asio::write(peer, asio::buffer(piece.data(), piece.size()), ec);
      if (ec && ec != asio::error::would_block) break;
    }
    poll();
    drain();
  }
  std::error_code ignored;
  peer.close(ignored);
  // The connection sees the close and lets go of its channel, its timers and
  // its share of the budgets.
  connection->close();
  run_for(20ms);
  return 0;
}
