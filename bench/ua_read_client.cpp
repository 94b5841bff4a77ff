// A load client for the Read service that costs little next to the server
// it loads, so that a benchmark measures the server and not its client.
// Built on the stack's own encoder and chunk framing: each connection opens
// a secure channel with security None, an anonymous session, and then sends
// one Read request of Value attributes after another (one in flight), the
// request encoded once and only framed again for each send.
//
//   bench_ua_read_client --port N --ids FILE [--ids FILE ...] [--host H]
//
// One connection per --ids file, which holds one node id a line in the
// text form ("ns=2;s=Some.Tag"). Driven through stdin and stdout one line
// at a time, in the messages of bench/node/load_util.mjs's measureWindow:
// it prints {"type":"ready"} once every session is active, then takes
// "start [rate]" (reads per second per connection, 0 or none: unpaced),
// "measure" (the window's counts start at zero), "stop" (prints
// {"type":"result","reads":..,"errors":..,"latencies":[ms,...]} and idles)
// and "exit". A value the source did not give (BadTimeout,
// BadNotConnected) or an answer that is not a full ReadResponse counts as
// an error.

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../opcua/src/transport/chunking.h"
#include "opcua/encoding/services.h"
#include "opcua/status_codes.h"

namespace {

using namespace opcua;
using Socket = asio::ip::tcp::socket;
using Steady = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "ua_read_client: %s\n", why.c_str());
  std::exit(1);
}

std::vector<std::uint8_t> read_chunk(Socket& socket) {
  std::vector<std::uint8_t> chunk(8);
  asio::read(socket, asio::buffer(chunk));
  const auto size = tcp::get_u32(chunk.data() + 4);
  if (size < 8) fail("a chunk shorter than its header");
  chunk.resize(size);
  asio::read(socket, asio::buffer(chunk.data() + 8, chunk.size() - 8));
  if (chunk[0] == 'E' && chunk[1] == 'R' && chunk[2] == 'R')
    fail("the server ended the connection with an ERR message");
  return chunk;
}

// What one window counted, for one connection.
struct Counts {
  std::uint64_t reads = 0;
  std::uint64_t errors = 0;
  std::vector<double> latencies;  // ms
};

// The shared state the command loop sets and the connections follow.
struct Control {
  std::atomic<bool> running{false};
  std::atomic<bool> quit{false};
  std::atomic<double> rate{0};          // reads/s per connection; 0: unpaced
  std::atomic<std::uint64_t> epoch{0};  // changes at each "measure" and "stop"
  std::atomic<bool> measuring{false};
  std::atomic<std::size_t> flushed{0};  // connections past a window's end
};

class Connection {
 public:
  Connection(asio::io_context& io, const std::string& host, std::uint16_t port,
             const std::vector<NodeId>& ids)
      : socket_(io), count_(ids.size()) {
    socket_.connect({asio::ip::make_address(host), port});
    socket_.set_option(asio::ip::tcp::no_delay(true));
    asio::write(socket_,
                asio::buffer(tcp::encode_hello({0, 1 << 20, 1 << 20, 0, 0, "opc.tcp://x/"})));
    const auto ack = read_chunk(socket_);
    if (ack.size() < 28) fail("no ACK");
    limits_.chunk_size = tcp::get_u32(ack.data() + 12);  // the server's receive buffer
    OpenSecureChannelRequest open;
    open.security_mode = MessageSecurityMode::None;
    open.requested_lifetime = 3600000;
    tcp::AsymmetricHeader h;
    h.policy_uri = std::string(tcp::kSecurityPolicyNone);
    Encoder e;
    encode_message(e, open);
    const auto opened =
        exchange(tcp::MessageType::Open, tcp::encode_asymmetric_header(0, h), e.bytes());
    const auto* channel = opened.get<OpenSecureChannelResponse>();
    if (!channel) fail("OpenSecureChannel refused");
    header_ = tcp::encode_symmetric_header(channel->security_token.channel_id,
                                           channel->security_token.token_id);
    CreateSessionRequest create;
    create.request_header.request_handle = 1;
    create.requested_session_timeout = 3600000;
    create.max_response_message_size = 0;
    const auto created = call(create);
    const auto* session = created.get<CreateSessionResponse>();
    if (!session) fail("CreateSession refused");
    token_ = session->authentication_token;
    ActivateSessionRequest activate;
    activate.request_header.request_handle = 2;
    if (!call(activate).get<ActivateSessionResponse>()) fail("ActivateSession refused");
    ReadRequest read;
    read.request_header.authentication_token = token_;
    read.request_header.request_handle = 3;
    read.request_header.timeout_hint = 60000;
    for (const auto& id : ids) read.nodes_to_read.push_back(ReadValueId{id, 13, String(), {}});
    Encoder r;
    encode_message(r, read);
    read_body_ = r.take();
  }

  // One Read; false when the answer is not what was asked or a value did
  // not come from the source.
  bool read() {
    const auto m = exchange(tcp::MessageType::Message, header_, read_body_);
    const auto* response = m.get<ReadResponse>();
    if (!response || response->results.size() != count_) return false;
    for (const auto& v : response->results) {
      const auto code = v.status_or_good().code();
      if (code == status::BadTimeout.code() || code == status::BadNotConnected.code()) return false;
    }
    return true;
  }

