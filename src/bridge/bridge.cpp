#include "bridge/bridge.h"

#include <asio.hpp>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "config/internal.h"
#include "log/logging.h"
#include "opcua/address_space.h"
#ifdef _WIN32
#include "platform/win32.h"
#endif
#include "base/thread_name.h"
#include "bridge/publication.h"
#include "bridge/server_build.h"
#include "nodemanager/alias.h"
#include "nodemanager/browse_cache.h"
#include "nodemanager/nodemanager.h"
#include "worker/status.h"
#include "worker/worker.h"

namespace korvo {

// ---------------------------------------------------------------------------
// The server task

struct ServerTask::State {
  enum class Gate { Parked, Open, Closed };
  std::mutex mutex;
  std::condition_variable changed;
  Gate gate = Gate::Parked;
  Body body;
  Result<void> outcome;
  bool finished = false;
};

namespace {

Result<void> run_body(ServerTask::Body& body) {
  try {
    auto ran = body();
    if (!ran) return Error(fmt::format("OPC UA server failed: {}", ran.error()));
    return {};
  } catch (const std::exception& e) {
    return Error(fmt::format("OPC UA server task panicked: {}", e.what()));
  } catch (...) {
    return Error("OPC UA server task panicked: unknown exception");
  }
}

}  // namespace

Result<ServerTask> ServerTask::spawn(Body body) {
  ServerTask task;
  task.state_ = std::make_shared<State>();
  task.state_->body = std::move(body);
  try {
    task.thread_ = std::thread([state = task.state_] {
      set_current_thread_name("ua-server");
      Body body;
      bool run = false;
      {
        std::unique_lock lock(state->mutex);
        state->changed.wait(lock, [&] { return state->gate != State::Gate::Parked; });
        run = state->gate == State::Gate::Open;
        body = std::move(state->body);
      }
      Result<void> outcome;
      if (run) outcome = run_body(body);
      // The server and its listener go here, on this thread, before the
      // outcome is published.
      body = nullptr;
      std::lock_guard lock(state->mutex);
      state->outcome = std::move(outcome);
      state->finished = true;
      state->changed.notify_all();
    });
  } catch (const std::system_error& e) {
    return Error(e.code().message()).context("cannot create the async runtime");
  }
  return task;
}

ServerTask& ServerTask::operator=(ServerTask&& other) noexcept {
  if (this != &other) {
    this->~ServerTask();
    new (this) ServerTask(std::move(other));
  }
  return *this;
}

ServerTask::~ServerTask() {
  if (thread_.joinable()) close();
}

void ServerTask::open() {
  std::lock_guard lock(state_->mutex);
  if (state_->gate == State::Gate::Parked) state_->gate = State::Gate::Open;
  state_->changed.notify_all();
}

void ServerTask::close() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->gate == State::Gate::Parked) state_->gate = State::Gate::Closed;
    state_->changed.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

Result<void> ServerTask::join() {
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(state_->mutex);
  return std::move(state_->outcome);
}

bool ServerTask::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->finished; });
}

void ServerTask::abandon() {
  if (!thread_.joinable()) return;
  {
    // Should it still be parked, it ends without running.
    std::lock_guard lock(state_->mutex);
    if (state_->gate == State::Gate::Parked) state_->gate = State::Gate::Closed;
    state_->changed.notify_all();
  }
  thread_.detach();
}

void ThreadEnd::set() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

bool ThreadEnd::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return ended_; });
}

// ---------------------------------------------------------------------------
// The listener

Result<std::vector<std::string>> resolve_host(const std::string& host) {
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  std::error_code ec;
  const auto results = resolver.resolve(host, "", ec);
  if (ec) return Error(ec.message());
  std::vector<std::string> out;
  for (const auto& entry : results) out.push_back(entry.endpoint().address().to_string());
  return out;
}

Result<opcua::TcpListener> bind_listener(const std::string& bind, std::uint16_t port,
                                         const Resolver& resolve) {
  const auto context = fmt::format("cannot listen on {}:{}", bind, port);
  std::error_code literal;
  asio::ip::make_address(bind, literal);
  std::vector<std::string> addresses;
  if (!literal) {
    addresses.push_back(bind);
  } else {
    auto resolved = resolve(bind);
    if (!resolved) return std::move(resolved).error().context(context);
    addresses = std::move(*resolved);
    if (addresses.empty()) return Error("could not resolve to any address").context(context);
  }
  std::string last;
  for (const auto& address : addresses) {
    auto listener = opcua::TcpListener::bind(address, port);
    if (listener) return std::move(*listener);
    last = listener.error();
  }
  return Error(last).context(context);
}

