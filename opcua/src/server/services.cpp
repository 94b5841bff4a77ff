#include "server/services.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "crypto/policy.h"
#include "opcua/encoding/services.h"
#include "opcua/log.h"
#include "opcua/ns0_ids.h"
#include "opcua/prefetch.h"
#include "server/authenticator.h"
#include "server/manager_call.h"
#include "server/routing.h"
#include "server/server_core.h"
#include "server/session_manager.h"
#include "subscription/service.h"

namespace opcua::server {

// What a server thread keeps from one request for the next.
struct SpareBuffers {
  std::vector<ReadItem> items;
  std::vector<std::uint8_t> response;
};

namespace {

// The spares of this thread while it serves a loop (SpareBuffersScope); none
// elsewhere. A plain pointer, not a thread_local vector: in the Windows build
// (mingw-w64, emulated TLS) a thread_local object's storage can be freed
// before its destructor runs at thread exit (GCC bug 80816), and the server's
// threads ending at a stop then freed a stale pointer.
thread_local SpareBuffers* t_spares = nullptr;

constexpr const char* kTransportProfile =
    "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";
constexpr const char* kAnonymousPolicyId = "anonymous";
constexpr const char* kUserNamePolicyId = "username";

// The kinds of refused logins as the log names them.
constexpr std::string_view kUserOrPasswordWrong = "unknown user or wrong password";
constexpr std::string_view kUndecryptable = "token undecryptable";
constexpr std::string_view kMalformed = "malformed token";
constexpr std::string_view kPolicyIdUnknown = "policy id unknown";
constexpr std::string_view kTokenTypeNotOffered = "token type not offered on this endpoint";

ResponseHeader header_for(std::uint32_t request_handle, StatusCode result = status::Good) {
  ResponseHeader h;
  h.timestamp = DateTime::now();
  h.request_handle = request_handle;
  h.service_result = result;
  return h;
}

ResponseHeader header_for(const RequestHeader& request, StatusCode result = status::Good) {
  return header_for(request.request_handle, result);
}

template <class T>
std::vector<std::uint8_t> encode_response(const T& response) {
  Encoder e(take_response_buffer());
  encode_message(e, response);
  return e.take();
}

std::vector<std::uint8_t> fault(std::uint32_t request_handle, StatusCode result) {
  ServiceFault f;
  f.response_header = header_for(request_handle, result);
  return encode_response(f);
}

std::vector<std::uint8_t> fault(const RequestHeader& request, StatusCode result) {
  return fault(request.request_handle, result);
}

// A response made by the subscription services: a Bad service result goes
// out as a ServiceFault, anything else with this request's header.
template <class T>
std::vector<std::uint8_t> answer(const RequestHeader& request, T response) {
  const auto result = response.response_header.service_result;
  if (result.is_bad()) return fault(request, result);
  response.response_header = header_for(request, result);
  return encode_response(response);
}

// Parks the calling coroutine until the engine answers its Publish request,
// which may happen on any thread (a publishing tick, a close, shutdown);
// the coroutine resumes on its own executor.
template <class Token>
auto async_publish(subscription::SubscriptionService& service, const RequestContext& context,
                   const PublishRequest& request, std::size_t max_response_size, Token&& token) {
  return asio::async_initiate<Token, void(PublishResponse)>(
      [&service, &context, &request, max_response_size](auto handler) {
        using Handler = decltype(handler);
        auto slot = std::make_shared<std::optional<Handler>>(std::move(handler));
        service.publish(
            context, request,
            [slot](PublishResponse response) {
              if (!*slot) return;  // answered already
              Handler h = std::move(**slot);
              slot->reset();
              const auto executor = asio::get_associated_executor(h);
              asio::post(executor, [h = std::move(h), response = std::move(response)]() mutable {
                std::move(h)(std::move(response));
              });
            },
            max_response_size);
      },
      token);
}

ApplicationDescription application(const Settings& s) {
  ApplicationDescription d;
  d.application_uri = String(s.application_uri);
  d.product_uri = String(s.product_uri);
  d.application_name = LocalizedText(String("en"), String(s.application_name));
  d.application_type = ApplicationType::Server;
  for (const auto& url : s.discovery_urls) d.discovery_urls.emplace_back(url);
  return d;
}

std::vector<EndpointDescription> endpoints(const ServerCore& core) {
  const auto& s = core.settings();
  const auto* own = core.own_certificate();
  std::vector<EndpointDescription> out;
  for (const auto& [id, e] : s.endpoints) {
    EndpointDescription d;
    d.endpoint_url = String(s.endpoint_url(e.path));
    d.server = application(s);
    d.server_certificate = own ? ByteString(own->certificate->der()) : ByteString();
    d.security_mode = e.mode;
    d.security_policy_uri = String(security_policy_uri(e.policy));
    bool user_names = false;
    for (const auto& token : e.user_token_ids) {
      if (token == kAnonymousTokenId) {
        UserTokenPolicy p;
        p.policy_id = String(kAnonymousPolicyId);
        p.token_type = UserTokenType::Anonymous;
        d.user_identity_tokens.push_back(p);
      } else {
        user_names = true;
      }
    }
    if (user_names) {
      // One user-name policy for all users. Passwords are never to travel in
      // clear: on an endpoint without encryption the policy asks the client
      // to encrypt them with Basic256Sha256.
      UserTokenPolicy p;
      p.policy_id = String(kUserNamePolicyId);
      p.token_type = UserTokenType::UserName;
      // On Sign endpoints the policy is named explicitly, as OPC UA Part 4
      // asks whenever the mode is not SignAndEncrypt; on SignAndEncrypt
      // endpoints the channel's own policy applies.
      if (e.policy == SecurityPolicy::None) {
        p.security_policy_uri = String(security_policy_uri(SecurityPolicy::Basic256Sha256));
      } else if (e.mode == MessageSecurityMode::Sign) {
        p.security_policy_uri = String(security_policy_uri(e.policy));
      }
      d.user_identity_tokens.push_back(p);
    }
    d.transport_profile_uri = String(kTransportProfile);
    d.security_level = e.security_level;
    out.push_back(std::move(d));
  }
  return out;
}

// A request of a session, with its context, once the session checks pass.
struct SessionCall {
  std::shared_ptr<SessionEntry> entry;
  RequestContext context;
  std::uint32_t max_response_message_size = 0;  // the session's; 0: no limit
};

// The session checks of a request whose token found `entry` (null: none).
StatusCode check_session(ServerCore& core, const ChannelInfo& channel,
                         std::shared_ptr<SessionEntry> entry, bool must_be_active,
                         SessionCall& out) {
  if (!entry) return status::BadSessionIdInvalid;
  std::unique_lock lock(entry->mutex);
  if (entry->channel_id != channel.channel_id) {
    // Another channel's client tried the session.
    entry->unauthorized_requests.fetch_add(1, std::memory_order_relaxed);
    return status::BadSecureChannelIdInvalid;
  }
  if (must_be_active && !entry->activated) {
    // Only ActivateSession and CloseSession may come before the activation
    // (OPC UA Part 4, 5.6.2); a client that sends anything else loses the
    // session, which then holds no place that another client needs. The
    // manager locks itself before an entry (making room for a new
    // session): the entry's lock goes first.
    lock.unlock();
    core.sessions().remove(entry->authentication_token);
    return status::BadSessionNotActivated;
  }
  entry->session->touch();
  out.max_response_message_size = entry->max_response_message_size;
  out.context.session_id = entry->id();
  out.context.user_token_id = entry->user_token_id;
  out.context.session = entry->session;
  out.context.server = &core;
  out.entry = std::move(entry);
  return status::Good;
}

// The checks every operation-list service makes.
StatusCode check_count(std::size_t count, std::uint64_t limit) {
  if (count == 0) return status::BadNothingToDo;
  if (limit != 0 && count > limit) return status::BadTooManyOperations;
  return status::Good;
}

// A Browse or BrowseNext response: type id, response header, the results'
// and diagnostics' counts; per result its status, continuation point and
// reference count; a margin for the header's variable parts.
constexpr std::size_t kBrowseFixed = 4 + 24 + 4 + 4;
constexpr std::size_t kBrowsePerResult = 4 + 4 + kContinuationPointSize + 4;
constexpr std::size_t kBrowseMargin = 64;

ReferenceDescription to_description(BrowseReference&& r) {
  ReferenceDescription d;
  d.reference_type_id = std::move(r.reference_type);
  d.is_forward = r.is_forward;
  d.node_id = std::move(r.target);
  d.browse_name = std::move(r.browse_name);
  d.display_name = std::move(r.display_name);
  d.node_class = r.node_class;
  d.type_definition = std::move(r.type_definition);
  return d;
}

// The results of `request`, whose continuation points go to the session's
// store; a node that finds none is answered Bad_NoContinuationPoints alone.
std::vector<BrowseResult> to_results(std::vector<BrowseOutcome> outcomes, SessionEntry& entry,
                                     std::uint64_t request) {
  std::vector<BrowseResult> results;
  results.reserve(outcomes.size());
  for (auto& o : outcomes) {
    BrowseResult r;
    r.status_code = o.status;
    if (o.continuation) {
      r.continuation_point = entry.continuation_points.put(std::move(o.continuation), request);
      if (r.continuation_point.is_null()) {
        results.push_back(BrowseResult{status::BadNoContinuationPoints, ByteString(), {}});
        continue;
      }
    }
    r.references.reserve(o.references.size());
    for (auto& ref : o.references) r.references.push_back(to_description(std::move(ref)));
    results.push_back(std::move(r));
  }
  return results;
}

// A ReadRequest whose nodes are decoded straight into the items that the
// managers answer: a large Read is mostly memory traffic, and the request's
// own node list beside the items would double it.
struct ReadCall {
  // Of the request header only the handle is kept. The authentication
  // token finds the session while the request's bytes are there: an opaque
  // one (as this server makes them) is a view of those bytes, dropped then.
  std::uint32_t request_handle = 0;
  NodeId token;  // when not opaque
  std::optional<OpaqueToken> opaque_token;
  SessionCall call;  // once the checks passed
  double max_age = 0;
  TimestampsToReturn timestamps_to_return = TimestampsToReturn::Source;
  std::vector<ReadItem> items;  // every node, in the request's order
  // The items whose data encoding is refused, by index in ascending order,
  // with the status that answers them: the encoding itself is not kept.
  std::vector<std::pair<std::size_t, StatusCode>> refused_encodings;
  ReadItem* one = nullptr;  // the single item, as its manager is given it
  // The one manager of every item, when the Read could not be answered at
  // once only because that manager must be awaited. It points into `items`,
  // whose buffer stays where it is when the call moves.
  SoleOwner sole;
  // The texts of the String node ids that the items hold as views
  // (ReadItem::id_text), one after another: one allocation for the Read,
  // not a heap string per id. Sized once to the request, which holds them
  // all, so that it never moves. Shared, so that a manager may keep them
  // past the Read (RequestContext::id_text_keeper).
  std::shared_ptr<char[]> id_texts;
  std::size_t id_texts_used = 0;
  // A request assembled from several chunks is kept whole instead: its
  // own bytes hold the texts.
  std::shared_ptr<const std::vector<std::uint8_t>> message;

