/*
 * Hashes NodeIds, prints them and parses them back in the text form "ns=N;X=id", where X is i, s,
 * g or b and the ns part is left out for namespace 0. ExpandedNodeId text adds an optional "svr="
 * part. When a namespace URI is set, "nsu=" replaces the "ns=" part. QualifiedName prints as
 * "index:name", or as the bare name in namespace 0.
 */
#include "opcua/node_id.h"

#include <charconv>

#include <fmt/format.h>

#include "base64.h"
#include "opcua/qualified_name.h"

namespace opcua {

// A NodeId is null only in namespace 0 with a zero, empty or null identifier of the kind it holds.
bool NodeId::is_null() const {
  if (ns_ != 0) return false;
  switch (id_type()) {
    case IdType::Numeric:
      return numeric() == 0;
    case IdType::String:
      return string().empty();
    case IdType::Guid:
      return guid().is_null();
    case IdType::Opaque:
      return opaque().empty();
  }
  return false;
}

std::size_t NodeId::hash() const {
  std::size_t h = 0;
  switch (id_type()) {
    case IdType::Numeric:
      // Multiplying by a large odd constant spreads small consecutive numbers over the hash's
      // bits.
      h = std::hash<std::uint32_t>()(numeric()) * 0x9E3779B97F4A7C15ull;
      break;
    case IdType::String:
      h = std::hash<String>()(string());
      break;
    case IdType::Guid:
      h = std::hash<Guid>()(guid());
      break;
    case IdType::Opaque:
      h = std::hash<ByteString>()(opaque()) ^ 0x5bd1e995u;
      break;
  }
  // Mixed in 64 bits; a 32-bit size_t also keeps the upper half's bits.
  const std::uint64_t mixed = h ^ (std::uint64_t(ns_) << 1) ^ (std::uint64_t(ns_) << 40);
  return static_cast<std::size_t>(sizeof(std::size_t) < 8 ? mixed ^ (mixed >> 32) : mixed);
}

std::string NodeId::to_string() const {
  std::string prefix = ns_ == 0 ? std::string() : fmt::format("ns={};", ns_);
  switch (id_type()) {
    case IdType::Numeric:
      return fmt::format("{}i={}", prefix, numeric());
    case IdType::String:
      return fmt::format("{}s={}", prefix, string().view());
    case IdType::Guid:
      return fmt::format("{}g={}", prefix, guid().to_string());
    case IdType::Opaque:
      return fmt::format("{}b={}", prefix, detail::base64_encode(opaque().bytes()));
  }
  return prefix;
}

namespace {

template <class T>
bool parse_number(std::string_view text, T& out) {
  // from_chars must consume the whole text, so trailing characters or a sign fail. A value beyond
  // T's range also fails.
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

// The ns part must end in ';' and fit in 16 bits. For example, "ns=2;i=5" gives namespace 2 and
// number 5. A string id keeps everything after "s=" as it stands, so it may contain ';' or '='.
std::optional<NodeId> NodeId::parse(std::string_view text) {
  std::uint16_t ns = 0;
  if (text.starts_with("ns=")) {
    const auto semi = text.find(';');
    if (semi == std::string_view::npos || !parse_number(text.substr(3, semi - 3), ns)) {
      return std::nullopt;
    }
    text.remove_prefix(semi + 1);
  }
  if (text.size() < 2 || text[1] != '=') return std::nullopt;
  const std::string_view id = text.substr(2);
  switch (text[0]) {
    case 'i': {
      std::uint32_t n;
      if (!parse_number(id, n)) return std::nullopt;
      return NodeId(ns, n);
    }
    case 's':
      return NodeId(ns, String(id));
    case 'g': {
      auto g = Guid::parse(id);
      if (!g) return std::nullopt;
      return NodeId(ns, *g);
    }
    case 'b': {
      auto bytes = detail::base64_decode(id);
      if (!bytes) return std::nullopt;
      return NodeId(ns, ByteString(std::move(*bytes)));
    }
    default:
      return std::nullopt;
  }
}

std::string ExpandedNodeId::to_string() const {
  std::string out;
  if (server_index_ != 0) out += fmt::format("svr={};", server_index_);
  if (!namespace_uri_.is_null()) {
    // The namespace index is replaced by the URI; ';' in it is escaped.
    std::string uri;
    for (char c : namespace_uri_.view()) {
      if (c == ';' || c == '%') {
        // '%' is escaped as well as ';', both as uppercase %XX, so a literal '%' in the URI cannot
        // be read as an escape.
        uri += fmt::format("%{:02X}", static_cast<unsigned char>(c));
      } else {
        uri += c;
      }
    }
    out += fmt::format("nsu={};", uri);
    std::string id = node_id_.to_string();
    // The inner id's "ns=" part is dropped, so "ns=3;i=7" with a URI becomes "nsu=<uri>;i=7".
    if (id.starts_with("ns=")) id = id.substr(id.find(';') + 1);
    return out + id;
  }
  return out + node_id_.to_string();
}

std::string QualifiedName::to_string() const {
  if (namespace_index == 0) return std::string(name.view());
  return fmt::format("{}:{}", namespace_index, name.view());
}

}  // namespace opcua
