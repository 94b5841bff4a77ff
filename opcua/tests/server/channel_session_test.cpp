#include <gtest/gtest.h>

#include <asio.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "../test_pki.h"
#include "../timed_read.h"
#include "encoding/diagnostics_types.h"
#include "fixture.h"
#include "opcua/encoding/services.h"
#include "opcua/log.h"
#include "opcua/ns0_ids.h"
#include "opcua/server.h"
#include "transport/chunking.h"

namespace opcua {
namespace {

using namespace opcua::testing;

// A manager of namespace 3 whose writes, and reads of a node "Slow", wait
// until the test opens the gate, as a slow device does; other reads it
// answers at once (1.0), those that waited with 2.0.
class Gated : public NodeManager {
 public:
  bool is_own_node(const NodeId& node) const override { return node.namespace_index() == 3; }
  std::string manager_name() const override { return "gated"; }

  bool read_at_once(const RequestContext&, double, TimestampsToReturn,
                    std::span<ReadItem* const> items) override {
    if (std::any_of(items.begin(), items.end(), slow)) return false;
    for (auto* item : items) item->set_result(DataValue(Variant(1.0)));
    return true;
  }
  asio::awaitable<void> read(const RequestContext&, double, TimestampsToReturn,
                             std::span<ReadItem* const> items) override {
    if (std::any_of(items.begin(), items.end(), slow)) co_await pass();
    for (auto* item : items) item->set_result(DataValue(Variant(slow(item) ? 2.0 : 1.0)));
  }
  asio::awaitable<void> write(const RequestContext&, std::span<WriteItem* const> items) override {
    co_await pass();
    for (auto* item : items) item->status = status::Good;
  }

  void open() {
    std::vector<std::function<void()>> waiting;
    {
      std::lock_guard lock(mutex_);
      open_ = true;
      waiting.swap(waiting_);
    }
    for (auto& resume : waiting) resume();
  }

 protected:
  asio::awaitable<void> pass() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          std::function<void()> resume = [h] {
            const auto executor = asio::get_associated_executor(*h);
            asio::post(executor, std::move(*h));
          };
          std::unique_lock lock(mutex_);
          if (!open_) {
            waiting_.push_back(std::move(resume));
            return;
          }
          lock.unlock();
          resume();
        },
        asio::use_awaitable);
  }

  std::mutex mutex_;
  bool open_ = false;
  std::vector<std::function<void()>> waiting_;

 private:
  static bool slow(const ReadItem* item) { return item->node_id == NodeId(3, "Slow"); }
};

// A manager of namespace 5 that reads String ids as text: each item is
// answered with how its id came, "text:<text>" (id_text set, node_id of
// namespace 5 with a null String), "id:<text>" (in node_id) or "other";
// a Read whose first id is "Slow" waits for the gate first.
class TextIds : public Gated {
 public:
  bool is_own_node(const NodeId& node) const override { return node.namespace_index() == 5; }
  std::string manager_name() const override { return "text ids"; }
  bool reads_id_text(std::uint16_t ns) const override { return ns == 5; }
  bool read_at_once(const RequestContext&, double, TimestampsToReturn,
                    std::span<ReadItem* const>) override {
    return false;
  }
  // What a manager keeps of a Read's text ids past the Read.
  struct Kept {
    std::shared_ptr<const void> keeper;
    std::vector<std::string_view> texts;
  };
  std::vector<Kept> take_kept() {
    std::lock_guard lock(kept_mutex_);
    return std::exchange(kept_, {});
  }

  asio::awaitable<void> read(const RequestContext& context, double, TimestampsToReturn,
                             std::span<ReadItem* const> items) override {
    if (!items.empty() && items[0]->string_id() == "Slow") co_await pass();
    {
      Kept kept{context.id_text_keeper, {}};
      for (auto* item : items) kept.texts.push_back(item->id_text);
      std::lock_guard lock(kept_mutex_);
      kept_.push_back(std::move(kept));
    }
    for (auto* item : items) {
      std::string how = "other";
      if (item->id_text.data() != nullptr) {
        const bool placeholder = item->node_id.namespace_index() == 5 &&
                                 item->node_id.is_string() && item->node_id.string().is_null();
        how = (placeholder ? "text:" : "bad node id:") + std::string(item->id_text);
      } else if (item->node_id.is_string() && !item->node_id.string().is_null()) {
        how = "id:" + item->node_id.string().str();
      }
      item->set_result(DataValue(Variant(std::move(how))));
    }
  }

 private:
  std::mutex kept_mutex_;
  std::vector<Kept> kept_;
};

// A manager of namespace 4 whose reads block their thread until the test
// opens the gate, as a synchronous device call does; it says so.
class BlockingReads : public NodeManager {
 public:
  bool is_own_node(const NodeId& node) const override { return node.namespace_index() == 4; }
  std::string manager_name() const override { return "blocking"; }
  bool may_block() const override { return true; }

  asio::awaitable<void> read(const RequestContext&, double, TimestampsToReturn,
                             std::span<ReadItem* const> items) override {
    {
      std::unique_lock lock(mutex_);
      entered_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
    }
    for (auto* item : items) item->set_result(DataValue(Variant(1.0)));
    co_return;
  }

  void wait_until_entered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool opened() {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

// A server on 127.0.0.1, port 0, serving the plant manager (and `extra`).
class LiveServer {
 public:
  // `tune` changes the limits last (short deadlines, small limits).
  explicit LiveServer(std::uint64_t items_per_subscription = 1000,
                      std::shared_ptr<NodeManager> extra = nullptr,
                      std::function<void(ServerLimits&)> tune = {}, std::size_t threads = 2) {
    ServerBuilder b;
    b.limits().max_monitored_items_per_sub = items_per_subscription;
    b.limits().max_monitored_items_per_call = items_per_subscription;
    b.application_uri("urn:test:server")
        .host("127.0.0.1")
        .threads(threads)
        .pki_dir(testing::test_pki());
    b.limits().min_token_lifetime_ms = 1000;
    b.limits().min_session_timeout_ms = 1000;  // a session left idle times out soon
    // Generous: the shutdown's flush ends as soon as everything is written.
    b.limits().shutdown_flush_ms = 60000;
    if (tune) tune(b.limits());
    b.add_endpoint(
        "none",
        Endpoint{"/", SecurityPolicy::None, MessageSecurityMode::None, 0, {kAnonymousTokenId}});
    b.add_node_manager(std::make_shared<PlantManager>());
    if (extra) b.add_node_manager(std::move(extra));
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
  ~LiveServer() { stop(); }
  // Asks the server to stop, without waiting.
  void cancel() { handle_->cancel(); }
  void stop() {
    handle_->cancel();
    if (run_.valid()) run_.get();
  }
  std::uint16_t port = 0;

 private:
  std::unique_ptr<Server> server_;
  std::unique_ptr<ServerHandle> handle_;
  std::future<Result<RunOk>> run_;
};

// A bare client speaking UA-TCP with security None, one request at a time.
class RawClient {
 public:
  // `max_message_size`: the largest response this client accepts (0: any).
  explicit RawClient(std::uint16_t port, std::uint32_t max_message_size = 0) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket_, asio::buffer(tcp::encode_hello(
                             {0, 65535, 65535, max_message_size, 0, "opc.tcp://127.0.0.1/"})));
    const auto [type, body] = read_chunk();
    EXPECT_EQ(type, "ACK");
  }

  OpenSecureChannelResponse open(SecurityTokenRequestType type, std::uint32_t lifetime) {
    OpenSecureChannelRequest r;
    r.request_type = type;
    r.security_mode = MessageSecurityMode::None;
    r.requested_lifetime = lifetime;
    Encoder e;
    encode_message(e, r);
    tcp::AsymmetricHeader h;
    h.policy_uri = std::string(tcp::kSecurityPolicyNone);
    send(tcp::MessageType::Open, tcp::encode_asymmetric_header(channel_id, h), e.bytes());
    const auto [kind, chunk] = read_chunk();
    EXPECT_EQ(kind, "OPN");
    const auto header = std::get<tcp::Header>(tcp::parse_header(chunk, 0));
    const auto parts = std::get<tcp::ChunkParts>(tcp::parse_chunk(chunk, header));
    const auto seq = std::get<tcp::SequencedBody>(
        tcp::split_sequence(std::span<const std::uint8_t>(chunk).subspan(parts.security_end)));
    DecodedMessage m;
    EXPECT_EQ(decode_message(seq.body, m), status::Good);
    const auto* response = m.get<OpenSecureChannelResponse>();
    EXPECT_NE(response, nullptr);
    channel_id = response->security_token.channel_id;
    token_id = response->security_token.token_id;
    return *response;
  }

  // Sends a request; returns the decoded response, or the ERR status.
  template <class Request>
  std::variant<DecodedMessage, std::uint32_t> call(Request request) {
    send_request(std::move(request));
    return receive();
  }

  // Sends a request without waiting for its answer; returns its handle.
  template <class Request>
  std::uint32_t send_request(Request request) {
    request.request_header.authentication_token = token;
    request.request_header.request_handle = ++handle_;
    Encoder e;
    encode_message(e, request);
    send(tcp::MessageType::Message, tcp::encode_symmetric_header(channel_id, token_id), e.bytes());
    return handle_;
  }

  // Sends a request whose encoded body `spoil` changes first; returns its
  // handle.
  template <class Request, class Spoil>
  std::uint32_t send_spoiled(Request request, Spoil spoil) {
    request.request_header.authentication_token = token;
    request.request_header.request_handle = ++handle_;
    Encoder e;
    encode_message(e, request);
    auto body = e.take();
    spoil(body);
    send(tcp::MessageType::Message, tcp::encode_symmetric_header(channel_id, token_id), body);
    return handle_;
  }

  // The next response to arrive (from all its chunks), or the ERR status.
  std::variant<DecodedMessage, std::uint32_t> receive() {
    std::vector<std::uint8_t> body;
    for (;;) {
      const auto [kind, chunk] = read_chunk();
      if (kind == "ERR") return tcp::get_u32(chunk.data() + 8);
      const auto header = std::get<tcp::Header>(tcp::parse_header(chunk, 0));
      const auto parts = std::get<tcp::ChunkParts>(tcp::parse_chunk(chunk, header));
      const auto seq = std::get<tcp::SequencedBody>(
          tcp::split_sequence(std::span<const std::uint8_t>(chunk).subspan(parts.security_end)));
      body.insert(body.end(), seq.body.begin(), seq.body.end());
      if (chunk[3] == 'F') break;
    }
    last_size = body.size();
    last_body = body;
    DecodedMessage m;
    EXPECT_EQ(decode_message(body, m), status::Good);
    return m;
  }
  std::size_t last_size = 0;  // of the last response's body
  std::vector<std::uint8_t> last_body;

  // The service result of a response (a ServiceFault or any response).
  template <class Request>
  StatusCode result_of(Request request) {
    auto r = call(std::move(request));
    if (auto* err = std::get_if<std::uint32_t>(&r)) return StatusCode(*err);
    const auto& m = std::get<DecodedMessage>(r);
    if (const auto* f = m.template get<ServiceFault>()) return f->response_header.service_result;
    return status::Good;
  }

  // The chunks of a request as they would be sent, for a test to send in
  // parts; `chunk_size` cuts it into several.
  template <class Request>
  std::vector<std::uint8_t> request_bytes(Request request, std::uint32_t chunk_size = 65535) {
    request.request_header.authentication_token = token;
    request.request_header.request_handle = ++handle_;
    Encoder e;
    encode_message(e, request);
    tcp::NoneSecurity none;
    std::vector<std::uint8_t> out;
    tcp::append_chunks(out, tcp::MessageType::Message,
                       tcp::encode_symmetric_header(channel_id, token_id), ++request_id_, e.bytes(),
                       {chunk_size, 0, 0}, sequence_, none);
    return out;
  }
  void send_raw(std::span<const std::uint8_t> bytes) {
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()));
  }
  // Bytes the server sent that are not read yet.
  std::size_t available() { return socket_.available(); }
  // Waits for the server to end the connection: its ERR status, or 0 when
  // it closed without one.
  std::uint32_t wait_for_end() {
    try {
      for (;;) {
        const auto [kind, chunk] = read_chunk();
        if (kind == "ERR") return tcp::get_u32(chunk.data() + 8);
      }
    } catch (const std::system_error&) {
      return 0;
    }
  }

  // Closes the secure channel as a client does (CLO) and waits until the
  // server has closed the connection.
  void close_channel() {
    CloseSecureChannelRequest r;
    Encoder e;
    encode_message(e, r);
    send(tcp::MessageType::Close, tcp::encode_symmetric_header(channel_id, token_id), e.bytes());
    wait_for_end();
  }

  std::uint32_t channel_id = 0;
  std::uint32_t token_id = 0;
  NodeId token;

 private:
  void send(tcp::MessageType type, std::span<const std::uint8_t> security,
            std::span<const std::uint8_t> body) {
    tcp::NoneSecurity none;
    std::vector<std::uint8_t> out;
    tcp::append_chunks(out, type, security, ++request_id_, body, {65535, 0, 0}, sequence_, none);
    asio::write(socket_, asio::buffer(out));
  }
  std::pair<std::string, std::vector<std::uint8_t>> read_chunk() {
    std::vector<std::uint8_t> chunk(8);
    read_within_or_throw(io_, socket_, asio::buffer(chunk));
    chunk.resize(tcp::get_u32(chunk.data() + 4));
    read_within_or_throw(io_, socket_, asio::buffer(chunk.data() + 8, chunk.size() - 8));
    return {std::string(reinterpret_cast<char*>(chunk.data()), 3), chunk};
  }

  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  tcp::SequenceCounter sequence_;
  std::uint32_t request_id_ = 0;
  std::uint32_t handle_ = 0;
};

