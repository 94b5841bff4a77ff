/*
 * Builds the Com kind of DaError and renders any DaError two ways. message() gives the display
 * text, and debug() gives a diagnostic form that names the kind through kind_name and quotes the
 * text fields.
 */
#include "da/error.h"

namespace korvo {

DaError DaError::com(std::int32_t hr, std::string context, std::string text) {
  return DaError{Kind::Com, hr, std::move(context), std::move(text)};
}

const char* kind_name(DaError::Kind kind) {
  switch (kind) {
    case DaError::Kind::Com:
      return "Com";
    case DaError::Kind::NotConnected:
      return "NotConnected";
    case DaError::Kind::Conversion:
      return "Conversion";
    case DaError::Kind::Unsupported:
      return "Unsupported";
    case DaError::Kind::Timeout:
      return "Timeout";
    case DaError::Kind::Other:
      return "Other";
  }
  // Reached only for a value outside the six enumerators; message() and debug() fall back the same
  // way.
  return "Other";
}

std::string DaError::message() const {
  switch (kind) {
    case Kind::Com:
      // The cast shows a negative HRESULT as its unsigned bits: -2147024891 prints as 0x80070005.
      return fmt::format("{}: HRESULT 0x{:08X} {}", context, static_cast<std::uint32_t>(hr), text);
    case Kind::NotConnected:
      return "not connected to the DA server";
    case Kind::Conversion:
      return fmt::format("conversion error: {}", text);
    case Kind::Unsupported:
      return fmt::format("unsupported: {}", text);
    case Kind::Timeout:
      return "timed out waiting for the DA server";
    case Kind::Other:
      return text;
  }
  return text;
}

std::string DaError::debug() const {
  switch (kind) {
    case Kind::Com:
      return fmt::format("Com {{ hr: {}, context: {:?}, text: {:?} }}", hr, context, text);
    case Kind::NotConnected:
    case Kind::Timeout:
      return kind_name(kind);
    case Kind::Conversion:
    case Kind::Unsupported:
    case Kind::Other:
      return fmt::format("{}({:?})", kind_name(kind), text);
  }
  return kind_name(kind);
}

}  // namespace korvo
