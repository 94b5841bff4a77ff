/*
 * Turns a builder's settings into a running OPC UA server over TCP. ServerBuilder gathers
 * settings, and build() checks them. It then moves them into a shared ServerCore and initialises
 * it. Server and ServerHandle share that core: Server::run serves on a TcpListener, and the handle
 * cancels the server or queries it. TcpListener owns a bound, listening socket as a raw handle
 * until run() takes it with release(). The policy helpers map each SecurityPolicy to its short
 * name and URI.
 */
#include "opcua/server.h"

#include <fmt/format.h>

#include <set>

#include "server/server_core.h"
#include "transport/connection_read.h"

namespace opcua {

// Gives the short name that ends the policy URI. A value outside the enum, such as an integer cast
// to it, falls through the switch and gets "None".
std::string_view security_policy_name(SecurityPolicy policy) {
  switch (policy) {
    case SecurityPolicy::None:
      return "None";
    case SecurityPolicy::Basic256Sha256:
      return "Basic256Sha256";
    case SecurityPolicy::Aes128Sha256RsaOaep:
      return "Aes128_Sha256_RsaOaep";
    case SecurityPolicy::Aes256Sha256RsaPss:
      return "Aes256_Sha256_RsaPss";
  }
  return "None";
}

std::string security_policy_uri(SecurityPolicy policy) {
  // The URI is a fixed prefix plus the short name, so Aes128Sha256RsaOaep ends in
  // "#Aes128_Sha256_RsaOaep".
  return fmt::format("http://opcfoundation.org/UA/SecurityPolicy#{}", security_policy_name(policy));
}

// ---------------------------------------------------------------------------
// TcpListener

Result<TcpListener> TcpListener::bind(const std::string& address, std::uint16_t port) {
  try {
    // make_address throws std::system_error on a malformed address; the catch below turns that
    // into an Error, as it does for the asio calls that throw.
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(address), port);
    const bool v6 = endpoint.address().is_v6();
#ifdef _WIN32
    // A plain WinSock socket, tied to no I/O completion port, which the
    // server's io_context adopts later. A socket made by an acceptor is tied
    // to that acceptor's completion port, and asio can hand it on only through
    // FileReplaceCompletionInformation: Windows 8.1 and later (not Windows 7,
    // nor Wine 8).
    asio::io_context io;  // keeps WinSock started while the socket is made
    const auto fail = []() -> Result<TcpListener> {
      return Error{
          std::error_code(WSAGetLastError(), asio::error::get_system_category()).message()};
    };
    const SOCKET s = WSASocketW(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED);
    if (s == INVALID_SOCKET) return fail();
    // Made before any option is set, so every early return through fail() closes the socket in the
    // destructor. The return value calls WSAGetLastError before that destructor runs, so
    // closesocket cannot overwrite the error first.
    TcpListener listener(static_cast<std::intptr_t>(s), port, v6);
    // SO_REUSEADDR would let a second socket take a port already in use;
    // exclusive use makes "port in use" fail as it should.
    const BOOL on = TRUE;
    if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0) {
      return fail();
    }
    if (::bind(s, endpoint.data(), static_cast<int>(endpoint.size())) != 0) return fail();
    if (::listen(s, SOMAXCONN) != 0) return fail();
    asio::ip::tcp::endpoint bound;
    int size = static_cast<int>(bound.capacity());
    // Reads back the port the socket really got; with port 0 the system picks one, and port_ holds
    // it instead of 0.
    if (getsockname(s, bound.data(), &size) != 0) return fail();
    bound.resize(static_cast<std::size_t>(size));
    listener.port_ = bound.port();
    return listener;
#else
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io);
    acceptor.open(endpoint.protocol());
    // Only allows rebinding a port whose old connections linger in TIME_WAIT.
    acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    // Set before the first connection can come: Linux hands it on to every
    // connection accepted (see the server's accept loop).
    std::error_code no_delay;
    // The error-code overload keeps bind from failing where the option cannot be set on a
    // listener. In that case run() finds no inherited option and sets it on each accepted socket.
    acceptor.set_option(asio::ip::tcp::no_delay(true), no_delay);
    tcp::count_what_is_left(acceptor);
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    const auto bound = acceptor.local_endpoint().port();
    // release() detaches the descriptor, so destroying the local acceptor and io_context does not
    // close it; from here the TcpListener owns it.
    return TcpListener(static_cast<std::intptr_t>(acceptor.release()), bound, v6);
#endif
  } catch (const std::system_error& e) {
    return Error{e.code().message()};
  }
}

// A moved-from listener holds -1, which its destructor takes as "no socket".
TcpListener::TcpListener(TcpListener&& other) noexcept
    : socket_(std::exchange(other.socket_, -1)), port_(other.port_), v6_(other.v6_) {}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    // Closes the socket this object still holds before taking the other's, so no descriptor leaks;
    // the fields are assigned right after.
    this->~TcpListener();
    socket_ = std::exchange(other.socket_, -1);
    port_ = other.port_;
    v6_ = other.v6_;
  }
  return *this;
}