ReadRequest read_of(NodeId node) {
  ReadRequest r;
  r.timestamps_to_return = TimestampsToReturn::Both;
  r.nodes_to_read.push_back(ReadValueId{std::move(node), 13, String(), QualifiedName()});
  return r;
}

// A subscription whose publishing interval is an hour: no cycle runs during
// a test, and its lifetime (revised down to an hour) outlasts any test.
CreateSubscriptionRequest quiet_subscription() {
  CreateSubscriptionRequest subscribe;
  subscribe.requested_publishing_interval = 3600000;
  subscribe.requested_max_keep_alive_count = 10;
  subscribe.requested_lifetime_count = 30;
  subscribe.publishing_enabled = true;
  return subscribe;
}

// `max_response_message_size`: the session's limit (0: none).
NodeId create_and_activate(RawClient& c, std::uint32_t max_response_message_size = 0) {
  CreateSessionRequest create;
  create.max_response_message_size = max_response_message_size;
  auto created = std::get<DecodedMessage>(c.call(create));
  const auto* response = created.get<CreateSessionResponse>();
  EXPECT_NE(response, nullptr);
  EXPECT_EQ(response->server_nonce.size(), 32u);
  c.token = response->authentication_token;
  EXPECT_EQ(c.result_of(ActivateSessionRequest{}), status::Good);
  return response->session_id;
}

TEST(SecureChannel, TokensAreIssuedRenewedAndTheOldOneRetiresOnFirstUseOfTheNew) {
  LiveServer server;
  RawClient c(server.port);
  const auto issued = c.open(SecurityTokenRequestType::Issue, 5000);
  EXPECT_NE(issued.security_token.channel_id, 0u);
  EXPECT_EQ(issued.security_token.revised_lifetime, 5000u);
  const auto first = c.token_id;
  EXPECT_EQ(c.result_of(GetEndpointsRequest{}), status::Good);

  const auto renewed = c.open(SecurityTokenRequestType::Renew, 50);
  EXPECT_EQ(renewed.security_token.channel_id, issued.security_token.channel_id);
  EXPECT_NE(c.token_id, first);
  EXPECT_EQ(renewed.security_token.revised_lifetime, 1000u);  // revised up to the minimum
  const auto second = c.token_id;
  // The old token still works until the new one is used ...
  c.token_id = first;
  EXPECT_EQ(c.result_of(GetEndpointsRequest{}), status::Good);
  c.token_id = second;
  EXPECT_EQ(c.result_of(GetEndpointsRequest{}), status::Good);
  // ... and not afterwards: the channel ends with an ERR.
  c.token_id = first;
  EXPECT_EQ(c.result_of(GetEndpointsRequest{}),
            StatusCode(tcp::code::BadSecureChannelTokenUnknown));
}

TEST(SecureChannel, RefusesAMessageForAnotherChannel) {
  LiveServer server;
  RawClient c(server.port);
  c.open(SecurityTokenRequestType::Issue, 5000);
  c.channel_id += 1;
  EXPECT_EQ(c.result_of(GetEndpointsRequest{}), StatusCode(tcp::code::BadTcpSecureChannelUnknown));
}

#if defined(__linux__)
// The server's side of every connection sends without Nagle's delay and has
// each read say how much is left (both handed on by the listener): on the
// accepting loop and on the loop a connection moves to after its Hello.
TEST(Connections, AcceptedSocketsSendWithoutDelayAndCountWhatIsLeft) {
  LiveServer server;
  RawClient a(server.port);
  RawClient b(server.port);
  int accepted = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{};
    socklen_t size = sizeof local;
    int listening = 1;
    socklen_t flag_size = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != server.port ||
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_size) != 0 || listening) {
      continue;
    }
    int no_delay = 0;
    flag_size = sizeof no_delay;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, &flag_size), 0);
    EXPECT_NE(no_delay, 0) << "descriptor " << fd;
    int counts = 0;
    flag_size = sizeof counts;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INQ, &counts, &flag_size), 0);
    EXPECT_NE(counts, 0) << "descriptor " << fd;
    ++accepted;
  }
  EXPECT_EQ(accepted, 2);
}
#endif

TEST(Sessions, FollowTheActivationRules) {
  LiveServer server;
  RawClient a(server.port);
  a.open(SecurityTokenRequestType::Issue, 60000);

  // No session, then one that is not yet activated.
  EXPECT_EQ(a.result_of(read_of(NodeId(0, 2258u))), status::BadSessionIdInvalid);
  auto created = std::get<DecodedMessage>(a.call(CreateSessionRequest{}));
  a.token = created.get<CreateSessionResponse>()->authentication_token;
  EXPECT_EQ(a.result_of(read_of(NodeId(0, 2258u))), status::BadSessionNotActivated);
  // Any request but ActivateSession or CloseSession before the activation
  // closes the session.
  EXPECT_EQ(a.result_of(ActivateSessionRequest{}), status::BadSessionIdInvalid);
  created = std::get<DecodedMessage>(a.call(CreateSessionRequest{}));
  a.token = created.get<CreateSessionResponse>()->authentication_token;
  {
    // The first activation must come on the channel that created it.
    RawClient other(server.port);
    other.open(SecurityTokenRequestType::Issue, 60000);
    other.token = a.token;
    EXPECT_EQ(other.result_of(ActivateSessionRequest{}), status::BadSecureChannelIdInvalid);
  }
  EXPECT_EQ(a.result_of(ActivateSessionRequest{}), status::Good);
  EXPECT_EQ(a.result_of(read_of(NodeId(0, 2258u))), status::Good);

  // Another channel may not use the session until it activates it there.
  RawClient b(server.port);
  b.open(SecurityTokenRequestType::Issue, 60000);
  b.token = a.token;
  EXPECT_EQ(b.result_of(read_of(NodeId(0, 2258u))), status::BadSecureChannelIdInvalid);
  EXPECT_EQ(b.result_of(ActivateSessionRequest{}), status::Good);
  EXPECT_EQ(b.result_of(read_of(NodeId(0, 2258u))), status::Good);
  EXPECT_EQ(a.result_of(read_of(NodeId(0, 2258u))), status::BadSecureChannelIdInvalid);

  // A user-name token is refused while passwords cannot travel encrypted.
  ActivateSessionRequest user;
  user.user_identity_token = make_extension_object(UserNameIdentityToken{
      String("username"), String("u"), ByteString(std::string_view("p")), String()});
  EXPECT_EQ(b.result_of(user), status::BadIdentityTokenRejected);

  // After CloseSession the token is gone.
  EXPECT_EQ(b.result_of(CloseSessionRequest{}), status::Good);
  EXPECT_EQ(b.result_of(read_of(NodeId(0, 2258u))), status::BadSessionIdInvalid);
}

TEST(Sessions, SessionIdsAreUniqueAndRequestsAreValidated) {
  LiveServer server;
  RawClient c(server.port);
  c.open(SecurityTokenRequestType::Issue, 60000);
  const auto first = create_and_activate(c);
  EXPECT_EQ(c.result_of(CloseSessionRequest{}), status::Good);
  const auto second = create_and_activate(c);
  EXPECT_NE(first, second);

  struct Case {
    const char* name;
    ReadRequest request;
    StatusCode expected;
  };
  ReadRequest empty;
  ReadRequest negative_age = read_of(NodeId(0, 2258u));
  negative_age.max_age = -1;
  ReadRequest bad_timestamps = read_of(NodeId(0, 2258u));
  bad_timestamps.timestamps_to_return = static_cast<TimestampsToReturn>(7);
  ReadRequest too_many;
  too_many.nodes_to_read.resize(10001,
                                ReadValueId{NodeId(0, 2258u), 13, String(), QualifiedName()});
  const Case cases[] = {
      {"nothing to do", empty, status::BadNothingToDo},
      {"negative max age", negative_age, status::BadMaxAgeInvalid},
      {"timestamps", bad_timestamps, status::BadTimestampsToReturnInvalid},
      {"too many", too_many, status::BadTooManyOperations},
  };
  for (const auto& k : cases) EXPECT_EQ(c.result_of(k.request), k.expected) << k.name;

  // Services this server does not offer answer with a ServiceFault.
  EXPECT_EQ(c.result_of(TransferSubscriptionsRequest{}), status::BadServiceUnsupported);
  EXPECT_EQ(c.result_of(FindServersOnNetworkRequest{}), status::BadServiceUnsupported);
  EXPECT_EQ(c.result_of(HistoryReadRequest{}), status::BadServiceUnsupported);
  // Without a session, a session service says so first; discovery does not
  // need one.
  RawClient stranger(server.port);
  stranger.open(SecurityTokenRequestType::Issue, 60000);
  EXPECT_EQ(stranger.result_of(HistoryReadRequest{}), status::BadSessionIdInvalid);
  EXPECT_EQ(stranger.result_of(FindServersOnNetworkRequest{}), status::BadServiceUnsupported);
}

// The handle and service result of a response (a ServiceFault or any
// response).
std::pair<std::uint32_t, StatusCode> handle_and_result(const DecodedMessage& m) {
  if (const auto* f = m.get<ServiceFault>())
    return {f->response_header.request_handle, f->response_header.service_result};
  if (const auto* p = m.get<PublishResponse>())
    return {p->response_header.request_handle, p->response_header.service_result};
  if (const auto* r = m.get<ReadResponse>())
    return {r->response_header.request_handle, r->response_header.service_result};
  if (const auto* c = m.get<CloseSessionResponse>())
    return {c->response_header.request_handle, c->response_header.service_result};
  return {0, status::BadUnexpectedError};
}

// A Read's response is written without the general encoder: byte for byte
// it is what that encoder makes of it, for one item and for several, a
// value and an unknown node alike.
TEST(Sessions, AReadsResponseIsWhatTheGeneralEncodingMakes) {
  LiveServer server;
  RawClient c(server.port);
  c.open(SecurityTokenRequestType::Issue, 60000);
  create_and_activate(c);
  auto two = read_of(NodeId(0, 2258u));
  two.nodes_to_read.push_back(ReadValueId{NodeId(0, 999999u), 13, String(), QualifiedName()});
  for (const auto& request : {read_of(NodeId(0, 2258u)), two}) {
    const auto m = std::get<DecodedMessage>(c.call(request));
    const auto* response = m.get<ReadResponse>();
    ASSERT_NE(response, nullptr);
    ASSERT_EQ(response->results.size(), request.nodes_to_read.size());
    Encoder e;
    encode_message(e, *response);
    EXPECT_EQ(std::vector<std::uint8_t>(e.bytes().begin(), e.bytes().end()), c.last_body)
        << request.nodes_to_read.size() << " items";
  }
}

// A Read is served for its session's exact token only: the token is
// compared as it stands in the request, namespace and every byte.
TEST(Sessions, AReadNeedsItsSessionsExactToken) {
  LiveServer server;
  RawClient c(server.port);
  c.open(SecurityTokenRequestType::Issue, 60000);
  create_and_activate(c);
  const NodeId own = c.token;
  ASSERT_EQ(own.id_type(), IdType::Opaque);
  const auto& bytes = own.opaque().vector();
  auto changed = bytes;
  changed.back() ^= 0x01;
  const std::vector<std::uint8_t> shorter(bytes.begin(), bytes.end() - 1);
  struct Case {
    const char* name;
    NodeId token;
    StatusCode expected;
  };
  const Case cases[] = {
      {"own", own, status::Good},
      {"other namespace", NodeId(1, ByteString(bytes)), status::BadSessionIdInvalid},
      {"last bit changed", NodeId(0, ByteString(changed)), status::BadSessionIdInvalid},
      {"one byte short", NodeId(0, ByteString(shorter)), status::BadSessionIdInvalid},
      {"null", NodeId(0, ByteString()), status::BadSessionIdInvalid},
      {"numeric", NodeId(0, 7u), status::BadSessionIdInvalid},
      {"own again", own, status::Good},
  };
  for (const auto& k : cases) {
    c.token = k.token;
    EXPECT_EQ(c.result_of(read_of(NodeId(0, 2258u))), k.expected) << k.name;
  }
}

