// Feeds arbitrary request messages to the services as a channel hands them
// over: the decoding of a request (the Read request's own decoder, the
// header's token looked at in the bytes, the list of offered services) and
// the services behind it, with a live anonymous session so that the session
// services are reached, not only refused. Every input runs in a session of
// its own, closed at its end (which also ends its subscriptions and answers
// its parked Publish requests): inputs do not depend on each other.
//
// The first byte picks the mode:
//   even: the rest is one whole request message (type id, header, body) as
//         a client sends it; its token is whatever the bytes say.
//   odd:  the rest is a sequence of requests of the session, each
//         [type id: u16][length: u16][bytes], the numeric type id in
//         namespace 0; the session's token is put in after the type id, so
//         the bytes are the request header from its timestamp on and the
//         body. In those bytes a u32 0x5B5B5B5B stands for the subscription
//         the session made last, 0x5D5D5D5D for its monitored item made
//         last. Every continuation point a Browse or BrowseNext answers
//         with is then sent back in a BrowseNext (bit 1 of the first byte:
//         released).
//
// With $KORVO_FUZZ_SEEDS set, valid inputs of both modes are written there at
// start, made by the stack's own encoder:
//   mkdir -p /tmp/fz/corpus
//   KORVO_FUZZ_SEEDS=/tmp/fz/corpus build/fuzz/opcua/fuzz_ua_services -runs=0
//   build/fuzz/opcua/fuzz_ua_services /tmp/fz/corpus

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

// asio after the standard library: asio picks how it allocates by what the
// library's configuration, once seen, says, and every translation unit must
// pick the same.
#include <asio.hpp>

#include "opcua/encoding/services.h"
#include "server/server_core.h"
#include "server/services.h"
#include "server/session_manager.h"

namespace {

using namespace opcua;

constexpr std::uint32_t kLastSubscription = 0x5B5B5B5B;
constexpr std::uint32_t kLastItem = 0x5D5D5D5D;

std::shared_ptr<server::ServerCore> make_core() {
  server::Settings s;
  s.endpoints.emplace_back(
      "none",
      Endpoint{"/", SecurityPolicy::None, MessageSecurityMode::None, 0, {kAnonymousTokenId}});
  s.limits.max_message_size = 1 << 20;
  // Every build reads or makes a certificate: never in the working directory.
  s.pki_dir = std::filesystem::temp_directory_path() / "opcua-fuzz-pki";
  auto core = std::make_shared<server::ServerCore>(std::move(s));
  core->initialise();
  return core;
}

struct Target {
  std::shared_ptr<server::ServerCore> core = make_core();
  std::shared_ptr<server::ChannelInfo> channel = [] {
    auto c = std::make_shared<server::ChannelInfo>();
    c->channel_id = 1;
    c->policy_uri = "http://opcfoundation.org/UA/SecurityPolicy#None";
    c->policy_name = "None";
    return c;
  }();

  // The loop of the input's requests: a Publish stays parked on it until a
  // later request or the session's close answers it.
  std::unique_ptr<asio::io_context> io;
  // What the input's requests pass on to the next, as a channel keeps it.
  server::ChannelMemo memo;

  // The response to `message`, or nothing while it is parked. Some work
  // (a user's authentication) runs on other threads: a request is waited for
  // until it is answered, except a Publish, which may park for good.
  std::optional<std::vector<std::uint8_t>> call(std::span<const std::uint8_t> message,
                                                bool may_park = false) {
    auto answer = server::handle_request(core, channel, memo, message);
    if (auto* now = std::get_if<std::vector<std::uint8_t>>(&answer)) return std::move(*now);
    auto response = std::make_shared<std::optional<std::vector<std::uint8_t>>>();
    io->restart();  // it stops whenever it runs out of work
    asio::co_spawn(*io, std::move(std::get<1>(answer)),
                   [response](std::exception_ptr e, std::vector<std::uint8_t> r) {
                     if (e) std::abort();  // a request fails with a fault, never a throw
                     *response = std::move(r);
                   });
    if (may_park) {
      while (!*response && io->poll() > 0) {
      }
    } else {
      while (!*response && io->run_one() > 0) {
      }
    }
    return std::move(*response);
  }

