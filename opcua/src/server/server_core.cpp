#include "server/server_core.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if !defined(_WIN32)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#endif

#include "ns0/ns0_manager.h"
#include "opcua/encoding/services.h"
#include "opcua/log.h"
#include "opcua/ns0_ids.h"
#include "opcua/status_codes.h"
#include "server/log_limiter.h"
#include "server/manager_call.h"
#include "server/services.h"
#include "server/session_manager.h"
#include "subscription/service.h"
#include "transport/connection_read.h"
#include "transport/page_pool.h"

namespace opcua::server {

namespace {

// A large Read or Publish allocates and frees a few hundred KiB per request.
// glibc's default policy hands such blocks back to the kernel at once (mmap
// above 128 KiB, trimming of the heap top above twice that), so every request
// pays page faults on fresh pages: measured, that more than doubled the CPU
// time per value read. Blocks up to 4 MiB stay in the heap and up to 2 MiB of
// free heap top is kept per arena, enough for the requests in between; more
// goes back, as each loop's thread has an arena of its own and a burst (a
// hundred thousand monitored items created, their notification messages)
// would otherwise stay resident in every one of them: with 32 MiB kept, a
// monitored item cost about 100 B more resident memory, with no gain in CPU
// per value read; with 4 MiB, still about 50 B more (six arenas, each about
// 4 MiB free at its top), for some hundred page faults a second fewer while
// 100,000 notifications a second go out. (A periodic malloc_trim was tried as
// well: it took tens to hundreds of milliseconds per call under load, and it
// cannot trim the top of a thread's arena anyway.) This is the whole
// process's allocator policy, so only an application that asks for it gets
// it (`ServerBuilder::tune_allocator`).
void keep_request_memory() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 2 << 20);
  });
#endif
}

// Hands the free memory of every arena back to the system. The allocator
// keeps what a thread freed for that thread's next requests, and freed
// blocks between ones still in use are never given back on their own: after
// a thousand peers went at once (a port scan, a client fleet that lost its
// network) the process would stay at the size of their peak for good.
// Where the allocator has no such call (Windows' heap decommits free pages
// itself) only the connections' page pool gives back its empty slabs.
void give_back_free_memory() {
  tcp::PagePool::shared().release();
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// Warns when the process may open fewer descriptors than the server may
// hold connections (plus a margin for listeners, logs and files): accepts
// would then fail with no client served.
void warn_on_descriptor_limit(std::size_t connections) {
#if defined(RLIMIT_NOFILE)
  constexpr std::size_t kMargin = 64;
  rlimit limit{};
  if (connections == 0 || getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return;
  if (limit.rlim_cur < connections + kMargin) {
    log(LogLevel::Warn, "opcua::tcp",
        "the process may open {} files, fewer than the {} connections the server allows plus "
        "{}; raise the limit (ulimit -n) or lower the connection limit",
        static_cast<std::uint64_t>(limit.rlim_cur), connections, kMargin);
  }
#else
  (void)connections;
#endif
}

// Where the system offers it, the listener reports a connection only once
// its first bytes came: a UA client speaks first, so accepting it and
// answering its Hello take one wake-up of the server, and a peer that
// connects and says nothing holds no descriptor meanwhile. After about `wait`
// such a peer is reported all the same, and the Hello deadline runs from then.
// True when the listener does so.
bool accept_with_first_bytes(asio::ip::tcp::acceptor& acceptor, std::chrono::milliseconds wait) {
#if defined(TCP_DEFER_ACCEPT)
  const int seconds = static_cast<int>(std::max<std::int64_t>(1, (wait.count() + 999) / 1000));
  if (::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds,
                   sizeof seconds) != 0) {
    log(LogLevel::Debug, "opcua::tcp", "the listener reports connections before their Hello");
    return false;
  }
  return true;
#else
  (void)acceptor;
  (void)wait;
  return false;
#endif
}

// Requests and responses are written whole, one send each: Nagle's
// algorithm would only hold a response back until the peer acknowledges the
// one before. Linux hands a listener's TCP_NODELAY on to every connection it
// accepts, which spares a system call per connection: TcpListener::bind sets
// it before listening (set here, it would miss the connections that came
// before the run). True when the accepted sockets come with it.
bool accepted_without_delay(asio::ip::tcp::acceptor& acceptor) {
#if defined(__linux__)
  asio::ip::tcp::no_delay option;
  std::error_code ec;
  acceptor.get_option(option, ec);
  return !ec && option.value();
#else
  (void)acceptor;
  return false;
#endif
}

}  // namespace