// ---------------------------------------------------------------------------
// Start and stop

BridgeHandles::~BridgeHandles() {
  if (server_task.joinable()) {
    ua_server_handle.cancel();
    (void)server_task.join();
  }
  if (worker_thread && worker_thread->joinable()) {
    submit_request(request_sender, WorkerRequest::Shutdown{});
    worker_thread->join();
  }
}

Result<BridgeHandles> start_bridge(Config config, DaSourceFactory factory,
                                   std::size_t server_threads) {
  complete_config(config);
  if (auto valid = validate_config(config); !valid) return std::move(valid).error();
  auto& ua = config.ua;
  if (!ua.namespace_uri) return Error("namespace_uri not resolved");
  const std::string namespace_uri = *ua.namespace_uri;
  // The server's table starts with the standard namespace and the server's
  // own URI. A bridge namespace with one of those URIs would share its index,
  // and the bridge's nodes would collide with the nodes there.
  {
    opcua::NamespaceTable table;
    table.add(ua.application_uri);
    if (const auto taken = table.index_of(namespace_uri)) {
      return Error(fmt::format(
          "ua.namespace_uri \"{}\" is already in the server's namespace table (index {}); the "
          "bridge's nodes need a namespace URI of their own",
          namespace_uri, *taken));
    }
  }
  const std::string root_name = ua.root_name.value_or("OPC DA");
  const std::string label = da_label(config.da);

  auto browse_cache = std::make_shared<BrowseCache>();
  auto status = std::make_shared<SharedDaStatus>(new_da_status(config.da, label));
  auto [sender, receiver] = request_channel();

  AliasTable aliases = new_alias_table(ua.aliases_folder);
  if (ua.aliases_csv && !detail::is_blank(*ua.aliases_csv)) {
    auto loaded = load_aliases(*ua.aliases_csv, ua.aliases_folder);
    if (loaded) {
      aliases = std::move(*loaded);
    } else {
      KORVO_WARN("korvo::ua", "aliases disabled: {}", loaded.error().chain().back());
    }
  }
  auto prefetch = alias_item_ids(aliases);

  auto builder = std::make_unique<DaNodeManagerBuilder>(
      config.da, sender, namespace_uri, root_name, std::move(browse_cache), status,
      std::make_shared<const AliasTable>(std::move(aliases)), user_token_names(ua.users),
      ua.diagnostics);

  auto listener = bind_listener(ua.bind, ua.port);
  if (!listener) return std::move(listener).error();
  const std::uint16_t port = listener->port();
  ua.port = port;

  auto built = build_ua_server(config, std::move(builder), server_threads);
  if (!built) return std::move(built).error();
  auto [server, handle] = std::move(*built);

  const auto namespace_index = handle.namespace_index(namespace_uri);
  if (!namespace_index) return Error(fmt::format("namespace {} was not registered", namespace_uri));

  struct Running {
    opcua::Server server;
    opcua::TcpListener listener;
  };
  auto running = std::make_shared<Running>(Running{std::move(server), std::move(*listener)});
  auto task = ServerTask::spawn([running]() mutable {
    auto ran = running->server.run(std::move(running->listener));
    running.reset();
    return ran;
  });
  running.reset();
  if (!task) return std::move(task).error();

  BridgeHandles handles(std::move(sender), handle);
  handles.root_name = root_name;
  handles.endpoint_path = ua.endpoint_path;
  handles.port = port;
  handles.namespace_index = *namespace_index;
  try {
    handles.worker_thread.emplace(
        [da = config.da, receiver = std::move(receiver), factory = std::move(factory),
         sink = std::make_shared<SubscriptionCacheSink>(handle.subscription_cache()), status,
         index = *namespace_index, end = handles.worker_end]() mutable {
          // Set however the worker ends, before the thread goes.
          struct Ended {
            std::shared_ptr<ThreadEnd> end;
            ~Ended() { end->set(); }
          } ended{std::move(end)};
          set_current_thread_name("da-worker");
          run_worker(std::move(da), std::move(receiver), std::move(factory), std::move(sink),
                     std::move(status), index);
        });
  } catch (const std::system_error& e) {
    task->close();
    return Error(e.code().message()).context("cannot spawn the DA worker thread");
  }
  if (!prefetch.empty()) {
    submit_request(handles.request_sender, WorkerRequest::SetPrefetch{std::move(prefetch)});
  }
  handles.server_task = std::move(*task);
  handles.server_task.open();

  KORVO_INFO("korvo::ua", "OPC UA server listening on {}:{} -> opc.tcp://{}:{}{} (DA: {})", ua.bind,
             port, ua.host, port, ua.endpoint_path, label);
  if (config.da.allow_writes) {
    KORVO_WARN("korvo::ua", "UA writes to DA items are ENABLED (da.allow_writes = true)");
  }
  return handles;
}

