#pragma once

// One running bridge instance: the start that binds, builds and spawns
// everything, the stop that takes it down from the UA side to the DA side,
// and the console run with its Ctrl-C watcher.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "da/source.h"
#include "opcua/server.h"
#include "worker/queue.h"

namespace korvo {

// The thread "ua-server": it runs a body (the server's run) behind a
// one-shot gate and keeps the outcome. The gate lets the start create the
// thread before the worker and still drop everything unrun when the worker
// cannot be created.
class ServerTask {
 public:
  using Body = std::function<opcua::Result<opcua::RunOk>()>;

  // Parks a new thread behind the gate; fails with the system's text when
  // the thread cannot be created. The body is always destroyed on the
  // task's thread.
  static Result<ServerTask> spawn(Body body);

  ServerTask() = default;
  ServerTask(ServerTask&&) noexcept = default;
  ServerTask& operator=(ServerTask&&) noexcept;
  ~ServerTask();

  // Lets the body run.
  void open();
  // Drops the body without running it and joins the thread.
  void close();
  // Waits for the body and gives its outcome: success, "OPC UA server
  // failed: {}" or "OPC UA server task panicked: {}". Once only.
  Result<void> join();
  // Whether the body has ended (and the server is gone), waiting at most
  // `timeout` for it.
  bool wait_for(std::chrono::milliseconds timeout);
  // Leaves the thread to end on its own: for a stop that gives up on it.
  void abandon();

  bool joinable() const { return thread_.joinable(); }

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Set by a thread as its last act, so that its join can have a bound.
class ThreadEnd {
 public:
  void set();
  // Whether the thread has ended, waiting at most `timeout` for it.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
};

struct BridgeHandles {
  RequestSender request_sender;
  std::string root_name;
  std::string endpoint_path;
  opcua::ServerHandle ua_server_handle;
  ServerTask server_task;
  std::optional<std::thread> worker_thread;
  std::shared_ptr<ThreadEnd> worker_end = std::make_shared<ThreadEnd>();
  std::uint16_t port = 0;
  std::uint16_t namespace_index = 0;

  BridgeHandles(RequestSender sender, opcua::ServerHandle handle)
      : request_sender(std::move(sender)), ua_server_handle(std::move(handle)) {}
  BridgeHandles(BridgeHandles&&) noexcept = default;
  BridgeHandles& operator=(BridgeHandles&&) = delete;
  // An instance dropped without `wait_bridge` is still stopped in order
  // (server cancelled, worker told to stop, both joined), so no thread
  // outlives its owner.
  ~BridgeHandles();
};

// Starts one bridge instance. A failed start leaves nothing running and
// never calls the factory. `server_threads` 0 is the hardware concurrency.
Result<BridgeHandles> start_bridge(Config config, DaSourceFactory factory,
                                   std::size_t server_threads = 0);

// Waits for the UA server to end, then stops the worker and joins it.
Result<void> wait_bridge(BridgeHandles handles);

// The stop of `wait_bridge` for a caller that shows its progress (the
// service's STOP_PENDING reports): every wait of the stop goes in slices.
// Once the server has been cancelled (or has ended), `progress` is called
// at the start of each slice with what the stop waits for ("the UA server",
// then "the DA worker") and for how long it has. A wait that reaches
// `limit` is given up: its thread is left to end on its own (the process
// is expected to end soon), and the stop fails with "the stop was abandoned:
// {} did not end within {} s".
struct StopWatch {
  std::chrono::milliseconds slice{500};
  std::chrono::milliseconds limit{60000};
  std::function<void(std::string_view what, std::chrono::milliseconds waited)> progress;
};
Result<void> wait_bridge(BridgeHandles handles, const StopWatch& watch);

// Keeps what a stopped server still holds (its address space, the browse
// cache, the node manager: memory only, every socket and thread is gone)
// until the process ends. For runs after which the process exits: handing
// a bridge of 100,000 tags back to the heap piece by piece takes seconds that
// a stop should not take, and the system reclaims it at once.
void keep_until_exit(opcua::ServerHandle handle);

// The console run: start, watch Ctrl-C, wait. The stopped server's memory
// is left to the process's end (keep_until_exit).
Result<void> run_console(Config config, DaSourceFactory factory);

// Watches for the first Ctrl-C (Ctrl-C or Ctrl-Break on Windows, and SIGTERM
// on POSIX) on a thread of its own and cancels the server. It is armed when
// made: a Ctrl-C that comes before `watch` names the server is kept and
// cancels the server as soon as it is named. On POSIX a further signal has
// the default handling again; on Windows a further Ctrl-C or Ctrl-Break
// ends the process at once with STATUS_CONTROL_C_EXIT (0xC000013A). Either
// way it ends a stop that hangs. Destroying the watcher stops it. One
// watcher at a time per process.
class CtrlCWatcher {
 public:
  CtrlCWatcher();
  explicit CtrlCWatcher(opcua::ServerHandle handle);
  CtrlCWatcher(const CtrlCWatcher&) = delete;
  CtrlCWatcher& operator=(const CtrlCWatcher&) = delete;
  ~CtrlCWatcher();

  void watch(opcua::ServerHandle handle);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Resolves a host name to addresses (texts), in the order to try them.
using Resolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;
Result<std::vector<std::string>> resolve_host(const std::string& host);

// Binds `bind` (an IP literal, or a name tried address by address) and
// `port`; failures carry "cannot listen on {bind}:{port}".
Result<opcua::TcpListener> bind_listener(const std::string& bind, std::uint16_t port,
                                         const Resolver& resolve = resolve_host);

}  // namespace korvo