std::string Settings::endpoint_url(const std::string& path) const {
  return fmt::format("opc.tcp://{}:{}{}", host, port, path);
}

ServerCore::ServerCore(Settings settings)
    : settings_(std::move(settings)),
      sessions_(std::make_unique<SessionManager>(
          settings_.limits.max_sessions, settings_.limits.max_continuation_points_per_session,
          std::chrono::milliseconds(settings_.limits.session_activation_timeout_ms))),
      partial_budget_(std::make_shared<tcp::ByteBudget>(
          static_cast<std::size_t>(settings_.limits.max_partial_message_bytes))),
      response_budget_(std::make_shared<tcp::ByteBudget>(
          static_cast<std::size_t>(settings_.limits.max_queued_response_bytes))) {}

ServerCore::~ServerCore() = default;

std::string ServerCore::init_security() {
  auto store =
      crypto::PkiStore::open(settings_.pki_dir, settings_.limits.max_rejected_certificates);
  if (!store) return store.error();
  pki_ = *store;
  std::string problem;
  own_ = pki_->own_certificate(
      settings_.certificate_path, settings_.private_key_path, settings_.create_self_signed,
      {settings_.application_name, settings_.application_uri, settings_.host}, problem);
  if (own_) return {};
  // Without a certificate only None endpoints that take anonymous logins
  // work: a password is always encrypted with the server's key.
  std::vector<std::string> broken;
  bool usable = false;
  for (const auto& [id, e] : settings_.endpoints) {
    const bool anonymous_only = e.policy == SecurityPolicy::None &&
                                std::find(e.user_token_ids.begin(), e.user_token_ids.end(),
                                          kAnonymousTokenId) != e.user_token_ids.end();
    usable = usable || anonymous_only;
    if (e.policy != SecurityPolicy::None) broken.push_back(id);
  }
  if (!usable) {
    return fmt::format("the server certificate is not available ({}) and every endpoint needs it",
                       problem);
  }
  if (!broken.empty()) {
    // A None endpoint still serves anonymous clients, but a password is
    // always encrypted with the server's key: say so when accounts exist.
    log(LogLevel::Error, "opcua::pki",
        "the server certificate is not available ({}); these endpoints cannot work: {}{}", problem,
        fmt::join(broken, ", "), settings_.user_tokens.empty() ? "" : "; user names cannot log in");
  } else {
    log(LogLevel::Warn, "opcua::pki",
        "the server certificate is not available ({}); user names cannot log in", problem);
  }
  return {};
}

bool ServerCore::offers_policy(SecurityPolicy policy) const {
  return std::any_of(settings_.endpoints.begin(), settings_.endpoints.end(),
                     [&](const auto& e) { return e.second.policy == policy; });
}

std::string ServerCore::initialise() {
  if (auto problem = init_security(); !problem.empty()) return problem;
  namespaces_.add(settings_.application_uri);
  // The stack's own manager of the standard namespace comes first. It holds
  // the core weakly: the core owns the manager.
  std::weak_ptr<ServerCore> weak = weak_from_this();
  managers_.push_back(std::make_shared<Ns0Manager>(
      [weak](std::uint32_t id, const RequestContext* context) -> std::optional<DataValue> {
        if (auto core = weak.lock()) return core->dynamic_value(id, context);
        return std::nullopt;
      },
      [weak](const RequestContext& context, CallItem& item) {
        if (auto core = weak.lock()) core->call_server_method(context, item);
      }));
  ServerContext context{namespaces_, types_};
  const std::size_t own_managers = managers_.size();
  for (auto& builder : settings_.manager_builders) {
    auto manager = builder->build(context);
    if (!manager) return "a node manager builder returned no manager";
    managers_.push_back(std::move(manager));
  }
  settings_.manager_builders.clear();
  for (auto& manager : managers_) manager->start(context);
  init_subscriptions(own_managers);
  return {};
}

NodeManager* ServerCore::owner_of(const NodeId& node) const {
  for (const auto& manager : managers_) {
    if (manager->is_own_node(node)) return manager.get();
  }
  return nullptr;
}