Result<void> wait_bridge(BridgeHandles handles) {
  auto outcome = handles.server_task.join();
  submit_request(handles.request_sender, WorkerRequest::Shutdown{});
  if (auto worker = std::exchange(handles.worker_thread, std::nullopt)) {
    if (worker->joinable()) worker->join();
  }
  return outcome;
}

Result<void> wait_bridge(BridgeHandles handles, const StopWatch& watch) {
  using Clock = std::chrono::steady_clock;
  const auto waited_since = [](Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
  };
  const auto seconds = [](std::chrono::milliseconds d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
  };
  std::optional<Error> abandoned;

  // The server serves until it is cancelled: the stop's clock starts then.
  Result<void> outcome;
  {
    std::optional<Clock::time_point> since;
    bool ended = false;
    for (;;) {
      if (!since && handles.ua_server_handle.cancelled()) since = Clock::now();
      if (since) {
        const auto waited = waited_since(*since);
        if (waited >= watch.limit) break;
        if (watch.progress) watch.progress("the UA server", waited);
      }
      if (handles.server_task.wait_for(watch.slice)) {
        ended = true;
        break;
      }
    }
    if (ended) {
      outcome = handles.server_task.join();
    } else {
      handles.server_task.abandon();
      abandoned = Error(fmt::format("the stop was abandoned: the UA server did not end within {} s",
                                    seconds(watch.limit)));
    }
  }

  submit_request(handles.request_sender, WorkerRequest::Shutdown{});
  if (auto worker = std::exchange(handles.worker_thread, std::nullopt)) {
    const auto since = Clock::now();
    bool ended = false;
    for (;;) {
      const auto waited = waited_since(since);
      if (waited >= watch.limit) break;
      if (watch.progress) watch.progress("the DA worker", waited);
      if (handles.worker_end->wait_for(watch.slice)) {
        ended = true;
        break;
      }
    }
    if (ended) {
      if (worker->joinable()) worker->join();
    } else {
      if (worker->joinable()) worker->detach();
      if (!abandoned) {
        abandoned = Error(fmt::format(
            "the stop was abandoned: the DA worker did not end within {} s", seconds(watch.limit)));
      }
    }
  }
  if (abandoned) return std::move(*abandoned);
  return outcome;
}

// ---------------------------------------------------------------------------
// Ctrl-C

struct CtrlCWatcher::Impl {
  asio::io_context io;
#ifdef _WIN32
  // Nothing waits on the loop until a console event posts the stop.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
#else
  asio::signal_set signals{io};
#endif
  std::mutex mutex;
  std::optional<opcua::ServerHandle> handle;  // guarded by mutex
  bool received = false;                      // guarded by mutex
  std::thread thread;

  // The stop: at once when the server is known, else as soon as it is.
  void take(std::string_view what) {
    KORVO_INFO("korvo::ua", "{} received, shutting down", what);
    std::lock_guard lock(mutex);
    received = true;
    if (handle) handle->cancel();
  }

  void watch(opcua::ServerHandle h) {
    std::lock_guard lock(mutex);
    handle = std::move(h);
    if (received) handle->cancel();
  }
};