  // What keeps the items' id texts; null when none is kept.
  std::shared_ptr<const void> id_text_keeper() const {
    if (message) return message;
    return id_texts;
  }
};

// Whether the String node ids of a namespace reach its manager as text
// (NodeManager::reads_id_text), with the last namespace's answer kept: the
// ids of a large Read are mostly of one namespace.
class IdTextNamespaces {
 public:
  explicit IdTextNamespaces(const ManagerList& managers) : managers_(managers) {}
  bool operator()(std::uint16_t ns) {
    if (ns != last_ns_ || !known_) {
      last_ns_ = ns;
      known_ = true;
      last_ = std::any_of(managers_.begin(), managers_.end(),
                          [ns](const auto& m) { return m->reads_id_text(ns); });
    }
    return last_;
  }

 private:
  const ManagerList& managers_;
  std::uint16_t last_ns_ = 0;
  bool known_ = false;
  bool last_ = false;
};

// `text` copied into the Read's id texts; the copy's view. A text in the
// request the Read keeps is its own view.
std::string_view keep_id_text(ReadCall& r, std::size_t request_size, std::string_view text) {
  if (r.message) return text;
  if (!r.id_texts) {
    r.id_texts = std::make_shared_for_overwrite<char[]>(std::max<std::size_t>(request_size, 1));
    r.id_texts_used = 0;
  }
  char* at = r.id_texts.get() + r.id_texts_used;
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  r.id_texts_used += text.size();
  return std::string_view(at, text.size());
}

// The item vector of a small Read is kept by its thread once the Read is
// answered, for the next Read decoded there: a one-node Read allocates
// nothing for its items.
constexpr std::size_t kSpareItems = 16;  // the largest vector kept

void keep_spare(std::vector<ReadItem>& items) {
  auto* spares = t_spares;
  if (spares == nullptr || items.capacity() > kSpareItems ||
      items.capacity() <= spares->items.capacity())
    return;
  items.clear();
  spares->items.swap(items);
}

// The encoding a Value is answered in when the client names none.
bool is_default_binary(std::uint16_t namespace_index, std::string_view name) {
  return namespace_index == 0 && name == "Default Binary";
}

// How many items ahead the decoding of a Read claims the lines it builds.
constexpr std::size_t kItemsAhead = 4;

// Decodes `message` into `out` when it is a ReadRequest (nullopt when it is
// not, or when its type id cannot be read), with the statuses and limits of
// `decode_message`; `body_offset` is where the request header starts. A
// ReadRequest takes `owned` over when it holds `message` (see
// handle_request); the message's bytes then stay where they are.
std::optional<StatusCode> decode_read(std::span<const std::uint8_t> message,
                                      const DecodeLimits& limits, IdTextNamespaces& id_text,
                                      ReadCall& out, std::size_t& body_offset,
                                      std::vector<std::uint8_t>* owned) {
  Decoder d(message, limits);
  try {
    NodeId type_id;
    d.read(type_id);
    if (!type_id.is_ns0(ReadRequest::kBinaryEncodingId)) return std::nullopt;
  } catch (const DecodeError&) {
    return std::nullopt;
  }
  if (owned != nullptr && !owned->empty() && owned->data() == message.data()) {
    // The same buffer: `message` stays valid.
    out.message = std::make_shared<const std::vector<std::uint8_t>>(std::move(*owned));
  }
  body_offset = message.size() - d.remaining();
  try {
    // The header field by field (a RequestHeader): an opaque token is
    // looked at in the request's bytes, not copied; what a Read does not
    // use is checked and dropped.
    if (constexpr std::uint8_t kOpaque = 0x05;
        body_offset < message.size() && message[body_offset] == kOpaque) {
      d.read_scalar<std::uint8_t>();
      const auto ns = d.read_scalar<std::uint16_t>();
      if (const auto bytes = d.read_string_view()) {
        out.opaque_token =
            OpaqueToken{ns, {reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()}};
      } else {
        out.token = NodeId(ns, ByteString());
      }
    } else {
      d.read(out.token);
    }
    d.read_scalar<std::int64_t>();  // timestamp
    out.request_handle = d.read_scalar<std::uint32_t>();
    d.read_scalar<std::uint32_t>();  // return diagnostics: none are returned
    d.read_string_view();            // audit entry id
    d.read_scalar<std::uint32_t>();  // timeout hint
    // Clients send no additional header: the null one (type id 0, no body)
    // is passed over as it stands.
    if (const auto* p = d.position(); d.remaining() >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 0) {
      d.skip(3);
    } else {
      ExtensionObject additional_header;
      d.read(additional_header);
    }
    d.read(out.max_age);
    d.read(out.timestamps_to_return);
    // Field by field as a ReadValueId: node id, attribute id, index range,
    // data encoding; 16 bytes at the least (a two-byte node id, null texts),
    // so a forged count allocates nothing beyond what the bytes could fill.
    // The index range and the data encoding are looked at in the request's
    // bytes, not copied out.
    const std::size_t n = d.read_array_length(16);
    out.items.clear();
    if (auto* spares = t_spares;
        spares != nullptr && n <= spares->items.capacity() && out.items.capacity() == 0) {
      out.items.swap(spares->items);
    }
    out.items.reserve(n);
    out.refused_encodings.clear();
    for (std::size_t i = 0; i < n; ++i) {
      // The item vector's memory is usually cold (the last Read's, written
      // by another core or long ago): its lines are claimed a few items
      // ahead of the stores that build the items.
      if (i + kItemsAhead < n) {
        prefetch_lines_for_write(out.items.data() + i + kItemsAhead, sizeof(ReadItem));
      }
      auto& item = out.items.emplace_back();
      // A String node id (encoding byte 3, Part 6, 5.2.2.9) of a namespace
      // whose manager reads ids as text: its text goes to the Read's id
      // texts. Every other id is decoded as a NodeId.
      if (constexpr std::uint8_t kStringNodeId = 0x03;
          d.remaining() > 0 && *d.position() == kStringNodeId) {
        d.skip(1);
        const auto ns = d.read_scalar<std::uint16_t>();
        if (id_text(ns)) {
          const auto text = d.read_string_view();
          item.node_id.assign_null_string(ns);
          if (text) item.id_text = keep_id_text(out, message.size(), *text);
        } else {
          item.node_id = NodeId(ns, d.read<String>());
        }
      } else {
        d.read(item.node_id);
      }
      item.attribute_id = static_cast<AttributeId>(d.read_scalar<std::uint32_t>());
      if (const auto range = d.read_string_view(); range && !range->empty()) {
        item.range = IndexRange(*range);
      }
      const auto encoding_ns = d.read_scalar<std::uint16_t>();
      const auto encoding = d.read_string_view().value_or(std::string_view());
      if (encoding_ns == 0 && encoding.empty()) continue;  // none named
      if (item.attribute_id != AttributeId::Value) {
        out.refused_encodings.emplace_back(i, status::BadDataEncodingInvalid);
      } else if (!is_default_binary(encoding_ns, encoding)) {
        // Values are only ever encoded in binary (OPC UA Part 4, 7.29).
        out.refused_encodings.emplace_back(i, status::BadDataEncodingUnsupported);
      }
    }
    if (!d.at_end()) return status::BadDecodingError;
    return status::Good;
  } catch (const DecodeError& e) {
    return e.status();
  } catch (const std::bad_alloc&) {
    return status::BadEncodingLimitsExceeded;
  }
}

// The type id a message starts with; null when it cannot be read.
NodeId type_of(std::span<const std::uint8_t> message) {
  NodeId type;
  try {
    Decoder d(message);
    d.read(type);
  } catch (const DecodeError&) {
    return NodeId();
  }
  return type;
}

bool is_fault(std::span<const std::uint8_t> response) {
  return type_of(response).is_ns0(ServiceFault::kBinaryEncodingId);
}

// The service result of a ServiceFault.
StatusCode fault_status(std::span<const std::uint8_t> response) {
  try {
    Decoder d(response);
    NodeId type;
    DateTime timestamp;
    d.read(type);
    d.read(timestamp);
    (void)d.read_scalar<std::uint32_t>();  // request handle
    return StatusCode(d.read_scalar<std::uint32_t>());
  } catch (const DecodeError&) {
    return status::Good;
  }
}

// Whether a request was refused because its session or user may not make
// it (the session's UnauthorizedRequestCount).
bool is_unauthorized(StatusCode result) {
  return result == status::BadUserAccessDenied || result == status::BadIdentityTokenRejected ||
         result == status::BadIdentityChangeNotSupported ||
         result == status::BadSecurityChecksFailed ||
         result == status::BadApplicationSignatureInvalid ||
         result == status::BadSecureChannelIdInvalid;
}

// A Bad_ResponseTooLarge fault in place of `response`, with its request
// handle.
std::vector<std::uint8_t> too_large(std::span<const std::uint8_t> response) {
  RequestHeader header;
  try {
    Decoder d(response);
    NodeId type;
    DateTime timestamp;
    d.read(type);
    d.read(timestamp);
    header.request_handle = d.read_scalar<std::uint32_t>();
  } catch (const DecodeError&) {
  }
  return fault(header, status::BadResponseTooLarge);
}

// The encoding ids of the session services' requests, in CountedService's
// order.
constexpr std::uint32_t kCountedRequests[] = {
    ns0::ReadRequest_Encoding_DefaultBinary,
    ns0::HistoryReadRequest_Encoding_DefaultBinary,
    ns0::WriteRequest_Encoding_DefaultBinary,
    ns0::HistoryUpdateRequest_Encoding_DefaultBinary,
    ns0::CallRequest_Encoding_DefaultBinary,
    ns0::CreateMonitoredItemsRequest_Encoding_DefaultBinary,
    ns0::ModifyMonitoredItemsRequest_Encoding_DefaultBinary,
    ns0::SetMonitoringModeRequest_Encoding_DefaultBinary,
    ns0::SetTriggeringRequest_Encoding_DefaultBinary,
    ns0::DeleteMonitoredItemsRequest_Encoding_DefaultBinary,
    ns0::CreateSubscriptionRequest_Encoding_DefaultBinary,
    ns0::ModifySubscriptionRequest_Encoding_DefaultBinary,
    ns0::SetPublishingModeRequest_Encoding_DefaultBinary,
    ns0::PublishRequest_Encoding_DefaultBinary,
    ns0::RepublishRequest_Encoding_DefaultBinary,
    ns0::TransferSubscriptionsRequest_Encoding_DefaultBinary,
    ns0::DeleteSubscriptionsRequest_Encoding_DefaultBinary,
    ns0::AddNodesRequest_Encoding_DefaultBinary,
    ns0::AddReferencesRequest_Encoding_DefaultBinary,
    ns0::DeleteNodesRequest_Encoding_DefaultBinary,
    ns0::DeleteReferencesRequest_Encoding_DefaultBinary,
    ns0::BrowseRequest_Encoding_DefaultBinary,
    ns0::BrowseNextRequest_Encoding_DefaultBinary,
    ns0::TranslateBrowsePathsToNodeIdsRequest_Encoding_DefaultBinary,
    ns0::QueryFirstRequest_Encoding_DefaultBinary,
    ns0::QueryNextRequest_Encoding_DefaultBinary,
    ns0::RegisterNodesRequest_Encoding_DefaultBinary,
    ns0::UnregisterNodesRequest_Encoding_DefaultBinary,
};
static_assert(std::size(kCountedRequests) == kCountedServices);

// The counter of a session service request, by its encoding id.
std::optional<CountedService> counted_service(std::span<const std::uint8_t> request) {
  const auto type = type_of(request);
  if (type.namespace_index() != 0 || !type.is_numeric()) return std::nullopt;
  const auto* found =
      std::find(std::begin(kCountedRequests), std::end(kCountedRequests), type.numeric());
  if (found == std::end(kCountedRequests)) return std::nullopt;
  return static_cast<CountedService>(found - std::begin(kCountedRequests));
}

// The services this server offers besides Read, each with its handler: the
// dispatch and `is_offered` read this one list.
#define OPCUA_OFFERED_SERVICES(X)                         \
  X(GetEndpointsRequest, get_endpoints)                   \
  X(FindServersRequest, find_servers)                     \
  X(CreateSessionRequest, create_session)                 \
  X(ActivateSessionRequest, activate_session)             \
  X(CloseSessionRequest, close_session)                   \
  X(CancelRequest, cancel)                                \
  X(BrowseRequest, browse)                                \
  X(BrowseNextRequest, browse_next)                       \
  X(TranslateBrowsePathsToNodeIdsRequest, translate)      \
  X(RegisterNodesRequest, register_nodes)                 \
  X(UnregisterNodesRequest, unregister_nodes)             \
  X(WriteRequest, write)                                  \
  X(CallRequest, call)                                    \
  X(CreateSubscriptionRequest, create_subscription)       \
  X(ModifySubscriptionRequest, modify_subscription)       \
  X(SetPublishingModeRequest, set_publishing_mode)        \
  X(DeleteSubscriptionsRequest, delete_subscriptions)     \
  X(TransferSubscriptionsRequest, transfer_subscriptions) \
  X(PublishRequest, publish)                              \
  X(RepublishRequest, republish)                          \
  X(CreateMonitoredItemsRequest, create_monitored_items)  \
  X(ModifyMonitoredItemsRequest, modify_monitored_items)  \
  X(SetMonitoringModeRequest, set_monitoring_mode)        \
  X(SetTriggeringRequest, set_triggering)                 \
  X(DeleteMonitoredItemsRequest, delete_monitored_items)

// Whether a decoded message is a request of a service in that list.
bool is_offered(const DecodedMessage& message) {
#define OPCUA_IS(Type, call) \
  if (message.get<Type>()) return true;
  OPCUA_OFFERED_SERVICES(OPCUA_IS)
#undef OPCUA_IS
  return false;
}

// A request as it is served: decoded from its bytes before anything waits
// (the bytes may be gone then), or already answered when it cannot be (a
// service that is not offered included).
struct DecodedRequest {
  std::variant<std::vector<std::uint8_t>, ReadCall, DecodedMessage> request;
  std::optional<CountedService> counted;
};

class Services {
 public:
  // The server and the channel outlive the request: whoever serves it
  // keeps them (a request that waits, in its coroutine).
  Services(ServerCore& core, const ChannelInfo& channel) : core_(core), channel_(channel) {}

