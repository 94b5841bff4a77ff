/*
 * Converts values between COM VARIANTs and OPC UA variants for the DA client. variant_from_com
 * maps scalar VARIANTs straight to UA scalars and hands SAFEARRAYs to array_from_com, which checks
 * the dimensions, element type and element size before array_elements copies the locked raw data
 * out element by element. variant_to_com works only on scalars: it picks the VARTYPE from the
 * item's canonical type, or from the value's own type when that is empty, then uses opcua::cast
 * and fills the matching VARIANT member. The date helpers move between OLE DATE, FILETIME and UA
 * DateTime through 100-nanosecond ticks counted from 1601. Failures come back as opcua::Error
 * text.
 */
#include "da/conversion.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "da/com.h"
#include "opcua/cast.h"
#include "platform/text.h"
#include "platform/win32.h"

namespace korvo {

namespace {

using opcua::BuiltinType;
using opcua::Variant;
using Converted = opcua::Result<Variant>;

// The ticks are 100-nanosecond units, so one second is 10,000,000 ticks.
constexpr double kTicksPerSecond = 1e7;
constexpr double kSecondsPerDay = 86400.0;
// Seconds from 1601-01-01 to 1970-01-01 and from 1899-12-30 to 1970-01-01.
constexpr double kEpoch1601 = 11644473600.0;
constexpr double kEpoch1899 = 2209161600.0;

opcua::Error error(std::string text) {
  return opcua::Error{std::move(text)};
}

// "The description (0x80070057)", or only the code when there is no
// description; described as every failed COM call is.
std::string hresult_text(HRESULT hr) {
  const std::string text = failure_description(hr);
  const auto code = static_cast<std::uint32_t>(hr);
  return text.empty() ? fmt::format("0x{:08X}", code) : fmt::format("{} (0x{:08X})", text, code);
}

// The length comes from SysStringLen rather than a terminator, so embedded nulls are kept; a null
// BSTR gives an empty string.
std::string bstr_text(BSTR b) {
  if (b == nullptr) return {};
  return platform::to_utf8(platform::wstring_view(b, SysStringLen(b)));
}

// CY is an integer count of ten-thousandths: an int64 of 25000 gives 2.5.
double currency(CY cy) {
  return static_cast<double>(cy.int64) / 10000.0;
}

// The 96-bit integer Hi32:Lo64 is divided by 10^scale, e.g. Lo64 12345, scale 2 and the sign bit
// set give -123.45; magnitudes above 2^53 lose precision as doubles.
double decimal(DECIMAL d) {
  const double magnitude =
      static_cast<double>(d.Hi32) * 18446744073709551616.0 + static_cast<double>(d.Lo64);
  const double value = magnitude / std::pow(10.0, d.scale);
  return (d.sign & DECIMAL_NEG) ? -value : value;
}

// The size a SAFEARRAY element of this type has in memory; 0 for types that
// cannot be read.
std::size_t element_size(VarType t) {
  // The BSTR and VARIANT sizes depend on the build's pointer width. array_from_com compares the
  // result with the array's own stored element size.
  switch (t) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR:
    case VT_R4:
      return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
      return 8;
    case VT_BSTR:
      return sizeof(BSTR);
    case VT_DECIMAL:
      return sizeof(DECIMAL);
    case VT_VARIANT:
      return sizeof(VARIANT);
    default:
      return 0;
  }
}

// Element i of the raw data starts at i * sizeof(E), E being what `read`
// loads.
template <class T, class E, class F>
Converted typed_array(const unsigned char* data, std::size_t count, std::vector<std::uint32_t> dims,
                      F convert) {
  // memcpy reads each element without assuming the raw buffer is aligned for E.
  std::vector<T> values;
  values.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    E raw;
    std::memcpy(&raw, data + i * sizeof(E), sizeof(E));
    values.push_back(static_cast<T>(convert(raw)));
  }
  return Variant::array(std::move(values), std::move(dims));
}

template <class T, class E>
Converted plain_array(const unsigned char* data, std::size_t count,
                      std::vector<std::uint32_t> dims) {
  return typed_array<T, E>(data, count, std::move(dims), [](E e) { return e; });
}

