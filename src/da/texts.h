#pragma once

// Display texts of DA quality words, UA values and VARIANT types, shared by the
// worker, the console commands and the terminal browser.

#include <cstdint>
#include <string>

namespace opcua {
class Variant;
}

namespace korvo {

// A COM VARTYPE: the type code in the low 12 bits plus flag bits.
using VarType = std::uint16_t;

// "Good", "Bad (Comm Failure)", "Uncertain (EU Exceeded) [High limit]", ...;
// only the low byte counts.
std::string quality_text(std::uint16_t quality);

// "VT_I4", "VT_ARRAY|VT_BSTR", "VT_0x24" for codes without a name.
std::string vartype_name(VarType vt);

// The display text of a UA value: "<empty>", "true", "1.5", "[1, 2, 3]", ...
std::string value_text(const opcua::Variant& value);

}  // namespace korvo
