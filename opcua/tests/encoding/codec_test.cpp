/*
 * Tests the OPC UA binary encoder and decoder in three ways. Values are encoded, decoded back and
 * compared with the original. Encodings are compared with fixed byte sequences. Hand-built, forged
 * or truncated inputs are decoded, some under DecodeLimits, and each must yield its expected
 * status. round_trip, le32, concat and the two nesting builders are helpers shared by the tests.
 * Messages go through encode_message and decode_message, which find a registered structure type by
 * its binary encoding id and fall back to raw bytes when no type is registered.
 */
#include <cmath>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "opcua/encoding/services.h"

namespace opcua {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Encodes the value, then decodes into a value-initialized T. A failed decode is reported, but
// whatever was decoded is still returned, so the caller's comparison also runs and shows the
// difference.
template <class T>
T round_trip(const T& value) {
  const Bytes bytes = encode(value);
  T back{};
  const StatusCode s = decode(bytes, back);
  EXPECT_EQ(s, status::Good) << s.to_string();
  return back;
}

Guid sample_guid() {
  return *Guid::parse("72962B91-FA75-4AE6-8D28-B404DC7DAF63");
}

// Two levels of ExtensionObject: the outer object holds a request whose monitoring filter is
// itself an ExtensionObject. Decoding it therefore has to go into a known body that sits inside
// another known body.
ExtensionObject nested_extension_object() {
  // A known structure holding an ExtensionObject that holds another one.
  MonitoringParameters inner;
  inner.client_handle = 7;
  inner.filter =
      make_extension_object(DataChangeFilter{DataChangeTrigger::StatusValueTimestamp, 1, 0.5});
  return make_extension_object(MonitoredItemCreateRequest{ReadValueId{NodeId(2, "x"), 13, {}, {}},
                                                          MonitoringMode::Sampling, inner});
}

TEST(BinaryCodec, VariantsRoundTripAtTheirEdges) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  DiagnosticInfo diag;
  diag.symbolic_id = 1;
  diag.locale = 2;
  diag.additional_info = String("more");
  diag.inner_status_code = status::BadTimeout;
  auto inner = std::make_shared<DiagnosticInfo>();
  inner->namespace_uri = 3;
  diag.inner_diagnostic_info = inner;
  DataValue full{Variant(1.5), StatusCode(0x40940600)};
  full.source_timestamp = DateTime::from_ticks(1);
  full.server_timestamp = DateTime::max();
  full.source_picoseconds = 9;
  // 65535 is the largest value that a 16-bit field can hold.
  full.server_picoseconds = 65535;