// A service that is not offered is answered with a ServiceFault that
// carries the request's handle, whether its structure is known or not; a
// known session service without a session says that first, discovery and a
// type id that names no service do not.
TEST(Sessions, ServicesNotOfferedAnswerWithTheirRequestHandle) {
  LiveServer server;
  RawClient member(server.port);
  member.open(SecurityTokenRequestType::Issue, 60000);
  create_and_activate(member);
  RawClient stranger(server.port);
  stranger.open(SecurityTokenRequestType::Issue, 60000);
  // A known request whose type id becomes one that no structure has.
  auto unknown = [](RawClient& c) {
    return c.send_spoiled(HistoryReadRequest{}, [](std::vector<std::uint8_t>& body) {
      ASSERT_EQ(body[0], 0x01);  // a four-byte node id: 0x01, namespace, id
      body[2] = 0xfe;
      body[3] = 0xff;
    });
  };
  struct Case {
    const char* name;
    RawClient& client;
    std::function<std::uint32_t(RawClient&)> send;
    StatusCode expected;
  };
  const Case cases[] = {
      {"history read", member, [](RawClient& c) { return c.send_request(HistoryReadRequest{}); },
       status::BadServiceUnsupported},
      {"unknown type", member, unknown, status::BadServiceUnsupported},
      {"discovery", member,
       [](RawClient& c) { return c.send_request(FindServersOnNetworkRequest{}); },
       status::BadServiceUnsupported},
      {"history read, no session", stranger,
       [](RawClient& c) { return c.send_request(HistoryReadRequest{}); },
       status::BadSessionIdInvalid},
      {"unknown type, no session", stranger, unknown, status::BadServiceUnsupported},
      {"discovery, no session", stranger,
       [](RawClient& c) { return c.send_request(FindServersOnNetworkRequest{}); },
       status::BadServiceUnsupported},
  };
  for (const auto& k : cases) {
    const auto handle = k.send(k.client);
    auto response = k.client.receive();
    ASSERT_TRUE(std::holds_alternative<DecodedMessage>(response)) << k.name;
    const auto& m = std::get<DecodedMessage>(response);
    ASSERT_NE(m.get<ServiceFault>(), nullptr) << k.name;
    EXPECT_EQ(handle_and_result(m), std::make_pair(handle, k.expected)) << k.name;
  }
  // The channel still serves the session afterwards.
  EXPECT_EQ(member.result_of(read_of(NodeId(0, 2258u))), status::Good);
}

// Every node of a Read gets its answer in its own place, whether the
// request's checks, the stack's manager or nobody answers it.
TEST(Sessions, ReadAnswersEveryNodeInItsPlace) {
  LiveServer server;
  RawClient c(server.port);
  c.open(SecurityTokenRequestType::Issue, 60000);
  create_and_activate(c);
  ReadRequest r;
  r.timestamps_to_return = TimestampsToReturn::Neither;
  auto node = [&](NodeId id, std::uint32_t attribute, QualifiedName encoding = {}) {
    r.nodes_to_read.push_back(ReadValueId{std::move(id), attribute, String(), encoding});
  };
  node(NodeId(0, 2258u), 13);                                             // CurrentTime
  node(NodeId(0, 2258u), 0);                                              // no such attribute
  node(NodeId(9, "nobody"), 13);                                          // nobody's node
  node(NodeId(0, 2253u), 3);                                              // the Server's BrowseName
  node(NodeId(0, 2253u), 3, QualifiedName(0, String("Default Binary")));  // encoding, no value
  node(NodeId(0, 2258u), 0, QualifiedName(0, String("Default XML")));     // attribute comes first
  node(NodeId(0, 2258u), 13, QualifiedName(0, String("Default XML")));
  node(NodeId(0, 2258u), 13, QualifiedName(1, String("Default Binary")));
  node(NodeId(0, 2258u), 13);
  const auto m = std::get<DecodedMessage>(c.call(r));
  const auto* response = m.get<ReadResponse>();
  ASSERT_NE(response, nullptr);
  ASSERT_EQ(response->results.size(), 9u);
  EXPECT_TRUE(response->diagnostic_infos.empty());
  const auto& v = response->results;
  ASSERT_TRUE(v[0].value);
  EXPECT_EQ(v[0].value->type(), BuiltinType::DateTime);
  EXPECT_FALSE(v[0].source_timestamp || v[0].server_timestamp);
  EXPECT_EQ(v[1].status_or_good(), status::BadAttributeIdInvalid);
  EXPECT_EQ(v[2].status_or_good(), status::BadNodeIdUnknown);
  ASSERT_TRUE(v[3].value);
  EXPECT_EQ(v[3].value->type(), BuiltinType::QualifiedName);
  EXPECT_EQ(v[4].status_or_good(), status::BadDataEncodingInvalid);
  EXPECT_EQ(v[5].status_or_good(), status::BadAttributeIdInvalid);
  EXPECT_EQ(v[6].status_or_good(), status::BadDataEncodingUnsupported);
  EXPECT_EQ(v[7].status_or_good(), status::BadDataEncodingUnsupported);
  ASSERT_TRUE(v[8].value);
  EXPECT_EQ(v[8].value->type(), BuiltinType::DateTime);

  // A Read of one node goes to its manager the short way, and is answered
  // alike, its timestamps as asked.
  struct One {
    NodeId node;
    std::uint32_t attribute;
    StatusCode status;
  };
  const One ones[] = {{NodeId(0, 2258u), 13, status::Good},
                      {NodeId(9, "nobody"), 13, status::BadNodeIdUnknown},
                      {NodeId(0, 2258u), 0, status::BadAttributeIdInvalid}};
  for (const auto& one : ones) {
    ReadRequest single;
    single.timestamps_to_return = TimestampsToReturn::Server;
    single.nodes_to_read.push_back(ReadValueId{one.node, one.attribute, String(), {}});
    const auto answer = std::get<DecodedMessage>(c.call(single));
    const auto* read = answer.get<ReadResponse>();
    ASSERT_NE(read, nullptr);
    ASSERT_EQ(read->results.size(), 1u);
    const auto& result = read->results[0];
    EXPECT_EQ(result.status_or_good(), one.status) << one.node.to_string();
    EXPECT_EQ(result.server_timestamp.has_value(), one.status == status::Good);
    EXPECT_FALSE(result.source_timestamp);
  }
}

// Index ranges and data encodings on standard values (NamespaceArray holds
// the standard URI and the server's own).
TEST(Sessions, ReadAppliesIndexRangesAndRefusesOtherEncodings) {
  LiveServer server;
  RawClient c(server.port);
  c.open(SecurityTokenRequestType::Issue, 60000);
  create_and_activate(c);
  const NodeId namespaces(0, 2255u);
  const NodeId current_time(0, 2258u);
  struct Case {
    NodeId node;
    const char* range;
    const char* encoding;
    StatusCode status;
    std::optional<Variant> value;
  };
  const auto uris = [](std::vector<String> v) { return Variant::array(std::move(v)); };
  const Case cases[] = {
      {namespaces, "1", nullptr, status::Good, uris({"urn:test:server"})},
      {namespaces, "0:50", nullptr, status::Good,
       uris({"http://opcfoundation.org/UA/", "urn:test:server"})},
      {namespaces, "abc", nullptr, status::BadIndexRangeInvalid, std::nullopt},
      {namespaces, "2:1", nullptr, status::BadIndexRangeInvalid, std::nullopt},
      {namespaces, "50:60", nullptr, status::BadIndexRangeNoData, std::nullopt},
      {current_time, "2", nullptr, status::BadIndexRangeNoData, std::nullopt},
      {namespaces, "", "Default XML", status::BadDataEncodingUnsupported, std::nullopt},
      {namespaces, "1", "Default Binary", status::Good, uris({"urn:test:server"})},
  };
  ReadRequest r;
  r.timestamps_to_return = TimestampsToReturn::Neither;
  for (const auto& k : cases)
    r.nodes_to_read.push_back(
        ReadValueId{k.node, 13, String(k.range),
                    k.encoding ? QualifiedName(0, String(k.encoding)) : QualifiedName()});
  const auto m = std::get<DecodedMessage>(c.call(r));
  const auto* response = m.get<ReadResponse>();
  ASSERT_NE(response, nullptr);
  ASSERT_EQ(response->results.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& got = response->results[i];
    EXPECT_EQ(got.status_or_good(), cases[i].status) << i;
    EXPECT_EQ(got.value, cases[i].value) << i;
  }
}

