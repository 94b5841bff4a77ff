// opcua-demo-server: a small OPC UA server on the stack's public API, for
// demos and interoperability tests.
//
//   opcua-demo-server [--port P] [--bind ADDR] [--host NAME] [--vars N] [--push RATE]
//
// With --push, a thread of its own hands RATE value changes per second (all
// of the Many folder's variables at a time) to the subscription cache.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "demo_manager.h"
#include "opcua/server.h"

namespace {

class DemoBuilder final : public opcua::NodeManagerBuilder {
 public:
  DemoBuilder(int variables, std::shared_ptr<demo::DemoManager>& built)
      : variables_(variables), built_(built) {}
  std::shared_ptr<opcua::NodeManager> build(opcua::ServerContext& context) override {
    std::unique_lock lock(context.namespaces.mutex());
    built_ = std::make_shared<demo::DemoManager>(
        context.namespaces.add_locked(demo::DemoManager::kNamespaceUri), variables_);
    return built_;
  }

 private:
  int variables_;
  std::shared_ptr<demo::DemoManager>& built_;
};

// Lets the feeding threads sleep until their next step or the end.
class Stop {
 public:
  void set() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }
  // False when stopped before `until`.
  bool wait_until(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_until(lock, until, [this] { return stopped_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
};

int usage() {
  std::cerr << "usage: opcua-demo-server [--port P] [--bind ADDR] [--host NAME] [--vars N] "
               "[--push RATE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 4840;
  std::string bind = "127.0.0.1";  // other hosts only when asked for
  std::string host = "localhost";
  int variables = 100;
  long push_rate = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    char* end = nullptr;
    if (arg == "--port") {
      port = static_cast<int>(std::strtol(value.c_str(), &end, 10));
      if (*end || port < 0 || port > 65535) return usage();
    } else if (arg == "--bind") {
      bind = value;
    } else if (arg == "--host") {
      host = value;
    } else if (arg == "--vars") {
      variables = static_cast<int>(std::strtol(value.c_str(), &end, 10));
      if (*end || variables < 0 || variables > 1000000) return usage();
    } else if (arg == "--push") {
      push_rate = std::strtol(value.c_str(), &end, 10);
      if (*end || push_rate <= 0 || push_rate > 100000000) return usage();
    } else {
      return usage();
    }
  }

  // Signals are taken by a thread of their own, which cancels the server.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto listener = opcua::TcpListener::bind(bind, static_cast<std::uint16_t>(port));
  if (!listener) {
    std::cerr << "cannot listen on " << bind << ":" << port << ": " << listener.error() << "\n";
    return 1;
  }
  const auto bound = listener->port();
  std::shared_ptr<demo::DemoManager> manager;
  opcua::ServerBuilder builder;
  // Room for load tests: 100,000 monitored items in ten subscriptions.
  builder.limits().max_monitored_items_per_sub = 100000;
  builder.limits().max_monitored_items_per_call = 100000;
  builder.application_name("korvo demo server")
      .application_uri("urn:korvo:demo-server")
      .product_uri("urn:korvo")
      .host(host)
      .port(bound)
      .tune_allocator(true)  // a process of its own, built for large requests
      .build_info({opcua::String("urn:korvo"), opcua::String("korvo"),
                   opcua::String("korvo demo server"), opcua::String("0.1.0"), opcua::String("dev"),
                   opcua::DateTime::now()})
      .add_node_manager(std::make_unique<DemoBuilder>(variables, manager))
      .add_endpoint("none", opcua::Endpoint{"/",
                                            opcua::SecurityPolicy::None,
                                            opcua::MessageSecurityMode::None,
                                            0,
                                            {opcua::kAnonymousTokenId}});
  // One subscription may watch every variable of the Many folder (the
  // subscription load benchmark puts 10,000 items in each).
  auto& limits = builder.limits();
  limits.max_monitored_items_per_sub =
      std::max<std::uint64_t>(limits.max_monitored_items_per_sub, variables + 100ull);
  auto built = std::move(builder).build();
  if (!built) {
    std::cerr << "cannot build the server: " << built.error() << "\n";
    return 1;
  }
  auto [server, handle] = std::move(*built);
  std::thread([signals, handle]() mutable {
    int received = 0;
    sigwait(&signals, &received);
    handle.cancel();
  }).detach();
  manager->attach(handle.subscription_cache());
  if (push_rate > 0) manager->set_push_mode();

  Stop stop;
  std::thread feeder([&] {
    auto next = std::chrono::steady_clock::now();
    do {
      manager->feed();
      next += std::chrono::milliseconds(20);
    } while (stop.wait_until(next));
  });
  std::thread pusher;
  if (push_rate > 0 && variables > 0) {
    // One batch of all variables every `period`.
    const auto period = std::chrono::nanoseconds(
        static_cast<std::int64_t>(1e9 * static_cast<double>(variables) / push_rate));
    pusher = std::thread([&, period] {
      auto next = std::chrono::steady_clock::now();
      do {
        manager->push();
        next += period;
        // Fallen behind by more than a second: carry on from now.
        const auto now = std::chrono::steady_clock::now();
        if (next < now - std::chrono::seconds(1)) next = now;
      } while (stop.wait_until(next));
    });
  }

  std::cout << "listening on " << bound << std::endl;
  auto outcome = server.run(std::move(*listener));
  stop.set();
  feeder.join();
  if (pusher.joinable()) pusher.join();
  if (!outcome) {
    std::cerr << "server failed: " << outcome.error() << "\n";
    return 1;
  }
  return 0;
}
