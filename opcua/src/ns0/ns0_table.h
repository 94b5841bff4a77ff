#pragma once

// The generated table of the standard address space (namespace 0). Plain data
// only; the namespace-0 node manager builds its nodes from it at start-up.

#include <cstddef>
#include <cstdint>

namespace opcua::ns0 {

enum NodeFlags : std::uint8_t {
  kIsAbstract = 1,
  kSymmetric = 2,
  kSubscribeToEvents = 4,  // EventNotifier bit 0
};

struct NodeRow {
  std::uint32_t id;
  std::uint8_t node_class;  // NodeClass value
  std::uint8_t flags;       // NodeFlags
  std::int8_t value_rank;
  std::uint8_t access_level;
  std::uint32_t data_type;      // 0 for nodes without a DataType attribute
  float min_sampling_interval;  // ms; 0 where the NodeSet gives none
  const char* browse_name;      // namespace 0
  const char* display_name;     // nullptr: the browse name
  const char* description;      // nullptr: none
  const char* inverse_name;     // reference types only
};

// A reference in its forward direction.
struct RefRow {
  std::uint32_t source;
  std::uint32_t type;
  std::uint32_t target;
};

// The ArrayDimensions the NodeSet gives a variable or variable type: lengths
// separated by commas, 0 for a dimension of any length. Sorted by node.
struct DimensionsRow {
  std::uint32_t node;
  const char* dimensions;
};

// A static value. Kinds: 'b' Boolean, 'i' Int32, 'u' UInt32, 's' String,
// 'd' DateTime (RFC 3339), 't' LocalizedText, 'I' Int32 array, 'S' String
// array, 'T' LocalizedText array, 'A' Argument array (name, data type id,
// value rank, array dimensions separated by commas, description), 'E'
// EnumValueType array (value, display name, description). Array elements are
// separated by \x1e, structure fields by \x1f.
struct ValueRow {
  std::uint32_t node;
  char kind;
  const char* text;
};

extern const NodeRow kNodes[];  // sorted by id
extern const std::size_t kNodeCount;
extern const RefRow kRefs[];
extern const std::size_t kRefCount;
extern const DimensionsRow kDimensions[];
extern const std::size_t kDimensionsCount;
extern const ValueRow kValues[];
extern const std::size_t kValueCount;

}  // namespace opcua::ns0