// Items on the standard namespace, which the stack samples itself, are
// checked when they are created.
TEST(Sessions, StandardItemsAreCheckedAtCreation) {
  LiveServer server;
  RawClient c(server.port);
  c.open(SecurityTokenRequestType::Issue, 60000);
  create_and_activate(c);
  const auto subscribed = std::get<DecodedMessage>(c.call(quiet_subscription()));
  CreateMonitoredItemsRequest r;
  r.subscription_id = subscribed.get<CreateSubscriptionResponse>()->subscription_id;
  auto item = [](NodeId node, const char* range = "",
                 std::optional<DataChangeFilter> filter = std::nullopt) {
    MonitoredItemCreateRequest m;
    m.item_to_monitor = ReadValueId{std::move(node), 13, String(range), QualifiedName()};
    m.requested_parameters.queue_size = 1;
    if (filter) m.requested_parameters.filter = make_extension_object(*filter);
    return m;
  };
  const DataChangeFilter deadband{DataChangeTrigger::StatusValue,
                                  static_cast<std::uint32_t>(DeadbandType::Absolute), 1};
  r.items_to_create = {
      item(NodeId(0, 999999u)),              // no such node
      item(NodeId(0, 85u)),                  // an object has no value
      item(NodeId(0, 2258u), "", deadband),  // CurrentTime is no number
      item(NodeId(0, 2255u), "1"),           // NamespaceArray, its second entry
      item(NodeId(0, 2255u), "x"),
  };
  const auto m = std::get<DecodedMessage>(c.call(r));
  const auto* response = m.get<CreateMonitoredItemsResponse>();
  ASSERT_NE(response, nullptr);
  const std::vector<StatusCode> expected{status::BadNodeIdUnknown, status::BadAttributeIdInvalid,
                                         status::BadFilterNotAllowed, status::Good,
                                         status::BadIndexRangeInvalid};
  ASSERT_EQ(response->results.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(response->results[i].status_code, expected[i]) << i;
}

// Standard values that generic clients read, and the Server object's
// methods: only those served say they are executable.
TEST(Sessions, StandardValuesAndServerMethods) {
  LiveServer server;
  RawClient c(server.port);
  c.open(SecurityTokenRequestType::Issue, 60000);
  create_and_activate(c);
  ReadRequest r;
  r.timestamps_to_return = TimestampsToReturn::Neither;
  for (const auto& [id, attribute] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {ns0::Server_ServerRedundancy_RedundancySupport, 13},
           {ns0::Server_ServerDiagnostics_SessionsDiagnosticsSummary_SessionDiagnosticsArray, 13},
           {ns0::Server_ServerCapabilities_MinSupportedSampleRate, 13},
           {ns0::Server_GetMonitoredItems, 21},  // Executable
           {ns0::Server_RequestServerStateChange, 21}})
    r.nodes_to_read.push_back(ReadValueId{NodeId(0, id), attribute, String(), QualifiedName()});
  const auto read = std::get<DecodedMessage>(c.call(r));
  const auto& v = read.get<ReadResponse>()->results;
  ASSERT_EQ(v.size(), 5u);
  EXPECT_EQ(v[0].value, Variant(std::int32_t{0}));  // RedundancySupport None
  ASSERT_TRUE(v[1].value);
  EXPECT_TRUE(v[1].value->is_array());
  EXPECT_EQ(v[1].value->type(), BuiltinType::ExtensionObject);
  EXPECT_EQ(v[2].value, Variant(50.0));
  EXPECT_EQ(v[3].value, Variant(true));
  EXPECT_EQ(v[4].value, Variant(false));

  const auto subscribed = std::get<DecodedMessage>(c.call(quiet_subscription()));
  const auto sub = subscribed.get<CreateSubscriptionResponse>()->subscription_id;
  CreateMonitoredItemsRequest items;
  items.subscription_id = sub;
  for (std::uint32_t handle : {7u, 8u}) {
    MonitoredItemCreateRequest m;
    m.item_to_monitor = ReadValueId{NodeId(0, 2255u), 13, String(), QualifiedName()};
    m.requested_parameters.client_handle = handle;
    m.requested_parameters.queue_size = 1;
    items.items_to_create.push_back(m);
  }
  ASSERT_EQ(c.result_of(items), status::Good);

  struct Case {
    const char* name;
    std::uint32_t method;
    std::vector<Variant> arguments;
    StatusCode expected;
  };
  const Case cases[] = {
      {"own subscription", ns0::Server_GetMonitoredItems, {Variant(sub)}, status::Good},
      {"unknown subscription",
       ns0::Server_GetMonitoredItems,
       {Variant(sub + 100)},
       status::BadSubscriptionIdInvalid},
      {"no argument", ns0::Server_GetMonitoredItems, {}, status::BadArgumentsMissing},
      {"wrong type",
       ns0::Server_ResendData,
       {Variant(std::int32_t{1})},
       status::BadInvalidArgument},
      {"resend", ns0::Server_ResendData, {Variant(sub)}, status::Good},
      {"not served", ns0::Server_RequestServerStateChange, {}, status::BadNotExecutable},
  };
  CallRequest call;
  for (const auto& k : cases)
    call.methods_to_call.push_back(
        CallMethodRequest{NodeId(0, ns0::Server), NodeId(0, k.method), k.arguments});
  const auto called = std::get<DecodedMessage>(c.call(call));
  const auto& results = called.get<CallResponse>()->results;
  ASSERT_EQ(results.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(results[i].status_code, cases[i].expected) << cases[i].name;
  ASSERT_EQ(results[0].output_arguments.size(), 2u);
  const auto clients = results[0].output_arguments[1].array_values<std::uint32_t>();
  EXPECT_EQ(std::vector<std::uint32_t>(clients.begin(), clients.end()),
            (std::vector<std::uint32_t>{7, 8}));

  // Another session may not look at this one's subscription.
  RawClient other(server.port);
  other.open(SecurityTokenRequestType::Issue, 60000);
  create_and_activate(other);
  CallRequest peek;
  peek.methods_to_call.push_back(CallMethodRequest{
      NodeId(0, ns0::Server), NodeId(0, ns0::Server_GetMonitoredItems), {Variant(sub)}});
  const auto peeked = std::get<DecodedMessage>(other.call(peek));
  EXPECT_EQ(peeked.get<CallResponse>()->results[0].status_code, status::BadUserAccessDenied);
}

// The diagnostics arrays show the sessions and subscriptions there are, to
// any session; the security diagnostics are shown to none.
// Every variable of ServerCapabilities and OperationLimits reads Good, and
// each limit among them is the one the server enforces: a server with limits
// other than the defaults shows its own.
TEST(Sessions, ServerCapabilitiesShowTheLimitsInForce) {
  LiveServer server(4008, nullptr, [](ServerLimits& l) {
    l.max_nodes_per_read = 4001;
    l.max_nodes_per_write = 4002;
    l.max_nodes_per_method_call = 4003;
    l.max_nodes_per_browse = 4004;
    l.max_nodes_per_register_nodes = 4005;
    l.max_nodes_per_translate = 4006;
    l.max_monitored_items_per_call = 4007;
    l.max_subscriptions_per_session = 9;
    l.max_subscriptions = 4010;
    l.max_monitored_items = 4000;  // tighter than the 4008 per subscription
    l.max_sessions = 40;
    l.max_continuation_points_per_session = 7;
    l.max_array_length = 65001;
    l.max_string_length = 65002;
    l.max_byte_string_length = 1000003;
  });
  RawClient c(server.port);
  c.open(SecurityTokenRequestType::Issue, 60000);
  create_and_activate(c);

  std::vector<NodeId> variables;
  BrowseRequest browse;
  for (const auto folder :
       {ns0::Server_ServerCapabilities, ns0::Server_ServerCapabilities_OperationLimits})
    browse.nodes_to_browse.push_back(
        BrowseDescription{NodeId(0, folder), BrowseDirection::Forward, NodeId(0, 33u), true,
                          static_cast<std::uint32_t>(NodeClass::Variable), 63});
  auto browsed = std::get<DecodedMessage>(c.call(browse));
  ASSERT_NE(browsed.get<BrowseResponse>(), nullptr);
  for (const auto& result : browsed.get<BrowseResponse>()->results) {
    ASSERT_EQ(result.status_code, status::Good);
    EXPECT_TRUE(result.continuation_point.empty());
    for (const auto& ref : result.references) variables.push_back(ref.node_id.node_id());
  }
  ASSERT_GT(variables.size(), 30u);

  ReadRequest read;
  for (const auto& v : variables)
    read.nodes_to_read.push_back(ReadValueId{v, 13, String(), QualifiedName()});
  auto m = std::get<DecodedMessage>(c.call(read));
  ASSERT_NE(m.get<ReadResponse>(), nullptr);
  const auto& values = m.get<ReadResponse>()->results;
  ASSERT_EQ(values.size(), variables.size());
  std::map<std::uint32_t, Variant> read_values;
  for (std::size_t i = 0; i < variables.size(); ++i) {
    EXPECT_EQ(values[i].status_or_good(), status::Good) << variables[i].to_string();
    EXPECT_TRUE(values[i].value) << variables[i].to_string();
    if (values[i].value) read_values[variables[i].numeric()] = *values[i].value;
  }

  const auto u32 = [](std::uint32_t v) { return Variant(v); };
  const auto u16 = [](std::uint16_t v) { return Variant(v); };
  const std::pair<std::uint32_t, Variant> expected[] = {
      {ns0::Server_ServerCapabilities_OperationLimits_MaxNodesPerRead, u32(4001)},
      {ns0::Server_ServerCapabilities_OperationLimits_MaxNodesPerWrite, u32(4002)},
      {ns0::Server_ServerCapabilities_OperationLimits_MaxNodesPerMethodCall, u32(4003)},
      {ns0::Server_ServerCapabilities_OperationLimits_MaxNodesPerBrowse, u32(4004)},
      {ns0::Server_ServerCapabilities_OperationLimits_MaxNodesPerRegisterNodes, u32(4005)},
      {ns0::Server_ServerCapabilities_OperationLimits_MaxNodesPerTranslateBrowsePathsToNodeIds,
       u32(4006)},
      {ns0::Server_ServerCapabilities_OperationLimits_MaxMonitoredItemsPerCall, u32(4007)},
      {ns0::Server_ServerCapabilities_OperationLimits_MaxNodesPerHistoryReadData, u32(0)},
      {ns0::Server_ServerCapabilities_OperationLimits_MaxNodesPerNodeManagement, u32(0)},
      {ns0::Server_ServerCapabilities_MaxMonitoredItemsPerSubscription, u32(4000)},
      {ns0::Server_ServerCapabilities_MaxMonitoredItems, u32(4000)},
      {ns0::Server_ServerCapabilities_MaxSubscriptionsPerSession, u32(9)},
      {ns0::Server_ServerCapabilities_MaxSubscriptions, u32(4010)},
      {ns0::Server_ServerCapabilities_MaxSessions, u32(40)},
      {ns0::Server_ServerCapabilities_MaxMonitoredItemsQueueSize, u32(10000)},
      {ns0::Server_ServerCapabilities_MaxSelectClauseParameters, u32(0)},
      {ns0::Server_ServerCapabilities_MaxWhereClauseParameters, u32(0)},
      {ns0::Server_ServerCapabilities_MaxBrowseContinuationPoints, u16(7)},
      {ns0::Server_ServerCapabilities_MaxQueryContinuationPoints, u16(0)},
      {ns0::Server_ServerCapabilities_MaxArrayLength, u32(65001)},
      {ns0::Server_ServerCapabilities_MaxStringLength, u32(65002)},
      {ns0::Server_ServerCapabilities_MaxByteStringLength, u32(1000003)},
      {ns0::Server_ServerCapabilities_MinSupportedSampleRate, Variant(50.0)},
  };
  for (const auto& [id, value] : expected) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(read_values.count(id)) << "not among the browsed variables";
    EXPECT_EQ(read_values[id], value);
  }
}

TEST(Sessions, DiagnosticsArraysShowTheSessionsAndSubscriptions) {
  LiveServer server;
  RawClient watched(server.port);
  watched.open(SecurityTokenRequestType::Issue, 60000);
  CreateSessionRequest named;
  named.session_name = String("watched");
  named.client_description.application_uri = String("urn:test:watched");
  named.client_description.application_type = ApplicationType::Client;
  named.max_response_message_size = 1 << 20;
  named.requested_session_timeout = 30000;
  auto created = std::get<DecodedMessage>(watched.call(named));
  const auto watched_id = created.get<CreateSessionResponse>()->session_id;
  watched.token = created.get<CreateSessionResponse>()->authentication_token;
  ASSERT_EQ(watched.result_of(ActivateSessionRequest{}), status::Good);
  const auto subscribed = std::get<DecodedMessage>(watched.call(quiet_subscription()));
  const auto& revised = *subscribed.get<CreateSubscriptionResponse>();
  const auto sub = revised.subscription_id;
  CreateMonitoredItemsRequest items;
  items.subscription_id = sub;
  for (const auto mode : {MonitoringMode::Reporting, MonitoringMode::Disabled}) {
    MonitoredItemCreateRequest m;
    m.item_to_monitor = ReadValueId{NodeId(0, 2255u), 13, String(), QualifiedName()};
    m.monitoring_mode = mode;
    m.requested_parameters.queue_size = 1;
    items.items_to_create.push_back(m);
  }
  ASSERT_EQ(watched.result_of(items), status::Good);
  ModifySubscriptionRequest modify;
  modify.subscription_id = sub;
  modify.requested_publishing_interval = 3600000;
  modify.requested_max_keep_alive_count = 10;
  modify.requested_lifetime_count = 30;
  ASSERT_EQ(watched.result_of(modify), status::Good);
  ASSERT_EQ(watched.result_of(ReadRequest{}), status::BadNothingToDo);

  RawClient reader(server.port);
  reader.open(SecurityTokenRequestType::Issue, 60000);
  create_and_activate(reader);
  const auto read_arrays = [&] {
    ReadRequest r;
    for (const auto id :
         {ns0::Server_ServerDiagnostics_SessionsDiagnosticsSummary_SessionDiagnosticsArray,
          ns0::Server_ServerDiagnostics_SubscriptionDiagnosticsArray})
      r.nodes_to_read.push_back(ReadValueId{NodeId(0, id), 13, String(), QualifiedName()});
    auto m = std::get<DecodedMessage>(reader.call(r));
    std::vector<std::vector<ExtensionObject>> arrays;
    for (const auto& v : m.get<ReadResponse>()->results) {
      EXPECT_TRUE(v.value && v.value->is_array() &&
                  v.value->type() == BuiltinType::ExtensionObject);
      const auto values =
          v.value ? v.value->array_values<ExtensionObject>() : std::span<const ExtensionObject>();
      arrays.emplace_back(values.begin(), values.end());
    }
    return arrays;
  };

  auto arrays = read_arrays();
  ASSERT_EQ(arrays.size(), 2u);
  ASSERT_EQ(arrays[0].size(), 2u);  // both sessions, the older first
  const auto* s = arrays[0][0].get<SessionDiagnosticsDataType>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->session_id, watched_id);
  EXPECT_EQ(s->session_name, String("watched"));
  EXPECT_EQ(s->client_description.application_uri, String("urn:test:watched"));
  EXPECT_EQ(s->server_uri, String("urn:test:server"));
  EXPECT_EQ(s->actual_session_timeout, 30000.0);
  EXPECT_EQ(s->max_response_message_size, 1u << 20);
  EXPECT_EQ(s->current_subscriptions_count, 1u);
  EXPECT_EQ(s->current_monitored_items_count, 2u);
  // Activate, subscribe, monitor, modify and the empty Read, an error.
  EXPECT_EQ(s->total_request_count, (ServiceCounterDataType{5, 1}));
  EXPECT_EQ(s->read_count, (ServiceCounterDataType{1, 1}));
  EXPECT_EQ(s->create_subscription_count, (ServiceCounterDataType{1, 0}));
  EXPECT_EQ(s->modify_subscription_count, (ServiceCounterDataType{1, 0}));
  EXPECT_EQ(s->create_monitored_items_count, (ServiceCounterDataType{1, 0}));
  EXPECT_EQ(s->publish_count, (ServiceCounterDataType{0, 0}));
  EXPECT_LE(s->client_connection_time, s->client_last_contact_time);
  EXPECT_LE(s->client_last_contact_time, DateTime::now());

  ASSERT_EQ(arrays[1].size(), 1u);
  const auto* d = arrays[1][0].get<SubscriptionDiagnosticsDataType>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->session_id, watched_id);
  EXPECT_EQ(d->subscription_id, sub);
  EXPECT_EQ(d->publishing_interval, revised.revised_publishing_interval);
  EXPECT_EQ(d->max_keep_alive_count, revised.revised_max_keep_alive_count);
  EXPECT_EQ(d->max_lifetime_count, revised.revised_lifetime_count);
  EXPECT_TRUE(d->publishing_enabled);
  EXPECT_EQ(d->monitored_item_count, 2u);
  EXPECT_EQ(d->disabled_monitored_item_count, 1u);
  EXPECT_EQ(d->next_sequence_number, 1u);
  EXPECT_EQ(d->modify_count, 1u);

  // Who is connected with which certificate is not for an anonymous user
  // on a channel without security.
  auto security = std::get<DecodedMessage>(reader.call(read_of(NodeId(
      0,
      ns0::Server_ServerDiagnostics_SessionsDiagnosticsSummary_SessionSecurityDiagnosticsArray))));
  EXPECT_EQ(security.get<ReadResponse>()->results.at(0).status_or_good(),
            status::BadUserAccessDenied);

  // Closing the session takes it and its subscription out of both.
  CloseSessionRequest close;
  close.delete_subscriptions = true;
  ASSERT_EQ(watched.result_of(close), status::Good);
  arrays = read_arrays();
  ASSERT_EQ(arrays[0].size(), 1u);
  EXPECT_NE(arrays[0][0].get<SessionDiagnosticsDataType>()->session_id, watched_id);
  EXPECT_TRUE(arrays[1].empty());
}

// A Read that cannot be decoded gets a ServiceFault with its request handle
// and the decoding status; the channel serves on.
TEST(Sessions, AMalformedReadIsAnsweredWithAFault) {
  LiveServer server;
  RawClient c(server.port);
  c.open(SecurityTokenRequestType::Issue, 60000);
  create_and_activate(c);
  ReadRequest two = read_of(NodeId(0, 2258u));
  two.nodes_to_read.push_back(two.nodes_to_read.front());
  Encoder nodes;
  nodes.write(two.nodes_to_read);
  // Sets the node count, which starts the encoded node list at the end.
  auto count = [&](std::int32_t n) {
    return [n, list = nodes.size()](std::vector<std::uint8_t>& body) {
      std::memcpy(body.data() + body.size() - list, &n, 4);
    };
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
    StatusCode expected;
  };
  const Case cases[] = {
      {"cut short", [](auto& body) { body.resize(body.size() - 3); }, status::BadDecodingError},
      {"a byte too many", [](auto& body) { body.push_back(0); }, status::BadDecodingError},
      {"more nodes than bytes", count(5000), status::BadDecodingError},
      {"a negative count", count(-2), status::BadDecodingError},
      {"more nodes than arrays may hold", count(70000), status::BadEncodingLimitsExceeded},
  };
  for (const auto& k : cases) {
    const auto handle = c.send_spoiled(two, k.spoil);
    const auto m = std::get<DecodedMessage>(c.receive());
    const auto* f = m.get<ServiceFault>();
    ASSERT_NE(f, nullptr) << k.name;
    EXPECT_EQ(f->response_header.request_handle, handle) << k.name;
    EXPECT_EQ(f->response_header.service_result, k.expected) << k.name;
  }
  const auto m = std::get<DecodedMessage>(c.call(two));
  const auto* read = m.get<ReadResponse>();
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->results.size(), 2u);
}