  template <class Request>
  DecodedMessage call(Request request, const NodeId& token) {
    request.request_header.authentication_token = token;
    Encoder e;
    encode_message(e, request);
    DecodedMessage m;
    if (const auto response = call(e.bytes())) (void)decode_message(*response, m);
    return m;
  }

  // A new activated anonymous session; its token.
  NodeId open_session() {
    CreateSessionRequest create;
    create.requested_session_timeout = 60000;
    const auto created = call(create, NodeId());
    const auto* r = created.get<CreateSessionResponse>();
    if (!r) std::abort();
    ActivateSessionRequest activate;
    activate.user_identity_token =
        make_extension_object(AnonymousIdentityToken{String("anonymous")});
    const auto activated = call(activate, r->authentication_token);
    if (!activated.get<ActivateSessionResponse>()) std::abort();
    return r->authentication_token;
  }

  void begin() {
    io = std::make_unique<asio::io_context>();
    memo = {};
  }

  // Closes the session (when the input has not), which answers the
  // requests still parked: the loop then runs out of work.
  void end(const NodeId& token) {
    if (!token.is_null()) {
      CloseSessionRequest close;
      close.delete_subscriptions = true;
      (void)call(close, token);
    }
    // Sessions the input made itself (never activated: their tokens are
    // not known to it) go too.
    core->sessions().remove_all();
    io->restart();
    io->run();
    io.reset();
  }
};

Target& target() {
  static Target t;
  return t;
}

std::uint16_t get_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// The continuation points of a Browse or BrowseNext response.
std::vector<ByteString> continuation_points(const DecodedMessage& m) {
  std::vector<ByteString> points;
  const std::vector<BrowseResult>* results = nullptr;
  if (const auto* r = m.get<BrowseResponse>()) results = &r->results;
  if (const auto* r = m.get<BrowseNextResponse>()) results = &r->results;
  if (results) {
    for (const auto& r : *results) {
      if (!r.continuation_point.is_null()) points.push_back(r.continuation_point);
    }
  }
  return points;
}

void run_sequence(Target& t, bool release, std::span<const std::uint8_t> in) {
  t.begin();
  const auto token = t.open_session();
  std::uint32_t subscription = 0, item = 0;
  for (int n = 0; n < 8 && in.size() >= 4; ++n) {
    const auto type = get_u16(in.data());
    const std::size_t length = std::min<std::size_t>(get_u16(in.data() + 2), in.size() - 4);
    std::vector<std::uint8_t> rest(in.begin() + 4, in.begin() + 4 + length);
    in = in.subspan(4 + length);
    for (std::size_t i = 0; i + 4 <= rest.size(); ++i) {
      std::uint32_t v;
      std::memcpy(&v, rest.data() + i, 4);
      if (v == kLastSubscription) std::memcpy(rest.data() + i, &subscription, 4);
      if (v == kLastItem) std::memcpy(rest.data() + i, &item, 4);
    }
    Encoder e;
    e.write(NodeId(0, static_cast<std::uint32_t>(type)));
    e.write(token);
    std::vector<std::uint8_t> message(e.bytes().begin(), e.bytes().end());
    message.insert(message.end(), rest.begin(), rest.end());
    const auto response = t.call(message, type == ns0::PublishRequest_Encoding_DefaultBinary);
    DecodedMessage m;
    if (!response || decode_message(*response, m) != status::Good) continue;
    if (const auto* r = m.get<CreateSubscriptionResponse>()) subscription = r->subscription_id;
    if (const auto* r = m.get<CreateMonitoredItemsResponse>(); r && !r->results.empty()) {
      item = r->results.back().monitored_item_id;
    }
    for (int round = 0; round < 4; ++round) {
      auto points = continuation_points(m);
      if (points.empty()) break;
      BrowseNextRequest next;
      next.release_continuation_points = release;
      next.continuation_points = std::move(points);
      m = t.call(next, token);
    }
  }
  t.end(token);
}

// Seeds ---------------------------------------------------------------------

struct SeedWriter {
  std::filesystem::path dir;
  int count = 0;