std::optional<SubscriptionCounts> ServerCore::try_subscription_counts(
    std::uint32_t session_id) const {
  if (!sessions_->find_by_id(session_id)) return std::nullopt;
  return subscription_counts(session_id);
}

std::optional<DataValue> ServerCore::dynamic_value(std::uint32_t id,
                                                   const RequestContext* context) {
  const auto& s = settings_;
  const auto& l = s.limits;
  auto u32 = [](std::uint64_t v) { return DataValue(Variant(clamp_u32(v))); };
  auto u16 = [](std::uint64_t v) {
    return DataValue(Variant(static_cast<std::uint16_t>(v > 0xFFFF ? 0xFFFF : v)));
  };
  auto str = [](const String& v) { return DataValue(Variant(v)); };
  // The tighter of two limits, each 0 for "no limit".
  auto tighter = [](std::uint64_t a, std::uint64_t b) {
    return a == 0 || (b != 0 && b < a) ? b : a;
  };
  const auto now = DateTime::now();
  switch (id) {
    case ns0::Server_NamespaceArray: {
      std::vector<String> uris;
      for (auto& u : namespaces_.uris()) uris.emplace_back(u);
      return DataValue(Variant::array(std::move(uris)));
    }
    case ns0::Server_ServerArray:
      return DataValue(Variant::array(std::vector<String>{String(s.application_uri)}));
    case ns0::Server_ServerStatus: {
      ServerStatusDataType st;
      st.start_time = DateTime::from_system_time(start_time_);
      st.current_time = now;
      st.state = cancelled() ? ServerState::Shutdown : ServerState::Running;
      st.build_info = s.build_info;
      return DataValue(Variant(make_extension_object(std::move(st))));
    }
    case ns0::Server_ServerStatus_BuildInfo:
      return DataValue(Variant(make_extension_object(s.build_info)));
    case ns0::Server_ServerDiagnostics_ServerDiagnosticsSummary: {
      ServerDiagnosticsSummaryDataType d;
      d.current_session_count = clamp_u32(sessions_->count());
      d.cumulated_session_count = diagnostics_.cumulated_sessions.load();
      d.security_rejected_session_count = diagnostics_.security_rejected_sessions.load();
      d.rejected_session_count = diagnostics_.rejected_sessions.load();
      d.session_timeout_count = diagnostics_.session_timeouts.load();
      d.session_abort_count = diagnostics_.session_aborts.load();
      d.security_rejected_requests_count = diagnostics_.security_rejected_requests.load();
      d.rejected_requests_count = diagnostics_.rejected_requests.load();
      const auto subscriptions = subscription_summary();
      d.current_subscription_count = subscriptions[0];
      d.cumulated_subscription_count = subscriptions[1];
      d.publishing_interval_count = subscriptions[2];
      return DataValue(Variant(make_extension_object(std::move(d))));
    }
    // Filled only while diagnostics are on; off, the namespace answers an
    // empty array.
    case ns0::Server_ServerDiagnostics_SessionsDiagnosticsSummary_SessionDiagnosticsArray: {
      if (!s.diagnostics) return std::nullopt;
      std::vector<ExtensionObject> entries;
      for (auto& d : session_diagnostics()) entries.push_back(make_extension_object(std::move(d)));
      return DataValue(Variant::array(std::move(entries)));
    }
    // It tells who is connected as whom with which certificate: only for
    // authorised users over encrypted channels (OPC UA Part 5, 6.3.4). A
    // refused read counts as an unauthorised request of its session.
    case ns0::Server_ServerDiagnostics_SessionsDiagnosticsSummary_SessionSecurityDiagnosticsArray: {
      if (!s.diagnostics) return std::nullopt;
      if (!may_read_security_diagnostics(context)) {
        if (context) {
          if (auto entry = sessions_->find_by_id(context->session_id))
            entry->unauthorized_requests.fetch_add(1, std::memory_order_relaxed);
        }
        return DataValue::from_status(status::BadUserAccessDenied);
      }
      std::vector<ExtensionObject> entries;
      for (auto& d : session_security_diagnostics())
        entries.push_back(make_extension_object(std::move(d)));
      return DataValue(Variant::array(std::move(entries)));
    }
    case ns0::Server_ServerDiagnostics_SubscriptionDiagnosticsArray: {
      if (!s.diagnostics) return std::nullopt;
      std::vector<ExtensionObject> entries;
      for (auto& d : subscription_diagnostics())
        entries.push_back(make_extension_object(std::move(d)));
      return DataValue(Variant::array(std::move(entries)));
    }
    case ns0::Server_ServerStatus_StartTime:
      return DataValue(Variant(DateTime::from_system_time(start_time_)));
    case ns0::Server_ServerStatus_CurrentTime:
      return DataValue(Variant(now));
    case ns0::Server_ServerStatus_State:
      return DataValue(Variant(
          static_cast<std::int32_t>(cancelled() ? ServerState::Shutdown : ServerState::Running)));
    case ns0::Server_ServerStatus_BuildInfo_ProductName:
      return str(s.build_info.product_name);
    case ns0::Server_ServerStatus_BuildInfo_ProductUri:
      return str(s.build_info.product_uri);
    case ns0::Server_ServerStatus_BuildInfo_ManufacturerName:
      return str(s.build_info.manufacturer_name);
    case ns0::Server_ServerStatus_BuildInfo_SoftwareVersion:
      return str(s.build_info.software_version);
    case ns0::Server_ServerStatus_BuildInfo_BuildNumber:
      return str(s.build_info.build_number);
    case ns0::Server_ServerStatus_BuildInfo_BuildDate:
      return DataValue(Variant(s.build_info.build_date));
    case ns0::Server_ServerStatus_SecondsTillShutdown:
      return DataValue(Variant(std::uint32_t{0}));
    case ns0::Server_ServerStatus_ShutdownReason:
      return DataValue(Variant(LocalizedText()));
    case ns0::Server_ServiceLevel:
      return DataValue(Variant(static_cast<std::uint8_t>(cancelled() ? 0 : 255)));
    case ns0::Server_Auditing:
      return DataValue(Variant(false));
    case ns0::Server_ServerCapabilities_ServerProfileArray:
      // The profile the stack meets: sessions, subscriptions, security None
      // (not yet the security policies of the larger profiles).
      return DataValue(Variant::array(std::vector<String>{
          String("http://opcfoundation.org/UA-Profile/Server/MicroEmbeddedDevice2017")}));
    case ns0::Server_ServerRedundancy_RedundancySupport:
      return DataValue(Variant(std::int32_t{0}));  // None
    case ns0::Server_ServerCapabilities_LocaleIdArray: {
      std::vector<String> locales;
      for (auto& l2 : s.locale_ids) locales.emplace_back(l2);
      return DataValue(Variant::array(std::move(locales)));
    }
    case ns0::Server_ServerCapabilities_MinSupportedSampleRate:
      // The stack samples its own nodes no faster than this.
      return DataValue(Variant(
          subscriptions_ ? subscriptions_->engine()->limits().min_sampling_interval_ms : 0.0));
    case ns0::Server_ServerCapabilities_MaxBrowseContinuationPoints:
      return u16(l.max_continuation_points_per_session);
    case ns0::Server_ServerCapabilities_MaxQueryContinuationPoints:
    case ns0::Server_ServerCapabilities_MaxHistoryContinuationPoints:
      return DataValue(Variant(std::uint16_t{0}));
    case ns0::Server_ServerCapabilities_MaxArrayLength:
      return u32(l.max_array_length);
    case ns0::Server_ServerCapabilities_MaxStringLength:
      return u32(l.max_string_length);
    case ns0::Server_ServerCapabilities_MaxByteStringLength:
      return u32(l.max_byte_string_length);
    case ns0::Server_ServerCapabilities_OperationLimits_MaxNodesPerRead:
      return u32(l.max_nodes_per_read);
    case ns0::Server_ServerCapabilities_OperationLimits_MaxNodesPerWrite:
      return u32(l.max_nodes_per_write);
    case ns0::Server_ServerCapabilities_OperationLimits_MaxNodesPerMethodCall:
      return u32(l.max_nodes_per_method_call);
    case ns0::Server_ServerCapabilities_OperationLimits_MaxNodesPerBrowse:
      return u32(l.max_nodes_per_browse);
    case ns0::Server_ServerCapabilities_OperationLimits_MaxNodesPerRegisterNodes:
      return u32(l.max_nodes_per_register_nodes);
    case ns0::Server_ServerCapabilities_OperationLimits_MaxNodesPerTranslateBrowsePathsToNodeIds:
      return u32(l.max_nodes_per_translate);
    case ns0::Server_ServerCapabilities_OperationLimits_MaxMonitoredItemsPerCall:
      return u32(l.max_monitored_items_per_call);
    case ns0::Server_ServerCapabilities_OperationLimits_MaxNodesPerHistoryReadData:
    case ns0::Server_ServerCapabilities_OperationLimits_MaxNodesPerHistoryReadEvents:
    case ns0::Server_ServerCapabilities_OperationLimits_MaxNodesPerHistoryUpdateData:
    case ns0::Server_ServerCapabilities_OperationLimits_MaxNodesPerHistoryUpdateEvents:
    case ns0::Server_ServerCapabilities_OperationLimits_MaxNodesPerNodeManagement:
      return u32(0);
    case ns0::Server_ServerCapabilities_MaxSessions:
      return u32(l.max_sessions);
    // A session, or a subscription, can hold no more than the whole server.
    case ns0::Server_ServerCapabilities_MaxSubscriptionsPerSession:
      return u32(tighter(l.max_subscriptions_per_session, l.max_subscriptions));
    case ns0::Server_ServerCapabilities_MaxMonitoredItemsPerSubscription:
      return u32(tighter(l.max_monitored_items_per_sub, l.max_monitored_items));
    case ns0::Server_ServerCapabilities_MaxSubscriptions:
      return u32(l.max_subscriptions);
    case ns0::Server_ServerCapabilities_MaxMonitoredItems:
      return u32(l.max_monitored_items);
    case ns0::Server_ServerCapabilities_MaxMonitoredItemsQueueSize:
      return u32(subscriptions_ ? subscriptions_->engine()->limits().max_queue_size : 0);
    // The stack serves no events, so no event filter has clauses.
    case ns0::Server_ServerCapabilities_MaxSelectClauseParameters:
    case ns0::Server_ServerCapabilities_MaxWhereClauseParameters:
      return u32(0);
    case ns0::Server_ServerDiagnostics_EnabledFlag:
      return DataValue(Variant(s.diagnostics));
    case ns0::Server_ServerDiagnostics_ServerDiagnosticsSummary_ServerViewCount:
      return u32(0);
    case ns0::Server_ServerDiagnostics_ServerDiagnosticsSummary_CurrentSessionCount:
      return u32(sessions_->count());
    case ns0::Server_ServerDiagnostics_ServerDiagnosticsSummary_CumulatedSessionCount:
      return u32(diagnostics_.cumulated_sessions.load());
    case ns0::Server_ServerDiagnostics_ServerDiagnosticsSummary_SecurityRejectedSessionCount:
      return u32(diagnostics_.security_rejected_sessions.load());
    case ns0::Server_ServerDiagnostics_ServerDiagnosticsSummary_RejectedSessionCount:
      return u32(diagnostics_.rejected_sessions.load());
    case ns0::Server_ServerDiagnostics_ServerDiagnosticsSummary_SessionTimeoutCount:
      return u32(diagnostics_.session_timeouts.load());
    case ns0::Server_ServerDiagnostics_ServerDiagnosticsSummary_SessionAbortCount:
      return u32(diagnostics_.session_aborts.load());
    case ns0::Server_ServerDiagnostics_ServerDiagnosticsSummary_PublishingIntervalCount:
      return u32(subscription_summary()[2]);
    case ns0::Server_ServerDiagnostics_ServerDiagnosticsSummary_CurrentSubscriptionCount:
      return u32(subscription_summary()[0]);
    case ns0::Server_ServerDiagnostics_ServerDiagnosticsSummary_CumulatedSubscriptionCount:
      return u32(subscription_summary()[1]);
    case ns0::Server_ServerDiagnostics_ServerDiagnosticsSummary_SecurityRejectedRequestsCount:
      return u32(diagnostics_.security_rejected_requests.load());
    case ns0::Server_ServerDiagnostics_ServerDiagnosticsSummary_RejectedRequestsCount:
      return u32(diagnostics_.rejected_requests.load());
    default:
      return std::nullopt;
  }
}