// The String ids of a namespace whose manager reads them as text reach it
// as views of the Read's copy of its ids, whatever their length and
// whichever other ids share the Read; other managers' ids and other id
// types come in node_id as before. A request whose text ids are cut short
// or too long is a fault like any other malformed Read.
TEST(Sessions, TextIdsOfAReadReachTheirManagerAsText) {
  LiveServer server(1000, std::make_shared<TextIds>());
  RawClient c(server.port);
  c.open(SecurityTokenRequestType::Issue, 60000);
  create_and_activate(c);
  const std::string longest(65535, 'x');  // the server's longest String
  const std::string typical = std::string(180, 'a') + "/V17";
  struct Case {
    NodeId node;
    std::uint32_t attribute;
    Variant expected;  // or the status, when empty
    StatusCode status;
  };
  const Case cases[] = {
      {NodeId(5, typical), 13, Variant("text:" + typical), status::Good},
      {NodeId(5, ""), 13, Variant("text:"), status::Good},
      {NodeId(5, String()), 13, Variant("other"), status::Good},
      {NodeId(5, 7u), 13, Variant("other"), status::Good},
      {NodeId(5, ByteString("abc")), 13, Variant("other"), status::Good},
      {NodeId(5, longest), 13, Variant("text:" + longest), status::Good},
      {NodeId(5, typical), 0, Variant(), status::BadAttributeIdInvalid},
      {NodeId(5, "after a refused one"), 13, Variant("text:after a refused one"), status::Good},
      {NodeId(0, 2258u), 13, Variant(), status::Good},               // the stack's own
      {NodeId(3, "Fast"), 13, Variant(), status::BadNodeIdUnknown},  // nobody's
  };
  ReadRequest r;
  for (const auto& k : cases) {
    r.nodes_to_read.push_back(ReadValueId{k.node, k.attribute, String(), QualifiedName()});
  }
  const auto m = std::get<DecodedMessage>(c.call(r));
  const auto* response = m.get<ReadResponse>();
  ASSERT_NE(response, nullptr);
  ASSERT_EQ(response->results.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& got = response->results[i];
    EXPECT_EQ(got.status_or_good(), cases[i].status) << i;
    if (!cases[i].expected.is_empty()) {
      ASSERT_TRUE(got.value) << i;
      EXPECT_EQ(*got.value, cases[i].expected) << i;
    }
  }

  // One over the limit, and a text cut short (the request ends 20 bytes
  // into its last id's text, whose length says more).
  ReadRequest too_long = read_of(NodeId(5, longest + "x"));
  EXPECT_EQ(c.result_of(too_long), status::BadEncodingLimitsExceeded);
  ReadRequest cut = read_of(NodeId(5, typical));
  const auto handle = c.send_spoiled(cut, [](auto& body) { body.resize(body.size() - 34); });
  const auto f = std::get<DecodedMessage>(c.receive());
  ASSERT_NE(f.get<ServiceFault>(), nullptr);
  EXPECT_EQ(f.get<ServiceFault>()->response_header.request_handle, handle);
  EXPECT_EQ(f.get<ServiceFault>()->response_header.service_result, status::BadDecodingError);
  EXPECT_EQ(c.result_of(read_of(NodeId(5, "still served"))), status::Good);
}

// A Read of `count` text ids of namespace 5 of 154 characters each, after
// "Slow" when `slow`.
ReadRequest read_of_many(char fill, int count, bool slow = false) {
  ReadRequest r;
  if (slow) r.nodes_to_read.push_back(ReadValueId{NodeId(5, "Slow"), 13, String(), {}});
  for (int i = 0; i < count; ++i) {
    r.nodes_to_read.push_back(ReadValueId{
        NodeId(5, std::string(150, fill) + std::to_string(1000 + i)), 13, String(), {}});
  }
  return r;
}

// The texts live as long as the Read, not as its bytes: a Read that waits
// answers its own ids after the channel has received (and dropped) other
// Reads of as many ids of the same lengths. Each Read comes in two chunks
// (about 90 KB), the waiting one among them.
TEST(Sessions, TextIdsOutliveTheRequestsBytes) {
  auto text_ids = std::make_shared<TextIds>();
  LiveServer server(1000, text_ids);
  RawClient c(server.port);
  c.open(SecurityTokenRequestType::Issue, 60000);
  create_and_activate(c);
  const auto check = [](const DecodedMessage& m, const ReadRequest& asked) {
    const auto* r = m.get<ReadResponse>();
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->results.size(), asked.nodes_to_read.size());
    for (std::size_t i = 0; i < r->results.size(); ++i) {
      ASSERT_TRUE(r->results[i].value) << i;
      EXPECT_EQ(*r->results[i].value,
                Variant("text:" + asked.nodes_to_read[i].node_id.string().str()))
          << i;
    }
  };
  const ReadRequest waiting = read_of_many('w', 600, true);
  const auto slow = c.send_request(waiting);
  for (const char fill : {'a', 'b', 'c'}) {
    const ReadRequest other = read_of_many(fill, 600);
    c.send_request(other);
    const auto m = std::get<DecodedMessage>(c.receive());
    check(m, other);
  }
  text_ids->open();
  const auto m = std::get<DecodedMessage>(c.receive());
  ASSERT_NE(m.get<ReadResponse>(), nullptr);
  EXPECT_EQ(m.get<ReadResponse>()->response_header.request_handle, slow);
  check(m, waiting);
}

