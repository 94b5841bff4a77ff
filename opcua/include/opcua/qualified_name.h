#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "opcua/ua_string.h"

namespace opcua {

// A name qualified by a namespace index (Part 3, 8.3).
struct QualifiedName {
  std::uint16_t namespace_index = 0;
  String name;

  QualifiedName() = default;
  QualifiedName(std::uint16_t ns, String n) : namespace_index(ns), name(std::move(n)) {}

  bool is_null() const { return namespace_index == 0 && name.empty(); }
  // "Objects" in namespace 0, "2:Demo" otherwise.
  std::string to_string() const;

  friend bool operator==(const QualifiedName&, const QualifiedName&) = default;
};

// A text with an optional locale (Part 3, 8.5). A null locale or text is
// absent (and left out of the encoding); an empty one is present.
struct LocalizedText {
  String locale;
  String text;

  LocalizedText() = default;
  LocalizedText(String t) : text(std::move(t)) {}
  LocalizedText(const char* t) : text(t) {}
  LocalizedText(String l, String t) : locale(std::move(l)), text(std::move(t)) {}

  friend bool operator==(const LocalizedText&, const LocalizedText&) = default;
};

}  // namespace opcua

template <>
struct std::hash<opcua::QualifiedName> {
  std::size_t operator()(const opcua::QualifiedName& q) const noexcept {
    return std::hash<opcua::String>()(q.name) * 31 + q.namespace_index;
  }
};