  // Each case sits at an edge of its type: integer extremes, negative zero, a denormal, NaN and
  // infinity, null next to empty strings and byte strings, and node ids on both sides of 255 and
  // 65535. Other cases set optional fields or leave them out, or are arrays with dimensions, a
  // zero dimension, or nested variants. An equal round trip requires null and empty to stay
  // distinct.
  const Variant cases[] = {
      Variant(),
      Variant(false),
      Variant(true),
      Variant(std::numeric_limits<std::int8_t>::min()),
      Variant(std::numeric_limits<std::uint8_t>::max()),
      Variant(std::numeric_limits<std::int16_t>::min()),
      Variant(std::numeric_limits<std::uint16_t>::max()),
      Variant(std::numeric_limits<std::int32_t>::min()),
      Variant(std::numeric_limits<std::uint32_t>::max()),
      Variant(std::numeric_limits<std::int64_t>::min()),
      Variant(std::numeric_limits<std::uint64_t>::max()),
      Variant(-0.0f),
      Variant(std::numeric_limits<float>::denorm_min()),
      Variant(nan),
      Variant(-std::numeric_limits<double>::infinity()),
      Variant(String()),
      Variant(String("")),
      Variant("h\xC3\xA9llo\0w"),
      Variant(DateTime()),
      Variant(DateTime::max()),
      Variant(sample_guid()),
      Variant(ByteString()),
      Variant(ByteString(std::vector<std::uint8_t>{})),
      Variant(ByteString{0, 255}),
      Variant(XmlElement(String("<a/>"))),
      Variant(NodeId(0, 255u)),
      Variant(NodeId(0, 256u)),
      Variant(NodeId(255, 65535u)),
      Variant(NodeId(256, 1u)),
      Variant(NodeId(1, 65536u)),
      Variant(NodeId(65535, 4294967295u)),
      Variant(NodeId(1, String())),
      Variant(NodeId(1, String(""))),
      Variant(NodeId(1, "Demo/Counter")),
      Variant(NodeId(1, sample_guid())),
      Variant(NodeId(1, ByteString{1, 2, 3})),
      Variant(ExpandedNodeId(NodeId(2, "a"))),
      Variant(ExpandedNodeId(NodeId(0, 5u), String("urn:x"), 0)),
      Variant(ExpandedNodeId(NodeId(3, 5u), String(), 7)),
      Variant(ExpandedNodeId(NodeId(0, "s"), String(""), 4294967295u)),
      Variant(StatusCode(0x80000600)),
      Variant(QualifiedName()),
      Variant(QualifiedName(65535, "")),
      Variant(LocalizedText()),
      Variant(LocalizedText(String(""), String())),
      Variant(LocalizedText(String(), String(""))),
      Variant(LocalizedText("de", "Hallo")),
      Variant(ExtensionObject()),
      Variant(ExtensionObject::without_body(NodeId(3, 99u))),
      Variant(ExtensionObject::binary(NodeId(3, 99u), ByteString{1, 2})),
      Variant(ExtensionObject::xml(NodeId(3, 99u), XmlElement(String("<x/>")))),
      Variant(nested_extension_object()),
      Variant(DataValue()),
      Variant(DataValue(Variant())),
      Variant(full),
      Variant(diag),
      Variant(DiagnosticInfo()),
      Variant::array(std::vector<bool>{}),
      Variant::array(std::vector<bool>{true, false}),
      Variant::array(std::vector<double>{nan, 1.0, -0.0}),
      Variant::array(std::vector<String>{String(), "", "x"}),
      Variant::array(std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}, {3, 2}).value(),
      Variant::array(std::vector<std::uint8_t>{}, {0, 5}).value(),
      Variant::build_array(BuiltinType::Variant, {Variant(1), Variant(), Variant("s"),
                                                  Variant::array(std::vector<std::int16_t>{1})})
          .value(),
      Variant::build_array(BuiltinType::Variant, {}).value(),
      Variant::array(std::vector<DataValue>{DataValue(), full}),
      Variant::array(std::vector<ExtensionObject>{nested_extension_object(), ExtensionObject()}),
      Variant::array(std::vector<NodeId>{NodeId(0, 1), NodeId(9, "x")}),
      Variant::array(std::vector<LocalizedText>{LocalizedText("a")}),
      Variant::array(std::vector<DiagnosticInfo>{diag}),
  };
  // The NaN cases can pass only because Variant equality treats a NaN as equal to itself.
  for (const Variant& v : cases) {
    EXPECT_EQ(round_trip(v), v) << v.to_string();
  }
}

TEST(BinaryCodec, DataValueWithoutValueStaysDistinctFromEmptyVariant) {
  // The two values encode to different lengths, one byte and two, so decoding can tell "no value"
  // apart from "an empty value".
  EXPECT_EQ(encode(DataValue()), (Bytes{0x00}));
  EXPECT_EQ(encode(DataValue(Variant())), (Bytes{0x01, 0x00}));
  EXPECT_FALSE(round_trip(DataValue()).value.has_value());
  EXPECT_TRUE(round_trip(DataValue(Variant())).value->is_empty());
}