  // Decodes `message`; what comes back holds everything the request needs.
  // Decoded in place and returned by one name: a request is moved only into
  // the coroutine that serves it.
  DecodedRequest decode_request(std::span<const std::uint8_t> message, ChannelMemo& memo,
                                std::vector<std::uint8_t>* owned = nullptr) {
    DecodedRequest out;
    const auto& l = core_.settings().limits;
    DecodeLimits limits;
    limits.max_string_length = clamp_u32(l.max_string_length);
    limits.max_byte_string_length = clamp_u32(l.max_byte_string_length);
    limits.max_array_length = clamp_u32(l.max_array_length);
    // Answers a request that cannot be decoded, with its request handle when
    // the header can be read.
    auto reject = [&](StatusCode result, std::size_t body_offset) {
      RequestHeader header;
      if (body_offset <= message.size()) decode(message.subspan(body_offset), header, limits);
      core_.diagnostics().rejected_requests++;
      out.request = fault(header, result);
    };
    {
      std::size_t body_offset = 0;
      IdTextNamespaces id_text(core_.managers());
      const auto result = decode_read(message, limits, id_text, out.request.emplace<ReadCall>(),
                                      body_offset, owned);
      if (result) {
        out.counted = CountedService::Read;
        if (*result != status::Good) {
          reject(*result, body_offset);
        } else if (auto refused = check_read(std::get<ReadCall>(out.request), memo)) {
          out.request = std::move(*refused);
        }
        return out;
      }
    }
    out.counted = counted_service(message);
    auto& decoded = out.request.emplace<DecodedMessage>();
    const auto result = decode_message(message, decoded, limits);
    if (result != status::Good) {
      reject(result, decoded.body_offset);
      return out;
    }
    if (!is_offered(decoded)) out.request = unsupported(message, decoded, limits);
    return out;
  }

