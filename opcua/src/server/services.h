#pragma once

// The service requests of a secure channel: decoding, dispatch to the
// service handlers, ServiceFault for every failure, and encoding of the
// response body.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "crypto/crypto.h"
#include "opcua/constants.h"

namespace opcua::server {

class ServerCore;
struct SessionEntry;

// What the services need to know of the channel a request came on.
struct ChannelInfo {
  std::uint32_t channel_id = 0;
  std::string policy_uri;
  std::string policy_name;  // "None", ...
  MessageSecurityMode mode = MessageSecurityMode::None;
  std::string endpoint_url;  // from the Hello
  // The largest response body the client accepts on this channel; 0: no limit.
  std::size_t max_response_body = 0;
  // The client's certificate on a secured channel.
  crypto::CertificatePtr client_certificate;
};

// Response buffers are reused: one handed back once its response is sent
// serves the next response encoded on that thread (no allocation for a
// small response). A buffer taken is empty. Only a thread inside a
// SpareBuffersScope keeps one; elsewhere each response has its own.
std::vector<std::uint8_t> take_response_buffer();
void give_back_response_buffer(std::vector<std::uint8_t> buffer);

// The buffers a thread keeps from one request for the next (the response
// buffer above, a small Read's item vector), for the life of the scope: a
// server thread holds one while it runs its loop, and they go with it.
struct SpareBuffers;
class SpareBuffersScope {
 public:
  SpareBuffersScope();
  ~SpareBuffersScope();
  SpareBuffersScope(const SpareBuffersScope&) = delete;
  SpareBuffersScope& operator=(const SpareBuffersScope&) = delete;

 private:
  std::unique_ptr<SpareBuffers> spares_;
  SpareBuffers* outer_;  // a scope this one is inside, on the same thread
};

// Answers one request message (encoding id and body) with the response
// message in the same form: at once when the request needs no waiting (a
// failure, or a Read whose manager has the values at hand), else through
// the coroutine returned, which keeps the server and the channel. The
// message is decoded before this returns: it need not outlive the call (a
// request that came in one chunk is decoded from the receive buffer). The
// channel is shared by the channel's requests.
// What a channel's requests pass on to its next one, kept by the channel
// and used on its loop only.
struct ChannelMemo {
  std::weak_ptr<SessionEntry> session;  // the session found last
};

using RequestAnswer =
    std::variant<std::vector<std::uint8_t>, asio::awaitable<std::vector<std::uint8_t>>>;

// `owned`, when given, holds `message` (a message assembled from several
// chunks): a Read may take it over and keep its node ids' texts where they
// are, instead of copying them out.
RequestAnswer handle_request(const std::shared_ptr<ServerCore>& core,
                             const std::shared_ptr<const ChannelInfo>& channel, ChannelMemo& memo,
                             std::span<const std::uint8_t> message,
                             std::vector<std::uint8_t>* owned = nullptr);

}  // namespace opcua::server
