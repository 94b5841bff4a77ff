// korvo-ua-harness: the bridge, through its real start and stop, over a
// simulated, generated or COM DA source, on a None endpoint with anonymous
// access. Test tooling for the interoperability suites and benchmarks.
//
//   korvo-ua-harness [--port P] [--bind ADDR] [--host NAME] [--threads N]
//       [--source sim|load|com] [--tags N --depth N --path-len N] [--prog-id ID]
//       [--aliases FILE] [--aliases-folder NAME] [--root-name NAME]
//       [--namespace-uri URI] [--allow-writes] [--no-diagnostics]
//       [--read-timeout-ms MS] [--write-timeout-ms MS] [--browse-cache-s S]
//       [--pki DIR] [--slow ID=MS]... [--log FILTER]
//
// Prints "listening on <port>" on a line of its own once it serves.
// SIGTERM/SIGINT: stop the server, then the worker. SIGUSR1: stop only the
// worker (requests then answer as with a worker that has ended).

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <pthread.h>

#include "bridge/bridge.h"
#include "config/config.h"
#include "da/com.h"
#include "da/loadsim.h"
#include "da/sim.h"
#include "log/logging.h"
#include "slow_source.h"
#include "worker/queue.h"

namespace {

using namespace korvo;

struct Options {
  std::uint16_t port = 4840;
  std::string bind = "0.0.0.0";
  std::string host = "localhost";
  std::size_t threads = 0;
  std::string source = "sim";
  std::uint64_t tags = 1000, depth = 6, path_len = 60;
  std::string prog_id;
  std::string aliases;
  std::optional<std::string> aliases_folder, root_name, namespace_uri;
  bool allow_writes = false;
  bool diagnostics = true;
  std::optional<std::uint64_t> read_timeout_ms, write_timeout_ms, browse_cache_s;
  std::string pki;
  std::map<std::string, std::chrono::milliseconds> slow;
  std::string log;
};

int usage(const std::string& problem) {
  std::cerr << "korvo-ua-harness: " << problem << "\n";
  return 2;
}

bool number(const std::string& text, std::uint64_t& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtoull(text.c_str(), &end, 10);
  return *end == '\0' && errno == 0 && text[0] != '-';
}

// Nothing or a problem text.
std::string parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--allow-writes") {
      o.allow_writes = true;
      continue;
    }
    if (arg == "--no-diagnostics") {
      o.diagnostics = false;
      continue;
    }
    if (i + 1 >= argc) return "missing value of " + arg;
    const std::string value = argv[++i];
    std::uint64_t n = 0;
    const auto want_number = [&](auto& field, std::uint64_t max) {
      if (!number(value, n) || n > max) return false;
      field = static_cast<std::remove_reference_t<decltype(field)>>(n);
      return true;
    };
    bool ok = true;
    if (arg == "--port") {
      ok = want_number(o.port, 65535);
    } else if (arg == "--bind") {
      o.bind = value;
    } else if (arg == "--host") {
      o.host = value;
    } else if (arg == "--threads") {
      ok = want_number(o.threads, 1024);
    } else if (arg == "--source") {
      o.source = value;
      ok = value == "sim" || value == "load" || value == "com";
    } else if (arg == "--tags") {
      ok = want_number(o.tags, 100'000'000);
    } else if (arg == "--depth") {
      ok = want_number(o.depth, 100);
    } else if (arg == "--path-len") {
      ok = want_number(o.path_len, 100'000);
    } else if (arg == "--prog-id") {
      o.prog_id = value;
    } else if (arg == "--aliases") {
      o.aliases = value;
    } else if (arg == "--aliases-folder") {
      o.aliases_folder = value;
    } else if (arg == "--root-name") {
      o.root_name = value;
    } else if (arg == "--namespace-uri") {
      o.namespace_uri = value;
    } else if (arg == "--read-timeout-ms") {
      ok = number(value, n);
      o.read_timeout_ms = n;
    } else if (arg == "--write-timeout-ms") {
      ok = number(value, n);
      o.write_timeout_ms = n;
    } else if (arg == "--browse-cache-s") {
      ok = number(value, n);
      o.browse_cache_s = n;
    } else if (arg == "--pki") {
      o.pki = value;
    } else if (arg == "--slow") {
      const auto eq = value.rfind('=');
      ok = eq != std::string::npos && number(value.substr(eq + 1), n);
      if (ok) o.slow[value.substr(0, eq)] = std::chrono::milliseconds(n);
    } else if (arg == "--log") {
      o.log = value;
    } else {
      return "unknown option " + arg;
    }
    if (!ok) return "bad value of " + arg + ": " + value;
  }
  return {};
}

