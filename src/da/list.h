#pragma once

// The OPC DA servers registered on this machine or on another host, as the
// OPC server browser (OPCEnum of the OPC Core Components) reports them.

#include <optional>
#include <string>
#include <vector>

#include "da/error.h"

namespace korvo {

struct DaServerInfo {
  std::string clsid;        // registry form, upper case: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
  std::string prog_id;      // empty when the details cannot be read
  std::string description;  // same
  std::string version_independent_prog_id;  // same
  std::vector<std::string> categories;      // "DA1", "DA2", "DA3" in that order

  friend bool operator==(const DaServerInfo&, const DaServerInfo&) = default;
};

// One row per registered server class, sorted by ProgID. A missing or blank
// host means this machine. Initialises COM on the calling thread (and leaves
// it initialised).
DaResult<std::vector<DaServerInfo>> list_servers(const std::optional<std::string>& host);

}  // namespace korvo