// dims is empty for one-dimensional arrays. wrap prefixes any failure to build the UA array so the
// message says where it came from.
Converted array_elements(VarType elem, const unsigned char* data, std::size_t count,
                         std::vector<std::uint32_t> dims) {
  auto wrap = [](Converted r) -> Converted {
    if (!r) return error(fmt::format("cannot build UA array: {}", r.error()));
    return r;
  };
  switch (elem) {
    case VT_I2:
      return wrap(plain_array<std::int16_t, SHORT>(data, count, dims));
    case VT_I4:
      return wrap(plain_array<std::int32_t, LONG>(data, count, dims));
    case VT_ERROR:
      return wrap(plain_array<std::int32_t, SCODE>(data, count, dims));
    case VT_INT:
      return wrap(plain_array<std::int32_t, INT>(data, count, dims));
    case VT_R4:
      return wrap(plain_array<float, FLOAT>(data, count, dims));
    case VT_R8:
      return wrap(plain_array<double, DOUBLE>(data, count, dims));
    case VT_CY:
      return wrap(typed_array<double, CY>(data, count, dims, currency));
    case VT_DATE:
      return wrap(typed_array<opcua::DateTime, DATE>(data, count, dims, datetime_from_ole_date));
    case VT_BSTR:
      return wrap(typed_array<opcua::String, BSTR>(
          data, count, dims, [](BSTR b) { return opcua::String(bstr_text(b)); }));
    case VT_BOOL:
      return wrap(typed_array<bool, VARIANT_BOOL>(data, count, dims,
                                                  [](VARIANT_BOOL b) { return b != 0; }));
    case VT_DECIMAL:
      return wrap(typed_array<double, DECIMAL>(data, count, dims, decimal));
    case VT_I1:
      return wrap(plain_array<std::int8_t, CHAR>(data, count, dims));
    case VT_UI2:
      return wrap(plain_array<std::uint16_t, USHORT>(data, count, dims));
    case VT_UI4:
      return wrap(plain_array<std::uint32_t, ULONG>(data, count, dims));
    case VT_UINT:
      return wrap(plain_array<std::uint32_t, UINT>(data, count, dims));
    case VT_I8:
      return wrap(plain_array<std::int64_t, LONGLONG>(data, count, dims));
    case VT_UI8:
      return wrap(plain_array<std::uint64_t, ULONGLONG>(data, count, dims));
    case VT_UI1:
      // Bytes travel as one ByteString, whatever the dimensions.
      return Variant(opcua::ByteString(std::span<const std::uint8_t>(data, count)));
    // Each element is converted recursively, and the first failing element aborts the whole array.
    // When all elements are scalars of one UA type the array takes that type, otherwise it is an
    // array of Variant: [I4 1, I4 2] gives Int32, [I4 1, BSTR "a"] gives Variant, and an empty
    // array gives Variant.
    case VT_VARIANT: {
      std::vector<Variant> elements;
      elements.reserve(count);
      bool uniform = count > 0;
      for (std::size_t i = 0; i < count; ++i) {
        const auto* element = reinterpret_cast<const VARIANT*>(data + i * sizeof(VARIANT));
        Converted r = variant_from_com(*element);
        if (!r) return r;
        if (!r->is_scalar() || (i > 0 && r->type() != elements.front().type())) uniform = false;
        elements.push_back(std::move(r).value());
      }
      const BuiltinType type = uniform ? elements.front().type() : BuiltinType::Variant;
      auto built = Variant::build_array(type, std::move(elements), std::move(dims));
      if (!built) return error(fmt::format("cannot build UA array: {}", built.error()));
      return built;
    }
    default:
      return error(fmt::format("unsupported array element type {}", vartype_name(elem)));
  }
}

// Keeps a SAFEARRAY's data locked while its elements are read.
class AccessGuard {
 public:
  // Build the guard only after SafeArrayAccessData succeeded, because the destructor always
  // unlocks.
  explicit AccessGuard(SAFEARRAY* psa) : psa_(psa) {}
  AccessGuard(const AccessGuard&) = delete;
  AccessGuard& operator=(const AccessGuard&) = delete;
  ~AccessGuard() { SafeArrayUnaccessData(psa_); }  // its failure changes nothing we read

 private:
  SAFEARRAY* psa_;
};

