#pragma once

// DataValue (Part 4, 7.11; Part 6, 5.2.2.17). Every field is optional: "no
// value" stays distinct from "an empty variant", and an absent status means
// Good.

#include <cstdint>
#include <optional>
#include <utility>

#include "opcua/datetime.h"
#include "opcua/status_code.h"
#include "opcua/variant.h"

namespace opcua {

struct DataValue {
  std::optional<Variant> value;
  std::optional<StatusCode> status;
  std::optional<DateTime> source_timestamp;
  std::optional<DateTime> server_timestamp;
  std::optional<std::uint16_t> source_picoseconds;
  std::optional<std::uint16_t> server_picoseconds;

  DataValue() = default;
  explicit DataValue(Variant v) : value(std::move(v)) {}
  DataValue(Variant v, StatusCode s) : value(std::move(v)), status(s) {}

  // A data value that carries only a status (a failed read). Built from
  // the status directly: a default one given its status afterwards was
  // cleared whole first, and a Read makes one per item before it is
  // answered.
  static DataValue from_status(StatusCode s) { return DataValue(s); }

  StatusCode status_or_good() const { return status.value_or(StatusCode()); }

  friend bool operator==(const DataValue&, const DataValue&) = default;

 private:
  explicit DataValue(StatusCode s) noexcept : status(s) {}
};

}  // namespace opcua