  void write(std::uint8_t selector, std::span<const std::uint8_t> bytes) {
    std::ofstream out(dir / ("services-" + std::to_string(count++)), std::ios::binary);
    out.put(static_cast<char>(selector));
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }

  template <class Request>
  static std::vector<std::uint8_t> encoded(const Request& r) {
    Encoder e;
    encode_message(e, r);
    return {e.bytes().begin(), e.bytes().end()};
  }

  // A record of the session mode: the message without its type id (four
  // bytes) and its null token (two), behind the record's head.
  template <class Request>
  static void append_record(std::vector<std::uint8_t>& out, const Request& r) {
    const auto bytes = encoded(r);
    if (bytes.size() < 6 || bytes[0] != 0x01 || bytes[4] != 0 || bytes[5] != 0) std::abort();
    const auto type = get_u16(bytes.data() + 2);
    const auto length = static_cast<std::uint16_t>(bytes.size() - 6);
    out.insert(out.end(),
               {static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(type >> 8),
                static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8)});
    out.insert(out.end(), bytes.begin() + 6, bytes.end());
  }

  template <class... Requests>
  void sequence(std::uint8_t selector, const Requests&... requests) {
    std::vector<std::uint8_t> out;
    (append_record(out, requests), ...);
    write(selector, out);
  }
};

ReadRequest read_request() {
  ReadRequest r;
  r.request_header.request_handle = 7;
  r.request_header.timeout_hint = 1000;
  r.max_age = 0;
  r.timestamps_to_return = TimestampsToReturn::Both;
  auto item = [&](NodeId node, std::uint32_t attribute, const char* range = nullptr,
                  QualifiedName encoding = QualifiedName()) {
    r.nodes_to_read.push_back(
        ReadValueId{std::move(node), attribute, range ? String(range) : String(), encoding});
  };
  item(NodeId(0, 2258), 13);         // CurrentTime
  item(NodeId(0, 2255), 13, "0:1");  // NamespaceArray
  item(NodeId(0, 2256), 13, nullptr, QualifiedName(0, String("Default Binary")));
  item(NodeId(0, 2256), 13, nullptr, QualifiedName(0, String("Default XML")));
  item(NodeId(0, 85), 3, nullptr, QualifiedName(0, String("Default Binary")));
  item(NodeId(0, 85), 1);
  item(NodeId(2, String("Plant/V1")), 13);
  item(NodeId(0, Guid{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}), 13);
  item(NodeId(0, ByteString(std::vector<std::uint8_t>{1, 2, 3})), 13);
  item(NodeId(0, 70000u), 13);  // numeric beyond the four-byte form
  return r;
}

// A message of type `id` (below 65536) that the stack has no decoder for:
// a request header and an empty list.
std::vector<std::uint8_t> unknown_request(std::uint32_t id) {
  Encoder e;
  e.write(NodeId(0, id));
  std::vector<std::uint8_t> out(e.bytes().begin(), e.bytes().end());
  const auto header = encode(RequestHeader{});
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), {0, 0, 0, 0});
  return out;
}