TcpListener::~TcpListener() {
  // -1 means moved-from or released, and there is nothing to close.
  if (socket_ == -1) return;
#ifdef _WIN32
  closesocket(static_cast<SOCKET>(socket_));
#else
  // Hand the socket to a throw-away acceptor, which closes it.
  asio::io_context io;
  std::error_code ignored;
  asio::ip::tcp::acceptor acceptor(io);
  // The acceptor must be given the family the socket was made with, hence v6_. Errors are ignored
  // because a destructor cannot report them.
  acceptor.assign(v6_ ? asio::ip::tcp::v6() : asio::ip::tcp::v4(),
                  static_cast<asio::ip::tcp::acceptor::native_handle_type>(socket_), ignored);
  acceptor.close(ignored);
#endif
}

std::intptr_t TcpListener::release() {
  // The caller now owns the handle; ServerCore::run passes it to its own acceptor.
  return std::exchange(socket_, -1);
}

// ---------------------------------------------------------------------------
// ServerHandle and Server

void ServerHandle::cancel() const {
  // Every handle holds the same core as the Server, so the core lives while either exists.
  core_->cancel();
}
bool ServerHandle::cancelled() const {
  return core_->cancelled();
}
std::optional<std::uint16_t> ServerHandle::namespace_index(std::string_view uri) const {
  return core_->namespaces().index_of(uri);
}

