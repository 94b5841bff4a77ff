#pragma once

// The bridge's OPC UA server: identity, build information, endpoints, user
// tokens and limits from the [ua] settings, with the bridge's node manager.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "opcua/server.h"

namespace korvo {

class DaNodeManagerBuilder;

// One line describing the DA side: "{prog_id} on {host}", the ProgID, the
// CLSID or "simulator".
std::string da_label(const DaConfig& da);

struct PlannedEndpoint {
  std::string id;
  opcua::Endpoint endpoint;
};

struct PlannedUserToken {
  std::string id;
  opcua::UserToken token;
};

// What the [ua] settings make of the server's endpoints, tokens and limits.
struct ServerPlan {
  std::vector<PlannedEndpoint> endpoints;  // the first is the default
  std::vector<PlannedUserToken> user_tokens;
  std::vector<std::string> token_ids;  // every endpoint accepts these
  opcua::ServerLimits limits;
};

// Pure: one endpoint per distinct security profile in configuration order (a
// repeated profile replaces its endpoint in place), "ANONYMOUS" when
// anonymous access is on, then user1, user2, ...
ServerPlan plan_server(const UaConfig& ua);

// The server and its handle, or "cannot build the OPC UA server: {}". The
// caller binds the listener; `ua.port` must already be the bound port.
// `threads` 0 is the hardware concurrency.
Result<std::pair<opcua::Server, opcua::ServerHandle>> build_ua_server(
    const Config& config, std::unique_ptr<DaNodeManagerBuilder> node_manager,
    std::size_t threads = 0);

}  // namespace korvo
