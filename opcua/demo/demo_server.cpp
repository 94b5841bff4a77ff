// opcua-demo-server: a small OPC UA server on the stack's public API, for
// demos and interoperability tests.
//
//   opcua-demo-server [--port P] [--bind ADDR] [--host NAME] [--vars N] [--push RATE]
//                     [--security LIST] [--pki DIR] [--user NAME:PASS]... [--no-anonymous]
//                     [--trust-clients] [--min-token-lifetime MS] [--log LEVEL] [--stored]
//                     [--threads N] [--accept-loop-handshakes K] [--id-pad N]
//
// --security takes endpoint profiles, comma-separated: none, basic256sha256-sign,
// basic256sha256-sign-encrypt, aes128-sha256-rsaoaep-sign-encrypt,
// aes256-sha256-rsapss-sign-encrypt (default: none). Without --pki the
// certificate store is a fresh temporary folder, removed at the end.
// --log writes the stack's log lines of LEVEL and above to stderr.
// --threads sets the server's event loops (default: one per CPU).
// --accept-loop-handshakes sets how many new connections may keep the
// accepting loop until their channel is open (default: the stack's).
//
// With --push, a thread of its own hands RATE value changes per second (all
// of the Many folder's variables at a time) to the subscription cache.
// With --stored every variable of the Many folder keeps its value, which a
// read finds by node id, as a manager of real nodes does (otherwise a read
// computes the value from the node id).
// --id-pad lengthens the Many folder's node ids by N filler characters
// ("Demo/Many/___V0"), for comparing reads of long ids with another server's.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "demo_manager.h"
#include "opcua/log.h"
#include "opcua/server.h"

namespace {

class DemoBuilder final : public opcua::NodeManagerBuilder {
 public:
  DemoBuilder(int variables, std::size_t id_pad, std::shared_ptr<demo::DemoManager>& built)
      : variables_(variables), id_pad_(id_pad), built_(built) {}
  std::shared_ptr<opcua::NodeManager> build(opcua::ServerContext& context) override {
    std::unique_lock lock(context.namespaces.mutex());
    built_ = std::make_shared<demo::DemoManager>(
        context.namespaces.add_locked(demo::DemoManager::kNamespaceUri), variables_, id_pad_);
    return built_;
  }

 private:
  int variables_;
  std::size_t id_pad_;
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
               "[--push RATE] [--security LIST] [--pki DIR] [--user NAME:PASS]... "
               "[--no-anonymous] [--trust-clients] [--min-token-lifetime MS] [--log LEVEL] "
               "[--stored] [--threads N] [--accept-loop-handshakes K] [--id-pad N]\n";
  return 2;
}

struct Profile {
  const char* name;
  opcua::SecurityPolicy policy;
  opcua::MessageSecurityMode mode;
  std::uint8_t level;
};
// A base level per policy, plus 10 with SignAndEncrypt.
constexpr Profile kProfiles[] = {
    {"none", opcua::SecurityPolicy::None, opcua::MessageSecurityMode::None, 0},
    {"basic256sha256-sign", opcua::SecurityPolicy::Basic256Sha256, opcua::MessageSecurityMode::Sign,
     4},
    {"basic256sha256-sign-encrypt", opcua::SecurityPolicy::Basic256Sha256,
     opcua::MessageSecurityMode::SignAndEncrypt, 14},
    {"aes128-sha256-rsaoaep-sign-encrypt", opcua::SecurityPolicy::Aes128Sha256RsaOaep,
     opcua::MessageSecurityMode::SignAndEncrypt, 12},
    {"aes256-sha256-rsapss-sign-encrypt", opcua::SecurityPolicy::Aes256Sha256RsaPss,
     opcua::MessageSecurityMode::SignAndEncrypt, 15},
};

opcua::LogLevel log_threshold = opcua::LogLevel::Error;

void install_stderr_log(opcua::LogLevel level) {
  log_threshold = level;
  opcua::set_log_hook(
      {[](opcua::LogLevel l, std::string_view) { return l >= log_threshold; },
       [](opcua::LogLevel l, std::string_view target, std::string_view message) {
         static std::mutex mutex;
         static const char* const names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
         std::lock_guard lock(mutex);
         std::cerr << names[static_cast<int>(l)] << " " << target << ": " << message << "\n";
       }});
}

}  // namespace

