#pragma once

// Shared by the node manager's tests: a log capture, temporary files, a
// fake view of the server for request contexts, and a manager over a queue
// whose receiving end the test holds.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

// asio after the standard library: asio picks how it allocates by what the
// library's configuration, once seen, says, and every translation unit must
// pick the same.
#include <asio.hpp>

#include "../common/log_lines.h"
#include "../log/support.h"
#include "config/config.h"
#include "log/sink.h"
#include "nodemanager/nodemanager.h"
#include "opcua/address_space.h"
#include "opcua/node_manager.h"
#include "opcua/server.h"

namespace korvo::test {

// Keeps the lines of the node manager's targets.
struct LogCapture : LogLines {
  static constexpr std::string_view kFilter =
      "korvo::ua::alias=debug,korvo::ua::nodemanager=debug,korvo::req=debug";
  static std::vector<std::string> take() { return LogLines::take(kFilter); }
  static void install() { LogLines::install(kFilter); }
};

// A file of `dir` with that text; its path.
inline std::string write_in(const TempDir& dir, const std::string& name, const std::string& text) {
  const auto path = dir.path() / name;
  write_file(path, text);
  return path.string();
}

// The server as a request context sees it: the standard type tree and
// subscription counts that a test sets per session (absent: no state; busy:
// its lock is taken).
class FakeView : public opcua::ServerView {
 public:
  FakeView() { opcua::fill_standard_type_tree(types); }
  const opcua::TypeTree& type_tree() const override { return types; }
  const opcua::NamespaceTable& namespaces() const override { return table; }
  std::optional<opcua::SubscriptionCounts> try_subscription_counts(
      std::uint32_t session_id) const override {
    if (busy.contains(session_id)) return std::nullopt;
    const auto it = counts.find(session_id);
    if (it == counts.end()) return std::nullopt;
    return it->second;
  }

  opcua::TypeTree types;
  opcua::NamespaceTable table;
  std::map<std::uint32_t, opcua::SubscriptionCounts> counts;
  std::set<std::uint32_t> busy;
};

// A live session object of the stack with its details.
inline std::shared_ptr<opcua::Session> live_session(std::uint32_t id,
                                                    opcua::Session::Details details = {}) {
  auto s = std::make_shared<opcua::Session>(id);
  s->set_details(std::move(details));
  s->set_timeout(std::chrono::hours(1));
  s->touch();
  return s;
}

inline opcua::RequestContext context_of(const FakeView& view,
                                        const std::shared_ptr<opcua::Session>& session,
                                        std::string token = opcua::kAnonymousTokenId) {
  opcua::RequestContext c;
  c.session_id = session ? session->id() : 0;
  c.user_token_id = std::move(token);
  c.session = session;
  c.server = &view;
  return c;
}

inline DaConfig test_da_config() {
  Config config = default_config();
  complete_config(config);
  return config.da;
}

// A manager in namespace 2 whose request queue ends in `receiver`.
struct ManagerFixture {
  explicit ManagerFixture(DaConfig da = test_da_config(),
                          AliasTable aliases = new_alias_table("Aliases"), bool diagnostics = true,
                          std::map<std::string, std::string> user_names = {})
      : channel(request_channel()),
        cache(std::make_shared<BrowseCache>()),
        status(std::make_shared<SharedDaStatus>(new_da_status(da, "simulator"))) {
    DaNodeManagerBuilder builder(da, channel.first, "urn:test:korvo", "OPC DA", cache, status,
                                 std::make_shared<const AliasTable>(std::move(aliases)),
                                 std::move(user_names), diagnostics);
    builder.clock.monotonic = [this] { return mono; };
    builder.clock.wall = [this] { return wall; };
    manager = std::make_shared<DaNodeManager>(std::move(builder), 2);
  }

  std::pair<RequestSender, RequestReceiver> channel;
  std::shared_ptr<BrowseCache> cache;
  std::shared_ptr<SharedDaStatus> status;
  std::shared_ptr<DaNodeManager> manager;
  // The manager's monotonic clock. It starts at the real clock's reading, as
  // the sessions' deadlines do, and that reading is time since boot: near
  // zero on a freshly booted machine. So a test never takes the clock's zero
  // (Instant()) for a time long past; it takes long_ago().
  Instant mono = MonoClock::now();
  Instant long_ago() const { return mono - std::chrono::hours(24 * 365); }
  opcua::DateTime wall = opcua::DateTime::from_unix_milliseconds(1'700'000'000'000);
};

template <class T>
T run_sync(asio::awaitable<T> work) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return future.get();
}
inline void run_sync(asio::awaitable<void> work) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  future.get();
}

}  // namespace korvo::test
