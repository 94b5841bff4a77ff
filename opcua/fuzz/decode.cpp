// libFuzzer target for the binary decoder: any input must decode or fail
// with a status, never crash, over-read or allocate without bound; whatever
// decodes must encode and decode again to an equal value with the same
// encoding.
//
// The first byte picks what the rest is decoded as: a service message (type
// id and body), a Variant, a DataValue or a DiagnosticInfo.
//
// With $KORVO_FUZZ_SEEDS set, valid inputs of every kind, made by the stack's
// own encoder, are written there at start:
//   KORVO_FUZZ_SEEDS=/tmp/fz/corpus build/fuzz/opcua/fuzz_ua_decode -runs=0

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "opcua/encoding/services.h"

namespace {

// The same limits apply to every decode here, including the second decode of re-encoded bytes, so
// a value accepted once must also fit them after its round trip.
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
  // Without a type there is no encoder or equality to round-trip with, so such messages only
  // exercise the decoder.
  if (opcua::decode_message(data, message, kLimits) != opcua::status::Good || !message.type) return;
  opcua::Encoder e;
  // The type id goes first because decode_message reads it to choose the body type.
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
  // The four-iterator form of std::equal also fails on a length difference, so a shorter or longer
  // re-encoding is caught.
  if (!std::equal(e.bytes().begin(), e.bytes().end(), again.bytes().begin(), again.bytes().end())) {
    std::abort();
  }
}

// Files are numbered by the shared counter, so names do not collide within one run. The first byte
// is the selector the test function switches on; for example, selector 2 followed by an encoded
// DataValue is replayed as a DataValue.
void write_seed(const std::filesystem::path& dir, int& count, std::uint8_t selector,
                std::span<const std::uint8_t> bytes) {
  std::ofstream out(dir / ("decode-" + std::to_string(count++)), std::ios::binary);
  out.put(static_cast<char>(selector));
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Writes seeds for all four selectors: 0 for messages, 1 for Variants, 2 for DataValues and 3 for
// a DiagnosticInfo.
void write_seeds(const std::filesystem::path& dir) {
  using namespace opcua;
  int count = 0;
  auto message = [&](const auto& request) {
    Encoder e;
    encode_message(e, request);
    write_seed(dir, count, 0, e.bytes());
  };
  const Guid guid{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  // Covers a null id, numeric ids (70000 is above 65535), and string, Guid and ByteString
  // identifiers.
  const NodeId nodes[] = {
      NodeId(),          NodeId(0, 2258u),
      NodeId(3, 70000u), NodeId(2, String("Plant/V1")),
      NodeId(1, guid),   NodeId(1, ByteString(std::vector<std::uint8_t>(32, 7))),
  };
  for (const auto& node : nodes) {
    ReadRequest r;
    r.request_header.authentication_token = node;
    r.request_header.audit_entry_id = String("audit");
    r.timestamps_to_return = TimestampsToReturn::Both;
    r.nodes_to_read.push_back(ReadValueId{node, 13, String("1:2,0:1"), QualifiedName()});
    r.nodes_to_read.push_back(
        ReadValueId{node, 13, String(), QualifiedName(0, String("Default Binary"))});
    message(r);
  }
  // Scalars of many built-in types, an extension object, a nested DataValue, flat arrays, a 2 by 3
  // matrix over six doubles, and a Variant array holding an empty Variant.
  const Variant variants[] = {
      Variant(true),
      Variant(std::int32_t{-5}),
      Variant(std::uint64_t{1} << 40),
      Variant(2.5),
      Variant(String("text")),
      Variant(ByteString(std::vector<std::uint8_t>{1, 2, 3})),
      Variant(guid),
      Variant(NodeId(2, String("n"))),
      Variant(ExpandedNodeId(NodeId(1, 5u))),
      Variant(QualifiedName(1, String("q"))),
      Variant(LocalizedText(String("en"), String("t"))),
      Variant(StatusCode(0x80340000)),
      Variant(DateTime()),
      Variant(make_extension_object(AnonymousIdentityToken{String("a")})),
      Variant(DataValue(Variant(std::int16_t{3}), StatusCode(0x40000000))),
      Variant::array(std::vector<std::int32_t>{1, 2, 3}),
      Variant::array(std::vector<String>{String("a"), String()}),
      *Variant::array(std::vector<double>{1, 2, 3, 4, 5, 6}, {2, 3}),
      Variant::array(std::vector<Variant>{Variant(std::uint8_t{1}), Variant(), Variant("x")}),
  };
  // One WriteRequest gathers a WriteValue per Variant, so a single message seed carries every one
  // of them.
  WriteRequest write;
  for (const auto& v : variants) {
    write_seed(dir, count, 1, encode(v));
    // Setting the status, source timestamp and server picoseconds puts those optional DataValue
    // fields into the seeds.
    DataValue dv(v, StatusCode(0x00A80000));
    dv.source_timestamp = DateTime();
    dv.server_picoseconds = 10;
    write_seed(dir, count, 2, encode(dv));
    write.nodes_to_write.push_back(WriteValue{NodeId(2, String("w")), 13, String(), dv});
  }
  message(write);
  DiagnosticInfo inner;
  inner.symbolic_id = 1;
  inner.additional_info = String("inner");
  DiagnosticInfo outer;
  outer.locale = 2;
  outer.inner_status_code = StatusCode(0x80010000);
  // The nested DiagnosticInfo makes the seed reach the decoder's inner-info path.
  outer.inner_diagnostic_info = std::make_shared<const DiagnosticInfo>(inner);
  write_seed(dir, count, 3, encode(outer));

  BrowseRequest browse;
  browse.requested_max_references_per_node = 1;
  browse.nodes_to_browse.push_back(
      BrowseDescription{NodeId(0, 85u), BrowseDirection::Both, NodeId(0, 33u), true, 0, 63});
  message(browse);
  BrowseNextRequest next;
  next.continuation_points.push_back(ByteString(std::vector<std::uint8_t>(8, 1)));
  message(next);
  CallRequest call;
  call.methods_to_call.push_back(
      CallMethodRequest{NodeId(0, 2253u), NodeId(0, 11492u), {Variant(std::uint32_t{1})}});
  message(call);
  CreateMonitoredItemsRequest create;
  MonitoredItemCreateRequest item;
  item.item_to_monitor = ReadValueId{NodeId(0, 2258u), 13, String(), QualifiedName()};
  item.requested_parameters.filter =
      make_extension_object(DataChangeFilter{DataChangeTrigger::StatusValue, 1, 0.5});
  create.items_to_create.push_back(item);
  message(create);
  ActivateSessionRequest activate;
  activate.user_identity_token = make_extension_object(UserNameIdentityToken{
      String("u"), String("user"), ByteString(std::vector<std::uint8_t>(40, 9)), String("rsa")});
  message(activate);
  message(CreateSessionRequest{});
  PublishRequest publish;
  publish.subscription_acknowledgements.push_back(SubscriptionAcknowledgement{1, 2});
  message(publish);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Seeds are written only when the variable is set; fuzzing runs the same either way.
  if (const char* seeds = std::getenv("KORVO_FUZZ_SEEDS")) write_seeds(seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no selector byte, so there is nothing to decode.
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  // Only the remainder picks the case; for example, a first byte of 6 gives 6 % 4 = 2, a
  // DataValue.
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
