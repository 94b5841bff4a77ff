// Feeds arbitrary bytes through what a connection does with a peer's data:
// the Hello, chunk headers, secure-channel headers, chunk assembly with the
// limits, and the decoding and answering of service requests.

#include <cstddef>
#include <cstdint>
#include <span>

// asio after the standard library: asio picks how it allocates by what the
// library's configuration, once seen, says, and every translation unit must
// pick the same.
#include <asio.hpp>

#include "server/server_core.h"
#include "server/services.h"
#include "transport/chunking.h"
#include "transport/tcp_messages.h"

namespace {

std::shared_ptr<opcua::server::ServerCore> make_core() {
  opcua::server::Settings s;
  s.endpoints.emplace_back("none", opcua::Endpoint{"/",
                                                   opcua::SecurityPolicy::None,
                                                   opcua::MessageSecurityMode::None,
                                                   0,
                                                   {opcua::kAnonymousTokenId}});
  s.limits.max_message_size = 1 << 20;
  // Every build reads or makes a certificate: never in the working directory.
  s.pki_dir = std::filesystem::temp_directory_path() / "opcua-fuzz-pki";
  auto core = std::make_shared<opcua::server::ServerCore>(std::move(s));
  core->initialise();
  return core;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto core = make_core();
  using namespace opcua::tcp;
  std::span<const std::uint8_t> in(data, size);
  if (in.size() < kHeaderSize) return 0;
  // The first message is a Hello.
  {
    const auto header = parse_header(in, 4096 + 32);
    if (const auto* h = std::get_if<Header>(&header)) {
      if (h->size <= in.size()) {
        const auto hello = decode_hello(in.subspan(kHeaderSize, h->size - kHeaderSize));
        if (const auto* parsed = std::get_if<Hello>(&hello)) (void)negotiate(*parsed, {});
        in = in.subspan(h->size);
      }
    }
  }
  MessageAssembler assembler(1 << 20, 64);
  SequenceCheck sequence;
  NoneSecurity none;
  asio::io_context io;
  while (in.size() >= kHeaderSize) {
    const auto parsed = parse_header(in, 65535);
    if (!std::holds_alternative<Header>(parsed)) break;
    const auto header = std::get<Header>(parsed);
    if (header.size > in.size()) break;
    std::vector<std::uint8_t> chunk(in.begin(), in.begin() + header.size);
    in = in.subspan(header.size);
    const auto parts = parse_chunk(chunk, header);
    if (!std::holds_alternative<ChunkParts>(parts)) break;
    const auto& p = std::get<ChunkParts>(parts);
    std::size_t plain = 0;
    if (none.unsecure(chunk.data(), chunk.size(), p.security_end, header.type == MessageType::Open,
                      0, plain) != 0)
      break;
    const auto seq =
        split_sequence(std::span<const std::uint8_t>(chunk.data() + p.security_end, plain));
    if (!std::holds_alternative<SequencedBody>(seq)) break;
    const auto& s = std::get<SequencedBody>(seq);
    (void)sequence.accept(s.sequence_number);
    auto result = assembler.add(header.chunk, s.request_id, s.body);
    if (std::holds_alternative<std::uint32_t>(result)) break;
    if (auto* done = std::get_if<MessageAssembler::Complete>(&result)) {
      auto channel = std::make_shared<opcua::server::ChannelInfo>();
      channel->channel_id = 1;
      opcua::server::ChannelMemo memo;
      auto answer = opcua::server::handle_request(core, channel, memo, done->body);
      if (auto* later = std::get_if<1>(&answer))
        asio::co_spawn(io, std::move(*later), asio::detached);
      io.run();
      io.restart();
    }
  }
  return 0;
}
