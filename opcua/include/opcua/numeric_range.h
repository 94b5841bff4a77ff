#pragma once

// NumericRange (OPC UA Part 4, 7.27): the IndexRange of Read, Write,
// HistoryRead and monitored items. A range selects, per array dimension, one
// index ("3") or an inclusive span ("1:4", the first bound below the second);
// dimensions are separated by ',' ("1:2,0:1"). On a String or ByteString
// (a scalar, or the elements of an array when one dimension more is given)
// the last dimension selects characters or bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/data_value.h"
#include "opcua/status_code.h"
#include "opcua/variant.h"

namespace opcua {

class NumericRange {
 public:
  struct Bounds {
    std::uint32_t low = 0;
    std::uint32_t high = 0;  // inclusive; equal to `low` for a single index
    friend bool operator==(const Bounds&, const Bounds&) = default;
  };

  // Nullopt when the text is not a NumericRange (the empty text included):
  // answer BadIndexRangeInvalid for it.
  static std::optional<NumericRange> parse(std::string_view text);

  std::span<const Bounds> dimensions() const { return dimensions_; }
  std::string to_string() const;

  // The part of `value` that the range selects (partial when an upper bound
  // lies beyond the value), or BadIndexRangeNoData when it selects nothing:
  // a lower bound beyond the value, a scalar that is not a String or
  // ByteString, an empty value, or a dimension count the value does not have.
  std::optional<Variant> apply(const Variant& value, StatusCode& status) const;

  friend bool operator==(const NumericRange&, const NumericRange&) = default;

 private:
  std::vector<Bounds> dimensions_;
};

// Applies `range` to a data value: a value that carries no variant (a failed
// read) stays as it is; one the range selects nothing of keeps its
// timestamps and gets BadIndexRangeNoData instead of its value.
DataValue apply_index_range(const NumericRange& range, DataValue value);

// The index range of one operation as the stack hands it to node managers:
// absent, parsed, or not a NumericRange at all.
class IndexRange {
 public:
  IndexRange() = default;
  // Parses the request's text; null and empty texts mean "no range".
  explicit IndexRange(std::string_view text);

  bool present() const { return present_; }
  // BadIndexRangeInvalid for a present text that is not a NumericRange.
  bool valid() const { return !present_ || range_.has_value(); }
  // Set when present and valid.
  const std::optional<NumericRange>& range() const { return range_; }

  // What an operation with this index range answers for `value`: the value
  // itself without a range, BadIndexRangeInvalid for a malformed one, else
  // `apply_index_range`.
  DataValue apply(DataValue value) const;

 private:
  bool present_ = false;
  std::optional<NumericRange> range_;
};

}  // namespace opcua
