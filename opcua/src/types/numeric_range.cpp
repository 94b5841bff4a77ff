/*
 * Parses index ranges such as "1:3,0" into one low/high bound per dimension and applies them to
 * Variants. A String or ByteString scalar takes one bound over its characters or bytes. An array
 * takes one bound per dimension, plus one extra bound for String or ByteString arrays to cut into
 * each element. IndexRange wraps the text: an empty text means no range, and unparsable text gives
 * BadIndexRangeInvalid. A failed selection drops the value and sets its status.
 */
#include "opcua/numeric_range.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "opcua/status_codes.h"

namespace opcua {
namespace {

// Digits only: no sign, no white space, nothing beyond 32 bits.
std::optional<std::uint32_t> parse_index(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (const char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  // With only digits left, from_chars can fail only on overflow, as for "4294967296".
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_text(BuiltinType type) {
  return type == BuiltinType::String || type == BuiltinType::ByteString;
}

// The characters or bytes of a String or ByteString scalar that `bounds`
// select; nullopt when the first one lies beyond it.
std::optional<Variant> part_of_text(const Variant& value, const NumericRange::Bounds& bounds) {
  if (const auto* s = value.get_if<String>()) {
    if (bounds.low >= s->size()) return std::nullopt;
    // high is clamped to the last character. For example, "hello" with 1:10 gives count
    // min(10,4)-1+1 = 4, which is "ello".
    const std::size_t count = std::min<std::size_t>(bounds.high, s->size() - 1) - bounds.low + 1;
    return Variant(String(s->view().substr(bounds.low, count)));
  }
  if (const auto* b = value.get_if<ByteString>()) {
    if (bounds.low >= b->size()) return std::nullopt;
    const std::size_t count = std::min<std::size_t>(bounds.high, b->size() - 1) - bounds.low + 1;
    return Variant(ByteString(b->bytes().subspan(bounds.low, count)));
  }
  return std::nullopt;
}

}  // namespace

// An empty part, as in "1,,2" or an empty text, fails parse_index. A single index n is stored as
// n:n.
std::optional<NumericRange> NumericRange::parse(std::string_view text) {
  NumericRange range;
  std::size_t start = 0;
  while (true) {
    const auto comma = text.find(',', start);
    const auto part = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    Bounds bounds;
    if (const auto colon = part.find(':'); colon == std::string_view::npos) {
      const auto index = parse_index(part);
      if (!index) return std::nullopt;
      bounds = {*index, *index};
    } else {
      const auto low = parse_index(part.substr(0, colon));
      const auto high = parse_index(part.substr(colon + 1));
      // "5:5" and "7:5" are not ranges.
      if (!low || !high || *low >= *high) return std::nullopt;
      bounds = {*low, *high};
    }
    range.dimensions_.push_back(bounds);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return range;
}

std::string NumericRange::to_string() const {
  std::string out;
  for (const auto& b : dimensions_) {
    if (!out.empty()) out += ',';
    out += std::to_string(b.low);
    if (b.high != b.low) out += ':' + std::to_string(b.high);
  }
  return out;
}

// The status starts as BadIndexRangeNoData so every early nullopt carries it. It becomes Good only
// when a result is built.
std::optional<Variant> NumericRange::apply(const Variant& value, StatusCode& status) const {
  status = status::BadIndexRangeNoData;
  if (value.is_empty() || dimensions_.empty()) return std::nullopt;
  if (value.is_scalar()) {
    if (dimensions_.size() != 1) return std::nullopt;
    auto part = part_of_text(value, dimensions_[0]);
    if (part) status = status::Good;
    return part;
  }
  const auto attached = value.dimensions();
  std::vector<std::uint32_t> sizes(attached.begin(), attached.end());
  if (sizes.empty()) sizes.push_back(static_cast<std::uint32_t>(value.array_length()));
  const std::size_t n = sizes.size();
  // One dimension more selects within the elements of a String or ByteString array.
  const bool within = dimensions_.size() == n + 1 && is_text(value.type());
  if (dimensions_.size() != n && !within) return std::nullopt;

  std::vector<std::uint32_t> counts(n);
  std::vector<std::size_t> strides(n);
  std::size_t total = 1;
  std::size_t stride = 1;
  // Dimensions are walked last to first so the last one gets stride 1 (row-major order). For
  // example, sizes {3,4} with bounds 1:2 and 0:9 give counts {2,4}, strides {4,1} and a total of
  // 8.
  for (std::size_t d = n; d-- > 0;) {
    const auto& b = dimensions_[d];
    if (b.low >= sizes[d]) return std::nullopt;
    counts[d] = std::min(b.high, sizes[d] - 1) - b.low + 1;
    total *= counts[d];
    strides[d] = stride;
    stride *= sizes[d];
  }
  std::vector<Variant> elements;
  elements.reserve(total);
  std::vector<std::uint32_t> at(n, 0);  // position within the selection
  for (std::size_t k = 0; k < total; ++k) {
    std::size_t flat = 0;
    // With the example above, at {1,2} reads flat index (1+1)*4 + (0+2)*1 = 10.
    for (std::size_t d = 0; d < n; ++d) flat += (dimensions_[d].low + at[d]) * strides[d];
    auto element = value.element(flat);
    if (within) {
      auto part = part_of_text(element, dimensions_[n]);
      // An element too short for the selection gives a null one.
      element =
          part ? std::move(*part)
               : (value.type() == BuiltinType::String ? Variant(String()) : Variant(ByteString()));
    }
    elements.push_back(std::move(element));
    // at advances like an odometer, last dimension fastest, so the result keeps row-major order.
    for (std::size_t d = n; d-- > 0;) {
      if (++at[d] < counts[d]) break;
      at[d] = 0;
    }
  }
  auto built = Variant::build_array(value.type(), std::move(elements),
                                    attached.empty() ? std::vector<std::uint32_t>{} : counts);
  if (!built) {
    status = status::BadInternalError;
    return std::nullopt;
  }
  status = status::Good;
  return std::move(*built);
}

// A DataValue without a Variant passes through unchanged.
DataValue apply_index_range(const NumericRange& range, DataValue value) {
  if (!value.value) return value;
  StatusCode status;
  if (auto part = range.apply(*value.value, status)) {
    value.value = std::move(*part);
  } else {
    value.value.reset();
    value.status = status;
  }
  return value;
}

// Parsed once here. A present but unparsable text leaves range_ empty, which apply reports as
// BadIndexRangeInvalid.
IndexRange::IndexRange(std::string_view text) : present_(!text.empty()) {
  if (present_) range_ = NumericRange::parse(text);
}

DataValue IndexRange::apply(DataValue value) const {
  if (!present_) return value;
  if (!range_) return DataValue::from_status(status::BadIndexRangeInvalid);
  return apply_index_range(*range_, std::move(value));
}

}  // namespace opcua