Result<RunOk> ServerCore::run(TcpListener listener) {
  if (ran_.exchange(true)) return Error{"the server has already run"};
  if (cancelled_) return RunOk{};
  if (settings_.tune_allocator) keep_request_memory();
  const std::size_t threads = settings_.threads != 0
                                  ? settings_.threads
                                  : std::max(1u, std::thread::hardware_concurrency());
  // One single-threaded event loop per thread. A connection, its reads,
  // writes and all its requests stay on one loop: a request is served on
  // the thread that read it, and a manager operation that suspends resumes
  // there, so that a small request costs no hand-off between threads. The
  // connections are spread over the loops; the first loop also accepts and
  // runs the housekeeping and the publishing clock.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
  for (std::size_t i = 0; i < threads; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    busy.push_back(asio::make_work_guard(*loops.back()));
  }
  auto& io = *loops.front();
  auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(io);
  try {
    acceptor->assign(listener.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4(),
                     static_cast<asio::ip::tcp::acceptor::native_handle_type>(listener.release()));
  } catch (const std::system_error& e) {
    return Error{fmt::format("cannot take the listener: {}", e.what())};
  }
  const bool hello_on_accept = accept_with_first_bytes(
      *acceptor, std::chrono::milliseconds(settings_.limits.hello_timeout_ms));
  const bool no_delay_inherited = accepted_without_delay(*acceptor);
  {
    std::lock_guard lock(run_mutex_);
    if (cancelled_) return RunOk{};
    io_ = &io;
    loops_ = &loops;
    acceptor_ = acceptor.get();
    running_ = true;
  }
  log(LogLevel::Info, "opcua::server", "serving on port {} with {} threads", listener.port(),
      threads);
  asio::co_spawn(io, accept_loop(*acceptor, hello_on_accept, no_delay_inherited), asio::detached);
  asio::co_spawn(io, housekeeping(), asio::detached);
  start_subscription_clock(io);

  auto worker = [](asio::io_context& loop) {
    const SpareBuffersScope spares;
    for (;;) {
      try {
        loop.run();
        return;
      } catch (const std::exception& e) {
        // A handler that throws is a fault of ours; log it and keep serving.
        log(LogLevel::Error, "opcua::server", "unexpected error in a server task: {}", e.what());
      }
    }
  };
  std::vector<std::thread> pool;
  for (std::size_t i = 1; i < threads; ++i) pool.emplace_back(worker, std::ref(*loops[i]));
  worker(io);
  for (auto& t : pool) t.join();
  // A blocking manager operation still running resumes its request on its
  // loop when it ends: the loops stay until none is left.
  for (auto& loop : loops) {
    auto& calls = asio::use_service<BlockingCalls>(*loop);
    if (const auto n = calls.in_flight(); n != 0) {
      log(LogLevel::Info, "opcua::server", "waiting for {} blocking manager operations to end", n);
      calls.wait_until_none();
    }
  }
  {
    std::lock_guard lock(run_mutex_);
    io_ = nullptr;
    loops_ = nullptr;
    acceptor_ = nullptr;
    running_ = false;
  }
  sessions_->remove_all();
  stop_subscriptions();
  // What is left of the first loop (the accept loop's frame holds a socket
  // of another loop) goes before the other loops.
  busy.clear();
  acceptor.reset();
  loops.front().reset();
  return RunOk{};
}

