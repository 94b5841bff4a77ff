/*
 * Turns the shortest round-trip text from std::to_chars into plain decimal text. One template
 * serves double and float, so each type keeps its own shortest digits.
 */
#include "base/decimal_text.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace korvo {

namespace {

template <class F>
std::string plain(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest round-trip digits come in scientific form ("-1.25e+02");
  // the exponent is then spelt out with zeros.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string sign, digits;
  for (char c : sci.substr(0, e)) {
    if (c == '-') sign = "-";
    if (c >= '0' && c <= '9') digits += c;
  }
  int exponent = 0;
  const std::string_view exp_text = sci.substr(e + 1);
  // A leading '+' is skipped because std::from_chars does not accept it.
  std::from_chars(exp_text.data() + (exp_text[0] == '+' ? 1 : 0), exp_text.data() + exp_text.size(),
                  exponent);
  // E.g. -1.25e+02 gives digits "125" and point 3 = count, so "-125"; 1e-07 gives point -6, so
  // "0." with six zeros and then "1".
  const int point = exponent + 1;  // digits before the decimal point
  const int count = static_cast<int>(digits.size());
  if (point <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  if (point >= count)
    return sign + digits + std::string(static_cast<std::size_t>(point - count), '0');
  return sign + digits.substr(0, static_cast<std::size_t>(point)) + "." +
         digits.substr(static_cast<std::size_t>(point));
}

}  // namespace

std::string plain_decimal(double value) {
  return plain(value);
}

std::string plain_decimal(float value) {
  return plain(value);
}

}  // namespace korvo