// A manager that hands a waiting Read's text ids to a thread of its own
// may hold them past the Read through the context's id_text_keeper, in a
// Read of one chunk (the Read's copy of its ids) and of two (the assembled
// request): later Reads on the channel leave them as they were.
TEST(Sessions, AManagerMayKeepAReadsTextIds) {
  auto text_ids = std::make_shared<TextIds>();
  LiveServer server(1000, text_ids);
  RawClient c(server.port);
  c.open(SecurityTokenRequestType::Issue, 60000);
  create_and_activate(c);
  for (const int count : {3, 600}) {
    SCOPED_TRACE(count);
    const ReadRequest first = read_of_many('k', count);
    ASSERT_NE(std::get<DecodedMessage>(c.call(first)).get<ReadResponse>(), nullptr);
    auto kept = text_ids->take_kept();
    for (const char fill : {'x', 'y'}) {
      ASSERT_NE(std::get<DecodedMessage>(c.call(read_of_many(fill, count))).get<ReadResponse>(),
                nullptr);
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_NE(kept[0].keeper, nullptr);
    ASSERT_EQ(kept[0].texts.size(), first.nodes_to_read.size());
    for (std::size_t i = 0; i < kept[0].texts.size(); ++i) {
      EXPECT_EQ(kept[0].texts[i], first.nodes_to_read[i].node_id.string().view()) << i;
    }
    text_ids->take_kept();
  }
}

// A session that times out takes its subscriptions with it: nothing else
// could ever publish or delete them, as transfers are not offered.
TEST(Sessions, ATimedOutSessionEndsItsSubscriptions) {
  LiveServer server;
  auto summary = [](RawClient& c, std::uint32_t id) -> std::optional<std::uint32_t> {
    auto decoded = std::get<DecodedMessage>(c.call(read_of(NodeId(0, id))));
    const auto* r = decoded.get<ReadResponse>();
    if (r == nullptr || r->results.size() != 1 || !r->results[0].value) return std::nullopt;
    const auto* n = r->results[0].value->get_if<std::uint32_t>();
    return n != nullptr ? std::optional(*n) : std::nullopt;
  };
  constexpr auto kSubscriptions =
      ns0::Server_ServerDiagnostics_ServerDiagnosticsSummary_CurrentSubscriptionCount;
  constexpr auto kTimeouts =
      ns0::Server_ServerDiagnostics_ServerDiagnosticsSummary_SessionTimeoutCount;

  RawClient idle(server.port);
  idle.open(SecurityTokenRequestType::Issue, 60000);
  CreateSessionRequest short_lived;
  short_lived.requested_session_timeout = 1000;
  auto created = std::get<DecodedMessage>(idle.call(short_lived));
  ASSERT_NE(created.get<CreateSessionResponse>(), nullptr);
  idle.token = created.get<CreateSessionResponse>()->authentication_token;
  ASSERT_EQ(idle.result_of(ActivateSessionRequest{}), status::Good);
  // Its lifetime is hours: only the session's end can remove it.
  ASSERT_EQ(idle.result_of(quiet_subscription()), status::Good);
  // Read on the idle session itself, which keeps it alive for this read.
  EXPECT_EQ(summary(idle, kSubscriptions), 1u);

  RawClient watcher(server.port);
  watcher.open(SecurityTokenRequestType::Issue, 60000);
  create_and_activate(watcher);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::optional<std::uint32_t> left;
  while ((left = summary(watcher, kSubscriptions)) != 0u &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(summary(watcher, kTimeouts), 1u);
  EXPECT_EQ(idle.result_of(read_of(NodeId(0, 2258u))), status::BadSessionIdInvalid);
}

// A parked Publish holds back no other request of its channel; one kept past
// its timeoutHint comes back as a BadTimeout fault, Cancel answers the one it
// names, and closing the session answers the rest.
TEST(Sessions, ParkedPublishRequestsOnTheWire) {
  LiveServer server;
  RawClient c(server.port);
  c.open(SecurityTokenRequestType::Issue, 60000);
  create_and_activate(c);
  auto created = std::get<DecodedMessage>(c.call(quiet_subscription()));
  ASSERT_NE(created.get<CreateSubscriptionResponse>(), nullptr);

  const auto parked = c.send_request(PublishRequest{});
  const auto read = c.send_request(read_of(NodeId(0, 2258u)));
  EXPECT_EQ(handle_and_result(std::get<DecodedMessage>(c.receive())),
            std::pair(read, status::Good));

  PublishRequest short_lived;
  short_lived.request_header.timeout_hint = 100;
  const auto timed = c.send_request(short_lived);
  EXPECT_EQ(handle_and_result(std::get<DecodedMessage>(c.receive())),
            std::pair(timed, status::BadTimeout));

  // Cancel answers the parked request it names.
  const auto cancelled = c.send_request(PublishRequest{});
  CancelRequest cancel;
  cancel.request_handle = cancelled;
  const auto cancelling = c.send_request(cancel);
  std::map<std::uint32_t, StatusCode> cancel_answers;
  std::uint32_t cancel_count = 0;
  for (int i = 0; i < 2; ++i) {
    const auto m = std::get<DecodedMessage>(c.receive());
    if (const auto* r = m.get<CancelResponse>()) {
      cancel_count = r->cancel_count;
      cancel_answers.insert({r->response_header.request_handle, r->response_header.service_result});
    } else {
      cancel_answers.insert(handle_and_result(m));
    }
  }
  EXPECT_EQ(cancel_count, 1u);
  EXPECT_EQ(cancel_answers,
            (std::map<std::uint32_t, StatusCode>{{cancelled, status::BadRequestCancelledByClient},
                                                 {cancelling, status::Good}}));

  const auto close = c.send_request(CloseSessionRequest{});
  std::map<std::uint32_t, StatusCode> answers;
  for (int i = 0; i < 2; ++i)
    answers.insert(handle_and_result(std::get<DecodedMessage>(c.receive())));
  EXPECT_EQ(answers, (std::map<std::uint32_t, StatusCode>{{parked, status::BadSessionClosed},
                                                          {close, status::Good}}));
}

// A write that waits for its device holds back no other request of its
// channel: a Read sent after it is answered first; the write is answered
// once the device is done, and the channel serves on.
TEST(Sessions, ASlowWriteHoldsBackNoOtherRequestOfItsChannel) {
  auto gated = std::make_shared<Gated>();
  LiveServer server(1000, gated);
  RawClient c(server.port);
  c.open(SecurityTokenRequestType::Issue, 60000);
  create_and_activate(c);

  WriteRequest w;
  w.nodes_to_write.push_back(WriteValue{NodeId(3, "Valve"), 13, String(), DataValue(Variant(1.0))});
  const auto write = c.send_request(w);
  const auto read = c.send_request(read_of(NodeId(0, 2258u)));
  EXPECT_EQ(handle_and_result(std::get<DecodedMessage>(c.receive())),
            std::pair(read, status::Good));

  gated->open();
  const auto answered = std::get<DecodedMessage>(c.receive());
  const auto* written = answered.get<WriteResponse>();
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(written->response_header.request_handle, write);
  EXPECT_EQ(written->results, std::vector<StatusCode>{status::Good});

  const auto again = c.send_request(read_of(NodeId(0, 2258u)));
  EXPECT_EQ(handle_and_result(std::get<DecodedMessage>(c.receive())),
            std::pair(again, status::Good));
}

// A Read whose manager must wait holds back no other Read of its channel:
// one its manager answers at once, and one of two managers' nodes (served
// as a coroutine), are answered first, each with its own values; the
// waiting one is answered once its device is done.
TEST(Sessions, AWaitingReadHoldsBackNoOtherReadOfItsChannel) {
  auto gated = std::make_shared<Gated>();
  LiveServer server(1000, gated);
  RawClient c(server.port);
  c.open(SecurityTokenRequestType::Issue, 60000);
  create_and_activate(c);

  const auto slow = c.send_request(read_of(NodeId(3, "Slow")));
  const auto fast = c.send_request(read_of(NodeId(3, "Fast")));
  auto two_managers = read_of(NodeId(3, "Fast"));
  two_managers.nodes_to_read.push_back(
      ReadValueId{NodeId(0, 2258u), 13, String(), QualifiedName()});
  const auto mixed = c.send_request(two_managers);

  // Handle, then the first value and the type of the second.
  const auto next = [&c] {
    const auto answered = std::get<DecodedMessage>(c.receive());
    const auto* r = answered.get<ReadResponse>();
    EXPECT_NE(r, nullptr);
    if (!r || r->results.empty() || !r->results[0].value)
      return std::tuple(0u, Variant(), BuiltinType::Null);
    const auto second = r->results.size() > 1 && r->results[1].value ? r->results[1].value->type()
                                                                     : BuiltinType::Null;
    return std::tuple(r->response_header.request_handle, *r->results[0].value, second);
  };
  std::set<std::uint32_t> first_two;
  for (int i = 0; i < 2; ++i) {
    const auto [handle, value, second] = next();
    first_two.insert(handle);
    EXPECT_EQ(value, Variant(1.0));
    EXPECT_EQ(second, handle == mixed ? BuiltinType::DateTime : BuiltinType::Null);
  }
  EXPECT_EQ(first_two, (std::set<std::uint32_t>{fast, mixed}));

  gated->open();
  EXPECT_EQ(next(), std::tuple(slow, Variant(2.0), BuiltinType::Null));
}

// A Read of many nodes whose one manager must be awaited (it suspends, or
// it blocks and runs apart) answers each node in its place; a node nobody
// owns among them stays unknown.
TEST(Sessions, AReadAwaitingItsOneManagerAnswersEveryNodeInItsPlace) {
  const auto read = [](std::uint16_t ns) {
    ReadRequest r;
    for (const char* name : {"A", "", "Slow", "B"}) {
      const NodeId node = *name ? NodeId(ns, name) : NodeId(9, "nobody");
      r.nodes_to_read.push_back(ReadValueId{node, 13, String(), {}});
    }
    return r;
  };
  const auto values = [](const DecodedMessage& m) {
    std::vector<std::variant<double, StatusCode>> out;
    if (const auto* r = m.get<ReadResponse>()) {
      for (const auto& v : r->results) {
        if (const double* d = v.value ? v.value->get_if<double>() : nullptr) {
          out.emplace_back(*d);
        } else {
          out.emplace_back(v.status_or_good());
        }
      }
    }
    return out;
  };
  using Answer = std::vector<std::variant<double, StatusCode>>;
  {
    auto gated = std::make_shared<Gated>();
    LiveServer server(1000, gated);
    RawClient c(server.port);
    c.open(SecurityTokenRequestType::Issue, 60000);
    create_and_activate(c);
    c.send_request(read(3));
    gated->open();
    EXPECT_EQ(values(std::get<DecodedMessage>(c.receive())),
              (Answer{1.0, status::BadNodeIdUnknown, 2.0, 1.0}));
  }
  {
    auto blocking = std::make_shared<BlockingReads>();
    blocking->open();
    LiveServer server(1000, blocking);
    RawClient c(server.port);
    c.open(SecurityTokenRequestType::Issue, 60000);
    create_and_activate(c);
    EXPECT_EQ(values(std::get<DecodedMessage>(c.call(read(4)))),
              (Answer{1.0, status::BadNodeIdUnknown, 1.0, 1.0}));
  }
}

// With one event loop for every connection, a manager operation that waits
// long on one connection holds up no request of another one: the loop goes
// on serving while the operation is suspended, and takes new connections.
TEST(Sessions, ASuspendedOperationDelaysNoOtherConnectionOfItsLoop) {
  auto gated = std::make_shared<Gated>();
  LiveServer server(1000, gated, {}, 1);
  RawClient slow(server.port);
  slow.open(SecurityTokenRequestType::Issue, 60000);
  create_and_activate(slow);
  RawClient other(server.port);
  other.open(SecurityTokenRequestType::Issue, 60000);
  create_and_activate(other);

  WriteRequest w;
  w.nodes_to_write.push_back(WriteValue{NodeId(3, "Valve"), 13, String(), DataValue(Variant(1.0))});
  const auto write = slow.send_request(w);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(other.result_of(read_of(NodeId(0, 2258u))), status::Good);
    EXPECT_EQ(other.result_of(GetEndpointsRequest{}), status::Good);
  }
  RawClient late(server.port);
  late.open(SecurityTokenRequestType::Issue, 60000);
  create_and_activate(late);
  EXPECT_EQ(late.result_of(read_of(NodeId(0, 2258u))), status::Good);

  gated->open();
  const auto answered = std::get<DecodedMessage>(slow.receive());
  const auto* written = answered.get<WriteResponse>();
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(written->response_header.request_handle, write);
  EXPECT_EQ(written->results, std::vector<StatusCode>{status::Good});
}

// A manager that blocks its thread (and says so) stalls no other
// connection of the loop either: its operations run apart.
TEST(Sessions, AManagerThatBlocksItsThreadStallsNoOtherConnection) {
  auto blocking = std::make_shared<BlockingReads>();
  LiveServer server(1000, blocking, {}, 1);
  RawClient slow(server.port);
  slow.open(SecurityTokenRequestType::Issue, 60000);
  create_and_activate(slow);
  RawClient other(server.port);
  other.open(SecurityTokenRequestType::Issue, 60000);
  create_and_activate(other);

  const auto read = slow.send_request(read_of(NodeId(4, "Slow")));
  blocking->wait_until_entered();
  auto answered =
      std::async(std::launch::async, [&] { return other.result_of(read_of(NodeId(0, 2258u))); });
  // Were the loop blocked, no answer would come until the gate opens.
  const bool before_the_gate =
      answered.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  blocking->open();
  EXPECT_TRUE(before_the_gate);
  EXPECT_EQ(answered.get(), status::Good);
  EXPECT_EQ(handle_and_result(std::get<DecodedMessage>(slow.receive())),
            std::pair(read, status::Good));
}

// A blocking manager operation still running when the server stops: the
// loop its request resumes on is freed only once it has ended. The server
// says it waits (and the gate opens then), so the run may end only after
// the operation did.
TEST(Sessions, TheLoopsOutliveABlockingOperationThatOutlastsTheRun) {
  static std::atomic<BlockingReads*> gate;
  auto blocking = std::make_shared<BlockingReads>();
  gate = blocking.get();
  set_log_hook({[](LogLevel level, std::string_view target) {
                  return level == LogLevel::Info && target == "opcua::server";
                },
                [](LogLevel, std::string_view, std::string_view message) {
                  if (message.starts_with("waiting for 1 blocking manager operation"))
                    gate.load()->open();
                }});
  struct Unhook {
    ~Unhook() { set_log_hook({}); }
  } unhook;
  // The blocked request is never written: the shutdown waits for no flush.
  LiveServer server(
      1000, blocking, [](ServerLimits& l) { l.shutdown_flush_ms = 0; }, 1);
  RawClient slow(server.port);
  slow.open(SecurityTokenRequestType::Issue, 60000);
  create_and_activate(slow);

  slow.send_request(read_of(NodeId(4, "Slow")));
  blocking->wait_until_entered();
  server.stop();
  EXPECT_TRUE(blocking->opened());
  // Without the wait, the operation ends on a freed loop now.
  blocking->open();
}

// On shutdown a parked Publish request carries its subscription's status
// change (BadShutdown) to the client before the connection closes; a
// request beyond the subscriptions gets a BadShutdown fault.
TEST(Sessions, ShutdownTellsParkedPublishRequestsOnTheWire) {
  LiveServer server;
  RawClient c(server.port);
  c.open(SecurityTokenRequestType::Issue, 60000);
  create_and_activate(c);
  auto created = std::get<DecodedMessage>(c.call(quiet_subscription()));
  const auto* sub = created.get<CreateSubscriptionResponse>();
  ASSERT_NE(sub, nullptr);
  const auto subscription_id = sub->subscription_id;
  const auto first = c.send_request(PublishRequest{});
  const auto second = c.send_request(PublishRequest{});
  // Both are parked once a later request has its answer.
  const auto read = c.send_request(read_of(NodeId(0, 2258u)));
  EXPECT_EQ(handle_and_result(std::get<DecodedMessage>(c.receive())),
            std::pair(read, status::Good));

  server.cancel();
  std::map<std::uint32_t, StatusCode> answers;
  std::vector<StatusCode> status_changes;
  for (int i = 0; i < 2; ++i) {
    const auto m = std::get<DecodedMessage>(c.receive());
    answers.insert(handle_and_result(m));
    if (const auto* p = m.get<PublishResponse>()) {
      EXPECT_EQ(p->subscription_id, subscription_id);
      for (const auto& data : p->notification_message.notification_data) {
        if (const auto* change = data.get<StatusChangeNotification>())
          status_changes.push_back(change->status);
      }
    }
  }
  EXPECT_EQ(answers, (std::map<std::uint32_t, StatusCode>{{first, status::Good},
                                                          {second, status::BadShutdown}}));
  EXPECT_EQ(status_changes, std::vector<StatusCode>{status::BadShutdown});
  server.stop();
}

// A client that accepts small messages, on its channel or for its session,
// gets the notifications of many items over several Publish responses that
// each fit, never a fault in their place.
TEST(Sessions, PublishResponsesFitTheClientsMessageSize) {
  constexpr std::uint32_t kItems = 20000;
  constexpr std::uint32_t kMaxMessage = 64 * 1024;
  struct Case {
    const char* name;
    std::uint32_t channel_limit;
    std::uint32_t session_limit;
  };
  for (const auto& [name, channel_limit, session_limit] :
       {Case{"channel", kMaxMessage, 0}, Case{"session", 0, kMaxMessage}}) {
    SCOPED_TRACE(name);
    LiveServer server(kItems);
    RawClient c(server.port, channel_limit);
    c.open(SecurityTokenRequestType::Issue, 60000);
    create_and_activate(c, session_limit);
    CreateSubscriptionRequest subscribe;
    subscribe.requested_publishing_interval = 100;
    subscribe.requested_max_keep_alive_count = 10;
    subscribe.requested_lifetime_count = 1000;
    subscribe.publishing_enabled = true;
    auto created = std::get<DecodedMessage>(c.call(subscribe));
    const auto* sub = created.get<CreateSubscriptionResponse>();
    ASSERT_NE(sub, nullptr);
    // Every item watches the server's CurrentTime; its initial value is due
    // at once. Created in calls whose answers fit the client's message size.
    const NodeId current_time(0, 2258u);
    for (std::uint32_t first = 0; first < kItems; first += 2000) {
      CreateMonitoredItemsRequest items;
      items.subscription_id = sub->subscription_id;
      items.timestamps_to_return = TimestampsToReturn::Both;
      for (std::uint32_t i = first; i < first + 2000; ++i) {
        MonitoredItemCreateRequest& r = items.items_to_create.emplace_back();
        r.item_to_monitor.node_id = current_time;
        r.item_to_monitor.attribute_id = 13;
        r.monitoring_mode = MonitoringMode::Reporting;
        r.requested_parameters.client_handle = i;
        r.requested_parameters.sampling_interval = 3600000;  // the initial value only
        r.requested_parameters.queue_size = 1;
      }
      auto made = std::get<DecodedMessage>(c.call(items));
      ASSERT_NE(made.get<CreateMonitoredItemsResponse>(), nullptr);
    }

    std::set<std::uint32_t> handles;
    std::size_t responses = 0;
    while (handles.size() < kItems && responses < 1000) {
      const auto m = std::get<DecodedMessage>(c.call(PublishRequest{}));
      const auto* p = m.get<PublishResponse>();
      ASSERT_NE(p, nullptr) << "a fault in place of the notifications";
      EXPECT_LE(c.last_size, kMaxMessage);
      ++responses;
      for (const auto& data : p->notification_message.notification_data)
        if (const auto* d = data.get<DataChangeNotification>())
          for (const auto& n : d->monitored_items) handles.insert(n.client_handle);
    }
    EXPECT_EQ(handles.size(), kItems);
    EXPECT_GE(responses, 5u);
  }
}

// A response over the session's maxResponseMessageSize is answered with
// Bad_ResponseTooLarge and the request's handle; smaller ones go on as ever.
TEST(Sessions, AResponseOverTheSessionsLimitIsAFault) {
  constexpr std::uint32_t kLimit = 4096;
  LiveServer server;
  RawClient c(server.port);
  c.open(SecurityTokenRequestType::Issue, 60000);
  create_and_activate(c, kLimit);

  ReadRequest large = read_of(NodeId(0, 2258u));
  large.nodes_to_read.resize(500, large.nodes_to_read.front());  // ~10 KiB of values
  const auto handle = c.send_request(large);
  const auto answer = std::get<DecodedMessage>(c.receive());
  const auto* fault = answer.get<ServiceFault>();
  ASSERT_NE(fault, nullptr);
  EXPECT_EQ(fault->response_header.service_result, status::BadResponseTooLarge);
  EXPECT_EQ(fault->response_header.request_handle, handle);

  ReadRequest fits = read_of(NodeId(0, 2258u));
  fits.nodes_to_read.resize(50, fits.nodes_to_read.front());
  const auto read = std::get<DecodedMessage>(c.call(fits));
  ASSERT_NE(read.get<ReadResponse>(), nullptr);
  EXPECT_EQ(read.get<ReadResponse>()->results.size(), 50u);
  EXPECT_LE(c.last_size, kLimit);
}

// A Browse whose least answer is over the session's limit (here a single
// reference is) is answered Bad_ResponseTooLarge and keeps none of the
// continuation points it would have handed out: the session can still
// browse afterwards.
TEST(Sessions, ABrowseTooLargeForTheSessionHoldsNoContinuationPoints) {
  LiveServer server(1000, std::make_shared<WideManager>(1, 3, 1000));
  RawClient c(server.port);
  c.open(SecurityTokenRequestType::Issue, 60000);
  create_and_activate(c, 600);
  BrowseRequest browse;
  browse.requested_max_references_per_node = 1;
  const BrowseDescription wide{
      WideManager::folder(0), BrowseDirection::Forward, has_component(), true, 0, 63};
  browse.nodes_to_browse.assign(10, wide);  // ten points, the session's whole store
  auto refused = std::get<DecodedMessage>(c.call(browse));
  ASSERT_NE(refused.get<ServiceFault>(), nullptr);
  EXPECT_EQ(refused.get<ServiceFault>()->response_header.service_result,
            status::BadResponseTooLarge);

  const BrowseDescription plant{
      NodeId(2, "Plant"), BrowseDirection::Forward, has_component(), true, 0, 63};
  browse.nodes_to_browse.assign(1, plant);
  auto m = std::get<DecodedMessage>(c.call(browse));
  const auto* r = m.get<BrowseResponse>();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->results[0].status_code, status::Good);
  EXPECT_FALSE(r->results[0].continuation_point.empty());
}