void ServerCore::cancel() {
  std::lock_guard lock(run_mutex_);
  if (cancelled_.exchange(true)) return;
  if (io_) {
    auto self = shared_from_this();
    asio::co_spawn(
        *io_, [self] { return self->drain_and_stop(); }, asio::detached);
  }
}

bool ServerCore::all_written() {
  if (requests_in_flight_.load() != 0) return false;
  std::lock_guard lock(connections_mutex_);
  for (auto& weak : connections_) {
    if (auto c = weak.lock(); c && !c->flushed()) return false;
  }
  return true;
}

asio::awaitable<void> ServerCore::drain_and_stop() {
  std::error_code ignored;
  if (acceptor_) acceptor_->close(ignored);
  try {
    // Parked Publish requests are answered now, with each subscription's
    // status change, while their connections can still carry them.
    if (subscriptions_) co_await subscriptions_->shutdown(internal_context());
    // A client that does not read must not hold up the shutdown: the wait
    // for the answers to be written is bounded.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(settings_.limits.shutdown_flush_ms);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!all_written() && std::chrono::steady_clock::now() < deadline) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
  } catch (const std::exception& e) {
    log(LogLevel::Error, "opcua::server", "shutdown of the subscriptions failed: {}", e.what());
  }
  stop_everything();
}