// A fresh folder removed at exit, for a run without --pki.
class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvo-harness-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (auto problem = parse(argc, argv, o); !problem.empty()) return usage(problem);
  if (!o.log.empty()) init_console_logging(o.log);

  TempFolder temp;
  Config config = default_config();
  config.ua.port = o.port;
  config.ua.bind = o.bind;
  config.ua.host = o.host;
  config.ua.diagnostics = o.diagnostics;
  config.ua.security = {SecurityProfile::None};
  config.ua.anonymous = true;
  config.ua.users.clear();
  config.ua.pki_dir = o.pki.empty() ? temp.path().string() : o.pki;
  config.da.allow_writes = o.allow_writes;
  config.da.prog_id = o.prog_id;
  if (o.root_name) config.ua.root_name = o.root_name;
  if (o.namespace_uri) config.ua.namespace_uri = o.namespace_uri;
  if (o.aliases_folder) config.ua.aliases_folder = *o.aliases_folder;
  if (!o.aliases.empty()) config.ua.aliases_csv = o.aliases;
  if (o.read_timeout_ms) config.da.read_timeout_ms = *o.read_timeout_ms;
  if (o.write_timeout_ms) config.da.write_timeout_ms = *o.write_timeout_ms;
  if (o.browse_cache_s) config.da.browse_cache_s = *o.browse_cache_s;
  complete_config(config);

  // Signals are taken by a thread of their own; blocked before the start so
  // that the bridge's threads inherit the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  DaSourceFactory factory;
  if (o.source == "sim") {
    factory = make_sim_source();
  } else if (o.source == "load") {
    factory = make_loadsim_source(o.tags, o.depth, o.path_len);
  } else {
    factory = make_com_source(config.da);
  }
  if (!o.slow.empty()) {
    factory = DaSourceFactory([inner = std::move(factory), slow = o.slow]() mutable {
      return std::unique_ptr<DaSource>(std::make_unique<harness::SlowDaSource>(inner(), slow));
    });
  }

  auto started = start_bridge(std::move(config), std::move(factory), o.threads);
  if (!started) {
    std::cerr << "korvo-ua-harness: " << started.error().text() << "\n";
    return 1;
  }

  std::thread([signals, handle = started->ua_server_handle,
               sender = started->request_sender]() mutable {
    for (;;) {
      int received = 0;
      if (sigwait(&signals, &received) != 0) continue;
      if (received == SIGUSR1) {
        // Only the worker stops; requests then answer as with a worker
        // that has ended.
        submit_request(sender, WorkerRequest::Shutdown{});
        continue;
      }
      handle.cancel();
      return;
    }
  }).detach();

  // One stdio call for the whole line: the log lines of the bridge's threads
  // go to the same stdout, and a line written in pieces (as `std::cout <<
  // a << b` does) can have one of them land in its middle, where a client
  // waiting for this line would never see it.
  const std::string line = "listening on " + std::to_string(started->port) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  auto outcome = wait_bridge(std::move(started).value());
  if (!outcome) {
    std::cerr << "korvo-ua-harness: " << outcome.error().text() << "\n";
    return 1;
  }
  return 0;
}