  void run(Control& control, Counts& out, std::mutex& lock) {
    std::uint64_t epoch = control.epoch;
    Counts mine;
    auto next = Steady::now();
    while (!control.quit) {
      if (!control.running) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        next = Steady::now();
        if (control.epoch != epoch) flush(control, epoch, mine, out, lock);
        continue;
      }
      if (const double rate = control.rate; rate > 0) {
        std::this_thread::sleep_until(next);
        next +=
            std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(1 / rate));
      }
      const bool measured = control.measuring;
      const auto t0 = Steady::now();
      const bool good = read();
      const auto t1 = Steady::now();
      if (control.epoch != epoch) {
        flush(control, epoch, mine, out, lock);
        continue;  // the read straddled a window's edge: counted in neither
      }
      if (measured) {
        ++mine.reads;
        if (!good) ++mine.errors;
        mine.latencies.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
    }
  }

 private:
  // At a window's edge: a window that ends hands its counts over.
  static void flush(Control& control, std::uint64_t& epoch, Counts& mine, Counts& out,
                    std::mutex& lock) {
    epoch = control.epoch;
    if (!control.measuring) {
      std::lock_guard g(lock);
      out.reads += mine.reads;
      out.errors += mine.errors;
      out.latencies.insert(out.latencies.end(), mine.latencies.begin(), mine.latencies.end());
      ++control.flushed;
    }
    mine = Counts{};
  }

  template <class Request>
  DecodedMessage call(Request& request) {
    request.request_header.authentication_token = token_;
    Encoder e;
    encode_message(e, request);
    return exchange(tcp::MessageType::Message, header_, e.bytes());
  }

  DecodedMessage exchange(tcp::MessageType type, std::span<const std::uint8_t> header,
                          std::span<const std::uint8_t> body) {
    out_.clear();
    tcp::NoneSecurity none;
    if (tcp::append_chunks(out_, type, header, ++request_id_, body, limits_, sequence_, none))
      fail("a request beyond the server's limits");
    asio::write(socket_, asio::buffer(out_));
    in_.clear();
    for (;;) {
      const auto chunk = read_chunk(socket_);
      const auto parsed = std::get<tcp::Header>(tcp::parse_header(chunk, 0));
      const auto parts = std::get<tcp::ChunkParts>(tcp::parse_chunk(chunk, parsed));
      const auto seq = std::get<tcp::SequencedBody>(
          tcp::split_sequence(std::span<const std::uint8_t>(chunk).subspan(parts.security_end)));
      in_.insert(in_.end(), seq.body.begin(), seq.body.end());
      if (chunk[3] == 'F') break;
      if (chunk[3] != 'C') fail("an aborted answer");
    }
    DecodedMessage m;
    decode_message(in_, m);
    return m;
  }

  Socket socket_;
  std::size_t count_;
  tcp::SendLimits limits_;
  tcp::SequenceCounter sequence_;
  std::uint32_t request_id_ = 0;
  std::array<std::uint8_t, 8> header_{};
  NodeId token_;
  std::vector<std::uint8_t> read_body_;
  std::vector<std::uint8_t> out_;
  std::vector<std::uint8_t> in_;
};

std::vector<NodeId> load_ids(const std::string& file) {
  std::ifstream in(file);
  if (!in) fail("cannot open " + file);
  std::vector<NodeId> ids;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    auto id = NodeId::parse(line);
    if (!id) fail("not a node id: " + line);
    ids.push_back(std::move(*id));
  }
  if (ids.empty()) fail(file + " holds no node id");
  return ids;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::vector<std::string> files;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--port")
      port = static_cast<std::uint16_t>(std::stoul(argv[i + 1]));
    else if (arg == "--host")
      host = argv[i + 1];
    else if (arg == "--ids")
      files.push_back(argv[i + 1]);
    else
      fail("unknown option " + arg);
  }
  if (port == 0 || files.empty()) fail("--port and --ids are required");
  asio::io_context io;
  std::vector<std::unique_ptr<Connection>> connections;
  for (const auto& f : files)
    connections.push_back(std::make_unique<Connection>(io, host, port, load_ids(f)));
  for (auto& c : connections)
    if (!c->read()) fail("the first Read was refused or gave values not from the source");
  Control control;
  Counts window;
  std::mutex lock;
  std::vector<std::thread> threads;
  for (auto& c : connections)
    threads.emplace_back([&, conn = c.get()] { conn->run(control, window, lock); });
  std::cout << R"({"type":"ready"})" << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line.starts_with("start")) {
      control.rate = line.size() > 6 ? std::stod(line.substr(6)) : 0.0;
      control.running = true;
    } else if (line == "measure") {
      control.measuring = true;
      ++control.epoch;
    } else if (line == "stop") {
      control.measuring = false;
      control.running = false;
      control.flushed = 0;
      ++control.epoch;
      // Each connection hands its counts over once past its last read.
      while (control.flushed < connections.size())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard g(lock);
      std::string out = R"({"type":"result","reads":)" + std::to_string(window.reads) +
                        R"(,"errors":)" + std::to_string(window.errors) + R"(,"latencies":[)";
      for (std::size_t i = 0; i < window.latencies.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(window.latencies[i]);
      }
      out += "]}";
      std::cout << out << std::endl;
      window = Counts{};
    } else if (line == "exit") {
      break;
    }
  }
  control.quit = true;
  for (auto& t : threads) t.join();
  return 0;
}