void ServerCore::stop_everything() {
  // Runs on the io_context: closes the listener and every connection, then
  // stops the threads.
  std::error_code ignored;
  if (acceptor_) acceptor_->close(ignored);
  std::vector<std::shared_ptr<tcp::Connection>> live;
  {
    std::lock_guard lock(connections_mutex_);
    for (auto& weak : connections_) {
      if (auto c = weak.lock()) live.push_back(std::move(c));
    }
    connections_.clear();
  }
  for (auto& c : live) c->close();
  for (auto& loop : *loops_) loop->stop();
}

std::size_t ServerCore::connection_limit() const {
  const auto& l = settings_.limits;
  if (l.max_connections == 0) return 0;
  // One more than the sessions: a full server still takes the connection
  // that closes or re-activates a session.
  if (l.max_sessions != 0 && l.max_connections <= l.max_sessions) return l.max_sessions + 1;
  return l.max_connections;
}

bool ServerCore::admit(const std::shared_ptr<tcp::Connection>& connection) {
  const auto limit = connection_limit();
  std::shared_ptr<tcp::Connection> evicted;
  {
    std::lock_guard lock(connections_mutex_);
    std::erase_if(connections_, [](const std::weak_ptr<tcp::Connection>& w) {
      const auto c = w.lock();
      return !c || c->closed();
    });
    if (limit != 0 && connections_.size() >= limit) {
      // The oldest connection that carries no activated session goes: idle
      // or half-open connections must not lock every client out.
      const auto bound = sessions_->activated_channels();
      auto oldest = connections_.end();
      for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        const auto c = it->lock();
        if (!c || std::find(bound.begin(), bound.end(), c->channel_id()) != bound.end()) continue;
        if (oldest == connections_.end() || c->opened_at() < oldest->lock()->opened_at())
          oldest = it;
      }
      if (oldest == connections_.end()) return false;
      evicted = oldest->lock();
      connections_.erase(oldest);
    }
    connections_.push_back(connection);
  }
  if (evicted) {
    log(LogLevel::Info, "opcua::tcp",
        "connection limit reached; closing the oldest connection "
        "without an activated session");
    evicted->fail(tcp::code::BadTcpServerTooBusy, "making room for another connection");
  }
  return true;
}

