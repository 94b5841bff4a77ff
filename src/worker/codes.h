#pragma once

// The mappings from the DA side's outcomes to UA status codes, and the test
// that tells a lost connection from any other DA failure.

#include <cstdint>
#include <string_view>

#include "da/error.h"
#include "opcua/status_code.h"

namespace korvo {

// A DA quality word (only its low byte counts) as a UA status code, with the
// DA limit bits carried over as the UA data-value limit bits.
opcua::StatusCode quality_status(std::uint16_t quality);

// A DaError as a UA status code; `for_write` picks the write flavour of the
// access and support failures.
opcua::StatusCode da_error_status(const DaError& error, bool for_write);

// Whether the error means the DA server is gone: NotConnected, or a COM
// failure with one of the RPC and server-death HRESULTs. Per-item results
// never mean that, whatever their code: an error marked `item_result` is
// never a lost connection.
bool is_connection_lost(const DaError& error);

// The text of a DA server state number ("Running", ..., "Unknown").
std::string_view server_state_text(std::uint32_t state);

}  // namespace korvo
