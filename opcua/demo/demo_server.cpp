// opcua-demo-server: a small OPC UA server on the stack's public API, for
// demos and interoperability tests.
//
//   opcua-demo-server [--port P] [--bind ADDR] [--host NAME] [--vars N]

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "demo_manager.h"
#include "opcua/server.h"

namespace {

class DemoBuilder final : public opcua::NodeManagerBuilder {
 public:
  explicit DemoBuilder(int variables) : variables_(variables) {}
  std::shared_ptr<opcua::NodeManager> build(opcua::ServerContext& context) override {
    std::unique_lock lock(context.namespaces.mutex());
    return std::make_shared<demo::DemoManager>(
        context.namespaces.add_locked(demo::DemoManager::kNamespaceUri), variables_);
  }

 private:
  int variables_;
};

int usage() {
  std::cerr << "usage: opcua-demo-server [--port P] [--bind ADDR] [--host NAME] [--vars N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 4840;
  std::string bind = "0.0.0.0";
  std::string host = "localhost";
  int variables = 100;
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
  opcua::ServerBuilder builder;
  builder.application_name("korvo demo server")
      .application_uri("urn:korvo:demo-server")
      .product_uri("urn:korvo")
      .host(host)
      .port(bound)
      .build_info({opcua::String("urn:korvo"), opcua::String("korvo"),
                   opcua::String("korvo demo server"), opcua::String("0.1.0"), opcua::String("dev"),
                   opcua::DateTime::now()})
      .add_node_manager(std::make_unique<DemoBuilder>(variables))
      .add_endpoint("none", opcua::Endpoint{"/",
                                            opcua::SecurityPolicy::None,
                                            opcua::MessageSecurityMode::None,
                                            0,
                                            {opcua::kAnonymousTokenId}});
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
  std::cout << "listening on " << bound << std::endl;
  auto outcome = server.run(std::move(*listener));
  if (!outcome) {
    std::cerr << "server failed: " << outcome.error() << "\n";
    return 1;
  }
  return 0;
}
