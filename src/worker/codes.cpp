/*
 * Translates DA-side outcomes into UA status codes: quality words through a table of quality-class
 * bytes with range fallbacks, DaErrors by their kind and then, for COM failures, by HRESULT, and
 * server state numbers into text. The list of connection-losing HRESULTs is used both by
 * da_error_status and by is_connection_lost, so an HRESULT that counts as a lost connection also
 * reaches clients as BadNotConnected.
 */
#include "worker/codes.h"

#include <algorithm>
#include <array>

#include "opcua/status_codes.h"

namespace korvo {

namespace st = opcua::status;

namespace {

// The HRESULTs after which the server is taken as gone.
constexpr std::array<std::uint32_t, 9> kConnectionLost = {
    0x80004005u,  // E_FAIL
    0x8007000Eu,  // E_OUTOFMEMORY
    0x80010007u,  // RPC_E_SERVER_DIED
    0x80010012u,  // RPC_E_SERVER_DIED_DNE
    0x80010105u,  // RPC_E_SERVERFAULT
    0x80010108u,  // RPC_E_DISCONNECTED
    0x800706BAu,  // RPC_S_SERVER_UNAVAILABLE
    0x800706BEu,  // RPC_S_CALL_FAILED
    0x800706BFu,  // RPC_S_CALL_FAILED_DNE
};

// A linear scan; the list has only nine entries.
bool is_lost_hresult(std::uint32_t hr) {
  return std::find(kConnectionLost.begin(), kConnectionLost.end(), hr) != kConnectionLost.end();
}

opcua::StatusCode quality_class(std::uint8_t q) {
  switch (q) {
    case 0xC0:
      return st::Good;
    case 0xD8:
      return st::GoodLocalOverride;
    case 0x00:
      return st::Bad;
    case 0x04:
      return st::BadConfigurationError;
    case 0x08:
      return st::BadNotConnected;
    case 0x0C:
      return st::BadDeviceFailure;
    case 0x10:
      return st::BadSensorFailure;
    case 0x14:
      return st::BadOutOfService;  // last known value
    case 0x18:
      return st::BadNoCommunication;
    case 0x1C:
      return st::BadOutOfService;
    case 0x20:
      return st::BadWaitingForInitialData;
    case 0x40:
      return st::Uncertain;
    case 0x44:
      return st::UncertainLastUsableValue;
    case 0x50:
      return st::UncertainSensorNotAccurate;
    case 0x54:
      return st::UncertainEngineeringUnitsExceeded;
    case 0x58:
      return st::UncertainSubNormal;
    default:
      break;
  }
  // A byte missing from the table falls back by range: 0xC0 and up is Good, 0x40 to 0x7F is
  // Uncertain, anything else is Bad. For example 0xC4 gives Good and 0x48 gives Uncertain.
  if (q >= 0xC0) return st::Good;
  if (q >= 0x40 && q <= 0x7F) return st::Uncertain;
  return st::Bad;
}

}  // namespace

opcua::StatusCode quality_status(std::uint16_t quality) {
  // The high byte is dropped. Masking with 0xFC clears the two limit bits before the table lookup,
  // so byte 0xC1 looks up 0xC0.
  const auto byte = static_cast<std::uint8_t>(quality & 0xFF);
  const std::uint32_t base = quality_class(byte & 0xFC).code();
  // DA limit 1 (low), 2 (high), 3 (constant) become the UA limit bits, with
  // the info type "data value" (0x400) that makes them meaningful.
  const std::uint32_t limit = byte & 0x03;
  // Example: quality 0x0056 gives byte 0x56, which looks up class 0x54
  // (UncertainEngineeringUnitsExceeded) with limit 2, so the result is base | 0x400 | 0x200. With
  // limit 0 the base comes back unchanged and without the info-type bit.
  return opcua::StatusCode(limit == 0 ? base : base | 0x400u | (limit << 8));
}

opcua::StatusCode da_error_status(const DaError& error, bool for_write) {
  using Kind = DaError::Kind;
  switch (error.kind) {
    case Kind::NotConnected:
      return st::BadNotConnected;
    case Kind::Conversion:
      return st::BadTypeMismatch;
    case Kind::Unsupported:
      return for_write ? st::BadWriteNotSupported : st::BadNotSupported;
    case Kind::Timeout:
      return st::BadTimeout;
    case Kind::Other:
      return st::BadInternalError;
    case Kind::Com:
      break;
  }
  // Only Com errors reach this point. Lost-connection HRESULTs are tested first, so they map to
  // BadNotConnected just as Kind::NotConnected does.
  const auto hr = static_cast<std::uint32_t>(error.hr);
  if (is_lost_hresult(hr)) return st::BadNotConnected;
  switch (hr) {
    case 0x80004001u:
      return st::BadNotSupported;  // E_NOTIMPL
    case 0x80070005u:
      return st::BadUserAccessDenied;  // E_ACCESSDENIED
    case 0x80070057u:
      return st::BadInvalidArgument;  // E_INVALIDARG
    case 0xC0040001u:
      return st::BadInternalError;  // OPC_E_INVALIDHANDLE
    case 0xC0040004u:
      return st::BadTypeMismatch;  // OPC_E_BADTYPE
    case 0xC0040006u:
      return for_write ? st::BadNotWritable : st::BadNotReadable;  // BADRIGHTS
    case 0xC0040007u:                                              // OPC_E_UNKNOWNITEMID
    case 0xC004000Au:
      return st::BadNodeIdUnknown;  // OPC_E_UNKNOWNPATH
    case 0xC0040008u:
      return st::BadNodeIdInvalid;  // OPC_E_INVALIDITEMID
    case 0xC004000Bu:
      return st::BadOutOfRange;  // OPC_E_RANGE
    // Any HRESULT not listed becomes plain Bad.
    default:
      return st::Bad;
  }
}

bool is_connection_lost(const DaError& error) {
  // This test runs before the kind is looked at, so an item result whose kind is NotConnected, or
  // whose HRESULT is in the lost list, still yields false.
  if (error.item_result) return false;
  switch (error.kind) {
    case DaError::Kind::NotConnected:
      return true;
    case DaError::Kind::Com:
      return is_lost_hresult(static_cast<std::uint32_t>(error.hr));
    default:
      return false;
  }
}

// Any state outside 1 to 6, including 0, reads as "Unknown".
std::string_view server_state_text(std::uint32_t state) {
  switch (state) {
    case 1:
      return "Running";
    case 2:
      return "Failed";
    case 3:
      return "No Configuration";
    case 4:
      return "Suspended";
    case 5:
      return "Test";
    case 6:
      return "Communication Fault";
    default:
      return "Unknown";
  }
}

}  // namespace korvo
