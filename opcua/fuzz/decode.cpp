// libFuzzer target for the binary decoder: any input must decode or fail
// with a status, never crash, over-read or allocate without bound; whatever
// decodes must encode and decode again to an equal value with the same
// encoding.
//
// The first byte picks what the rest is decoded as: a service message (type
// id and body), a Variant, a DataValue or a DiagnosticInfo.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "opcua/encoding/services.h"

namespace {

const opcua::DecodeLimits kLimits{4096, 4096, 4096, 32};

template <class T>
void check_value(std::span<const std::uint8_t> data) {
  T value{};
  if (opcua::decode(data, value, kLimits) != opcua::status::Good) return;
  const auto again = opcua::encode(value);
  T back{};
  if (opcua::decode(again, back, kLimits) != opcua::status::Good || !(back == value) ||
      opcua::encode(back) != again) {
    std::abort();
  }
}

void check_message(std::span<const std::uint8_t> data) {
  opcua::DecodedMessage message;
  if (opcua::decode_message(data, message, kLimits) != opcua::status::Good || !message.type) return;
  opcua::Encoder e;
  e.write(message.type_id);
  message.type->encode(e, message.body.get());
  opcua::DecodedMessage back;
  if (opcua::decode_message(e.bytes(), back, kLimits) != opcua::status::Good ||
      back.type != message.type || !message.type->equal(message.body.get(), back.body.get())) {
    std::abort();
  }
  opcua::Encoder again;
  again.write(back.type_id);
  back.type->encode(again, back.body.get());
  if (!std::equal(e.bytes().begin(), e.bytes().end(), again.bytes().begin(), again.bytes().end())) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      check_message(rest);
      break;
    case 1:
      check_value<opcua::Variant>(rest);
      break;
    case 2:
      check_value<opcua::DataValue>(rest);
      break;
    case 3:
      check_value<opcua::DiagnosticInfo>(rest);
      break;
  }
  return 0;
}
