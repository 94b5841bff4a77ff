#pragma once

// Conversion between built-in types, after the conversion table of OPC UA
// Part 4 (7.1 / "Data type conversion"), for scalars:
//  - the same type passes unchanged;
//  - Boolean <-> numbers: true is 1, false 0; a number becomes true when not 0;
//  - numbers <-> numbers: only when the value is in the target's range; Float
//    and Double to integers round half away from zero; NaN and infinities
//    never convert to integers; Double to Float fails outside Float's range;
//  - String <-> numbers and Boolean by parse and format ("true"/"false", also
//    "1"/"0"; numbers in the C locale, no surrounding blanks);
//  - String <-> DateTime as RFC 3339 / ISO 8601;
//  - String <-> Guid and NodeId by their text forms; String -> LocalizedText
//    (no locale) and QualifiedName ("2:Name" or "Name"); LocalizedText,
//    QualifiedName and ExpandedNodeId -> String; StatusCode <-> UInt32;
//  - everything else, arrays and the empty variant fail.
// Failure gives the empty variant.

#include "opcua/builtin_type.h"
#include "opcua/variant.h"

namespace opcua {

Variant cast(const Variant& value, BuiltinType target);

}  // namespace opcua