#ifdef _WIN32
namespace {

// What a second Ctrl-C or Ctrl-Break ends the process with: Windows' own
// code for a process ended by the console's Ctrl-C.
constexpr UINT kSecondEventExitCode = 0xC000013A;  // STATUS_CONTROL_C_EXIT

// The console calls its control handlers on a thread of its own, one per
// event. The first Ctrl-C or Ctrl-Break that finds a watcher is taken: it
// posts the stop to the watcher's loop. A second one ends the process at
// once, also a stop that hangs. Closing the window, logoff and shutdown are
// left to the console's default handling. The C runtime's signal() cannot
// give this: it resets SIGINT to the default before calling a handler, and
// a handler that installs itself again races with a second Ctrl-C.
struct ConsoleCtrl {
  std::mutex mutex;
  std::function<void(DWORD)> stop;  // set while a watcher listens
  std::atomic<bool> taken{false};
};

ConsoleCtrl& console_ctrl() {
  // Never destroyed: a handler thread may still run while the process exits.
  static auto* ctrl = new ConsoleCtrl();
  return *ctrl;
}

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  auto& ctrl = console_ctrl();
  if (ctrl.taken.exchange(true)) {
    // Not ExitProcess: the stop's threads may hold the locks that the
    // runtime's exit takes.
    TerminateProcess(GetCurrentProcess(), kSecondEventExitCode);
    return TRUE;
  }
  std::lock_guard lock(ctrl.mutex);
  if (!ctrl.stop) return FALSE;
  ctrl.stop(event);
  return TRUE;
}

}  // namespace
#endif

CtrlCWatcher::CtrlCWatcher() : impl_(std::make_unique<Impl>()) {
#ifdef _WIN32
  // Without a listener the bridge runs until it is stopped another way.
  try {
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
  } catch (const std::system_error&) {
    return;
  }
  auto& ctrl = console_ctrl();
  {
    std::lock_guard lock(ctrl.mutex);
    ctrl.stop = [impl = impl_.get()](DWORD event) {
      asio::post(impl->io, [impl, event] {
        impl->take(event == CTRL_BREAK_EVENT ? "Ctrl-Break" : "Ctrl-C");
      });
    };
    ctrl.taken = false;
  }
  if (!SetConsoleCtrlHandler(on_console_event, TRUE)) {
    std::lock_guard lock(ctrl.mutex);
    ctrl.stop = nullptr;
  }
#else
  std::error_code ec;
  impl_->signals.add(SIGINT, ec);
  // Service managers and containers stop a process with SIGTERM.
  if (!ec) impl_->signals.add(SIGTERM, ec);
  if (ec) {
    // Without a listener the bridge runs until it is stopped another way.
    impl_->signals.clear(ec);
    return;
  }
  impl_->signals.async_wait([impl = impl_.get()](const std::error_code& error, int signal) {
    if (error) return;
    impl->take(signal == SIGTERM ? "SIGTERM" : "Ctrl-C");
    // Back to the default handling: a further Ctrl-C ends a stop that hangs.
    std::error_code ignored;
    impl->signals.clear(ignored);
  });
  try {
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
  } catch (const std::system_error&) {
    std::error_code ignored;
    impl_->signals.clear(ignored);
  }
#endif
}

CtrlCWatcher::CtrlCWatcher(opcua::ServerHandle handle) : CtrlCWatcher() {
  watch(std::move(handle));
}

void CtrlCWatcher::watch(opcua::ServerHandle handle) {
  impl_->watch(std::move(handle));
}

CtrlCWatcher::~CtrlCWatcher() {
#ifdef _WIN32
  SetConsoleCtrlHandler(on_console_event, FALSE);
  {
    // A handler thread that is still running finds no watcher.
    auto& ctrl = console_ctrl();
    std::lock_guard lock(ctrl.mutex);
    ctrl.stop = nullptr;
  }
#endif
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void keep_until_exit(opcua::ServerHandle handle) {
  static std::mutex mutex;
  // Never destroyed: reachable until the end, so not a leak either.
  static auto* kept = new std::vector<opcua::ServerHandle>();
  std::lock_guard lock(mutex);
  kept->push_back(std::move(handle));
}

Result<void> run_console(Config config, DaSourceFactory factory) {
  // Armed before the start logs its listening line: a Ctrl-C sent on seeing
  // that line (or earlier in the start) stops the bridge as soon as it runs.
  std::optional<CtrlCWatcher> watcher(std::in_place);
  auto started = start_bridge(std::move(config), std::move(factory));
  if (!started) return std::move(started).error();
  auto server = started->ua_server_handle;
  watcher->watch(server);
  auto outcome = wait_bridge(std::move(started).value());
  watcher.reset();
  keep_until_exit(std::move(server));
  return outcome;
}

}  // namespace korvo