int main(int argc, char** argv) {
  int port = 4840;
  std::string bind = "127.0.0.1";  // other hosts only when asked for
  std::string host = "localhost";
  int variables = 100;
  long id_pad = 0;
  long push_rate = 0;
  std::vector<const Profile*> profiles;
  std::filesystem::path pki;
  std::vector<std::pair<std::string, std::string>> users;
  bool anonymous = true;
  bool trust_clients = false;
  bool stored = false;
  long min_token_lifetime = -1;
  long threads = 0;
  long accept_loop_handshakes = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--no-anonymous") {
      anonymous = false;
      continue;
    }
    if (arg == "--trust-clients") {
      trust_clients = true;
      continue;
    }
    if (arg == "--stored") {
      stored = true;
      continue;
    }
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
    } else if (arg == "--id-pad") {
      id_pad = std::strtol(value.c_str(), &end, 10);
      if (*end || id_pad < 0 || id_pad > 4096) return usage();
    } else if (arg == "--push") {
      push_rate = std::strtol(value.c_str(), &end, 10);
      if (*end || push_rate <= 0 || push_rate > 100000000) return usage();
    } else if (arg == "--security") {
      std::size_t start = 0;
      while (start <= value.size()) {
        const auto comma = std::min(value.find(',', start), value.size());
        const auto name = value.substr(start, comma - start);
        const auto* p = std::find_if(std::begin(kProfiles), std::end(kProfiles),
                                     [&](const Profile& q) { return name == q.name; });
        if (p == std::end(kProfiles)) return usage();
        if (std::find(profiles.begin(), profiles.end(), p) == profiles.end()) profiles.push_back(p);
        start = comma + 1;
      }
    } else if (arg == "--pki") {
      pki = value;
    } else if (arg == "--user") {
      const auto colon = value.find(':');
      if (colon == std::string::npos) return usage();
      users.emplace_back(value.substr(0, colon), value.substr(colon + 1));
    } else if (arg == "--min-token-lifetime") {
      min_token_lifetime = std::strtol(value.c_str(), &end, 10);
      if (*end || min_token_lifetime < 0) return usage();
    } else if (arg == "--threads") {
      threads = std::strtol(value.c_str(), &end, 10);
      if (*end || threads < 0 || threads > 1024) return usage();
    } else if (arg == "--accept-loop-handshakes") {
      accept_loop_handshakes = std::strtol(value.c_str(), &end, 10);
      if (*end || accept_loop_handshakes < 0 || accept_loop_handshakes > 1024) return usage();
    } else if (arg == "--log") {
      static const char* const levels[] = {"trace", "debug", "info", "warn", "error"};
      const auto* l = std::find(std::begin(levels), std::end(levels), value);
      if (l == std::end(levels)) return usage();
      install_stderr_log(static_cast<opcua::LogLevel>(l - std::begin(levels)));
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
  if (profiles.empty()) profiles.push_back(&kProfiles[0]);
  // Every build makes or reads a certificate: without --pki in a folder of
  // our own, never in the working directory.
  std::filesystem::path own_pki;
  if (pki.empty()) {
    std::random_device random;
    own_pki = std::filesystem::temp_directory_path() /
              ("opcua-demo-pki-" + std::to_string(random()) + std::to_string(random()));
    pki = own_pki;
  }
  struct RemoveOwnPki {
    std::filesystem::path dir;
    ~RemoveOwnPki() {
      std::error_code ec;
      if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
  } remove_own_pki{own_pki};
  std::shared_ptr<demo::DemoManager> manager;
  opcua::ServerBuilder builder;
  builder.pki_dir(pki).trust_client_certs(trust_clients);
  if (min_token_lifetime >= 0)
    builder.limits().min_token_lifetime_ms = static_cast<std::uint32_t>(min_token_lifetime);
  if (accept_loop_handshakes >= 0)
    builder.limits().accept_loop_handshakes = static_cast<std::uint32_t>(accept_loop_handshakes);
  std::vector<std::string> token_ids;
  if (anonymous) token_ids.push_back(opcua::kAnonymousTokenId);
  for (std::size_t i = 0; i < users.size(); ++i) {
    const auto id = "user" + std::to_string(i + 1);
    builder.add_user_token(id,
                           opcua::UserToken{users[i].first, users[i].second, std::nullopt, false});
    token_ids.push_back(id);
  }
  for (const auto* p : profiles) {
    builder.add_endpoint(p->name, opcua::Endpoint{"/", p->policy, p->mode, p->level, token_ids});
  }
  // Room for load tests: 100,000 monitored items in ten subscriptions.
  builder.limits().max_monitored_items_per_sub = 100000;
  builder.limits().max_monitored_items_per_call = 100000;
  builder.application_name("korvo demo server")
      .application_uri("urn:korvo:demo-server")
      .product_uri("urn:korvo")
      .host(host)
      .port(bound)
      .threads(static_cast<std::size_t>(threads))
      .tune_allocator(true)  // a process of its own, built for large requests
      .build_info({opcua::String("urn:korvo"), opcua::String("korvo"),
                   opcua::String("korvo demo server"), opcua::String("0.1.0"), opcua::String("dev"),
                   opcua::DateTime::now()})
      .add_node_manager(
          std::make_unique<DemoBuilder>(variables, static_cast<std::size_t>(id_pad), manager));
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
  if (stored) manager->set_stored_mode();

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
