#pragma once

// Conversion between COM VARIANTs (the DA side) and UA variants, plus the
// FILETIME and OLE DATE rules the DA side uses for times.

#include <optional>

#include "da/texts.h"
#include "opcua/builtin_type.h"
#include "opcua/datetime.h"
#include "opcua/result.h"
#include "opcua/variant.h"
#include "platform/com.h"

namespace korvo {

// The UA type that belongs to a VARIANT type code for reads and writes
// (VT_I2 Int16, VT_CY Double, VT_DATE DateTime, ...); Null for codes without
// one (VT_EMPTY, VT_NULL, VT_DISPATCH, VT_VARIANT, VT_UNKNOWN, VT_DECIMAL and
// all others). Flag bits are ignored.
opcua::BuiltinType ua_type_of_vartype(VarType vt);

// Reads a VARIANT (left untouched; the caller clears it). Failure is an
// error text.
opcua::Result<opcua::Variant> variant_from_com(const VARIANT& value);

// A VARIANT that clears itself; the result of variant_to_com.
class OwnedVariant {
 public:
  OwnedVariant() { VariantInit(&v_); }
  OwnedVariant(const OwnedVariant&) = delete;
  OwnedVariant& operator=(const OwnedVariant&) = delete;
  OwnedVariant(OwnedVariant&& other) noexcept : v_(other.v_) { VariantInit(&other.v_); }
  OwnedVariant& operator=(OwnedVariant&& other) noexcept {
    if (this != &other) {
      VariantClear(&v_);
      v_ = other.v_;
      VariantInit(&other.v_);
    }
    return *this;
  }
  ~OwnedVariant() { VariantClear(&v_); }

  VARIANT& get() { return v_; }
  const VARIANT& get() const { return v_; }
  VARIANT* operator->() { return &v_; }
  const VARIANT* operator->() const { return &v_; }

 private:
  VARIANT v_;
};

// Builds the VARIANT of the item's canonical type for a write. Failure is an
// error text.
opcua::Result<OwnedVariant> variant_to_com(const opcua::Variant& value, VarType canonical_type);

// An OLE Automation DATE (days since 1899-12-30, the fraction counting
// forward from midnight) as a UA date-time: null when not finite or before
// 1601, saturated past the range.
opcua::DateTime datetime_from_ole_date(DATE date);
// A UA date-time as an OLE Automation DATE.
DATE ole_date_from_datetime(opcua::DateTime time);

// A FILETIME read as a signed 64-bit count of 100-ns ticks since 1601; absent
// when 0 or negative.
std::optional<opcua::DateTime> datetime_from_filetime(const FILETIME& time);

}  // namespace korvo
