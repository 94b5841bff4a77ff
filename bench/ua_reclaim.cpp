// What a misbehaving peer costs the OPC UA stack and how soon it is given
// back. Ending monitored items: CloseSession of a million items on one node
// and on a million nodes, with the longest wait another client's
// CreateMonitoredItems sees meanwhile. Idle peers: the resident memory
// under 1,000 connections that stop after their Hello and under 1,000
// sessions that are never activated, the time until the server has
// reclaimed them (short deadlines set through the builder), and the
// resident memory 5 s later against the goal of at most 10 % + 2 MiB above
// the start (`within_goal`), with the allocator as it comes and as
// `ServerBuilder::tune_allocator` sets it (the second argument), and what
// the connections' page pool still maps then.

#include <benchmark/benchmark.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../opcua/src/subscription/engine.h"
#include "../opcua/src/transport/chunking.h"
#include "../opcua/src/transport/page_pool.h"
#include "opcua/encoding/services.h"
#include "opcua/server.h"
#include "resident.h"

namespace {

using namespace opcua;
using namespace opcua::subscription;
using Steady = std::chrono::steady_clock;

class NoManager : public NodeManager {
 public:
  bool is_own_node(const NodeId&) const override { return true; }
  std::string manager_name() const override { return "bench"; }
};

using korvo::bench::resident_bytes;

double mib(std::size_t bytes) {
  return static_cast<double>(bytes) / (1 << 20);
}

// Creates `count` items in one subscription of `session`, on one node or on
// a node each, in calls of 10,000 as a client would.
std::uint32_t monitor(Engine& engine, std::uint32_t session, std::size_t count, bool one_node,
                      const std::shared_ptr<NodeManager>& manager) {
  CreateSubscriptionRequest s;
  s.requested_publishing_interval = 1000;
  s.publishing_enabled = true;
  const auto sub = engine.create_subscription(session, s, Steady::now()).subscription_id;
  for (std::size_t done = 0; done < count;) {
    CreateMonitoredItemsRequest r;
    r.subscription_id = sub;
    for (std::size_t i = 0; i < 10000 && done < count; ++i, ++done) {
      MonitoredItemCreateRequest item;
      item.item_to_monitor.node_id = NodeId(2, one_node ? 1u : static_cast<std::uint32_t>(done));
      item.requested_parameters.client_handle = static_cast<std::uint32_t>(done);
      item.requested_parameters.queue_size = 1;
      r.items_to_create.push_back(std::move(item));
    }
    auto prepared = engine.prepare_create(session, r, [&](const NodeId&) {
      return Owner{manager, false};
    });
    std::vector<EndedItem> ended;
    engine.commit_create(session, sub, r.timestamps_to_return, prepared.items, prepared.response,
                         ended);
  }
  return sub;
}

// Arguments: items, and 1 for all on one node (0: a node each).
void BM_CloseSession(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const bool one_node = state.range(1) != 0;
  const auto manager = std::make_shared<NoManager>();
  double longest_stall_ms = 0;
  double longest_idle_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    EngineLimits limits;
    limits.max_monitored_items_per_sub = 0;
    Engine engine(limits);
    monitor(engine, 1, count, one_node, manager);
    const auto other = monitor(engine, 2, 1, false, manager);
    // Another client creates and deletes an item on the same node, again
    // and again, while the session closes, and then as long again with
    // nothing else going on: the longest call of that second phase is what
    // the machine itself costs (a loaded machine stalls threads too).
    enum Phase { kBefore, kClosing, kIdle, kStop };
    std::atomic<int> phase{kBefore};
    std::thread prober([&] {
      CreateMonitoredItemsRequest r;
      r.subscription_id = other;
      MonitoredItemCreateRequest item;
      item.item_to_monitor.node_id = NodeId(2, 1u);
      r.items_to_create.push_back(item);
      while (phase != kStop) {
        const int at = phase;
        const auto start = Steady::now();
        auto prepared = engine.prepare_create(2, r, [&](const NodeId&) {
          return Owner{manager, false};
        });
        std::vector<EndedItem> ended;
        engine.commit_create(2, other, r.timestamps_to_return, prepared.items, prepared.response,
                             ended);
        const auto waited = std::chrono::duration<double, std::milli>(Steady::now() - start);
        if (at == kClosing && phase == kClosing)
          longest_stall_ms = std::max(longest_stall_ms, waited.count());
        if (at == kIdle) longest_idle_ms = std::max(longest_idle_ms, waited.count());
        DeleteMonitoredItemsRequest d;
        d.subscription_id = other;
        d.monitored_item_ids = {prepared.response.results[0].monitored_item_id};
        engine.delete_items(2, d, ended);
      }
    });
    state.ResumeTiming();
    phase = kClosing;
    const auto start = Steady::now();
    const auto ended = engine.close_session(1);
    const auto took = Steady::now() - start;
    state.PauseTiming();
    phase = kIdle;
    std::this_thread::sleep_for(took);
    phase = kStop;
    prober.join();
    benchmark::DoNotOptimize(ended.size());
    state.ResumeTiming();
  }
  state.counters["longest_stall_ms"] = longest_stall_ms;
  state.counters["idle_longest_ms"] = longest_idle_ms;
}
BENCHMARK(BM_CloseSession)
    ->Args({100'000, 1})
    ->Args({1'000'000, 1})
    ->Args({1'000'000, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A server on 127.0.0.1, with deadlines of one second unless `deadlines`
// is false.
class LiveServer {
 public:
  explicit LiveServer(bool deadlines = true, bool tune_allocator = false) {
    ServerBuilder b;
    b.application_uri("urn:bench:server")
        .host("127.0.0.1")
        .threads(2)
        .tune_allocator(tune_allocator);
    if (deadlines) {
      b.limits().hello_timeout_ms = 1000;
      b.limits().session_activation_timeout_ms = 1000;
    }
    b.limits().max_connections = 2000;
    b.limits().max_sessions = 1500;
    b.add_endpoint(
        "none",
        Endpoint{"/", SecurityPolicy::None, MessageSecurityMode::None, 0, {kAnonymousTokenId}});
    auto built = std::move(b).build();
    auto listener = TcpListener::bind("127.0.0.1", 0);
    port = listener->port();
    auto [server, handle] = std::move(*built);
    handle_ = std::make_unique<ServerHandle>(handle);
    server_ = std::make_unique<Server>(std::move(server));
    run_ = std::async(std::launch::async, [this, l = std::move(*listener)]() mutable {
      return server_->run(std::move(l));
    });
  }
  ~LiveServer() {
    handle_->cancel();
    run_.get();
  }
  std::uint16_t port = 0;

 private:
  std::unique_ptr<Server> server_;
  std::unique_ptr<ServerHandle> handle_;
  std::future<Result<RunOk>> run_;
};

using Socket = asio::ip::tcp::socket;

std::vector<std::uint8_t> read_chunk(Socket& socket) {
  std::vector<std::uint8_t> chunk(8);
  asio::read(socket, asio::buffer(chunk));
  chunk.resize(tcp::get_u32(chunk.data() + 4));
  asio::read(socket, asio::buffer(chunk.data() + 8, chunk.size() - 8));
  return chunk;
}

void hello(Socket& socket) {
  asio::write(socket, asio::buffer(tcp::encode_hello({0, 65535, 65535, 0, 0, "opc.tcp://x/"})));
  read_chunk(socket);  // ACK
}

// Sends one message of a secure channel (security None); returns the
// decoded answer.
template <class Message>
DecodedMessage exchange(Socket& socket, tcp::MessageType type, std::span<const std::uint8_t> header,
                        const Message& message, tcp::SequenceCounter& sequence, std::uint32_t id) {
  Encoder e;
  encode_message(e, message);
  tcp::NoneSecurity none;
  std::vector<std::uint8_t> out;
  tcp::append_chunks(out, type, header, id, e.bytes(), {65535, 0, 0}, sequence, none);
  asio::write(socket, asio::buffer(out));
  const auto chunk = read_chunk(socket);
  const auto parsed = std::get<tcp::Header>(tcp::parse_header(chunk, 0));
  const auto parts = std::get<tcp::ChunkParts>(tcp::parse_chunk(chunk, parsed));
  const auto body = std::get<tcp::SequencedBody>(
      tcp::split_sequence(std::span<const std::uint8_t>(chunk).subspan(parts.security_end)));
  DecodedMessage m;
  decode_message(body.body, m);
  return m;
}

// The resident memory once the allocator has given back what it can.
std::size_t trimmed_resident_bytes() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
  return resident_bytes();
}

// Waits until the server has closed every socket; returns the time taken.
double wait_closed(std::vector<Socket>& sockets) {
  const auto start = Steady::now();
  for (auto& s : sockets) {
    std::error_code ec;
    std::vector<std::uint8_t> sink(4096);
    while (!ec) s.read_some(asio::buffer(sink), ec);
  }
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// The resident memory of the process at rest, with a server running: what
// earlier benchmarks of this process left free goes back first, so that the
// start is the same whichever ran before.
struct AtRest {
  std::size_t resident;
  std::size_t heap;  // in use
};
AtRest at_rest() {
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return {trimmed_resident_bytes(), korvo::bench::heap_in_use()};
}

// Resident memory at the start, while the peers were held, 5 s after the
// server reclaimed them, and once the bench itself has had the allocator
// give back what it can; the goal for the figure 5 s after, and whether it
// was met. The heap in use, at the start and at the end, tells memory still
// held by objects from memory the allocator keeps free.
void report_memory(benchmark::State& state, AtRest rest, std::size_t held) {
  const auto start = rest.resident;
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const auto after = resident_bytes();
  const double goal = mib(start) * 1.1 + 2;
  state.counters["rss_start_MiB"] = mib(start);
  state.counters["rss_held_MiB"] = mib(held);
  state.counters["rss_after_MiB"] = mib(after);
  state.counters["goal_MiB"] = goal;
  state.counters["within_goal"] = mib(after) <= goal ? 1 : 0;
  state.counters["rss_after_trim_MiB"] = mib(trimmed_resident_bytes());
  state.counters["heap_start_MiB"] = mib(rest.heap);
  state.counters["heap_after_MiB"] = mib(korvo::bench::heap_in_use());
  // The connections' receive buffers are outside the heap.
  state.counters["page_pool_after_MiB"] = mib(tcp::PagePool::shared().mapped());
}

// Argument: 1 for the tuned allocator.
void BM_IdleConnectionsReclaimed(benchmark::State& state) {
  for (auto _ : state) {
    LiveServer server(/*deadlines=*/true, state.range(0) != 0);
    asio::io_context io;
    const auto start = at_rest();
    std::vector<Socket> sockets;
    for (int i = 0; i < 1000; ++i) {
      sockets.emplace_back(io);
      sockets.back().connect({asio::ip::make_address("127.0.0.1"), server.port});
      hello(sockets.back());
    }
    const auto held = resident_bytes();
    state.counters["reclaimed_after_s"] = wait_closed(sockets);
    report_memory(state, start, held);
  }
}
BENCHMARK(BM_IdleConnectionsReclaimed)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Argument: 1 for the tuned allocator.
void BM_UnactivatedSessionsReclaimed(benchmark::State& state) {
  for (auto _ : state) {
    LiveServer server(/*deadlines=*/true, state.range(0) != 0);
    asio::io_context io;
    const auto start = at_rest();
    // Ten connections, each opening a channel and creating 100 sessions.
    std::vector<Socket> sockets;
    for (int c = 0; c < 10; ++c) {
      auto& s = sockets.emplace_back(io);
      s.connect({asio::ip::make_address("127.0.0.1"), server.port});
      hello(s);
      tcp::SequenceCounter sequence;
      OpenSecureChannelRequest open;
      open.security_mode = MessageSecurityMode::None;
      open.requested_lifetime = 600000;
      tcp::AsymmetricHeader h;
      h.policy_uri = std::string(tcp::kSecurityPolicyNone);
      const auto opened = exchange(s, tcp::MessageType::Open, tcp::encode_asymmetric_header(0, h),
                                   open, sequence, 1);
      const auto token = opened.get<OpenSecureChannelResponse>()->security_token;
      for (std::uint32_t k = 0; k < 100; ++k) {
        CreateSessionRequest create;
        create.request_header.request_handle = k + 1;
        create.requested_session_timeout = 3600000;
        const auto answer = exchange(s, tcp::MessageType::Message,
                                     tcp::encode_symmetric_header(token.channel_id, token.token_id),
                                     create, sequence, k + 2);
        if (!answer.get<CreateSessionResponse>()) state.SkipWithError("a session was refused");
      }
    }
    const auto held = resident_bytes();
    // Sessions left alone are closed after the activation time-out (1 s
    // after the last was created at the latest, as the housekeeping looks
    // every 500 ms).
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    report_memory(state, start, held);
  }
}
BENCHMARK(BM_UnactivatedSessionsReclaimed)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A client connection with an activated session (security None,
// anonymous), left idle.
struct IdleSession {
  explicit IdleSession(asio::io_context& io, std::uint16_t port) : socket(io) {
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    hello(socket);
    OpenSecureChannelRequest open;
    open.security_mode = MessageSecurityMode::None;
    open.requested_lifetime = 600000;
    tcp::AsymmetricHeader h;
    h.policy_uri = std::string(tcp::kSecurityPolicyNone);
    const auto opened = exchange(socket, tcp::MessageType::Open,
                                 tcp::encode_asymmetric_header(0, h), open, sequence, 1);
    const auto token = opened.get<OpenSecureChannelResponse>()->security_token;
    header = tcp::encode_symmetric_header(token.channel_id, token.token_id);
    CreateSessionRequest create;
    create.request_header.request_handle = 1;
    create.requested_session_timeout = 3600000;
    const auto created = exchange(socket, tcp::MessageType::Message, header, create, sequence, 2);
    const auto* session = created.get<CreateSessionResponse>();
    if (!session) return;
    ActivateSessionRequest activate;
    activate.request_header.request_handle = 2;
    activate.request_header.authentication_token = session->authentication_token;
    const auto activated =
        exchange(socket, tcp::MessageType::Message, header, activate, sequence, 3);
    ok = activated.get<ActivateSessionResponse>() != nullptr;
  }
  Socket socket;
  tcp::SequenceCounter sequence;
  std::array<std::uint8_t, 8> header{};
  bool ok = false;
};

// The resident memory an idle client costs the server: 1,000 connections,
// each with an activated session, held open. The figure includes the
// bench's own client socket objects (a few hundred bytes each).
void BM_IdleSessionsHeld(benchmark::State& state) {
  for (auto _ : state) {
    LiveServer server(/*deadlines=*/false);
    asio::io_context io;
    // The first few pay for what the server sets up once (thread arenas,
    // tables); the figure is what each further session adds.
    std::vector<std::unique_ptr<IdleSession>> sessions;
    for (int i = 0; i < 20; ++i) sessions.push_back(std::make_unique<IdleSession>(io, server.port));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto start = resident_bytes();
    for (int i = 0; i < 1000; ++i) {
      sessions.push_back(std::make_unique<IdleSession>(io, server.port));
      if (!sessions.back()->ok) state.SkipWithError("a session was refused");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto held = resident_bytes();
    state.counters["rss_per_session_KiB"] = static_cast<double>(held - start) / 1000 / 1024;
    state.counters["rss_held_MiB"] = mib(held);
  }
}
BENCHMARK(BM_IdleSessionsHeld)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
