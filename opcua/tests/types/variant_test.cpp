/*
 * Checks Variant: how each C++ value maps to a builtin type, null versus empty strings, bitwise
 * float equality, shared copies, dimensioned arrays and their size checks, typed array building,
 * and text forms. It also covers DataValue, NodeId text forms and hashing, and Guid parsing.
 */
#include <cmath>
#include <limits>
#include <unordered_set>

#include <gtest/gtest.h>

#include "opcua/types.h"

namespace opcua {
namespace {

// The type follows the exact C++ type, so an int16 and an int32 of equal value differ, and get_if
// returns null for any other type.
TEST(Variant, ScalarTypeFollowsTheExactCppType) {
  EXPECT_EQ(Variant(true).type(), BuiltinType::Boolean);
  EXPECT_EQ(Variant(std::int8_t{-1}).type(), BuiltinType::SByte);
  EXPECT_EQ(Variant(std::uint8_t{1}).type(), BuiltinType::Byte);
  EXPECT_EQ(Variant(std::int16_t{1}).type(), BuiltinType::Int16);
  EXPECT_EQ(Variant(std::uint16_t{1}).type(), BuiltinType::UInt16);
  EXPECT_EQ(Variant(1).type(), BuiltinType::Int32);
  EXPECT_EQ(Variant(1u).type(), BuiltinType::UInt32);
  EXPECT_EQ(Variant(std::int64_t{1}).type(), BuiltinType::Int64);
  EXPECT_EQ(Variant(std::uint64_t{1}).type(), BuiltinType::UInt64);
  EXPECT_EQ(Variant(1.0f).type(), BuiltinType::Float);
  EXPECT_EQ(Variant(1.0).type(), BuiltinType::Double);
  EXPECT_EQ(Variant("x").type(), BuiltinType::String);
  EXPECT_EQ(Variant(DateTime::from_ticks(5)).type(), BuiltinType::DateTime);
  EXPECT_EQ(Variant(StatusCode(5)).type(), BuiltinType::StatusCode);
  EXPECT_EQ(Variant(ByteString{1, 2}).type(), BuiltinType::ByteString);
  EXPECT_EQ(Variant(DataValue(Variant(1.5))).type(), BuiltinType::DataValue);

  const Variant v(std::int16_t{-7});
  ASSERT_NE(v.get_if<std::int16_t>(), nullptr);
  EXPECT_EQ(*v.get_if<std::int16_t>(), -7);
  EXPECT_EQ(v.get_if<std::int32_t>(), nullptr);
  EXPECT_TRUE(v.is_scalar());
  EXPECT_FALSE(v.is_array());
  EXPECT_TRUE(Variant().is_empty());
  EXPECT_EQ(Variant().type(), BuiltinType::Null);
}

// A null String and an empty one are different values, and the same holds for ByteString.
TEST(Variant, NullAndEmptyStringsStayDistinct) {
  const Variant null_string{String()};
  const Variant empty_string{String("")};
  EXPECT_TRUE(null_string.get_if<String>()->is_null());
  EXPECT_FALSE(empty_string.get_if<String>()->is_null());
  EXPECT_NE(null_string, empty_string);
  EXPECT_NE(Variant(ByteString()), Variant(ByteString(std::vector<std::uint8_t>{})));
}

// Equality compares floats by bits and by type: NaN equals NaN, 0.0 and -0.0 differ, and a Float
// never equals a Double. This holds inside arrays and nested DataValues too.
TEST(Variant, FloatsCompareBitwise) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(Variant(nan), Variant(nan));
  EXPECT_EQ(Variant(std::nanf("")), Variant(std::nanf("")));
  EXPECT_NE(Variant(0.0), Variant(-0.0));
  EXPECT_NE(Variant(1.0), Variant(1.0f));  // same number, different type
  EXPECT_EQ(Variant::array(std::vector<double>{nan, 1.0}),
            Variant::array(std::vector<double>{nan, 1.0}));
  // Nested: a data value holding NaN equals its copy.
  const DataValue a{Variant(nan)};
  EXPECT_EQ(Variant(a), Variant(a));
  EXPECT_EQ(a, a);
}

// Copying a Variant does not copy its array; both copies point at the same element storage.
TEST(Variant, CopiesShareTheirContent) {
  const Variant a = Variant::array(std::vector<String>{"a", "b"});
  const Variant b = a;  // NOLINT
  EXPECT_EQ(a.array_values<String>().data(), b.array_values<String>().data());
  EXPECT_EQ(a, b);
}

// Dimensions are kept apart from the flat length, so the same six elements as 3x2 and as a plain
// array compare unequal. An array built without dimensions reports none.
TEST(Variant, ArraysWithDimensions) {
  auto m = Variant::array(std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}, {3, 2});
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->describe(), "Array(Int32, [3, 2])");
  EXPECT_EQ(m->array_length(), 6u);
  EXPECT_EQ(std::vector<std::uint32_t>(m->dimensions().begin(), m->dimensions().end()),
            (std::vector<std::uint32_t>{3, 2}));
  // Same elements, other shape: different values.
  auto flat = Variant::array(std::vector<std::int32_t>{1, 2, 3, 4, 5, 6});
  EXPECT_NE(*m, flat);
  EXPECT_EQ(flat.describe(), "Array(Int32, [6])");
  EXPECT_TRUE(flat.dimensions().empty());

  auto bad = Variant::array(std::vector<std::int32_t>{1, 2, 3, 4, 5}, {3, 2});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "array dimensions [3, 2] do not match 5 elements");
  // A product that overflows 32 bits must not wrap around to the count.
  EXPECT_TRUE(Variant::array(std::vector<std::int32_t>{}, {65536, 65536, 0}).ok());
  EXPECT_FALSE(Variant::array(std::vector<std::int32_t>{1}, {65536, 65536, 1}).ok());
  EXPECT_FALSE(Variant::array(std::vector<std::int32_t>{}, {0x10000, 0x10000}).ok());
  // Nor one that overflows 64 bits (2^64 would wrap to 0 elements).
  EXPECT_FALSE(
      Variant::array(std::vector<std::int32_t>{}, {0x10000, 0x10000, 0x10000, 0x10000}).ok());
}