Server::Server(std::shared_ptr<server::ServerCore> core) : core_(std::move(core)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

Result<RunOk> Server::run(TcpListener listener) {
  // Takes the listener by value, so its socket moves into the run and is closed with the run's
  // acceptor, not by the caller.
  return core_->run(std::move(listener));
}
ServerHandle Server::handle() const {
  return ServerHandle(core_);
}

// ---------------------------------------------------------------------------
// ServerBuilder

struct ServerBuilder::Settings : server::Settings {};

// The settings live on the heap until build() moves them into the core and resets the pointer.
ServerBuilder::ServerBuilder() : settings_(std::make_unique<Settings>()) {}
ServerBuilder::~ServerBuilder() = default;
ServerBuilder::ServerBuilder(ServerBuilder&&) noexcept = default;
ServerBuilder& ServerBuilder::operator=(ServerBuilder&&) noexcept = default;

ServerBuilder& ServerBuilder::application_name(std::string v) {
  settings_->application_name = std::move(v);
  return *this;
}
ServerBuilder& ServerBuilder::application_uri(std::string v) {
  settings_->application_uri = std::move(v);
  return *this;
}
ServerBuilder& ServerBuilder::product_uri(std::string v) {
  settings_->product_uri = std::move(v);
  return *this;
}
ServerBuilder& ServerBuilder::build_info(BuildInfo v) {
  settings_->build_info = std::move(v);
  return *this;
}
ServerBuilder& ServerBuilder::locale_ids(std::vector<std::string> v) {
  settings_->locale_ids = std::move(v);
  return *this;
}
ServerBuilder& ServerBuilder::host(std::string v) {
  settings_->host = std::move(v);
  return *this;
}
ServerBuilder& ServerBuilder::port(std::uint16_t v) {
  settings_->port = v;
  return *this;
}
ServerBuilder& ServerBuilder::discovery_urls(std::vector<std::string> v) {
  settings_->discovery_urls = std::move(v);
  return *this;
}
ServerBuilder& ServerBuilder::pki_dir(std::filesystem::path v) {
  settings_->pki_dir = std::move(v);
  return *this;
}
ServerBuilder& ServerBuilder::create_self_signed_certificate(bool v) {
  settings_->create_self_signed = v;
  return *this;
}
ServerBuilder& ServerBuilder::certificate_path(std::filesystem::path v) {
  settings_->certificate_path = std::move(v);
  return *this;
}
ServerBuilder& ServerBuilder::private_key_path(std::filesystem::path v) {
  settings_->private_key_path = std::move(v);
  return *this;
}
ServerBuilder& ServerBuilder::trust_client_certs(bool v) {
  settings_->trust_client_certs = v;
  return *this;
}
ServerBuilder& ServerBuilder::diagnostics(bool v) {
  settings_->diagnostics = v;
  return *this;
}
ServerBuilder& ServerBuilder::limits(ServerLimits v) {
  settings_->limits = v;
  return *this;
}
ServerBuilder& ServerBuilder::limit_keys(LimitKeys keys) {
  settings_->limit_keys = std::move(keys);
  return *this;
}

// Gives access to the limits for in-place edits while the builder still holds its settings.
ServerLimits& ServerBuilder::limits() {
  return settings_->limits;
}
ServerBuilder& ServerBuilder::threads(std::size_t v) {
  settings_->threads = v;
  return *this;
}
ServerBuilder& ServerBuilder::tune_allocator(bool v) {
  settings_->tune_allocator = v;
  return *this;
}
ServerBuilder& ServerBuilder::add_node_manager(std::unique_ptr<NodeManagerBuilder> builder) {
  // Builders are kept in order. The core's initialise builds them after its own standard-namespace
  // manager and fails if one returns null.
  settings_->manager_builders.push_back(std::move(builder));
  return *this;
}

namespace {
// Hands an already made manager over as a builder.
class ReadyManager final : public NodeManagerBuilder {
 public:
  explicit ReadyManager(std::shared_ptr<NodeManager> m) : manager_(std::move(m)) {}
  // Moves the manager out, so a second build() on the same object returns null.
  std::shared_ptr<NodeManager> build(ServerContext&) override { return std::move(manager_); }

 private:
  std::shared_ptr<NodeManager> manager_;
};
}  // namespace

ServerBuilder& ServerBuilder::add_node_manager(std::shared_ptr<NodeManager> manager) {
  return add_node_manager(std::make_unique<ReadyManager>(std::move(manager)));
}
// A repeated id replaces the earlier token in place, so the last call wins and the list keeps its
// first order.
ServerBuilder& ServerBuilder::add_user_token(std::string id, UserToken token) {
  for (auto& [existing, t] : settings_->user_tokens) {
    if (existing == id) {
      t = std::move(token);
      return *this;
    }
  }
  settings_->user_tokens.emplace_back(std::move(id), std::move(token));
  return *this;
}
// A repeated id replaces the earlier endpoint in place. The order matters because the first
// endpoint gives the default discovery URL in build().
ServerBuilder& ServerBuilder::add_endpoint(std::string id, Endpoint endpoint) {
  for (auto& [existing, e] : settings_->endpoints) {
    if (existing == id) {
      e = std::move(endpoint);
      return *this;
    }
  }
  settings_->endpoints.emplace_back(std::move(id), std::move(endpoint));
  return *this;
}
std::string ServerBuilder::endpoint_url(const std::string& path) const {
  // The scheme opc.tcp, then host:port, then the path: host plc, port 4840 and path /ua give
  // "plc:4840/ua" after the scheme.
  return settings_->endpoint_url(path);
}

// Rvalue-qualified, because it consumes the settings. The checks run in a fixed order, and the
// first failing one is the only error returned.
Result<std::pair<Server, ServerHandle>> ServerBuilder::build() && {
  auto& s = *settings_;
  if (s.application_uri.empty()) return Error{"the application URI is empty"};
  if (s.host.empty()) return Error{"the host name is empty"};
  if (s.endpoints.empty()) return Error{"no endpoint is configured"};
  const auto& l = s.limits;
  // A zero here would reject every message or value; unlike other limits, zero never means "no
  // limit" for these.
  if (l.max_message_size == 0 || l.max_chunk_count == 0 || l.max_array_length == 0 ||
      l.max_string_length == 0 || l.max_byte_string_length == 0) {
    return Error{"the message, chunk, array, string and byte-string limits must be above 0"};
  }
  // Both buffers must be at least 8192 bytes; for example 4096 for either is rejected.
  if (l.send_buffer_size < 8192 || l.receive_buffer_size < 8192) {
    return Error{"the send and receive buffers must hold at least 8192 bytes"};
  }
  // Seeded with the anonymous id, so an endpoint may name it without any add_user_token call.
  // Registering that id yourself is rejected just below.
  std::set<std::string> tokens{kAnonymousTokenId};
  for (const auto& [id, token] : s.user_tokens) {
    if (id == kAnonymousTokenId) return Error{fmt::format("the user token id {} is reserved", id)};
    // Certificate user tokens are not built; a silent password-only login
    // in their place would be wrong.
    if (token.certificate)
      return Error{fmt::format("user token {}: certificate user tokens are not supported", id)};
    tokens.insert(id);
  }
  for (const auto& [id, e] : s.endpoints) {
    // The empty check comes first, so front() is never called on an empty path.
    if (e.path.empty() || e.path.front() != '/')
      return Error{fmt::format("endpoint {}: the path must start with /", id)};
    if (e.user_token_ids.empty())
      return Error{fmt::format("endpoint {} accepts no user token", id)};
    for (const auto& t : e.user_token_ids) {
      if (!tokens.count(t))
        return Error{fmt::format("endpoint {} names the unknown user token {}", id, t)};
    }
    const bool none_policy = e.policy == SecurityPolicy::None;
    const bool none_mode = e.mode == MessageSecurityMode::None;
    // A None policy needs the None mode, and a secured policy needs a secured mode; Invalid is
    // never accepted. A secured policy with mode None gives none_policy false and none_mode true,
    // so it fails.
    if (none_policy != none_mode || e.mode == MessageSecurityMode::Invalid) {
      return Error{fmt::format("endpoint {}: the security mode does not fit the policy", id)};
    }
  }
  if (s.discovery_urls.empty())
    s.discovery_urls.push_back(s.endpoint_url(s.endpoints.front().second.path));
  // make_shared is needed because the core's initialise uses weak_from_this. Resetting settings_
  // leaves the builder without settings afterwards.
  auto core = std::make_shared<server::ServerCore>(std::move(s));
  settings_.reset();
  // initialise reports success as an empty string; any text is the error.
  if (auto problem = core->initialise(); !problem.empty()) return Error{std::move(problem)};
  Server server(core);
  ServerHandle handle(core);
  return std::pair<Server, ServerHandle>(std::move(server), std::move(handle));
}

}  // namespace opcua