// A client with a small message limit browses folders whose answer is many
// times larger: every response fits, the continuation points bring every
// reference once and in order, and the nodes that find no continuation
// point free are answered Bad_NoContinuationPoints, alone.
TEST(Sessions, BrowseAnswersFitTheClientsLimit) {
  constexpr std::uint32_t kLimit = 64 * 1024;
  constexpr int kFolders = 12;  // two more than the session's continuation points
  constexpr int kChildren = 2000;
  LiveServer server(1000, std::make_shared<WideManager>(kFolders, kChildren));
  RawClient c(server.port);
  c.open(SecurityTokenRequestType::Issue, 60000);
  create_and_activate(c, kLimit);

  BrowseRequest browse;  // no maximum per node
  for (int k = 0; k < kFolders; ++k)
    browse.nodes_to_browse.push_back(
        BrowseDescription{WideManager::folder(k), BrowseDirection::Forward, NodeId(), true, 0, 63});
  browse.nodes_to_browse.push_back(
      BrowseDescription{NodeId(2, "Plant"), BrowseDirection::Forward, NodeId(), true, 0, 63});
  auto first = std::get<DecodedMessage>(c.call(browse));
  const auto* r = first.get<BrowseResponse>();
  ASSERT_NE(r, nullptr) << "a fault in place of the references";
  EXPECT_LE(c.last_size, kLimit);
  ASSERT_EQ(r->results.size(), kFolders + 1u);
  // The small node is answered whole beside the large ones.
  EXPECT_EQ(r->results[kFolders].status_code, status::Good);
  EXPECT_TRUE(r->results[kFolders].continuation_point.empty());
  EXPECT_EQ(r->results[kFolders].references.size(), 4u);  // three variables, the type definition

  std::vector<std::vector<std::string>> names(kFolders);
  std::vector<ByteString> points;
  std::vector<int> owners;
  for (int k = 0; k < kFolders; ++k) {
    const auto& result = r->results[k];
    if (k >= 10) {
      EXPECT_EQ(result.status_code, status::BadNoContinuationPoints) << k;
      EXPECT_TRUE(result.references.empty());
      continue;
    }
    EXPECT_EQ(result.status_code, status::Good) << k;
    ASSERT_FALSE(result.continuation_point.empty()) << k;
    for (const auto& ref : result.references) names[k].push_back(ref.browse_name.name.str());
    points.push_back(result.continuation_point);
    owners.push_back(k);
  }
  int calls = 0;
  while (!points.empty() && ++calls < 1000) {
    BrowseNextRequest next;
    next.continuation_points = points;
    auto m = std::get<DecodedMessage>(c.call(next));
    const auto* n = m.get<BrowseNextResponse>();
    ASSERT_NE(n, nullptr) << "a fault in place of the references";
    EXPECT_LE(c.last_size, kLimit);
    points.clear();
    std::vector<int> still;
    for (std::size_t i = 0; i < n->results.size(); ++i) {
      ASSERT_EQ(n->results[i].status_code, status::Good);
      for (const auto& ref : n->results[i].references)
        names[owners[i]].push_back(ref.browse_name.name.str());
      if (!n->results[i].continuation_point.empty()) {
        points.push_back(n->results[i].continuation_point);
        still.push_back(owners[i]);
      }
    }
    owners = std::move(still);
  }
  EXPECT_GE(calls, 10);  // ~5 MB of references in responses of 64 KiB
  std::vector<std::string> expected;
  for (int i = 0; i < kChildren; ++i) expected.push_back("Item" + std::to_string(i));
  expected.push_back("FolderType");
  for (int k = 0; k < 10; ++k) EXPECT_EQ(names[k], expected) << k;

  // With the points given back, the two refused nodes browse as well.
  browse.nodes_to_browse.erase(browse.nodes_to_browse.begin(), browse.nodes_to_browse.begin() + 10);
  auto again = std::get<DecodedMessage>(c.call(browse));
  const auto* a = again.get<BrowseResponse>();
  ASSERT_NE(a, nullptr);
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(a->results[k].status_code, status::Good);
    EXPECT_FALSE(a->results[k].continuation_point.empty());
    EXPECT_FALSE(a->results[k].references.empty());
  }
}

TEST(Sessions, BrowseNextHandsBackTheManagersContinuationPoint) {
  LiveServer server;
  RawClient c(server.port);
  c.open(SecurityTokenRequestType::Issue, 60000);
  create_and_activate(c);
  BrowseRequest browse;
  browse.requested_max_references_per_node = 1;
  browse.nodes_to_browse.push_back(BrowseDescription{NodeId(2, "Plant"), BrowseDirection::Forward,
                                                     has_component(), true, 0, 63});
  auto first = std::get<DecodedMessage>(c.call(browse));
  const auto* r = first.get<BrowseResponse>();
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->results[0].references.size(), 1u);
  auto point = r->results[0].continuation_point;
  int total = 1;
  while (!point.empty()) {
    BrowseNextRequest next;
    next.continuation_points.push_back(point);
    auto m = std::get<DecodedMessage>(c.call(next));
    const auto* n = m.get<BrowseNextResponse>();
    ASSERT_NE(n, nullptr);
    total += static_cast<int>(n->results[0].references.size());
    point = n->results[0].continuation_point;
  }
  EXPECT_EQ(total, 3);
  BrowseNextRequest stale;
  stale.continuation_points.push_back(r->results[0].continuation_point);
  auto m = std::get<DecodedMessage>(c.call(stale));
  EXPECT_EQ(m.get<BrowseNextResponse>()->results[0].status_code,
            status::BadContinuationPointInvalid);
}

// A session with two continuation points, both held by an earlier request
// (or one): a new request that needs points frees the oldest of the earlier
// request's, never its own. Every point is checked afterwards with a
// BrowseNext of its own.
TEST(Sessions, ANewRequestFreesContinuationPointsOfPriorOnes) {
  enum class Then { Browse, Next, Release };
  struct Case {
    const char* name;
    int prior;  // points the earlier request holds
    Then then;  // Browse of `nodes` nodes; BrowseNext or release of the earlier points
    int nodes;
    std::vector<StatusCode> results;      // of the new request
    std::vector<StatusCode> prior_after;  // the earlier points afterwards
  };
  const auto good = status::Good;
  const auto invalid = status::BadContinuationPointInvalid;
  const Case cases[] = {
      {"the oldest prior point makes room", 2, Then::Browse, 1, {good}, {invalid, good}},
      {"a request may free every prior point",
       2,
       Then::Browse,
       2,
       {good, good},
       {invalid, invalid}},
      {"a request never frees its own points",
       2,
       Then::Browse,
       3,
       {good, good, status::BadNoContinuationPoints},
       {invalid, invalid}},
      {"with a point free nothing is freed", 1, Then::Browse, 1, {good}, {good}},
      // The point BrowseNext uses is its room: the other stays.
      {"browse next continues one point", 2, Then::Next, 1, {good}, {invalid, good}},
      {"released points", 2, Then::Release, 2, {good, good}, {invalid, invalid}},
  };
  LiveServer server(1000, nullptr,
                    [](ServerLimits& l) { l.max_continuation_points_per_session = 2; });
  const BrowseDescription plant{
      NodeId(2, "Plant"), BrowseDirection::Forward, has_component(), true, 0, 63};
  // A BrowseNext of one point: its status, and whether it brought a reference.
  const auto next_of = [](RawClient& c, const ByteString& point) {
    BrowseNextRequest next;
    next.continuation_points.push_back(point);
    auto m = std::get<DecodedMessage>(c.call(next));
    const auto* n = m.get<BrowseNextResponse>();
    EXPECT_NE(n, nullptr);
    return n ? std::pair(n->results[0].status_code, !n->results[0].references.empty())
             : std::pair(StatusCode(status::BadUnexpectedError), false);
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    RawClient c(server.port);
    c.open(SecurityTokenRequestType::Issue, 60000);
    create_and_activate(c);
    BrowseRequest browse;
    browse.requested_max_references_per_node = 1;
    browse.nodes_to_browse.assign(t.prior, plant);
    std::vector<ByteString> prior;
    {
      auto m = std::get<DecodedMessage>(c.call(browse));
      const auto* r = m.get<BrowseResponse>();
      ASSERT_NE(r, nullptr);
      for (const auto& result : r->results) {
        ASSERT_FALSE(result.continuation_point.empty());
        prior.push_back(result.continuation_point);
      }
    }

    std::vector<BrowseResult> results;
    if (t.then == Then::Browse) {
      browse.nodes_to_browse.assign(t.nodes, plant);
      auto m = std::get<DecodedMessage>(c.call(browse));
      ASSERT_NE(m.get<BrowseResponse>(), nullptr);
      results = m.get<BrowseResponse>()->results;
    } else {
      BrowseNextRequest next;
      next.release_continuation_points = t.then == Then::Release;
      next.continuation_points.assign(prior.begin(), prior.begin() + t.nodes);
      auto m = std::get<DecodedMessage>(c.call(next));
      ASSERT_NE(m.get<BrowseNextResponse>(), nullptr);
      results = m.get<BrowseNextResponse>()->results;
    }
    ASSERT_EQ(results.size(), t.results.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(results[i].status_code, t.results[i]) << i;
      const bool has_point = !results[i].continuation_point.empty();
      EXPECT_EQ(has_point, t.results[i] == good && t.then != Then::Release) << i;
    }

    for (std::size_t i = 0; i < prior.size(); ++i) {
      const auto [status, brought] = next_of(c, prior[i]);
      EXPECT_EQ(status, t.prior_after[i]) << "earlier point " << i;
      EXPECT_EQ(brought, status == good) << "earlier point " << i;
    }
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (results[i].continuation_point.empty()) continue;
      const auto [status, brought] = next_of(c, results[i].continuation_point);
      EXPECT_EQ(status, good) << "new point " << i;
      EXPECT_TRUE(brought) << "new point " << i;
    }
  }
}

// Under a client's message limit, the nodes that will find no point free
// give their share of the response to the others: points a prior request
// still holds are not counted as taken, so a new browse brings references,
// not empty pages.
TEST(Sessions, PointsOfPriorRequestsLeaveTheResponseItsShare) {
  constexpr std::uint32_t kLimit = 64 * 1024;
  LiveServer server(1000, std::make_shared<WideManager>(3, 2000),
                    [](ServerLimits& l) { l.max_continuation_points_per_session = 2; });
  RawClient c(server.port);
  c.open(SecurityTokenRequestType::Issue, 60000);
  create_and_activate(c, kLimit);
  const auto folder = [](int k) {
    return BrowseDescription{
        WideManager::folder(k), BrowseDirection::Forward, NodeId(), true, 0, 63};
  };
  BrowseRequest browse;
  browse.nodes_to_browse = {folder(0), folder(1)};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);  // the second with both points still held
    auto m = std::get<DecodedMessage>(c.call(browse));
    const auto* r = m.get<BrowseResponse>();
    ASSERT_NE(r, nullptr);
    EXPECT_LE(c.last_size, kLimit);
    for (const auto& result : r->results) {
      EXPECT_EQ(result.status_code, status::Good);
      EXPECT_FALSE(result.continuation_point.empty());
      EXPECT_GT(result.references.size(), 100u);
    }
    browse.nodes_to_browse = {folder(2)};
  }
}