  // The answer to a request of a service this server does not offer, with
  // its request handle. A type id that names no service at all and the
  // discovery services go without a session: unsupported whatever the
  // header says. A known session service (AddNodes, Query, History...)
  // still needs its session first.
  std::vector<std::uint8_t> unsupported(std::span<const std::uint8_t> message,
                                        const DecodedMessage& decoded, const DecodeLimits& limits) {
    RequestHeader header;
    if (decoded.body_offset <= message.size())
      decode(message.subspan(decoded.body_offset), header, limits);
    if (!decoded.type) core_.diagnostics().rejected_requests++;
    const bool sessionless = !decoded.type || decoded.get<FindServersOnNetworkRequest>() ||
                             decoded.get<RegisterServerRequest>();
    return fault(header, sessionless ? status::BadServiceUnsupported
                                     : session_or(header, status::BadServiceUnsupported));
  }

  // Serves a request of an offered service (`is_offered`).
  asio::awaitable<std::vector<std::uint8_t>> handle_decoded(const DecodedMessage& decoded) {
#define OPCUA_SERVICE(Type, call) \
  if (const auto* r = decoded.get<Type>()) co_return co_await call(*r);
    OPCUA_OFFERED_SERVICES(OPCUA_SERVICE)
#undef OPCUA_SERVICE
    co_return fault(RequestHeader(), status::BadServiceUnsupported);  // not reached
  }

  // The session check's failure, or `otherwise` when the session is fine.
  StatusCode session_or(const RequestHeader& header, StatusCode otherwise) {
    SessionCall call;
    const auto s = session_call(header, true, call);
    return s != status::Good ? s : otherwise;
  }

  // The response as it goes out. One over the smaller of the session's and
  // the channel's limit is answered with Bad_ResponseTooLarge instead (OPC
  // UA Part 4, 5.6.2), and a request of a session counts in its diagnostics.
  std::vector<std::uint8_t> finish(std::optional<CountedService> service,
                                   std::vector<std::uint8_t> response) const {
    const bool fault = is_fault(response);
    return finish(service, std::move(response), fault);
  }
  // The same for a response known to be a fault or not.
  std::vector<std::uint8_t> finish(std::optional<CountedService> service,
                                   std::vector<std::uint8_t> response, bool fault) const {
    const auto limit = response_limit();
    if (limit != 0 && response.size() > limit) {
      response = too_large(response);
      fault = true;
    }
    if (session_) {
      session_->requests.count(fault);
      if (service) session_->services[static_cast<std::size_t>(*service)].count(fault);
      if (fault && is_unauthorized(fault_status(response)))
        session_->unauthorized_requests.fetch_add(1, std::memory_order_relaxed);
    }
    return response;
  }

 private:
  asio::awaitable<std::vector<std::uint8_t>> get_endpoints(const GetEndpointsRequest& r) {
    GetEndpointsResponse response;
    response.response_header = header_for(r.request_header);
    for (auto& e : endpoints(core_)) {
      bool wanted = r.profile_uris.empty();
      for (const auto& p : r.profile_uris) wanted = wanted || p == e.transport_profile_uri;
      if (wanted) response.endpoints.push_back(std::move(e));
    }
    co_return encode_response(response);
  }

  asio::awaitable<std::vector<std::uint8_t>> find_servers(const FindServersRequest& r) {
    FindServersResponse response;
    response.response_header = header_for(r.request_header);
    const auto& s = core_.settings();
    bool wanted = r.server_uris.empty();
    for (const auto& uri : r.server_uris)
      wanted = wanted || uri == std::string_view(s.application_uri);
    if (wanted) response.servers.push_back(application(s));
    co_return encode_response(response);
  }

  // A session refused for its security counts in both counters.
  std::vector<std::uint8_t> security_fault(const RequestHeader& h, StatusCode result) {
    core_.diagnostics().security_rejected_sessions++;
    core_.diagnostics().rejected_sessions++;
    log(LogLevel::Info, "opcua::session", "a session was refused: {}", result.name());
    return fault(h, result);
  }

  bool channel_matches_endpoint() const {
    const auto& eps = core_.settings().endpoints;
    return std::any_of(eps.begin(), eps.end(), [&](const auto& e) {
      return security_policy_uri(e.second.policy) == channel_.policy_uri &&
             e.second.mode == channel_.mode;
    });
  }

  asio::awaitable<std::vector<std::uint8_t>> create_session(const CreateSessionRequest& r) {
    if (!channel_matches_endpoint())
      co_return security_fault(r.request_header, status::BadSecurityPolicyRejected);
    const auto* own = core_.own_certificate();
    const auto* policy = crypto::policy_by_uri(channel_.policy_uri);
    if (policy && channel_.client_certificate) {
      if (r.client_nonce.size() < 32)
        co_return security_fault(r.request_header, status::BadNonceInvalid);
      auto chain = core_.pki().parse_chain(r.client_certificate.bytes());
      if (!chain || chain->front()->der() != channel_.client_certificate->der())
        co_return security_fault(r.request_header, status::BadSecurityChecksFailed);
      const auto& certificate = *channel_.client_certificate;
      if (certificate.uri.empty() ||
          r.client_description.application_uri.view() != certificate.uri) {
        log(LogLevel::Warn, "opcua::session",
            "the client certificate {} was refused with BadCertificateUriInvalid: {}",
            crypto::printable(certificate.subject),
            certificate.uri.empty()
                ? std::string("it names no application URI")
                : fmt::format("application URI {} does not match the client's {}",
                              crypto::printable(certificate.uri),
                              crypto::printable(r.client_description.application_uri.view())));
        co_return security_fault(r.request_header, status::BadCertificateUriInvalid);
      }
    }
    const auto& l = core_.settings().limits;
    double timeout = r.requested_session_timeout;
    if (!std::isfinite(timeout) || timeout <= 0) timeout = l.default_session_timeout_ms;
    timeout = std::clamp(timeout, l.min_session_timeout_ms, l.max_session_timeout_ms);
    auto entry =
        core_.sessions().create(std::chrono::milliseconds(static_cast<std::int64_t>(timeout)));
    if (!entry) {
      core_.diagnostics().rejected_sessions++;
      co_return fault(r.request_header, status::BadTooManySessions);
    }
    core_.diagnostics().cumulated_sessions++;
    Session::Details details;
    details.session_name = std::string(r.session_name.view());
    details.client_application_name =
        std::string(r.client_description.application_name.text.view());
    details.client_application_uri = std::string(r.client_description.application_uri.view());
    details.client_product_uri = std::string(r.client_description.product_uri.view());
    details.endpoint_url = std::string(r.endpoint_url.view());
    details.security_policy = channel_.policy_name;
    details.security_mode = std::string(message_security_mode_name(channel_.mode));
    entry->session->set_details(std::move(details));
    CreateSessionResponse response;
    {
      std::lock_guard lock(entry->mutex);
      entry->channel_id = channel_.channel_id;
      entry->client_certificate = channel_.client_certificate;
      entry->mode = channel_.mode;
      entry->security_policy_uri = channel_.policy_uri;
      entry->client_description = r.client_description;
      entry->max_response_message_size = r.max_response_message_size;
      entry->server_nonce = random_bytes(32);
      response.server_nonce = entry->server_nonce;
    }
    response.response_header = header_for(r.request_header);
    response.session_id = entry->session_node_id;
    response.authentication_token = entry->authentication_token;
    response.revised_session_timeout = timeout;
    response.server_certificate = own ? ByteString(own->certificate->der()) : ByteString();
    if (policy && own && channel_.client_certificate) {
      // Proof that we hold the key: our signature over the client's
      // certificate and nonce (OPC UA Part 4, 5.6.2).
      auto data = channel_.client_certificate->der();
      data.insert(data.end(), r.client_nonce.bytes().begin(), r.client_nonce.bytes().end());
      response.server_signature.algorithm = String(std::string(policy->signature_uri));
      response.server_signature.signature =
          ByteString(crypto::sign(*own->key, policy->signature, data));
    }
    response.server_endpoints = endpoints(core_);
    response.max_request_message_size = clamp_u32(l.max_message_size);
    log(LogLevel::Info, "opcua::session", "session {} created for '{}'", entry->id(),
        r.session_name.view());
    co_return encode_response(response);
  }