asio::awaitable<void> ServerCore::accept_loop(asio::ip::tcp::acceptor& acceptor,
                                              bool hello_on_accept, bool no_delay_inherited) {
  tcp::ConnectionSettings cs;
  cs.limits.receive_buffer_size = settings_.limits.receive_buffer_size;
  cs.limits.send_buffer_size = settings_.limits.send_buffer_size;
  cs.limits.max_message_size = clamp_u32(settings_.limits.max_message_size);
  cs.limits.max_chunk_count = clamp_u32(settings_.limits.max_chunk_count);
  cs.hello_timeout = std::chrono::milliseconds(settings_.limits.hello_timeout_ms);
  cs.chunk_timeout = std::chrono::milliseconds(settings_.limits.chunk_timeout_ms);
  cs.write_budget = response_budget_;
  cs.counts_what_is_left = tcp::accepted_counting(acceptor);
  warn_on_descriptor_limit(connection_limit());
  asio::steady_timer pause(acceptor.get_executor());
  // Counts from the first failure, not from the clock's zero: on a machine
  // up for less than 10 s a time of zero would hold the first report back.
  LogLimiter accept_failures;
  std::size_t next_loop = 0;
  std::error_code unknown;
  const auto protocol = acceptor.local_endpoint(unknown).protocol();
  if (unknown) hello_on_accept = false;
  // The handshakes this loop keeps (see ServerLimits), shared with their
  // connections, which give their slot back.
  const auto keep = unknown ? 0u : settings_.limits.accept_loop_handshakes;
  const auto slots = std::make_shared<tcp::ByteBudget>(keep);
  while (!cancelled_) {
    // Round the loops: each new connection goes to the next one. A
    // connection that comes with its Hello is accepted on this loop, which
    // answers the Hello, and then moves to its own: registered there with
    // bytes waiting, it would wake that loop for nothing. While few
    // handshakes are kept here, it stays until its channel is open.
    auto& loop = *(*loops_)[next_loop++ % loops_->size()];
    const bool elsewhere = &loop != &asio::query(acceptor.get_executor(), asio::execution::context);
    const bool move = elsewhere && (hello_on_accept || keep != 0);
    asio::ip::tcp::socket socket(move ? acceptor.get_executor() : loop.get_executor());
    std::error_code ec;
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (cancelled_ || ec == asio::error::operation_aborted) break;
      // Out of descriptors (or another passing failure): retrying at once
      // would spin; the pause lets connections close meanwhile. Logged at
      // most every 10 s, with the count of those in between.
      if (const auto unlogged = accept_failures.pass()) {
        log(LogLevel::Warn, "opcua::tcp", "accept failed: {}{}", ec.message(),
            *unlogged ? fmt::format(" (and {} times since the last report)", *unlogged) : "");
      }
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (!no_delay_inherited) socket.set_option(asio::ip::tcp::no_delay(true), ec);
    const bool kept = move && keep != 0 && slots->take(1);
    auto connection =
        move ? std::make_shared<tcp::Connection>(std::move(socket), cs, loop.get_executor(),
                                                 protocol, kept ? slots : nullptr)
             : std::make_shared<tcp::Connection>(std::move(socket), cs);
    if (!admit(connection)) {
      // No need to wait for the peer's Hello: tell it at once and close.
      connection->fail(tcp::code::BadTcpServerTooBusy, "too many connections");
      continue;
    }
    connection->start(make_channel(shared_from_this(), connection));
  }
}