// Each part awaited has its time from when it began: a chunk that began
// well after an earlier one came whole is taken when it completes past the
// earlier one's deadline but within its own.
TEST(Reclaim, EachPartialChunkHasItsOwnTime) {
  LiveServer server(1000, nullptr, [](ServerLimits& l) { l.chunk_timeout_ms = 1000; });
  RawClient c(server.port);
  c.open(SecurityTokenRequestType::Issue, 60000);
  const auto in_halves = [&](std::chrono::milliseconds pause) {
    const auto bytes = c.request_bytes(GetEndpointsRequest{});
    c.send_raw(std::span(bytes).first(bytes.size() / 2));
    std::this_thread::sleep_for(pause);
    c.send_raw(std::span(bytes).subspan(bytes.size() / 2));
    const auto m = std::get<DecodedMessage>(c.receive());
    EXPECT_NE(m.get<GetEndpointsResponse>(), nullptr);
  };
  in_halves(std::chrono::milliseconds(100));  // its part began at 0
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  in_halves(std::chrono::milliseconds(800));  // begins at 400, done at 1,200
  in_halves(std::chrono::milliseconds(0));    // still served
}

// Connections that stall anywhere before or between messages are closed
// within their deadline, with BadTimeout; one that renews its token in time
// is kept.
TEST(Reclaim, StalledConnectionsAreClosedInTime) {
  LiveServer server(1000, nullptr, [](ServerLimits& l) {
    l.hello_timeout_ms = 300;
    l.chunk_timeout_ms = 300;
  });
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    std::function<void(RawClient&)> stall;
    std::chrono::milliseconds deadline;
  };
  const Case cases[] = {
      {"Hello only", [](RawClient&) {}, std::chrono::milliseconds(300)},
      {"token never renewed",  // 1,000 ms (the minimum) and a quarter more
       [](RawClient& c) { c.open(SecurityTokenRequestType::Issue, 1000); },
       std::chrono::milliseconds(1250)},
      {"half a chunk",
       [](RawClient& c) {
         c.open(SecurityTokenRequestType::Issue, 60000);
         const auto bytes = c.request_bytes(GetEndpointsRequest{});
         c.send_raw(std::span(bytes).first(bytes.size() / 2));
       },
       std::chrono::milliseconds(300)},
      {"a message without its final chunk",
       [](RawClient& c) {
         c.open(SecurityTokenRequestType::Issue, 60000);
         // Only the first chunk of an 8 KiB-chunked message that needs two.
         auto big = read_of(NodeId(0, 2258u));
         big.nodes_to_read.resize(600, big.nodes_to_read.front());
         const auto two = c.request_bytes(big, 8192);
         c.send_raw(std::span(two).first(tcp::get_u32(two.data() + 4)));
         ASSERT_EQ(two[3], 'C');
       },
       std::chrono::milliseconds(300)},
  };
  for (const auto& k : cases) {
    RawClient c(server.port);
    k.stall(c);
    const auto start = Clock::now();
    EXPECT_EQ(c.wait_for_end(), tcp::code::BadTimeout) << k.name;
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, k.deadline - std::chrono::milliseconds(100)) << k.name;
    EXPECT_LT(waited, k.deadline + std::chrono::seconds(5)) << k.name;
  }

  // Renewing moves the token's deadline on.
  RawClient renewing(server.port);
  renewing.open(SecurityTokenRequestType::Issue, 1000);
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    renewing.open(SecurityTokenRequestType::Renew, 1000);
  }
  EXPECT_EQ(renewing.result_of(GetEndpointsRequest{}), status::Good);
}

// Sessions that are never activated neither lock out other clients nor
// live on: the oldest makes room for a newcomer, and each is closed after
// the activation time-out.
TEST(Reclaim, SessionsThatAreNeverActivatedMakeRoom) {
  LiveServer server(1000, nullptr, [](ServerLimits& l) {
    l.max_sessions = 3;
    // Long enough that a loaded machine still activates the second session
    // in time; the third is then left to expire.
    l.session_activation_timeout_ms = 2000;
  });
  RawClient hog(server.port);
  hog.open(SecurityTokenRequestType::Issue, 60000);
  std::vector<NodeId> tokens;
  for (int i = 0; i < 3; ++i) {
    auto created = std::get<DecodedMessage>(hog.call(CreateSessionRequest{}));
    tokens.push_back(created.get<CreateSessionResponse>()->authentication_token);
  }
  RawClient newcomer(server.port);
  newcomer.open(SecurityTokenRequestType::Issue, 60000);
  create_and_activate(newcomer);
  // The oldest of the three made room; the second is still there.
  hog.token = tokens[0];
  EXPECT_EQ(hog.result_of(ActivateSessionRequest{}), status::BadSessionIdInvalid);
  hog.token = tokens[1];
  EXPECT_EQ(hog.result_of(ActivateSessionRequest{}), status::Good);
  // Left alone, the third is closed after the activation time-out (the
  // housekeeping looks every 500 ms).
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  hog.token = tokens[2];
  EXPECT_EQ(hog.result_of(ActivateSessionRequest{}), status::BadSessionIdInvalid);
  // Activated sessions are never displaced.
  create_and_activate(hog);
  EXPECT_EQ(hog.result_of(CreateSessionRequest{}), status::BadTooManySessions);
  EXPECT_EQ(newcomer.result_of(read_of(NodeId(0, 2258u))), status::Good);
}

TEST(Reclaim, InvalidSessionTimeoutsGetTheDefault) {
  LiveServer server;
  RawClient c(server.port);
  c.open(SecurityTokenRequestType::Issue, 60000);
  for (const double requested : {0.0, -5.0, std::nan("")}) {
    CreateSessionRequest r;
    r.requested_session_timeout = requested;
    auto created = std::get<DecodedMessage>(c.call(r));
    EXPECT_EQ(created.get<CreateSessionResponse>()->revised_session_timeout, 60000.0) << requested;
  }
}

// At the connection limit the oldest connection without an activated
// session gives way; connections with one are kept.
TEST(Reclaim, AFullServerClosesTheOldestConnectionWithoutASession) {
  LiveServer server(1000, nullptr, [](ServerLimits& l) {
    l.max_connections = 3;
    l.max_sessions = 2;
  });
  RawClient working(server.port);
  working.open(SecurityTokenRequestType::Issue, 60000);
  create_and_activate(working);
  RawClient idle_old(server.port);
  idle_old.open(SecurityTokenRequestType::Issue, 60000);
  RawClient idle_new(server.port);
  RawClient newcomer(server.port);  // its Acknowledge came
  EXPECT_EQ(idle_old.wait_for_end(), tcp::code::BadTcpServerTooBusy);
  newcomer.open(SecurityTokenRequestType::Issue, 60000);
  create_and_activate(newcomer);
  EXPECT_EQ(working.result_of(read_of(NodeId(0, 2258u))), status::Good);
}

// A connection stops counting against the limit when it is closed: after a
// short discovery connection the server still holds an idle connection and a
// session on every other slot, without closing anyone to make room.
TEST(Reclaim, AClosedConnectionFreesItsSlotAtOnce) {
  LiveServer server(1000, nullptr, [](ServerLimits& l) {
    l.max_connections = 4;
    l.max_sessions = 3;
  });
  RawClient idle(server.port);
  idle.open(SecurityTokenRequestType::Issue, 60000);
  {
    RawClient discovery(server.port);
    discovery.open(SecurityTokenRequestType::Issue, 60000);
    EXPECT_EQ(discovery.result_of(GetEndpointsRequest{}), status::Good);
    discovery.close_channel();
  }
  std::vector<std::unique_ptr<RawClient>> sessions;
  for (int i = 0; i < 3; ++i) {
    sessions.push_back(std::make_unique<RawClient>(server.port));
    sessions.back()->open(SecurityTokenRequestType::Issue, 60000);
    create_and_activate(*sessions.back());
  }
  // Had the closed connection still counted, the idle one (the oldest
  // without a session) would have been closed for the last session.
  EXPECT_EQ(idle.result_of(GetEndpointsRequest{}), status::Good);
  for (auto& s : sessions) EXPECT_EQ(s->result_of(read_of(NodeId(0, 2258u))), status::Good);
}

// Half-sent requests of all connections share one budget: the connection
// that would go beyond it ends with BadTcpNotEnoughResources, the others
// carry on. One loop serves both, so that the refused one has given its
// bytes back before the other's next chunk counts (on two loops both could
// go beyond it at once); which of the two goes beyond depends on how their
// chunks interleave.
TEST(Reclaim, HalfSentRequestsShareOneBudget) {
  LiveServer server(
      1000, nullptr, [](ServerLimits& l) { l.max_partial_message_bytes = 40000; }, 1);
  auto big = read_of(NodeId(0, 2258u));
  big.nodes_to_read.resize(1500, big.nodes_to_read.front());  // four 8 KiB chunks
  // All chunks but the final one: about 24 KiB held for each client.
  auto all_but_last = [](const std::vector<std::uint8_t>& bytes) {
    std::size_t at = 0;
    while (bytes[at + 3] != 'F') at += tcp::get_u32(bytes.data() + at + 4);
    return at;
  };
  RawClient first(server.port);
  first.open(SecurityTokenRequestType::Issue, 60000);
  create_and_activate(first);
  RawClient second(server.port);
  second.open(SecurityTokenRequestType::Issue, 60000);
  create_and_activate(second);
  const auto first_bytes = first.request_bytes(big, 8192);
  const auto second_bytes = second.request_bytes(big, 8192);
  first.send_raw(std::span(first_bytes).first(all_but_last(first_bytes)));
  second.send_raw(std::span(second_bytes).first(all_but_last(second_bytes)));
  // The one refused hears so at once; the other is sent nothing.
  RawClient* refused = nullptr;
  for (int i = 0; i < 2000 && !refused; ++i) {
    if (first.available() != 0) refused = &first;
    if (second.available() != 0) refused = &second;
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(refused, nullptr) << "neither connection was refused";
  EXPECT_EQ(refused->wait_for_end(), tcp::code::BadTcpNotEnoughResources);
  auto& kept = refused == &first ? second : first;
  const auto& kept_bytes = refused == &first ? second_bytes : first_bytes;
  kept.send_raw(std::span(kept_bytes).subspan(all_but_last(kept_bytes)));
  const auto m = std::get<DecodedMessage>(kept.receive());
  ASSERT_NE(m.get<ReadResponse>(), nullptr);
  EXPECT_EQ(m.get<ReadResponse>()->results.size(), 1500u);
}

#if defined(__linux__)
// Runs out of descriptors while a client waits to be accepted, then frees
// them; 0 when the server neither spun nor gave up accepting, else 1 with
// the reason on stderr.
int accept_without_descriptors() {
  const auto fail = [](const char* why) {
    std::fprintf(stderr, "%s (errno %d)\n", why, errno);
    return 1;
  };
  LiveServer server;
  // Served on each of its loops first: whatever the server sets up for its
  // first connections has its descriptors before they run out. The clients
  // stay: a connection the server closed meanwhile would free a descriptor.
  std::vector<std::unique_ptr<RawClient>> first;
  for (int i = 0; i < 4; ++i) {
    first.push_back(std::make_unique<RawClient>(server.port));
    first.back()->open(SecurityTokenRequestType::Issue, 60000);
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail("getrlimit");
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return fail("setrlimit");
  // Every descriptor left; freed on the way out whatever happens.
  struct Held : std::vector<int> {
    ~Held() {
      for (const int fd : *this) ::close(fd);
    }
    void free() {
      for (const int fd : *this) ::close(fd);
      clear();
    }
  } held;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY);
    if (fd < 0) break;
    held.push_back(fd);
  }
  if (errno != EMFILE || held.empty()) return fail("the descriptors did not run out");
  // One descriptor for the client; none left for the server's accept.
  ::close(held.back());
  held.pop_back();
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  if (client < 0) return fail("socket");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return fail("connect");
  const auto hello = tcp::encode_hello({0, 65535, 65535, 0, 0, "opc.tcp://127.0.0.1/"});
  if (::send(client, hello.data(), hello.size(), 0) != static_cast<ssize_t>(hello.size()))
    return fail("send");
  const auto wait_up_to = [client](long ms) {
    timeval t{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  };
  const auto cpu_seconds = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  // A second with nothing to accept: an accept loop retrying at once would
  // take a core; the pausing one takes next to nothing.
  const auto cpu_before = cpu_seconds();
  char ack[8];
  wait_up_to(1000);
  if (::recv(client, ack, sizeof ack, MSG_WAITALL) > 0)
    return fail("answered although the server had no descriptor for it");
  if (cpu_seconds() - cpu_before > 0.3) return fail("the accept loop spins");

  held.free();
  wait_up_to(20000);
  if (::recv(client, ack, sizeof ack, MSG_WAITALL) != 8 || std::memcmp(ack, "ACK", 3) != 0)
    return fail("the waiting client was not served once descriptors were free");
  ::close(client);
  RawClient later(server.port);
  later.open(SecurityTokenRequestType::Issue, 60000);
  create_and_activate(later);
  if (later.result_of(read_of(NodeId(0, 2258u))) != status::Good)
    return fail("a new client was not served");
  server.stop();
  return 0;
}

// Out of file descriptors, accept fails. In a child process of its own: the
// descriptor limit holds for the whole process.
TEST(Reclaim, RunningOutOfDescriptorsPausesAcceptingUntilTheyAreFree) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(accept_without_descriptors()), ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace opcua