// build_array requires each element to be a scalar of the named type. An Int32 among Doubles, an
// empty element, a Null element type, or dimensions that do not match the count all fail, and the
// error names the offending index.
TEST(Variant, BuildArrayChecksElementTypes) {
  auto ok = Variant::build_array(BuiltinType::Double, {Variant(1.0), Variant(2.0)});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, Variant::array(std::vector<double>{1.0, 2.0}));

  auto mixed = Variant::build_array(BuiltinType::Double, {Variant(1.0), Variant(2)});
  ASSERT_FALSE(mixed.ok());
  EXPECT_EQ(mixed.error(), "element 1 is Scalar(Int32), not a Double scalar");
  EXPECT_FALSE(Variant::build_array(BuiltinType::Double, {Variant()}).ok());
  EXPECT_FALSE(Variant::build_array(BuiltinType::Null, {}).ok());
  EXPECT_FALSE(Variant::build_array(BuiltinType::Int32, {Variant(1)}, {2}).ok());

  // Arrays of Variant take anything, empty elements and no elements included.
  auto vars = Variant::build_array(BuiltinType::Variant, {Variant(1), Variant(), Variant("x")});
  ASSERT_TRUE(vars.ok());
  EXPECT_EQ(vars->type(), BuiltinType::Variant);
  EXPECT_EQ(vars->array_length(), 3u);
  // element returns each entry as its own Variant, empty entries included.
  EXPECT_TRUE(vars->element(1).is_empty());
  EXPECT_EQ(vars->element(2), Variant("x"));
  auto none = Variant::build_array(BuiltinType::Variant, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->is_array());
  EXPECT_EQ(none->array_length(), 0u);
}

// Boolean arrays are read back through array_values<bool> and element like any other type.
TEST(Variant, BooleanArrays) {
  const auto v = Variant::array(std::vector<bool>{true, false, true});
  ASSERT_EQ(v.array_values<bool>().size(), 3u);
  EXPECT_TRUE(v.array_values<bool>()[2]);
  EXPECT_EQ(v.element(1), Variant(false));
}

