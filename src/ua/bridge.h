#pragma once

// One running bridge instance: the start that binds, builds and spawns
// everything, the stop that takes it down from the UA side to the DA side,
// and the console run with its Ctrl-C watcher.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "da/source.h"
#include "error.h"
#include "opcua/server.h"
#include "ua/worker_queue.h"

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

  bool joinable() const { return thread_.joinable(); }

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

struct BridgeHandles {
  RequestSender request_sender;
  std::string root_name;
  std::string endpoint_path;
  opcua::ServerHandle ua_server_handle;
  ServerTask server_task;
  std::optional<std::thread> worker_thread;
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

// Keeps what a stopped server still holds (its address space, the browse
// cache, the node manager: memory only, every socket and thread is gone)
// until the process ends. For runs after which the process exits: handing
// a bridge of 100,000 tags back to the heap piece by piece takes seconds that
// a stop should not take, and the system reclaims it at once.
void keep_until_exit(opcua::ServerHandle handle);

// The console run: start, watch Ctrl-C, wait. The stopped server's memory
// is left to the process's end (keep_until_exit).
Result<void> run_console(Config config, DaSourceFactory factory);

// Watches for the first Ctrl-C (and SIGTERM on POSIX) on a thread of its own
// and cancels the server; a further Ctrl-C has the default handling again
// (it ends the process, also a stop that hangs). Destroying the watcher
// stops it. One watcher at a time per process.
class CtrlCWatcher {
 public:
  explicit CtrlCWatcher(opcua::ServerHandle handle);
  CtrlCWatcher(const CtrlCWatcher&) = delete;
  CtrlCWatcher& operator=(const CtrlCWatcher&) = delete;
  ~CtrlCWatcher();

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