void write_seeds(const std::filesystem::path& dir) {
  SeedWriter w{dir};
  // Whole messages, with tokens of every node id form.
  const NodeId tokens[] = {
      NodeId(),
      NodeId(0, 1000u),
      NodeId(1, 70000u),
      NodeId(1, String("session")),
      NodeId(1, Guid{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}),
      NodeId(1, ByteString(std::vector<std::uint8_t>(32, 7))),
      NodeId(1, ByteString()),
  };
  for (const auto& token : tokens) {
    auto r = read_request();
    r.request_header.authentication_token = token;
    r.request_header.audit_entry_id = String("audit");
    r.request_header.additional_header = make_extension_object(AnonymousIdentityToken{String("x")});
    const auto bytes = SeedWriter::encoded(r);
    w.write(0, bytes);
    BrowseRequest b;
    b.request_header.authentication_token = token;
    b.nodes_to_browse.push_back(
        BrowseDescription{NodeId(0, 85), BrowseDirection::Both, NodeId(0, 33), true, 0, 63});
    w.write(0, SeedWriter::encoded(b));
  }
  // A Read cut short in every field of its header.
  {
    auto r = read_request();
    r.request_header.authentication_token = NodeId(1, ByteString(std::vector<std::uint8_t>(8, 7)));
    const auto bytes = SeedWriter::encoded(r);
    for (std::size_t cut = 4; cut < 4 + 11 + 8 + 4 + 4 + 4 + 4 + 3 + 8 + 4 + 4; ++cut) {
      w.write(0, std::span<const std::uint8_t>(bytes).first(cut));
    }
  }
  // Services that are not offered, and discovery without a session.
  w.write(0, SeedWriter::encoded(HistoryReadRequest{}));
  w.write(0, unknown_request(ns0::AddNodesRequest_Encoding_DefaultBinary));
  w.write(0, unknown_request(ns0::QueryFirstRequest_Encoding_DefaultBinary));
  w.write(0, unknown_request(ns0::ReadResponse_Encoding_DefaultBinary));
  w.write(0, unknown_request(4242));
  w.write(0, SeedWriter::encoded(RegisterServerRequest{}));
  w.write(0, SeedWriter::encoded(FindServersOnNetworkRequest{}));
  w.write(0, SeedWriter::encoded(GetEndpointsRequest{}));
  w.write(0, SeedWriter::encoded(FindServersRequest{}));
  w.write(0, SeedWriter::encoded(CreateSessionRequest{}));

  // Session sequences.
  w.sequence(1, read_request());
  for (const std::uint8_t release : {1, 3}) {
    BrowseRequest b;
    b.requested_max_references_per_node = 1;
    for (const std::uint32_t node : {84u, 85u, 2253u, 2256u}) {
      b.nodes_to_browse.push_back(
          BrowseDescription{NodeId(0, node), BrowseDirection::Both, NodeId(0, 33), true, 0, 63});
    }
    w.sequence(release, b);
  }
  {
    BrowseNextRequest forged;
    forged.continuation_points.push_back(ByteString(std::vector<std::uint8_t>(8, 0)));
    forged.continuation_points.push_back(
        ByteString(std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
    forged.continuation_points.push_back(ByteString(std::vector<std::uint8_t>(3, 1)));
    forged.continuation_points.push_back(ByteString());
    w.sequence(1, forged);
  }
  {
    TranslateBrowsePathsToNodeIdsRequest t;
    BrowsePath p;
    p.starting_node = NodeId(0, 84);
    p.relative_path.elements.push_back(
        RelativePathElement{NodeId(0, 33), false, true, QualifiedName(0, String("Objects"))});
    p.relative_path.elements.push_back(
        RelativePathElement{NodeId(0, 33), false, true, QualifiedName(0, String("Server"))});
    t.browse_paths.push_back(p);
    RegisterNodesRequest reg;
    reg.nodes_to_register = {NodeId(0, 2258), NodeId(1, String("x"))};
    UnregisterNodesRequest unreg;
    unreg.nodes_to_unregister = reg.nodes_to_register;
    WriteRequest write;
    write.nodes_to_write.push_back(
        WriteValue{NodeId(0, 2258), 13, String(), DataValue(Variant(std::int32_t{5}))});
    w.sequence(1, t, reg, unreg, write);
  }
  {
    CreateSubscriptionRequest sub;
    sub.requested_publishing_interval = 3600000;
    sub.requested_max_keep_alive_count = 10;
    sub.requested_lifetime_count = 30;
    sub.publishing_enabled = true;
    CreateMonitoredItemsRequest create;
    create.subscription_id = kLastSubscription;
    create.timestamps_to_return = TimestampsToReturn::Both;
    MonitoredItemCreateRequest m;
    m.item_to_monitor = ReadValueId{NodeId(0, 2258), 13, String(), QualifiedName()};
    m.requested_parameters.sampling_interval = 1000;
    m.requested_parameters.queue_size = 2;
    create.items_to_create.push_back(m);
    m.item_to_monitor.node_id = NodeId(0, 2256);
    m.requested_parameters.filter =
        make_extension_object(DataChangeFilter{DataChangeTrigger::StatusValueTimestamp, 0, 0});
    create.items_to_create.push_back(m);
    PublishRequest publish;
    publish.subscription_acknowledgements.push_back(
        SubscriptionAcknowledgement{kLastSubscription, 1});
    ModifyMonitoredItemsRequest modify;
    modify.subscription_id = kLastSubscription;
    modify.items_to_modify.push_back(MonitoredItemModifyRequest{kLastItem, m.requested_parameters});
    SetMonitoringModeRequest mode;
    mode.subscription_id = kLastSubscription;
    mode.monitoring_mode = MonitoringMode::Sampling;
    mode.monitored_item_ids = {kLastItem};
    SetTriggeringRequest trig;
    trig.subscription_id = kLastSubscription;
    trig.triggering_item_id = kLastItem;
    trig.links_to_add = {kLastItem};
    CallRequest call;
    call.methods_to_call.push_back(CallMethodRequest{
        NodeId(0, 2253), NodeId(0, 11492), {Variant(std::uint32_t{kLastSubscription})}});
    w.sequence(1, sub, create, publish, modify, mode, trig, call);

    ModifySubscriptionRequest ms;
    ms.subscription_id = kLastSubscription;
    ms.requested_publishing_interval = 100;
    SetPublishingModeRequest pm;
    pm.subscription_ids = {kLastSubscription};
    RepublishRequest re;
    re.subscription_id = kLastSubscription;
    re.retransmit_sequence_number = 1;
    TransferSubscriptionsRequest tr;
    tr.subscription_ids = {kLastSubscription};
    DeleteMonitoredItemsRequest dm;
    dm.subscription_id = kLastSubscription;
    dm.monitored_item_ids = {kLastItem};
    DeleteSubscriptionsRequest ds;
    ds.subscription_ids = {kLastSubscription};
    w.sequence(1, sub, create, ms, pm, re, tr, dm, ds);

    CancelRequest cancel;
    cancel.request_handle = 9;
    PublishRequest parked;
    parked.request_header.request_handle = 9;
    w.sequence(1, sub, parked, cancel, CloseSessionRequest{}, read_request());
  }
  {
    ActivateSessionRequest again;
    again.user_identity_token = make_extension_object(UserNameIdentityToken{
        String("username"), String("u"), ByteString(std::vector<std::uint8_t>(8, 1)), String()});
    w.sequence(1, again, HistoryReadRequest{}, CreateSessionRequest{});
    // A request of a type with no decoder: its header and an empty list.
    auto unknown = unknown_request(ns0::AddNodesRequest_Encoding_DefaultBinary);
    std::vector<std::uint8_t> record = {static_cast<std::uint8_t>(unknown[2]),
                                        static_cast<std::uint8_t>(unknown[3]),
                                        static_cast<std::uint8_t>(unknown.size() - 6), 0};
    record.insert(record.end(), unknown.begin() + 6, unknown.end());
    w.write(1, record);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)target();
  if (const char* seeds = std::getenv("KORVO_FUZZ_SEEDS")) write_seeds(seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  auto& t = target();
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] & 1) {
    run_sequence(t, data[0] & 2, rest);
  } else {
    t.begin();
    (void)t.call(rest);
    t.end(NodeId());
  }
  return 0;
}