  // Which token ids the endpoints of this channel's security accept.
  bool endpoint_accepts(const std::string& token) const {
    for (const auto& [id, e] : core_.settings().endpoints) {
      if (security_policy_uri(e.policy) != channel_.policy_uri || e.mode != channel_.mode) continue;
      if (std::find(e.user_token_ids.begin(), e.user_token_ids.end(), token) !=
          e.user_token_ids.end())
        return true;
    }
    return false;
  }

  // The user token ids the endpoints of this channel's security accept.
  std::vector<std::string> accepted_tokens() const {
    std::vector<std::string> out;
    for (const auto& [id, e] : core_.settings().endpoints) {
      if (security_policy_uri(e.policy) != channel_.policy_uri || e.mode != channel_.mode) continue;
      out.insert(out.end(), e.user_token_ids.begin(), e.user_token_ids.end());
    }
    return out;
  }

  // Checks a user-name token against the accounts; the matching token id,
  // or a status and in `why` the kind of refusal for the log. `nonce` is
  // the server nonce the client was given last.
  StatusCode user_name_login(const UserNameIdentityToken& t, const ByteString& nonce,
                             std::string& token_id, std::string_view& why) {
    auto accepted = accepted_tokens();
    std::erase(accepted, std::string(kAnonymousTokenId));
    if (accepted.empty()) {
      why = kTokenTypeNotOffered;
      return status::BadIdentityTokenRejected;
    }
    if (t.policy_id != kUserNamePolicyId) {
      why = kPolicyIdUnknown;
      return status::BadIdentityTokenInvalid;
    }
    // The password is encrypted with the channel's policy, or with
    // Basic256Sha256 on a channel without one; never accepted in clear.
    const auto* policy = crypto::policy_by_uri(channel_.policy_uri);
    if (!policy) policy = crypto::policy_info(SecurityPolicy::Basic256Sha256);
    const auto* own = core_.own_certificate();
    if (!own || t.encryption_algorithm.view() != policy->encryption_uri) {
      why = kUndecryptable;
      return status::BadIdentityTokenInvalid;
    }
    crypto::Bytes password;
    const auto fault = decrypt_password(*own->key, policy->encryption, t.password.bytes(),
                                        nonce.bytes(), password);
    if (fault != SecretFault::None) {
      why = fault == SecretFault::Undecryptable ? kUndecryptable : kMalformed;
      return status::BadIdentityTokenInvalid;
    }
    const auto found =
        Authenticator(core_.settings().user_tokens).find(t.user_name.view(), password, accepted);
    crypto::wipe(password);
    if (!found) {
      // One wording for both, so that the log does not tell which user
      // names exist.
      why = kUserOrPasswordWrong;
      return status::BadUserAccessDenied;
    }
    token_id = *found;
    return status::Good;
  }

  // A refused identity, answered with `result`; the log line says why,
  // with the user name of a user-name token (never its password) and the
  // channel's security. `security` counts it as refused for its security.
  std::vector<std::uint8_t> refuse_login(const RequestHeader& h, StatusCode result,
                                         std::string_view why, const String* user_name,
                                         bool security) {
    if (security) {
      core_.diagnostics().security_rejected_sessions++;
      core_.diagnostics().rejected_sessions++;
    }
    log(LogLevel::Info, "opcua::session", "a session was refused: {}: {}{} (endpoint {} {})",
        result.name(), why,
        user_name ? fmt::format(", user '{}'", user_name->view()) : std::string(),
        channel_.policy_name, message_security_mode_name(channel_.mode));
    return fault(h, result);
  }

  asio::awaitable<std::vector<std::uint8_t>> activate_session(const ActivateSessionRequest& r) {
    auto entry = core_.sessions().find(r.request_header.authentication_token);
    if (!entry) co_return fault(r.request_header, status::BadSessionIdInvalid);
    session_ = entry;
    const auto* policy = crypto::policy_by_uri(channel_.policy_uri);
    const auto& token = r.user_identity_token;
    const auto* user_name = token.get<UserNameIdentityToken>();
    ByteString nonce;
    crypto::CertificatePtr session_certificate;
    MessageSecurityMode session_mode;
    bool was_active = false;
    bool moved = false;
    {
      std::lock_guard lock(entry->mutex);
      nonce = entry->server_nonce;
      moved = entry->channel_id != channel_.channel_id;
      session_certificate = entry->client_certificate;
      session_mode = entry->mode;
      was_active = entry->activated;
      session_limit_ = entry->max_response_message_size;
      // The nonce is single-use: whatever the outcome, a signature or
      // password made with it is never accepted again.
      if (user_name || policy) entry->server_nonce = ByteString();
    }
    // Re-activation on another channel: the same client, no weaker security.
    if (was_active || moved) {
      const auto& a = session_certificate;
      const auto& b = channel_.client_certificate;
      const bool same = (!a && !b) || (a && b && a->der() == b->der());
      if (!same || static_cast<int>(channel_.mode) < static_cast<int>(session_mode))
        co_return security_fault(r.request_header, status::BadSecurityChecksFailed);
    }
    if (policy && channel_.client_certificate) {
      const auto* own = core_.own_certificate();
      auto data = own ? own->certificate->der() : std::vector<std::uint8_t>{};
      data.insert(data.end(), nonce.bytes().begin(), nonce.bytes().end());
      if (!own || nonce.size() < 32 ||
          r.client_signature.algorithm.view() != policy->signature_uri ||
          !crypto::verify(*channel_.client_certificate, policy->signature, data,
                          r.client_signature.signature.bytes())) {
        co_return security_fault(r.request_header, status::BadApplicationSignatureInvalid);
      }
    }
    // Identity: an absent token counts as anonymous (OPC UA Part 4, 5.6.3).
    std::string token_id;
    const auto* anonymous = token.get<AnonymousIdentityToken>();
    if (!token.has_body() || anonymous) {
      if (anonymous && !anonymous->policy_id.empty() &&
          anonymous->policy_id != kAnonymousPolicyId) {
        co_return refuse_login(r.request_header, status::BadIdentityTokenInvalid, kPolicyIdUnknown,
                               nullptr, false);
      }
      if (!endpoint_accepts(kAnonymousTokenId)) {
        co_return refuse_login(r.request_header, status::BadIdentityTokenRejected,
                               kTokenTypeNotOffered, nullptr, true);
      }
      token_id = kAnonymousTokenId;
    } else if (user_name) {
      std::string_view why;
      if (const auto s = user_name_login(*user_name, nonce, token_id, why); s != status::Good) {
        co_return refuse_login(r.request_header, s, why, &user_name->user_name, true);
      }
      log(LogLevel::Info, "opcua::session", "session {} logged in as {}", entry->id(), token_id);
    } else {
      co_return refuse_login(r.request_header, status::BadIdentityTokenInvalid,
                             kTokenTypeNotOffered, nullptr, false);
    }
    ActivateSessionResponse response;
    {
      std::lock_guard lock(entry->mutex);
      // Re-activation may move the session to a new channel; another user
      // may not take it over.
      if (entry->activated && entry->user_token_id != token_id) {
        co_return fault(r.request_header, status::BadIdentityChangeNotSupported);
      }
      // The first activation comes on the channel that created the session
      // (OPC UA Part 4, 5.6.3); only an activated session may move.
      if (!entry->activated && entry->channel_id != channel_.channel_id) {
        co_return fault(r.request_header, status::BadSecureChannelIdInvalid);
      }
      entry->channel_id = channel_.channel_id;
      entry->client_certificate = channel_.client_certificate;
      entry->mode = channel_.mode;
      entry->security_policy_uri = channel_.policy_uri;
      entry->activated = true;
      entry->user_token_id = token_id;
      entry->locale_ids = r.locale_ids;
      entry->server_nonce = random_bytes(32);
      response.server_nonce = entry->server_nonce;
    }
    entry->session->touch();
    response.response_header = header_for(r.request_header);
    co_return encode_response(response);
  }

  asio::awaitable<std::vector<std::uint8_t>> close_session(const CloseSessionRequest& r) {
    SessionCall call;
    if (auto s = session_call(r.request_header, false, call); s != status::Good) {
      co_return fault(r.request_header, s);
    }
    core_.sessions().remove(call.entry->authentication_token);
    call.entry->continuation_points.clear();
    // Its subscriptions end whatever deleteSubscriptions says: with no
    // TransferSubscriptions, nobody could ever reach them again.
    co_await core_.subscriptions().close_session(call.context);
    log(LogLevel::Info, "opcua::session", "session {} closed", call.entry->id());
    CloseSessionResponse response;
    response.response_header = header_for(r.request_header);
    co_return encode_response(response);
  }