// A null array pointer or an array with zero dimensions converts to an empty Variant rather than
// an error.
Converted array_from_com(const VARIANT& value) {
  SAFEARRAY* psa = value.parray;
  if (psa == nullptr) return Variant{};
  const UINT ndims = SafeArrayGetDim(psa);
  if (ndims == 0) return Variant{};

  // A failing call below is described by what it leaves, never by an
  // earlier call's error information.
  clear_error_info();
  VARTYPE elem = 0;
  // When the array reports no element type, the VARIANT's own vt without its flag bits is used
  // instead.
  if (FAILED(SafeArrayGetVartype(psa, &elem))) elem = value.vt & VT_TYPEMASK;

  std::vector<std::uint32_t> extents(ndims);
  std::size_t count = 1;
  bool overflow = false;
  for (UINT d = 1; d <= ndims; ++d) {
    LONG lower = 0, upper = 0;
    if (HRESULT hr = SafeArrayGetLBound(psa, d, &lower); FAILED(hr)) return error(hresult_text(hr));
    if (HRESULT hr = SafeArrayGetUBound(psa, d, &upper); FAILED(hr)) return error(hresult_text(hr));
    // Bounds are inclusive, so lower 0 and upper 9 give 10. upper below lower gives an extent of
    // 0, which makes count 0.
    const std::int64_t extent = upper < lower ? 0 : std::int64_t{upper} - std::int64_t{lower} + 1;
    extents[d - 1] = static_cast<std::uint32_t>(extent);
    // The product is kept within 32 bits, e.g. extents 70000 and 70000 overflow because 70000 >
    // 4294967295 / 70000. The overflow is reported only after the element-type checks, so a type
    // error takes precedence.
    if (extent != 0 &&
        count > std::numeric_limits<std::uint32_t>::max() / static_cast<std::size_t>(extent)) {
      overflow = true;
    }
    count *= static_cast<std::size_t>(extent);
  }

  // Check the element type against the array's own element size before any
  // data is read: a server that declares one and stores another would make
  // us read past the array.
  const std::size_t size = element_size(elem);
  if (size == 0) return error(fmt::format("unsupported array element type {}", vartype_name(elem)));
  const UINT stored = SafeArrayGetElemsize(psa);
  if (stored != size) {
    return error(fmt::format("SAFEARRAY of {} has {}-byte elements, expected {}",
                             vartype_name(elem), stored, size));
  }
  if (overflow) return error("SAFEARRAY extents overflow");

  std::vector<std::uint32_t> dims;
  // The extents are passed in the reverse of the SAFEARRAY's dimension numbering.
  if (ndims > 1) dims.assign(extents.rbegin(), extents.rend());

  void* raw = nullptr;
  if (HRESULT hr = SafeArrayAccessData(psa, &raw); FAILED(hr)) return error(hresult_text(hr));
  AccessGuard guard(psa);
  // A null data pointer is accepted only when there are no elements to read.
  if (raw == nullptr && count > 0) return error("SAFEARRAY has no data");
  return array_elements(elem, static_cast<const unsigned char*>(raw), count, std::move(dims));
}

}  // namespace

// The modifier bits are masked off first. VT_ERROR and VT_INT map to Int32, VT_CY to Double and
// VT_UINT to UInt32; anything else, e.g. VT_DECIMAL or VT_VARIANT, gives Null, which
// variant_to_com takes as not writable.
opcua::BuiltinType ua_type_of_vartype(VarType vt) {
  switch (vt & VT_TYPEMASK) {
    case VT_I2:
      return BuiltinType::Int16;
    case VT_I4:
    case VT_ERROR:
    case VT_INT:
      return BuiltinType::Int32;
    case VT_R4:
      return BuiltinType::Float;
    case VT_R8:
    case VT_CY:
      return BuiltinType::Double;
    case VT_DATE:
      return BuiltinType::DateTime;
    case VT_BSTR:
      return BuiltinType::String;
    case VT_BOOL:
      return BuiltinType::Boolean;
    case VT_I1:
      return BuiltinType::SByte;
    case VT_UI1:
      return BuiltinType::Byte;
    case VT_UI2:
      return BuiltinType::UInt16;
    case VT_UI4:
    case VT_UINT:
      return BuiltinType::UInt32;
    case VT_I8:
      return BuiltinType::Int64;
    case VT_UI8:
      return BuiltinType::UInt64;
    default:
      return BuiltinType::Null;
  }
}

// An OLE DATE counts days from 1899-12-30, and its fraction is the time of day even for negative
// dates. whole + |fraction| turns that into a linear day count: -1.25 (06:00 on 1899-12-29)
// becomes -0.75. The days are then shifted to the 1601 epoch, so 0.0 gives 94353120000000000
// ticks. Non-finite or pre-1601 values give a default DateTime, and anything past the int64 range
// gives DateTime::max().
opcua::DateTime datetime_from_ole_date(DATE date) {
  if (!std::isfinite(date)) return {};
  const double whole = std::trunc(date);
  const double days = whole + std::fabs(date - whole);
  const double ticks =
      std::round((days * kSecondsPerDay - kEpoch1899 + kEpoch1601) * kTicksPerSecond);
  if (ticks < 0) return {};
  // 2^63 is the first double past the signed 64-bit range.
  if (ticks >= 9223372036854775808.0) return opcua::DateTime::max();
  return opcua::DateTime::from_ticks(static_cast<std::int64_t>(ticks));
}

