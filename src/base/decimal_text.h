#pragma once

// Decimal texts of floating-point values, shared by the configuration's
// messages and the DA value texts.

#include <string>

namespace korvo {

// The shortest decimal digits that read back as the same value, written out
// without an exponent and without a trailing ".0": 100, 0.1, 0.0000001,
// 1234567900 for the Float 1.2345679e9. "NaN", "inf" and "-inf" for the
// special values. The float overload takes the Float's own shortest digits,
// not those of its double.
std::string plain_decimal(double value);
std::string plain_decimal(float value);

}  // namespace korvo