  asio::awaitable<std::vector<std::uint8_t>> cancel(const CancelRequest& r) {
    SessionCall call;
    if (auto s = session_call(r.request_header, true, call); s != status::Good) {
      co_return fault(r.request_header, s);
    }
    // Only Publish requests wait long enough to be cancelled.
    CancelResponse response;
    response.cancel_count =
        core_.subscriptions().engine()->cancel(call.context.session_id, r.request_handle);
    response.response_header = header_for(r.request_header);
    co_return encode_response(response);
  }

  asio::awaitable<std::vector<std::uint8_t>> browse(const BrowseRequest& r) {
    SessionCall call;
    if (auto s = session_call(r.request_header, true, call); s != status::Good) {
      co_return fault(r.request_header, s);
    }
    if (auto s =
            check_count(r.nodes_to_browse.size(), core_.settings().limits.max_nodes_per_browse);
        s != status::Good) {
      co_return fault(r.request_header, s);
    }
    if (!r.view.view_id.is_null()) co_return fault(r.request_header, status::BadViewIdUnknown);
    const auto request = call.entry->continuation_points.begin_request();
    std::vector<BrowseContinuation> states;
    std::vector<StatusCode> early(r.nodes_to_browse.size(), status::Good);
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < r.nodes_to_browse.size(); ++i) {
      const auto& d = r.nodes_to_browse[i];
      if (static_cast<std::uint32_t>(d.browse_direction) > 2) {
        early[i] = status::BadBrowseDirectionInvalid;
        continue;
      }
      if (!d.reference_type_id.is_null() &&
          !core_.types().is_subtype(d.reference_type_id, NodeId(0, ns0::References))) {
        early[i] = status::BadReferenceTypeIdInvalid;
        continue;
      }
      BrowseContinuation c;
      c.request = {d.node_id,          d.browse_direction, d.reference_type_id,
                   d.include_subtypes, d.node_class_mask,  d.result_mask};
      c.max_references = r.requested_max_references_per_node;
      states.push_back(std::move(c));
      index.push_back(i);
    }
    auto outcomes = co_await browse_nodes(call.context, core_.managers(), std::move(states),
                                          reference_budget(r.nodes_to_browse.size()),
                                          call.entry->continuation_points.free_for(request));
    const auto size = response_size(outcomes, r.nodes_to_browse.size());
    auto done = to_results(std::move(outcomes), *call.entry, request);
    BrowseResponse response;
    response.response_header = header_for(r.request_header);
    response.results.resize(r.nodes_to_browse.size());
    for (std::size_t i = 0; i < early.size(); ++i) response.results[i].status_code = early[i];
    for (std::size_t k = 0; k < index.size(); ++k) response.results[index[k]] = std::move(done[k]);
    co_return encode_browse_response(response, *call.entry, size);
  }

  asio::awaitable<std::vector<std::uint8_t>> browse_next(const BrowseNextRequest& r) {
    SessionCall call;
    if (auto s = session_call(r.request_header, true, call); s != status::Good) {
      co_return fault(r.request_header, s);
    }
    if (auto s =
            check_count(r.continuation_points.size(), core_.settings().limits.max_nodes_per_browse);
        s != status::Good) {
      co_return fault(r.request_header, s);
    }
    const auto request = call.entry->continuation_points.begin_request();
    BrowseNextResponse response;
    response.response_header = header_for(r.request_header);
    response.results.resize(r.continuation_points.size());
    std::vector<BrowseContinuation> states;
    std::vector<std::size_t> index;
    std::size_t size = 0;
    for (std::size_t i = 0; i < r.continuation_points.size(); ++i) {
      auto state = call.entry->continuation_points.take(r.continuation_points[i]);
      if (!state) {
        response.results[i].status_code = status::BadContinuationPointInvalid;
        continue;
      }
      if (r.release_continuation_points) continue;
      states.push_back(std::move(*state));
      index.push_back(i);
    }
    if (!states.empty()) {
      auto outcomes = co_await browse_nodes(call.context, core_.managers(), std::move(states),
                                            reference_budget(r.continuation_points.size()),
                                            call.entry->continuation_points.free_for(request));
      size = response_size(outcomes, r.continuation_points.size());
      auto done = to_results(std::move(outcomes), *call.entry, request);
      for (std::size_t k = 0; k < index.size(); ++k)
        response.results[index[k]] = std::move(done[k]);
    }
    co_return encode_browse_response(response, *call.entry, size);
  }

  // What the references of a Browse or BrowseNext response of `results`
  // results may take so that it fits the response limit: the limit less the
  // message's own fields, a continuation point on every result and a margin.
  // Zero when not even that fits; the response is then too large whatever
  // it holds.
  std::size_t reference_budget(std::size_t results) const {
    const auto limit = response_limit();
    if (limit == 0) return kNoByteBudget;
    const auto reserved = kBrowseFixed + kBrowseMargin + kBrowsePerResult * results;
    return limit > reserved ? limit - reserved : 0;
  }

  // What a Browse or BrowseNext response of `results` results with these
  // outcomes takes encoded, at most: its buffer is then allocated once
  // instead of doubling its way up to a large response (each step a fresh
  // block, copied and mostly new pages). 0 when the references' size is not
  // known (no response limit, so none was counted).
  static std::size_t response_size(const std::vector<BrowseOutcome>& outcomes,
                                   std::size_t results) {
    std::size_t references = 0;
    for (const auto& o : outcomes) references += o.reference_bytes;
    if (references == 0) return 0;
    return kBrowseFixed + kBrowseMargin + kBrowsePerResult * results + references;
  }

  // A Browse or BrowseNext response, encoded. One that will go out as
  // Bad_ResponseTooLarge gives back the continuation points it carries: the
  // client never learns them, and they would hold their state (a manager's
  // listing) until a later request of the session needed their slots.
  template <class Response>
  std::vector<std::uint8_t> encode_browse_response(const Response& response, SessionEntry& entry,
                                                   std::size_t size) const {
    Encoder e;
    e.reserve(size);
    encode_message(e, response);
    auto bytes = e.take();
    const auto limit = response_limit();
    if (limit != 0 && bytes.size() > limit) {
      for (const auto& result : response.results)
        if (!result.continuation_point.empty())
          entry.continuation_points.take(result.continuation_point);
    }
    return bytes;
  }

  asio::awaitable<std::vector<std::uint8_t>> translate(
      const TranslateBrowsePathsToNodeIdsRequest& r) {
    SessionCall call;
    if (auto s = session_call(r.request_header, true, call); s != status::Good) {
      co_return fault(r.request_header, s);
    }
    if (auto s =
            check_count(r.browse_paths.size(), core_.settings().limits.max_nodes_per_translate);
        s != status::Good) {
      co_return fault(r.request_header, s);
    }
    std::vector<BrowsePathItem> items(r.browse_paths.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      items[i].starting_node = r.browse_paths[i].starting_node;
      for (const auto& e : r.browse_paths[i].relative_path.elements) {
        items[i].path.push_back(
            {e.reference_type_id, e.is_inverse, e.include_subtypes, e.target_name});
      }
    }
    // Paths that start in an application manager's namespace go to that
    // manager; the others are walked over every manager.
    const auto& managers = core_.managers();
    std::vector<std::vector<BrowsePathItem*>> groups(managers.size());
    std::vector<BrowsePathItem*> generic;
    for (auto& item : items) {
      std::size_t owner = 0;
      while (owner < managers.size() && !managers[owner]->is_own_node(item.starting_node)) ++owner;
      if (owner == 0 || owner == managers.size()) {
        generic.push_back(&item);
      } else {
        groups[owner].push_back(&item);
      }
    }
    if (!generic.empty()) co_await translate_paths(call.context, managers, generic);
    for (std::size_t m = 1; m < managers.size(); ++m) {
      if (groups[m].empty()) continue;
      co_await call_manager(*managers[m], [&] {
        return managers[m]->translate_browse_paths(call.context, groups[m]);
      });
    }
    TranslateBrowsePathsToNodeIdsResponse response;
    response.response_header = header_for(r.request_header);
    for (auto& item : items)
      response.results.push_back(BrowsePathResult{item.status, std::move(item.targets)});
    co_return encode_response(response);
  }

  asio::awaitable<std::vector<std::uint8_t>> register_nodes(const RegisterNodesRequest& r) {
    SessionCall call;
    if (auto s = session_call(r.request_header, true, call); s != status::Good) {
      co_return fault(r.request_header, s);
    }
    if (auto s = check_count(r.nodes_to_register.size(),
                             core_.settings().limits.max_nodes_per_register_nodes);
        s != status::Good) {
      co_return fault(r.request_header, s);
    }
    std::vector<RegisterNodeItem> items(r.nodes_to_register.size());
    for (std::size_t i = 0; i < items.size(); ++i) items[i].node_id = r.nodes_to_register[i];
    co_await route_register(core_.managers(), call.context, items);
    RegisterNodesResponse response;
    response.response_header = header_for(r.request_header);
    for (auto& item : items) response.registered_node_ids.push_back(std::move(item.registered_id));
    co_return encode_response(response);
  }

