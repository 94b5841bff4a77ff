/*
 * Holds one DiagnosticInfo record, whose inner record sits behind a shared pointer to const, and
 * compares two records field by field and then down their chains of inner records.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "opcua/status_code.h"
#include "opcua/ua_string.h"

namespace opcua {

// DiagnosticInfo (Part 4, 7.12; Part 6, 5.2.2.12). Every field is optional;
// the indexes point into the string table of the response header.
struct DiagnosticInfo {
  std::optional<std::int32_t> symbolic_id;
  std::optional<std::int32_t> namespace_uri;
  std::optional<std::int32_t> localized_text;
  std::optional<std::int32_t> locale;
  std::optional<String> additional_info;
  std::optional<StatusCode> inner_status_code;
  // Copies of a record share this inner chain rather than duplicating it, since copying a
  // shared_ptr shares its target.
  std::shared_ptr<const DiagnosticInfo> inner_diagnostic_info;

  friend bool operator==(const DiagnosticInfo& a, const DiagnosticInfo& b) {
    if (!(a.symbolic_id == b.symbolic_id && a.namespace_uri == b.namespace_uri &&
          a.localized_text == b.localized_text && a.locale == b.locale &&
          a.additional_info == b.additional_info && a.inner_status_code == b.inner_status_code)) {
      return false;
    }
    // Inner records match only when both are absent or both are present and equal in content; the
    // pointers themselves are never compared.
    if (!a.inner_diagnostic_info || !b.inner_diagnostic_info) {
      return !a.inner_diagnostic_info && !b.inner_diagnostic_info;
    }
    return *a.inner_diagnostic_info == *b.inner_diagnostic_info;
  }
};

}  // namespace opcua