std::size_t ServerCore::forget_closed_connections() {
  std::lock_guard lock(connections_mutex_);
  return std::erase_if(connections_, [](const std::weak_ptr<tcp::Connection>& w) {
    const auto c = w.lock();
    return !c || c->closed();
  });
}

std::size_t ServerCore::listed_connections() {
  std::lock_guard lock(connections_mutex_);
  return connections_.size();
}

asio::awaitable<void> ServerCore::housekeeping() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  ReclaimWatch reclaimed;
  // A client that subscribes tens of thousands of items at once sends
  // CreateMonitoredItems calls of several MiB; decoding and answering them,
  // and the first notifications of every item, leave free memory between
  // the items' records, which the allocator policy above keeps for the
  // requests to come. Once such a mass of items has been created (or
  // deleted) and three seconds passed without more (the items' first values
  // are sent by then), the free part goes back: measured, 15-30 % of the
  // resident memory per subscribed item at 100,000 items. Reads and
  // notifications never make a wave; one give-back costs tens of
  // milliseconds with a heap of some hundred MiB.
  constexpr std::size_t kItemWave = 10000;
  constexpr std::size_t kItemWaveQuietLooks = 6;
  ReclaimWatch item_wave(kItemWave, kItemWaveQuietLooks);
  std::uint64_t turnover = 0;
  while (!cancelled_) {
    timer.expires_after(std::chrono::milliseconds(500));
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A closed connection is listed until the next accept otherwise, and
    // the list's reference keeps the connection's memory.
    const auto closed = forget_closed_connections();
    // Named, not a temporary of the range-for: g++ 12 does not keep such a
    // temporary alive across the co_await in the loop body.
    auto expired = sessions_->remove_expired(std::chrono::steady_clock::now());
    const std::uint64_t now_turnover =
        subscriptions_ ? subscriptions_->engine()->item_turnover() : 0;
    const auto items =
        static_cast<std::size_t>(now_turnover - std::exchange(turnover, now_turnover));
    const bool peers_gone = reclaimed.ended_wave(closed + expired.size());
    if (item_wave.ended_wave(items) || peers_gone) {
      give_back_free_memory();
      ++memory_given_back_;
    }
    for (auto& entry : expired) {
      diagnostics_.session_timeouts++;
      log(LogLevel::Info, "opcua::session", "session {} timed out", entry->id());
      entry->continuation_points.clear();
      co_await end_session_subscriptions(entry->id());
    }
    co_await end_orphaned_subscriptions();
  }
}

}  // namespace opcua::server