  asio::awaitable<std::vector<std::uint8_t>> unregister_nodes(const UnregisterNodesRequest& r) {
    SessionCall call;
    if (auto s = session_call(r.request_header, true, call); s != status::Good) {
      co_return fault(r.request_header, s);
    }
    if (auto s = check_count(r.nodes_to_unregister.size(),
                             core_.settings().limits.max_nodes_per_register_nodes);
        s != status::Good) {
      co_return fault(r.request_header, s);
    }
    UnregisterNodesResponse response;
    response.response_header = header_for(r.request_header);
    co_return encode_response(response);
  }

  // The Read service, public for the request's coroutine.
 public:
  // A Read in three steps, so that the request's own coroutine runs it
  // without one of its own: the checks (a fault, or nothing when the items
  // go to the managers), the managers' answers, the response.
  // The checks of a Read, made while its bytes are there (its token may be
  // a view of them).
  std::optional<std::vector<std::uint8_t>> check_read(ReadCall& r, ChannelMemo& memo) {
    auto entry = r.opaque_token ? core_.sessions().find(*r.opaque_token, memo.session)
                                : core_.sessions().find(r.token);
    r.opaque_token.reset();
    if (auto s = session_call(std::move(entry), true, r.call); s != status::Good) {
      return fault(r.request_handle, s);
    }
    if (auto s = check_count(r.items.size(), core_.settings().limits.max_nodes_per_read);
        s != status::Good) {
      return fault(r.request_handle, s);
    }
    if (!(r.max_age >= 0)) return fault(r.request_handle, status::BadMaxAgeInvalid);
    if (static_cast<std::uint32_t>(r.timestamps_to_return) > 3) {
      return fault(r.request_handle, status::BadTimestampsToReturnInvalid);
    }
    return std::nullopt;
  }

  static bool valid_attribute(const ReadItem& item) {
    const auto attribute = static_cast<std::uint32_t>(item.attribute_id);
    return attribute != 0 && attribute <= kMaxAttributeId;
  }

  asio::awaitable<void> read_values(ReadCall& r, const SessionCall& call) {
    // Only the items that pass the checks go to the managers. Usually that
    // is all of them, and they go as they are.
    constexpr auto attribute_valid = valid_attribute;
    const auto& managers = core_.managers();
    // The items passed the checks already.
    if (r.sole.manager != nullptr)
      return route_read(call.context, r.max_age, r.timestamps_to_return, r.sole);
    if (r.refused_encodings.empty() &&
        std::all_of(r.items.begin(), r.items.end(), attribute_valid)) {
      if (r.items.size() != 1)
        return route_read(managers, call.context, r.max_age, r.timestamps_to_return, r.items);
      r.one = &r.items[0];
      return route_read_one(managers, call.context, r.max_age, r.timestamps_to_return, r.one);
    }
    std::vector<std::size_t> passed;
    auto refused = r.refused_encodings.begin();
    for (std::size_t i = 0; i < r.items.size(); ++i) {
      auto& item = r.items[i];
      const bool encoding_refused = refused != r.refused_encodings.end() && refused->first == i;
      if (!attribute_valid(item)) {
        item.set_error(status::BadAttributeIdInvalid);
      } else if (encoding_refused) {
        item.set_error(refused->second);
      } else {
        passed.push_back(i);
      }
      if (encoding_refused) ++refused;
    }
    return read_passed(managers, r, call, std::move(passed));
  }

  static asio::awaitable<void> read_passed(const ManagerList& managers, ReadCall& r,
                                           const SessionCall& call,
                                           std::vector<std::size_t> passed) {
    if (passed.empty()) co_return;
    std::vector<ReadItem> routed;
    routed.reserve(passed.size());
    for (const auto i : passed) routed.push_back(std::move(r.items[i]));
    co_await route_read(managers, call.context, r.max_age, r.timestamps_to_return, routed);
    for (std::size_t k = 0; k < passed.size(); ++k) r.items[passed[k]] = std::move(routed[k]);
  }

  // A Read whose items all go to one manager that answers at once is
  // answered here, on the caller's thread, without a coroutine; false when
  // it must wait (its items untouched).
  bool read_at_once(ReadCall& r) {
    if (!r.refused_encodings.empty() ||
        !std::all_of(r.items.begin(), r.items.end(), valid_attribute))
      return false;
    return opcua::server::read_at_once(core_.managers(), r.call.context, r.max_age,
                                       r.timestamps_to_return, r.items, &r.sole);
  }

  // The response of a Read whose managers answered.
  static std::vector<std::uint8_t> answer_read(ReadCall& r) {
    finish_read(r.items, r.timestamps_to_return);
    auto response = encode_read(r);
    keep_spare(r.items);
    return response;
  }

  static std::vector<std::uint8_t> encode_read(const ReadCall& r) {
    // Encoded straight from the items, field by field as a ReadResponse
    // (header, results, diagnostic infos): a large Read is mostly memory
    // traffic, and a copy of every result would double it.
    // The type id and the response header are written as their general
    // encoding writes them for a Good result without diagnostics, strings
    // or additional header: a small Read is mostly header.
    static_assert(ReadResponse::kBinaryEncodingId <= 0xFFFF);
    constexpr std::uint8_t kTypeId[] = {0x01, 0x00, ReadResponse::kBinaryEncodingId & 0xFF,
                                        ReadResponse::kBinaryEncodingId >> 8};
    constexpr std::uint8_t kNullAdditionalHeader[] = {0x00, 0x00, 0x00};
    Encoder e(take_response_buffer());
    e.reserve(64 + r.items.size() * 32);
    e.write_raw(kTypeId, sizeof kTypeId);
    e.write(DateTime::now());
    e.write_scalar(r.request_handle);
    e.write_scalar(status::Good.code());
    e.write_scalar<std::uint8_t>(0);  // no diagnostic info
    e.write_scalar<std::int32_t>(0);  // no string table
    e.write_raw(kNullAdditionalHeader, sizeof kNullAdditionalHeader);
    e.write_scalar(static_cast<std::int32_t>(r.items.size()));
    for (const auto& item : r.items) e.write(item.result);
    e.write_scalar<std::int32_t>(0);  // no diagnostic infos
    return e.take();
  }