TEST(Variant, TextForms) {
  struct Case {
    Variant value;
    const char* describe;
    const char* text;
  };
  // describe gives only the shape and type, while to_string adds the content: ByteStrings as hex,
  // StatusCodes in their text form and arrays with their elements.
  const Case cases[] = {
      {Variant(), "Empty", "Empty"},
      {Variant(42), "Scalar(Int32)", "Int32(42)"},
      {Variant(std::uint8_t{7}), "Scalar(Byte)", "Byte(7)"},
      {Variant(true), "Scalar(Boolean)", "Boolean(true)"},
      {Variant(2.5), "Scalar(Double)", "Double(2.5)"},
      {Variant("abc"), "Scalar(String)", "String(abc)"},
      {Variant(ByteString{0x01, 0xab}), "Scalar(ByteString)", "ByteString(0x01ab)"},
      {Variant(NodeId(2, "Demo/X")), "Scalar(NodeId)", "NodeId(ns=2;s=Demo/X)"},
      {Variant(StatusCode(0x800A0000u)), "Scalar(StatusCode)",
       "StatusCode(BadTimeout (2148139008))"},
      {Variant(QualifiedName(1, "Name")), "Scalar(QualifiedName)", "QualifiedName(1:Name)"},
      {Variant(LocalizedText("en", "Hi")), "Scalar(LocalizedText)", "LocalizedText(en:Hi)"},
      {Variant(DateTime::parse("2024-05-06T07:08:09.123Z").value()), "Scalar(DateTime)",
       "DateTime(2024-05-06T07:08:09.123Z)"},
      {Variant::array(std::vector<std::int16_t>{1, 2}), "Array(Int16, [2])",
       "Array(Int16, [2]){1, 2}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.describe(), c.describe);
    EXPECT_EQ(c.value.to_string(), c.text);
  }
  // Every builtin type id from 1 to kMaxBuiltinType must have a name, so a type added without one
  // fails here.
  for (std::uint8_t t = 1; t <= kMaxBuiltinType; ++t) {
    EXPECT_NE(builtin_type_name(static_cast<BuiltinType>(t)), "Unknown");
  }
  EXPECT_EQ(builtin_type_name(BuiltinType::DiagnosticInfo), "DiagnosticInfo");
  EXPECT_EQ(builtin_type_name(BuiltinType::ExpandedNodeId), "ExpandedNodeId");
}

// A DataValue with no value differs from one holding an empty Variant, and with no status set,
// status_or_good reports Good.
TEST(DataValue, NoValueDiffersFromEmptyVariant) {
  DataValue none;
  DataValue empty{Variant()};
  EXPECT_NE(none, empty);
  EXPECT_EQ(none.status_or_good(), status::Good);
  EXPECT_EQ(DataValue::from_status(status::BadNodeIdUnknown).status_or_good(),
            status::BadNodeIdUnknown);
}

// Each NodeId prints as namespace and typed identifier, omitting namespace 0, and parses back to
// an equal id; a string identifier keeps slashes, spaces, @ and semicolons. The rejected forms
// include an empty or non-numeric value, namespace 70000, an unknown type letter, a short Guid,
// bad ByteString text and a numeric id past 32 bits.
TEST(NodeId, TextFormsRoundTrip) {
  Guid g = *Guid::parse("C496578A-0DFE-4B8F-870A-745238C6AEAE");
  const struct {
    NodeId id;
    const char* text;
  } cases[] = {
      {NodeId(0, 85), "i=85"},
      {NodeId(2, 4294967295u), "ns=2;i=4294967295"},
      {NodeId(1, "Demo/A b@c;d"), "ns=1;s=Demo/A b@c;d"},
      {NodeId(3, g), "ns=3;g=C496578A-0DFE-4B8F-870A-745238C6AEAE"},
      {NodeId(4, ByteString{0xde, 0xad, 0xbe}), "ns=4;b=3q2+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.id.to_string(), c.text);
    auto parsed = NodeId::parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.id);
  }
  for (const char* bad :
       {"", "i=", "i=x", "ns=;i=1", "ns=70000;i=1", "q=1", "g=123", "b=@@@@", "i=4294967296"}) {
    EXPECT_FALSE(NodeId::parse(bad).has_value()) << bad;
  }
}

// Namespace 0 with an empty string counts as null while namespace 1 with numeric 0 does not, and
// null and empty string identifiers still compare unequal.
TEST(NodeId, NullStringIdentifierDiffersFromEmpty) {
  const NodeId null_id(1, String());
  const NodeId empty_id(1, String(""));
  EXPECT_NE(null_id, empty_id);
  EXPECT_TRUE(null_id.string().is_null());
  EXPECT_TRUE(NodeId().is_null());
  EXPECT_TRUE(NodeId(0, String("")).is_null());
  EXPECT_FALSE(NodeId(1, 0u).is_null());
  EXPECT_TRUE(NodeId(0, 85).is_ns0(ns0::ObjectsFolder));
}

// Hashing keeps namespace, identifier type and null versus empty strings apart, so all five ids
// stay distinct.
TEST(NodeId, UsableAsHashKey) {
  std::unordered_set<NodeId> set{NodeId(0, 85), NodeId(1, 85), NodeId(1, "85"), NodeId(1, String()),
                                 NodeId(1, String(""))};
  EXPECT_EQ(set.size(), 5u);
  EXPECT_TRUE(set.contains(NodeId(1, "85")));
  EXPECT_FALSE(set.contains(NodeId(2, "85")));
}

// Braces and lowercase hex are accepted, and the fields are stored as numbers, with data4 as
// bytes. A missing digit or a wrong separator fails.
TEST(Guid, ParseForms) {
  auto g = Guid::parse("{c496578a-0dfe-4b8f-870a-745238c6aeae}");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->data1, 0xC496578Au);
  EXPECT_EQ(g->data2, 0x0DFE);
  EXPECT_EQ(g->data4[7], 0xAE);
  EXPECT_FALSE(Guid::parse("C496578A-0DFE-4B8F-870A-745238C6AEA").has_value());
  EXPECT_FALSE(Guid::parse("C496578A+0DFE-4B8F-870A-745238C6AEAE").has_value());
}

}  // namespace
}  // namespace opcua