TEST(BinaryCodec, KnownByteSequences) {
  // Examples of OPC UA Part 6, 5.2.2 and hand-encoded structures.
  struct Case {
    const char* what;
    Bytes actual;
    Bytes expected;
  };
  // Multi-byte lengths and numbers appear least-significant byte first. A null string encodes its
  // length as all ones, while an empty string encodes zero. The "string" row has length 6: three
  // bytes for the first character plus the three of "Boy".
  const Case cases[] = {
      {"two-byte node id", encode(NodeId(0, 72)), {0x00, 0x48}},
      {"four-byte node id", encode(NodeId(5, 1025)), {0x01, 0x05, 0x01, 0x04}},
      {"numeric node id", encode(NodeId(1, 65536u)), {0x02, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00}},
      {"string node id",
       encode(NodeId(1, "Hot\xE6\xB0\xB4")),
       {0x03, 0x01, 0x00, 0x06, 0x00, 0x00, 0x00, 0x48, 0x6F, 0x74, 0xE6, 0xB0, 0xB4}},
      {"guid",
       encode(sample_guid()),
       {0x91, 0x2B, 0x96, 0x72, 0x75, 0xFA, 0xE6, 0x4A, 0x8D, 0x28, 0xB4, 0x04, 0xDC, 0x7D, 0xAF,
        0x63}},
      {"string",
       encode(String("\xE6\xB0\xB4"
                     "Boy")),
       {0x06, 0x00, 0x00, 0x00, 0xE6, 0xB0, 0xB4, 0x42, 0x6F, 0x79}},
      {"null string", encode(String()), {0xFF, 0xFF, 0xFF, 0xFF}},
      {"empty string", encode(String("")), {0x00, 0x00, 0x00, 0x00}},
      {"expanded node id with uri and server",
       encode(ExpandedNodeId(NodeId(0, 1), String("u"), 2)),
       {0xC0, 0x01, 0x01, 0x00, 0x00, 0x00, 0x75, 0x02, 0x00, 0x00, 0x00}},
      {"localized text with text only",
       encode(LocalizedText("a")),
       {0x02, 0x01, 0x00, 0x00, 0x00, 0x61}},
      {"int32 matrix",
       encode(Variant::array(std::vector<std::int32_t>{1, 2}, {1, 2}).value()),
       {0xC6, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
        0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}},
      {"data value with status and source time",
       encode([] {
         DataValue d;
         d.status = StatusCode(0x80000000u);
         d.source_timestamp = DateTime::from_ticks(1);
         return d;
       }()),
       {0x06, 0x00, 0x00, 0x00, 0x80, 0x01, 0, 0, 0, 0, 0, 0, 0}},
      {"diagnostic info with locale and localized text",
       encode([] {
         DiagnosticInfo d;
         d.localized_text = 1;
         d.locale = 2;
         return d;
       }()),
       {0x0C, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
      {"read value id",
       encode(ReadValueId{NodeId(0, 2258), 13, {}, {}}),
       {0x01, 0x00, 0xD2, 0x08, 0x0D, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF,
        0xFF, 0xFF, 0xFF}},
      {"extension object with a decoded body",
       encode(make_extension_object(AnonymousIdentityToken{String("a")})),
       {0x01, 0x00, 0x41, 0x01, 0x01, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x61}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
}

TEST(BinaryCodec, KnownBodiesDecodeAndUnknownOnesStayBytes) {
  const ExtensionObject known = round_trip(nested_extension_object());
  // The outer body is decoded into its structure. get<> returns non-null only for the type
  // actually stored, so asking the outer object for DataChangeFilter gives null.
  ASSERT_TRUE(known.is_decoded());
  const auto* item = known.get<MonitoredItemCreateRequest>();
  ASSERT_NE(item, nullptr);
  const auto* filter = item->requested_parameters.filter.get<DataChangeFilter>();
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(filter->deadband_value, 0.5);
  EXPECT_EQ(known.get<DataChangeFilter>(), nullptr);

  // No structure is registered for this id, so the body stays raw bytes and re-encoding reproduces
  // the input exactly.
  const auto unknown = ExtensionObject::binary(NodeId(0, 999999u), ByteString{9, 8, 7});
  const ExtensionObject back = round_trip(unknown);
  EXPECT_FALSE(back.is_decoded());
  EXPECT_EQ(back.body(), (ByteString{9, 8, 7}));
  EXPECT_EQ(encode(back), encode(unknown));  // forwarded unchanged
}

TEST(BinaryCodec, StructureEqualityIsBitwiseForFloats) {
  // Found by fuzzing: a NaN deadband made a decoded filter unequal to itself.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const DataChangeFilter a{DataChangeTrigger::Status, 1, nan};
  EXPECT_EQ(a, round_trip(a));
  EXPECT_EQ(Variant(make_extension_object(a)), Variant(make_extension_object(a)));
  // NaN and -NaN differ only in the sign bit. A bitwise comparison tells them apart while still
  // treating each NaN as equal to itself.
  EXPECT_NE(a, (DataChangeFilter{DataChangeTrigger::Status, 1, -nan}));
  // A NaN inside a Variant argument list must also survive structure equality after a round trip.
  const CallMethodRequest call{NodeId(), NodeId(), {Variant(nan)}};
  EXPECT_EQ(call, round_trip(call));
}

TEST(BinaryCodec, EveryRegisteredStructureRoundTripsAsAMessage) {
  // No two registered types may share a binary encoding id, or finding a type by its id would be
  // ambiguous.
  std::set<std::uint32_t> ids;
  for (const StructType* type : registered_struct_types()) {
    EXPECT_TRUE(ids.insert(type->binary_encoding_id).second) << type->name;
  }
  EXPECT_EQ(find_struct_type(ns0::ReadRequest_Encoding_DefaultBinary), &struct_type<ReadRequest>());
  EXPECT_EQ(ReadRequest::kBinaryEncodingId, 631u);
  EXPECT_EQ(ReadResponse::kBinaryEncodingId, 634u);
  EXPECT_EQ(ServiceFault::kBinaryEncodingId, 397u);
  EXPECT_EQ(OpenSecureChannelRequest::kBinaryEncodingId, 446u);
  EXPECT_EQ(CreateSessionRequest::kBinaryEncodingId, 461u);
  // An id with no registered type is not found.
  EXPECT_EQ(find_struct_type(12345678), nullptr);

  ReadRequest request;
  request.request_header.authentication_token = NodeId(1, ByteString{1, 2});
  request.request_header.request_handle = 42;
  request.timestamps_to_return = TimestampsToReturn::Both;
  request.nodes_to_read = {
      ReadValueId{NodeId(2, "a"), 13, {}, {}},
      ReadValueId{NodeId(0, 2258), 4, String("1:2"), QualifiedName(0, "Default Binary")}};
  // encode_message writes the type's encoding id before the body. decode_message reads that id,
  // finds the type, and decodes the body into message.
  Encoder e;
  encode_message(e, request);
  DecodedMessage message;
  ASSERT_EQ(decode_message(e.bytes(), message), status::Good);
  ASSERT_NE(message.get<ReadRequest>(), nullptr);
  EXPECT_EQ(*message.get<ReadRequest>(), request);
  EXPECT_EQ(message.get<WriteRequest>(), nullptr);

  // An unregistered service: not decoded, but its request header is reachable.
  Encoder u;
  // Writes by hand an id with no registered type, followed only by a request header, the way a
  // request for an unsupported service would begin.
  u.write(NodeId(0, ns0::QueryFirstRequest_Encoding_DefaultBinary));
  u.write(request.request_header);
  DecodedMessage unknown;
  ASSERT_EQ(decode_message(u.bytes(), unknown), status::Good);
  // type stays null, but body_offset marks where the body starts, so the header can still be
  // decoded from there.
  EXPECT_EQ(unknown.type, nullptr);
  RequestHeader header;
  ASSERT_EQ(decode(u.bytes().subspan(unknown.body_offset), header), status::Good);
  EXPECT_EQ(header.request_handle, 42u);
}

TEST(BinaryCodec, EveryTruncationOfAMessageFailsCleanly) {
  WriteRequest request;
  WriteValue value;
  value.node_id = NodeId(2, "Demo/Double");
  value.value = DataValue(Variant::array(std::vector<String>{"a", "bc"}, {1, 2}).value());
  value.value.source_timestamp = DateTime::now();
  request.nodes_to_write = {value, value};
  request.request_header.additional_header = nested_extension_object();
  Encoder e;
  encode_message(e, request);
  const auto bytes = e.bytes();
  // Every proper prefix, from empty up to one byte short, must fail with BadDecodingError and
  // never report Good or any other status.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    DecodedMessage m;
    EXPECT_EQ(decode_message(bytes.first(n), m), status::BadDecodingError) << n;
  }
  DecodedMessage m;
  EXPECT_EQ(decode_message(bytes, m), status::Good);
}

// Copies the value's bytes in memory order, which matches the wire order on a little-endian host.
// For example, le32(-1) is four 0xFF bytes on any host.
Bytes le32(std::int32_t v) {
  Bytes b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

// Joins the byte vectors in the order given, so encodings can be written part by part.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Variant nested `depth` times as single-element Variant arrays.
Bytes nested_variants(int depth) {
  // Each pass appends 0x98 and le32(1), and a final 0x00 closes the sequence. On a little-endian
  // host, nested_variants(2) is 98 01 00 00 00 98 01 00 00 00 00, which is 5 times depth plus 1
  // bytes.
  Bytes out;
  for (int i = 0; i < depth; ++i) out = concat({out, {0x98}, le32(1)});
  return concat({out, {0x00}});
}

// depth copies of 0x40 followed by 0x00. For example, nested_diagnostics(3) is 40 40 40 00.
Bytes nested_diagnostics(int depth) {
  Bytes out(static_cast<std::size_t>(depth), 0x40);
  out.push_back(0x00);
  return out;
}

TEST(BinaryCodec, LimitsAndForgedLengthsAreRejected) {
  // Limits small enough that each one can be reached with a few bytes. The same set is used for
  // every case.
  DecodeLimits small;
  small.max_string_length = 4;
  small.max_byte_string_length = 2;
  small.max_array_length = 3;
  small.max_depth = 8;
  const StatusCode limit = status::BadEncodingLimitsExceeded;
  const StatusCode malformed = status::BadDecodingError;

  struct Case {
    const char* what;
    Bytes bytes;
    StatusCode expected;
  };
  // Each is decoded as a Variant.
  const Case cases[] = {
      {"string at its limit", concat({{0x0C}, le32(4), {'a', 'b', 'c', 'd'}}), status::Good},
      {"string over its limit", concat({{0x0C}, le32(5), {'a', 'b', 'c', 'd', 'e'}}), limit},
      {"string longer than the data", concat({{0x0C}, le32(3), {'a'}}), malformed},
      {"string with a forged huge length", concat({{0x0C}, le32(0x7FFFFFFF)}), limit},
      {"string with length -2", concat({{0x0C}, le32(-2)}), malformed},
      {"byte string over its limit", concat({{0x0F}, le32(3), {1, 2, 3}}), limit},
      {"xml over the string limit", concat({{0x10}, le32(5), {'<', 'a', '/', '>', ' '}}), limit},
      {"array at its limit", concat({{0x83}, le32(3), {1, 2, 3}}), status::Good},
      {"array over its limit", concat({{0x83}, le32(4), {1, 2, 3, 4}}), limit},
      {"array longer than the data", concat({{0x86}, le32(2), le32(1)}), malformed},
      {"array with length -5", concat({{0x86}, le32(-5)}), malformed},
      {"null array", concat({{0x86}, le32(-1)}), status::Good},
      {"dimensions that do not match", concat({{0xC3}, le32(2), {1, 2}, le32(1), le32(3)}),
       malformed},
      {"negative dimension", concat({{0xC3}, le32(0), le32(2), le32(-1), le32(0)}), malformed},
      {"dimensions whose product wraps 64 bits to the count",
       concat({{0xC3}, le32(0), le32(3), le32(1 << 30), le32(1 << 30), le32(16)}), malformed},
      {"too many dimensions",
       concat({{0xC3}, le32(0), le32(4), le32(0), le32(0), le32(0), le32(0)}), limit},
      {"dimensions on a scalar", concat({{0x43, 0x01}, le32(1), le32(1)}), malformed},
      {"unknown type 26", {0x1A, 0x00}, malformed},
      {"unknown type 63 as array", concat({{0xBF}, le32(0)}), malformed},
      {"flags on the empty variant", {0x40}, malformed},
      {"variant scalar holding a variant", {0x18, 0x00}, malformed},
      {"nesting at the limit", nested_variants(7), status::Good},
      {"nesting over the limit", nested_variants(8), limit},
      {"deep diagnostic info", concat({{0x19}, nested_diagnostics(7)}), limit},
      {"unknown node id encoding", {0x11, 0x06, 0x00}, malformed},
      {"expanded flags in a node id", {0x11, 0x80, 0x01}, malformed},
      {"unknown extension object encoding", {0x16, 0x00, 0x00, 0x03}, malformed},
      {"known body shorter than its structure",
       concat({{0x16, 0x01, 0x00, 0x41, 0x01, 0x01}, le32(2), {0x01, 0x00}}), malformed},
      {"known body with a null length", concat({{0x16, 0x01, 0x00, 0x41, 0x01, 0x01}, le32(-1)}),
       malformed},
      {"unknown body over the byte string limit",
       concat({{0x16, 0x01, 0x00, 0x42, 0x01, 0x01}, le32(3), {1, 2, 3}}), limit},
      {"nested extension objects over the depth",
       [] {
         // ExtensionObject(ExtensionObjects in a NotificationMessage list) nested deeply:
         // Variant -> DataValue -> Variant -> ... built by hand.
         Bytes b;
         // Five two-byte prefixes and a closing byte, eleven bytes in all, which must already
         // exceed max_depth 8.
         for (int i = 0; i < 5; ++i) b = concat({b, {0x17, 0x01}});
         return concat({b, {0x00}});
       }(),
       limit},
      {"unknown data value fields", {0x17, 0x40}, malformed},
      {"trailing bytes", {0x01, 0x01, 0x00}, malformed},
  };
  for (const auto& c : cases) {
    Variant v;
    // Every case is decoded as a Variant under the same small limits.
    EXPECT_EQ(decode(c.bytes, v, small), c.expected) << c.what;
  }
}

TEST(BinaryCodec, NestingIsBoundedEvenWithoutALimit) {
  // Deeper than the cap: refused before the recursion can exhaust the stack.
  for (std::uint32_t depth : {0u, 100000u}) {
    DecodeLimits limits;
    limits.max_depth = depth;
    Variant v;
    // As with any limit, the innermost value counts as one level.
    EXPECT_EQ(decode(nested_variants(DecodeLimits::kMaxDepthCap - 1), v, limits), status::Good);
    EXPECT_EQ(decode(nested_variants(DecodeLimits::kMaxDepthCap), v, limits),
              status::BadEncodingLimitsExceeded);
    // 100000 nested diagnostic infos must fail with the limit status, which shows the depth check
    // runs before the recursion gets that deep.
    EXPECT_EQ(decode(concat({{0x19}, nested_diagnostics(100000)}), v, limits),
              status::BadEncodingLimitsExceeded);
  }
}

TEST(BinaryCodec, ForgedArrayLengthsDoNotAllocate) {
  // With no limits of its own, a forged count is still bounded by the data:
  // it fails before reserving anything near 2^31 elements.
  DecodeLimits none{0, 0, 0, 0};
  // Each builtin type id is tried with 0x80 set, the array form used in the cases above, with a
  // count of 0x7FFFFFFF and one data byte. Each must fail as malformed.
  for (std::uint8_t type = 1; type <= kMaxBuiltinType; ++type) {
    Variant v;
    const Bytes bytes = concat({{static_cast<std::uint8_t>(0x80 | type)}, le32(0x7FFFFFFF), {0}});
    EXPECT_EQ(decode(bytes, v, none), status::BadDecodingError) << int(type);
  }
  ReadResponse response;
  // A valid empty header, then a forged count just under 2^31 and only two more bytes. The decoder
  // must run out of data instead of accepting the count.
  const Bytes forged = concat({encode(ResponseHeader{}), le32(0x7FFFFFF0), {0x00, 0x00}});
  EXPECT_EQ(decode(forged, response, none), status::BadDecodingError);
}

}  // namespace
}  // namespace opcua