// Does the reverse of datetime_from_ole_date, with negative ticks clamped to 0. Negative linear
// days are folded back into OLE form: -0.75 has floor -1, giving -1 - 0.25 = -1.25.
DATE ole_date_from_datetime(opcua::DateTime time) {
  const double ticks = static_cast<double>(std::max<std::int64_t>(time.ticks(), 0));
  const double days = (ticks / kTicksPerSecond - kEpoch1601 + kEpoch1899) / kSecondsPerDay;
  if (days >= 0) return days;
  const double whole = std::floor(days);
  return whole - (days - whole);
}

// The two halves form one 100-nanosecond tick count. Zero, or a value with the top bit set
// (negative after the cast), gives nullopt.
std::optional<opcua::DateTime> datetime_from_filetime(const FILETIME& time) {
  const auto ticks =
      static_cast<std::int64_t>((std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
  if (ticks <= 0) return std::nullopt;
  return opcua::DateTime::from_ticks(ticks);
}

// The switch matches the exact vt, so any flag combination other than VT_ARRAY falls to the
// unsupported case.
opcua::Result<opcua::Variant> variant_from_com(const VARIANT& value) {
  const VarType vt = value.vt;
  if (vt & VT_BYREF) return error(fmt::format("{} values are not supported", vartype_name(vt)));
  if (vt & VT_ARRAY) return array_from_com(value);
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
      return Variant{};
    case VT_I2:
      return Variant(std::int16_t{value.iVal});
    case VT_I4:
      return Variant(static_cast<std::int32_t>(value.lVal));
    case VT_ERROR:
      return Variant(static_cast<std::int32_t>(value.scode));
    case VT_INT:
      return Variant(static_cast<std::int32_t>(value.intVal));
    case VT_R4:
      return Variant(float{value.fltVal});
    case VT_R8:
      return Variant(double{value.dblVal});
    case VT_CY:
      return Variant(currency(value.cyVal));
    case VT_DATE:
      return Variant(datetime_from_ole_date(value.date));
    case VT_BSTR:
      return Variant(opcua::String(bstr_text(value.bstrVal)));
    case VT_BOOL:
      // Any non-zero VARIANT_BOOL counts as true, not only VARIANT_TRUE.
      return Variant(value.boolVal != 0);
    case VT_DECIMAL:
      // The decimal becomes a Double and may lose precision.
      return Variant(decimal(value.decVal));
    case VT_I1:
      return Variant(static_cast<std::int8_t>(value.cVal));
    case VT_UI1:
      return Variant(std::uint8_t{value.bVal});
    case VT_UI2:
      return Variant(std::uint16_t{value.uiVal});
    case VT_UI4:
      return Variant(static_cast<std::uint32_t>(value.ulVal));
    case VT_UINT:
      return Variant(static_cast<std::uint32_t>(value.uintVal));
    case VT_I8:
      return Variant(static_cast<std::int64_t>(value.llVal));
    case VT_UI8:
      return Variant(static_cast<std::uint64_t>(value.ullVal));
    default:
      return error(fmt::format("unsupported VARIANT type {}", vartype_name(vt)));
  }
}

// Arrays are refused on both sides: an array value, or an item whose canonical type carries
// VT_ARRAY. The remaining modifier bits of canonical_type are masked off below.
opcua::Result<OwnedVariant> variant_to_com(const opcua::Variant& value, VarType canonical_type) {
  if (value.is_array() || (canonical_type & VT_ARRAY))
    return error("array writes are not supported");
  VarType t = canonical_type & VT_TYPEMASK;
  // For example, an untyped item written with an Int16 value is sent as VT_I2. Null, non-scalar
  // and unlisted UA types are rejected.
  if (t == VT_EMPTY) {
    // The server declares no type: the value's own type decides.
    switch (value.is_scalar() ? value.type() : BuiltinType::Null) {
      case BuiltinType::Boolean:
        t = VT_BOOL;
        break;
      case BuiltinType::SByte:
        t = VT_I1;
        break;
      case BuiltinType::Byte:
        t = VT_UI1;
        break;
      case BuiltinType::Int16:
        t = VT_I2;
        break;
      case BuiltinType::UInt16:
        t = VT_UI2;
        break;
      case BuiltinType::Int32:
        t = VT_I4;
        break;
      case BuiltinType::UInt32:
        t = VT_UI4;
        break;
      case BuiltinType::Int64:
        t = VT_I8;
        break;
      case BuiltinType::UInt64:
        t = VT_UI8;
        break;
      case BuiltinType::Float:
        t = VT_R4;
        break;
      case BuiltinType::Double:
        t = VT_R8;
        break;
      case BuiltinType::String:
        t = VT_BSTR;
        break;
      case BuiltinType::DateTime:
        t = VT_DATE;
        break;
      default:
        return error(fmt::format("cannot write a {} to an untyped item", value.describe()));
    }
  }
  const BuiltinType target = ua_type_of_vartype(t);
  if (target == BuiltinType::Null) {
    return error(fmt::format("writing {} is not supported", vartype_name(t)));
  }
  // An empty result from opcua::cast is treated as a failed conversion.
  const Variant cast = opcua::cast(value, target);
  if (cast.is_empty()) {
    return error(fmt::format("cannot convert {} to {}", value.describe(), vartype_name(t)));
  }

  OwnedVariant out;
  VARIANT& v = out.get();
  switch (t) {
    case VT_I2:
      // Each case reads the UA type that ua_type_of_vartype gave for t, which is the type
      // opcua::cast was asked to produce.
      v.iVal = *cast.get_if<std::int16_t>();
      break;
    case VT_I4:
      v.lVal = *cast.get_if<std::int32_t>();
      break;
    case VT_ERROR:
      v.scode = *cast.get_if<std::int32_t>();
      break;
    case VT_INT:
      v.intVal = *cast.get_if<std::int32_t>();
      break;
    case VT_R4:
      v.fltVal = *cast.get_if<float>();
      break;
    case VT_R8:
      v.dblVal = *cast.get_if<double>();
      break;
    case VT_CY: {
      // Rounds to ten-thousandths: 2.5 becomes 25000. NaN becomes 0, and values outside the int64
      // range are clamped to its minimum or maximum.
      const double scaled = std::round(*cast.get_if<double>() * 10000.0);
      std::int64_t units = 0;
      if (std::isnan(scaled)) {
        units = 0;
      } else if (scaled >= 9223372036854775808.0) {
        units = std::numeric_limits<std::int64_t>::max();
      } else if (scaled < -9223372036854775808.0) {
        units = std::numeric_limits<std::int64_t>::min();
      } else {
        units = static_cast<std::int64_t>(scaled);
      }
      v.cyVal.int64 = units;
      break;
    }
    case VT_DATE:
      v.date = ole_date_from_datetime(*cast.get_if<opcua::DateTime>());
      break;
    case VT_BSTR: {
      const opcua::String& s = *cast.get_if<opcua::String>();
      const platform::wstring wide = platform::to_wide(s.view());
      // The BSTR is built with an explicit length, so embedded nulls survive. bstrVal is set only
      // once allocation succeeded.
      BSTR b = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
      if (b == nullptr) return error("cannot allocate a BSTR");
      v.bstrVal = b;
      break;
    }
    case VT_BOOL:
      // VARIANT_TRUE is all bits set rather than 1, so the flag is mapped explicitly.
      v.boolVal = *cast.get_if<bool>() ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    case VT_I1:
      v.cVal = static_cast<CHAR>(*cast.get_if<std::int8_t>());
      break;
    case VT_UI1:
      v.bVal = *cast.get_if<std::uint8_t>();
      break;
    case VT_UI2:
      v.uiVal = *cast.get_if<std::uint16_t>();
      break;
    case VT_UI4:
      v.ulVal = *cast.get_if<std::uint32_t>();
      break;
    case VT_UINT:
      v.uintVal = *cast.get_if<std::uint32_t>();
      break;
    case VT_I8:
      v.llVal = *cast.get_if<std::int64_t>();
      break;
    case VT_UI8:
      v.ullVal = *cast.get_if<std::uint64_t>();
      break;
    default:
      return error(fmt::format("writing {} is not supported", vartype_name(t)));
  }
  // vt is set only after the union member is filled. The earlier error returns never reach this
  // line.
  v.vt = t;
  return out;
}

}  // namespace korvo