 private:
  asio::awaitable<std::vector<std::uint8_t>> write(const WriteRequest& r) {
    SessionCall call;
    if (auto s = session_call(r.request_header, true, call); s != status::Good) {
      co_return fault(r.request_header, s);
    }
    if (auto s = check_count(r.nodes_to_write.size(), core_.settings().limits.max_nodes_per_write);
        s != status::Good) {
      co_return fault(r.request_header, s);
    }
    std::vector<WriteItem> items(r.nodes_to_write.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto& v = r.nodes_to_write[i];
      items[i].node_id = v.node_id;
      items[i].attribute_id = static_cast<AttributeId>(v.attribute_id);
      items[i].index_range = v.index_range;
      items[i].value = v.value;
      if (v.attribute_id == 0 || v.attribute_id > kMaxAttributeId)
        items[i].status = status::BadAttributeIdInvalid;
    }
    std::vector<WriteItem> routed;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].status != status::BadAttributeIdInvalid) {
        routed.push_back(std::move(items[i]));
        index.push_back(i);
      }
    }
    co_await route_write(core_.managers(), call.context, routed);
    WriteResponse response;
    response.response_header = header_for(r.request_header);
    response.results.resize(items.size(), status::BadAttributeIdInvalid);
    for (std::size_t k = 0; k < index.size(); ++k) response.results[index[k]] = routed[k].status;
    co_return encode_response(response);
  }

  asio::awaitable<std::vector<std::uint8_t>> call(const CallRequest& r) {
    SessionCall session;
    if (auto s = session_call(r.request_header, true, session); s != status::Good) {
      co_return fault(r.request_header, s);
    }
    if (auto s = check_count(r.methods_to_call.size(),
                             core_.settings().limits.max_nodes_per_method_call);
        s != status::Good) {
      co_return fault(r.request_header, s);
    }
    std::vector<CallItem> items(r.methods_to_call.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      items[i].object_id = r.methods_to_call[i].object_id;
      items[i].method_id = r.methods_to_call[i].method_id;
      items[i].input_arguments = r.methods_to_call[i].input_arguments;
    }
    co_await route_call(core_.managers(), session.context, items);
    CallResponse response;
    response.response_header = header_for(r.request_header);
    for (auto& item : items) {
      CallMethodResult result;
      result.status_code = item.status;
      result.input_argument_results = std::move(item.input_argument_results);
      result.output_arguments = std::move(item.output_arguments);
      response.results.push_back(std::move(result));
    }
    co_return encode_response(response);
  }

  // ---- Subscriptions and monitored items

  asio::awaitable<std::vector<std::uint8_t>> create_subscription(
      const CreateSubscriptionRequest& r) {
    SessionCall call;
    if (auto s = session_call(r.request_header, true, call); s != status::Good) {
      co_return fault(r.request_header, s);
    }
    co_return answer(r.request_header, core_.subscriptions().create_subscription(call.context, r));
  }

  asio::awaitable<std::vector<std::uint8_t>> modify_subscription(
      const ModifySubscriptionRequest& r) {
    SessionCall call;
    if (auto s = session_call(r.request_header, true, call); s != status::Good) {
      co_return fault(r.request_header, s);
    }
    co_return answer(r.request_header, core_.subscriptions().modify_subscription(call.context, r));
  }

  asio::awaitable<std::vector<std::uint8_t>> set_publishing_mode(
      const SetPublishingModeRequest& r) {
    SessionCall call;
    if (auto s = session_call(r.request_header, true, call); s != status::Good) {
      co_return fault(r.request_header, s);
    }
    co_return answer(r.request_header, core_.subscriptions().set_publishing_mode(call.context, r));
  }

  asio::awaitable<std::vector<std::uint8_t>> delete_subscriptions(
      const DeleteSubscriptionsRequest& r) {
    SessionCall call;
    if (auto s = session_call(r.request_header, true, call); s != status::Good) {
      co_return fault(r.request_header, s);
    }
    co_return answer(r.request_header,
                     co_await core_.subscriptions().delete_subscriptions(call.context, r));
  }

  asio::awaitable<std::vector<std::uint8_t>> transfer_subscriptions(
      const TransferSubscriptionsRequest& r) {
    SessionCall call;
    if (auto s = session_call(r.request_header, true, call); s != status::Good) {
      co_return fault(r.request_header, s);
    }
    co_return answer(r.request_header,
                     core_.subscriptions().transfer_subscriptions(call.context, r));
  }

  asio::awaitable<std::vector<std::uint8_t>> publish(const PublishRequest& r) {
    SessionCall call;
    if (auto s = session_call(r.request_header, true, call); s != status::Good) {
      co_return fault(r.request_header, s);
    }
    // Parked until a publishing cycle, a close or shutdown answers; other
    // requests of the channel go on meanwhile.
    auto response = co_await async_publish(core_.subscriptions(), call.context, r, response_limit(),
                                           asio::use_awaitable);
    co_return answer(r.request_header, std::move(response));
  }

  asio::awaitable<std::vector<std::uint8_t>> republish(const RepublishRequest& r) {
    SessionCall call;
    if (auto s = session_call(r.request_header, true, call); s != status::Good) {
      co_return fault(r.request_header, s);
    }
    co_return answer(r.request_header, core_.subscriptions().republish(call.context, r));
  }

  // The session checks and the per-call item limit of the monitored-item
  // services; an empty list is the engine's to refuse.
  StatusCode item_call(const RequestHeader& header, std::size_t count, SessionCall& call) {
    if (auto s = session_call(header, true, call); s != status::Good) return s;
    const auto limit = core_.settings().limits.max_monitored_items_per_call;
    if (limit != 0 && count > limit) return status::BadTooManyOperations;
    return status::Good;
  }

  asio::awaitable<std::vector<std::uint8_t>> create_monitored_items(
      const CreateMonitoredItemsRequest& r) {
    SessionCall call;
    if (auto s = item_call(r.request_header, r.items_to_create.size(), call); s != status::Good) {
      co_return fault(r.request_header, s);
    }
    co_return answer(r.request_header,
                     co_await core_.subscriptions().create_monitored_items(call.context, r));
  }

  asio::awaitable<std::vector<std::uint8_t>> modify_monitored_items(
      const ModifyMonitoredItemsRequest& r) {
    SessionCall call;
    if (auto s = item_call(r.request_header, r.items_to_modify.size(), call); s != status::Good) {
      co_return fault(r.request_header, s);
    }
    co_return answer(r.request_header,
                     co_await core_.subscriptions().modify_monitored_items(call.context, r));
  }

  asio::awaitable<std::vector<std::uint8_t>> set_monitoring_mode(
      const SetMonitoringModeRequest& r) {
    SessionCall call;
    if (auto s = item_call(r.request_header, r.monitored_item_ids.size(), call);
        s != status::Good) {
      co_return fault(r.request_header, s);
    }
    co_return answer(r.request_header,
                     co_await core_.subscriptions().set_monitoring_mode(call.context, r));
  }

  asio::awaitable<std::vector<std::uint8_t>> set_triggering(const SetTriggeringRequest& r) {
    SessionCall call;
    if (auto s = item_call(r.request_header,
                           std::max(r.links_to_add.size(), r.links_to_remove.size()), call);
        s != status::Good) {
      co_return fault(r.request_header, s);
    }
    co_return answer(r.request_header, core_.subscriptions().set_triggering(call.context, r));
  }

  asio::awaitable<std::vector<std::uint8_t>> delete_monitored_items(
      const DeleteMonitoredItemsRequest& r) {
    SessionCall call;
    if (auto s = item_call(r.request_header, r.monitored_item_ids.size(), call);
        s != status::Good) {
      co_return fault(r.request_header, s);
    }
    co_return answer(r.request_header,
                     co_await core_.subscriptions().delete_monitored_items(call.context, r));
  }

  // The session checks of a request; the session found limits the response
  // and counts the request.
  StatusCode session_call(const RequestHeader& header, bool must_be_active, SessionCall& call) {
    return session_call(core_.sessions().find(header.authentication_token), must_be_active, call);
  }
  StatusCode session_call(std::shared_ptr<SessionEntry> entry, bool must_be_active,
                          SessionCall& call) {
    const auto s = check_session(core_, channel_, std::move(entry), must_be_active, call);
    if (s == status::Good) {
      session_ = call.entry;
      session_limit_ = call.max_response_message_size;
    }
    return s;
  }

  // The largest response body this request may get; 0: no limit.
  std::size_t response_limit() const {
    std::size_t limit = channel_.max_response_body;
    if (session_limit_ != 0 && (limit == 0 || session_limit_ < limit)) limit = session_limit_;
    return limit;
  }

  ServerCore& core_;
  const ChannelInfo& channel_;
  std::shared_ptr<SessionEntry> session_;  // once the request's session is known
  std::uint32_t session_limit_ = 0;        // its maxResponseMessageSize
};

}  // namespace

namespace {

// The coroutine of a request that may wait; it keeps the server and the
// channel. A Read runs in it directly: the small request costs no further
// coroutine of the services' own.
asio::awaitable<std::vector<std::uint8_t>> serve_request(std::shared_ptr<ServerCore>,
                                                         std::shared_ptr<const ChannelInfo>,
                                                         Services services,
                                                         DecodedRequest request) {
  std::vector<std::uint8_t> response;
  if (auto* read = std::get_if<ReadCall>(&request.request)) {
    // Only a Read that waits may leave a manager's thread holding its ids.
    read->call.context.id_text_keeper = read->id_text_keeper();
    co_await services.read_values(*read, read->call);
    co_return services.finish(request.counted, Services::answer_read(*read), false);
  } else {
    response = co_await services.handle_decoded(std::get<DecodedMessage>(request.request));
  }
  co_return services.finish(request.counted, std::move(response));
}

// The response buffer kept by a thread; 64 KiB at the most.
constexpr std::size_t kSpareResponse = 64 * 1024;

}  // namespace

SpareBuffersScope::SpareBuffersScope()
    : spares_(std::make_unique<SpareBuffers>()), outer_(std::exchange(t_spares, spares_.get())) {}

SpareBuffersScope::~SpareBuffersScope() {
  t_spares = outer_;
}

std::vector<std::uint8_t> take_response_buffer() {
  std::vector<std::uint8_t> buffer;
  if (auto* spares = t_spares) buffer.swap(spares->response);
  buffer.clear();
  return buffer;
}

void give_back_response_buffer(std::vector<std::uint8_t> buffer) {
  auto* spares = t_spares;
  if (spares == nullptr || buffer.capacity() > kSpareResponse ||
      buffer.capacity() <= spares->response.capacity())
    return;
  spares->response.swap(buffer);
}

RequestAnswer handle_request(const std::shared_ptr<ServerCore>& core,
                             const std::shared_ptr<const ChannelInfo>& channel, ChannelMemo& memo,
                             std::span<const std::uint8_t> message,
                             std::vector<std::uint8_t>* owned) {
  Services services(*core, *channel);
  auto request = services.decode_request(message, memo, owned);
  if (auto* ready = std::get_if<std::vector<std::uint8_t>>(&request.request))
    return services.finish(request.counted, std::move(*ready));
  if (auto* read = std::get_if<ReadCall>(&request.request); read && services.read_at_once(*read))
    return services.finish(request.counted, Services::answer_read(*read), false);
  return serve_request(core, channel, std::move(services), std::move(request));
}

}  // namespace opcua::server
