// Reading korvo.toml into Config: toml++ gives the syntax tree with source
// positions; the mapping onto the records, the reading messages and the
// positioned report are ours.

#include <fmt/format.h>

#include <toml++/toml.h>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/decimal_text.h"
#include "config/config.h"
#include "config/escape_ranges.h"
#include "config/internal.h"
#include "config/report.h"

namespace korvo {

namespace {

using detail::Span;

// The first reading error: its message and where it points.
struct ReadFailure {
  std::string message;
  Span where;
};

Span span_of(const toml::source_region& r) {
  return Span{r.begin.line, r.begin.column, r.end.line, r.end.column};
}

[[noreturn]] void fail_at(const toml::source_region& r, std::string message) {
  throw ReadFailure{std::move(message), span_of(r)};
}

bool is_datetime(const toml::node& n) {
  return n.is_date() || n.is_time() || n.is_date_time();
}

// Whether a code point is shown escaped: it cannot be seen, or it would join
// the character before it (the quote, for one at the start).
bool shown_escaped(char32_t c) {
  const auto after =
      std::upper_bound(std::begin(detail::kEscapeRanges), std::end(detail::kEscapeRanges), c,
                       [](char32_t v, const detail::CodePointRange& r) { return v < r.first; });
  return after != std::begin(detail::kEscapeRanges) && c <= std::prev(after)->last;
}

// The code point that starts `s` and its length in bytes. TOML text is
// well-formed UTF-8; a byte that starts no sequence all the same comes back
// as kNotDecoded, one byte long, and is copied as it is.
constexpr char32_t kNotDecoded = 0xFFFFFFFF;
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  if (lead < 0xC0 || lead >= 0xF8) return {kNotDecoded, 1};
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (length > s.size()) return {kNotDecoded, 1};
  char32_t c = lead & (0x7Fu >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {kNotDecoded, 1};
    c = (c << 6) | (byte(i) & 0x3Fu);
  }
  return {c, length};
}

// Rust-style debug quoting of a string, as the messages show found strings.
std::string escaped_quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    const auto [c, length] = decode_utf8(s);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (shown_escaped(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out += s.substr(0, length);
        }
    }
    s.remove_prefix(length);
  }
  return out + "\"";
}

// A float as the messages print it: the shortest digits that read back
// exactly, written out without an exponent, always with a decimal point
// ("2.0", "1000000.0", "inf", "NaN").
std::string float_text(double v) {
  std::string text = plain_decimal(v);
  if (std::isfinite(v) && text.find('.') == std::string::npos) text += ".0";
  return text;
}

// The messages' description of a value that was met. A masked value (a
// password) shows its kind but not its text.
std::string found(const toml::node& n, bool masked) {
  const auto shown = [&](std::string text) { return masked ? std::string("***") : text; };
  if (auto s = n.as_string()) return "string " + (masked ? "\"***\"" : escaped_quote(s->get()));
  if (auto i = n.as_integer()) return fmt::format("integer `{}`", shown(std::to_string(i->get())));
  if (auto f = n.as_floating_point()) {
    return fmt::format("floating point `{}`", shown(float_text(f->get())));
  }
  if (auto b = n.as_boolean())
    return fmt::format("boolean `{}`", shown(b->get() ? "true" : "false"));
  if (n.is_array()) return "sequence";
  return "map";  // tables, and date-times, which read as one-entry tables
}

// The kind name in "expected table, found {}".
std::string_view kind_name(const toml::node& n) {
  if (n.is_string()) return "string";
  if (n.is_integer()) return "integer";
  if (n.is_floating_point()) return "float";
  if (n.is_boolean()) return "boolean";
  if (is_datetime(n)) return "datetime";
  if (n.is_array()) return "array";
  return "table";
}

// Keys of a table in the order in which they stand in the document.
std::vector<std::pair<const toml::key*, const toml::node*>> in_document_order(
    const toml::table& t) {
  std::vector<std::pair<const toml::key*, const toml::node*>> out;
  for (const auto& [k, v] : t) out.emplace_back(&k, &v);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  return out;
}

class Reader {
 public:
  explicit Reader(const std::set<const toml::node*>& masked) : masked_(masked) {}

  [[noreturn]] void invalid_type(const toml::node& n, std::string_view expected) const {
    fail_at(n.source(),
            fmt::format("invalid type: {}, expected {}", found(n, is_masked(n)), expected));
  }

  std::string text(const toml::node& n) const {
    if (auto s = n.as_string()) return s->get();
    invalid_type(n, "a string");
  }

  bool boolean(const toml::node& n) const {
    if (auto b = n.as_boolean()) return b->get();
    invalid_type(n, "a boolean");
  }

  std::uint64_t unsigned_int(const toml::node& n, std::uint64_t max, std::string_view name) const {
    auto i = n.as_integer();
    if (!i) invalid_type(n, name);
    const std::int64_t v = i->get();
    if (v < 0 || static_cast<std::uint64_t>(v) > max) {
      fail_at(n.source(),
              fmt::format("invalid value: {}, expected {}", found(n, is_masked(n)), name));
    }
    return static_cast<std::uint64_t>(v);
  }
  std::uint64_t u64(const toml::node& n) const {
    return unsigned_int(n, std::numeric_limits<std::uint64_t>::max(), "u64");
  }
  std::uint64_t usize(const toml::node& n) const {
    return unsigned_int(n, std::numeric_limits<std::uint64_t>::max(), "usize");
  }

  float f32(const toml::node& n) const {
    if (auto f = n.as_floating_point()) return static_cast<float>(f->get());
    if (auto i = n.as_integer()) return static_cast<float>(i->get());
    invalid_type(n, "f32");
  }

  template <class T, class F>
  std::vector<T> sequence(const toml::node& n, F element) const {
    auto a = n.as_array();
    if (!a) invalid_type(n, "a sequence");
    std::vector<T> out;
    out.reserve(a->size());
    for (const toml::node& e : *a) out.push_back(element(e));
    return out;
  }

  // An enumeration: its name as a string, or a table with exactly one entry
  // whose key names the value and whose value is empty.
  template <class E>
  E enumeration(const toml::node& n, Result<E> (*field)(std::string_view)) const {
    if (auto s = n.as_string()) return checked(n, field(s->get()));
    auto t = n.as_table();
    if (!t) fail_at(n.source(), "wanted string or table");
    if (t->empty()) fail_at(n.source(), "wanted exactly 1 element, found 0 elements");
    if (t->size() > 1) fail_at(n.source(), "wanted exactly 1 element, more than 1 element");
    const auto entry = t->begin();  // its proxy lives in the iterator
    const toml::key& key = entry->first;
    const toml::node& value = entry->second;
    E result = checked(n, field(key.str()));
    if (auto inner = value.as_table()) {
      if (!inner->empty()) fail_at(value.source(), "expected empty table");
    } else if (auto arr = value.as_array()) {
      if (!arr->empty()) {
        // An array of tables written as [[...]] headers is the one array form
        // whose elements are tables that are not inline.
        const auto* first = (*arr)[0].as_table();
        const bool header_form = first != nullptr && !first->is_inline();
        fail_at(value.source(), header_form ? "expected empty array" : "expected empty table");
      }
    } else {
      fail_at(value.source(), fmt::format("expected table, found {}", kind_name(value)));
    }
    return result;
  }

  bool is_masked(const toml::node& n) const { return masked_.count(&n) != 0; }

 private:
  template <class E>
  static E checked(const toml::node& n, Result<E> r) {
    if (!r.ok()) fail_at(n.source(), r.error().message());
    return r.value();
  }

  const std::set<const toml::node*>& masked_;
};

// One key of a record: its name and how its value is read into the record.
template <class R>
struct Field {
  std::string_view name;
  std::function<void(R&, const Reader&, const toml::node&)> read;
};

template <class R>
std::string field_list(const std::vector<Field<R>>& fields) {
  std::vector<std::string_view> names;
  for (const auto& f : fields) names.push_back(f.name);
  return detail::expected_list(names);
}

// Reads a record from a table (keys in document order) or from an array (by
// position). Without defaults every key is required.
template <class R>
R read_record(const Reader& rd, const toml::node& n, std::string_view record_name,
              const std::vector<Field<R>>& fields, R record, bool has_defaults) {
  if (auto t = n.as_table()) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : in_document_order(*t)) {
      const auto it = std::find_if(fields.begin(), fields.end(),
                                   [&](const Field<R>& f) { return f.name == key->str(); });
      if (it == fields.end()) {
        fail_at(key->source(),
                fmt::format("unknown field `{}`, expected {}", key->str(), field_list(fields)));
      }
      const std::size_t index = static_cast<std::size_t>(it - fields.begin());
      if (seen[index]) fail_at(key->source(), fmt::format("duplicate field `{}`", key->str()));
      seen[index] = true;
      it->read(record, rd, *value);
    }
    if (!has_defaults) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!seen[i]) fail_at(n.source(), fmt::format("missing field `{}`", fields[i].name));
      }
    }
    return record;
  }
  if (auto a = n.as_array()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= a->size()) {
        if (has_defaults) break;
        fail_at(n.source(), fmt::format("invalid length {}, expected {} with {} elements",
                                        a->size(), record_name, fields.size()));
      }
      fields[i].read(record, rd, *a->get(i));
    }
    return record;
  }
  if (is_datetime(n)) {
    // The reader presents a date-time as a table with this one private key.
    fail_at(n.source(), fmt::format("unknown field `$__toml_private_datetime`, expected {}",
                                    field_list(fields)));
  }
  rd.invalid_type(n, record_name);
}

#define KORVO_FIELD(R, name, expr)                                             \
  Field<R> {                                                                   \
#name, [](R & r, const Reader& rd, const toml::node& v) { r.name = expr; } \
  }

const std::vector<Field<LogConfig>>& log_fields() {
  static const std::vector<Field<LogConfig>> fields = {
      KORVO_FIELD(LogConfig, dir, rd.text(v)),
      KORVO_FIELD(LogConfig, rotation, rd.text(v)),
      KORVO_FIELD(LogConfig, keep, rd.usize(v)),
      KORVO_FIELD(LogConfig, eventlog, rd.boolean(v)),
      KORVO_FIELD(LogConfig, eventlog_level, rd.text(v)),
      KORVO_FIELD(LogConfig, requests, rd.boolean(v)),
      KORVO_FIELD(LogConfig, timing, rd.boolean(v)),
  };
  return fields;
}

std::uint32_t rate(const Reader& rd, const toml::node& v) {
  return static_cast<std::uint32_t>(
      rd.unsigned_int(v, std::numeric_limits<std::uint32_t>::max(), "u32"));
}

const std::vector<Field<DaConfig>>& da_fields() {
  static const std::vector<Field<DaConfig>> fields = {
      KORVO_FIELD(DaConfig, prog_id, rd.text(v)),
      KORVO_FIELD(DaConfig, clsid, rd.text(v)),
      KORVO_FIELD(DaConfig, host, rd.text(v)),
      KORVO_FIELD(DaConfig, client_name, rd.text(v)),
      KORVO_FIELD(DaConfig, sampling_rates_ms,
                  rd.sequence<std::uint32_t>(v, [&](const toml::node& e) { return rate(rd, e); })),
      KORVO_FIELD(DaConfig, deadband_percent, rd.f32(v)),
      KORVO_FIELD(DaConfig, source_timestamp, rd.enumeration(v, &timestamp_mode_field)),
      KORVO_FIELD(DaConfig, read_mode, rd.enumeration(v, &read_mode_field)),
      KORVO_FIELD(DaConfig, limp_after_s, rd.u64(v)),
      KORVO_FIELD(DaConfig, limp_retry_s, rd.u64(v)),
      KORVO_FIELD(DaConfig, browse_root, rd.text(v)),
      KORVO_FIELD(DaConfig, leaf_filter, rd.text(v)),
      KORVO_FIELD(DaConfig, flat_separator, rd.text(v)),
      KORVO_FIELD(DaConfig, browse_cache_s, rd.u64(v)),
      KORVO_FIELD(DaConfig, read_cache_ms, rd.u64(v)),
      KORVO_FIELD(DaConfig, deactivate_grace_s, rd.u64(v)),
      KORVO_FIELD(DaConfig, ondemand_idle_s, rd.u64(v)),
      KORVO_FIELD(DaConfig, allow_writes, rd.boolean(v)),
      KORVO_FIELD(DaConfig, write_timeout_ms, rd.u64(v)),
      KORVO_FIELD(DaConfig, read_timeout_ms, rd.u64(v)),
      KORVO_FIELD(DaConfig, reconnect_s, rd.u64(v)),
      KORVO_FIELD(DaConfig, add_chunk, rd.usize(v)),
      KORVO_FIELD(DaConfig, read_chunk, rd.usize(v)),
      KORVO_FIELD(DaConfig, delivery, rd.enumeration(v, &delivery_mode_field)),
  };
  return fields;
}

const std::vector<Field<UserCredential>>& user_fields() {
  static const std::vector<Field<UserCredential>> fields = {
      KORVO_FIELD(UserCredential, user, rd.text(v)),
      KORVO_FIELD(UserCredential, pass, rd.text(v)),
  };
  return fields;
}

UserCredential read_user(const Reader& rd, const toml::node& n) {
  return read_record(rd, n, "struct UserCredential", user_fields(), UserCredential{}, false);
}

const std::vector<Field<UaConfig>>& ua_fields() {
  static const std::vector<Field<UaConfig>> fields = {
      KORVO_FIELD(UaConfig, application_name, rd.text(v)),
      KORVO_FIELD(UaConfig, application_uri, rd.text(v)),
      KORVO_FIELD(UaConfig, product_uri, rd.text(v)),
      KORVO_FIELD(UaConfig, manufacturer, rd.text(v)),
      KORVO_FIELD(UaConfig, host, rd.text(v)),
      KORVO_FIELD(UaConfig, bind, rd.text(v)),
      KORVO_FIELD(UaConfig, port,
                  static_cast<std::uint16_t>(
                      rd.unsigned_int(v, std::numeric_limits<std::uint16_t>::max(), "u16"))),
      KORVO_FIELD(UaConfig, endpoint_path, rd.text(v)),
      KORVO_FIELD(UaConfig, max_message_size, rd.usize(v)),
      KORVO_FIELD(UaConfig, max_chunk_count, rd.usize(v)),
      KORVO_FIELD(UaConfig, max_array_length, rd.usize(v)),
      KORVO_FIELD(UaConfig, max_string_length, rd.usize(v)),
      KORVO_FIELD(UaConfig, max_nodes_per_read, rd.usize(v)),
      KORVO_FIELD(UaConfig, max_nodes_per_browse, rd.usize(v)),
      KORVO_FIELD(UaConfig, max_monitored_items_per_call, rd.usize(v)),
      KORVO_FIELD(UaConfig, max_monitored_items_per_sub, rd.usize(v)),
      KORVO_FIELD(UaConfig, max_subscriptions_per_session, rd.usize(v)),
      KORVO_FIELD(UaConfig, max_notifications_per_publish, rd.u64(v)),
      KORVO_FIELD(UaConfig, max_pending_publish_requests, rd.usize(v)),
      KORVO_FIELD(
          UaConfig, security,
          rd.sequence<SecurityProfile>(
              v, [&](const toml::node& e) { return rd.enumeration(e, &security_profile_field); })),
      KORVO_FIELD(UaConfig, anonymous, rd.boolean(v)),
      KORVO_FIELD(
          UaConfig, users,
          rd.sequence<UserCredential>(v, [&](const toml::node& e) { return read_user(rd, e); })),
      KORVO_FIELD(UaConfig, trust_client_certs, rd.boolean(v)),
      KORVO_FIELD(UaConfig, pki_dir, rd.text(v)),
      KORVO_FIELD(UaConfig, root_name, rd.text(v)),
      KORVO_FIELD(UaConfig, namespace_uri, rd.text(v)),
      KORVO_FIELD(UaConfig, diagnostics, rd.boolean(v)),
      KORVO_FIELD(UaConfig, aliases_csv, rd.text(v)),
      KORVO_FIELD(UaConfig, aliases_folder, rd.text(v)),
  };
  return fields;
}

const std::vector<Field<Config>>& config_fields() {
  static const std::vector<Field<Config>> fields = {
      KORVO_FIELD(Config, log_level, rd.text(v)),
      KORVO_FIELD(Config, log,
                  read_record(rd, v, "struct LogConfig", log_fields(), default_log_config(), true)),
      KORVO_FIELD(Config, da,
                  read_record(rd, v, "struct DaConfig", da_fields(), default_da_config(), true)),
      KORVO_FIELD(Config, ua,
                  read_record(rd, v, "struct UaConfig", ua_fields(), default_ua_config(), true)),
  };
  return fields;
}

#undef KORVO_FIELD

// The values that may carry a password: in every entry of ua.users (in any
// of the forms the reader accepts), everything but the user name. An entry
// that is neither a table nor an array counts as a whole.
std::set<const toml::node*> password_nodes(const toml::table& root) {
  std::set<const toml::node*> out;
  const toml::node* ua = root.get("ua");
  const toml::node* users = nullptr;
  if (ua != nullptr) {
    if (auto t = ua->as_table()) users = t->get("users");
    if (auto a = ua->as_array(); a != nullptr && a->size() > 21) users = a->get(21);
  }
  const toml::array* list = users != nullptr ? users->as_array() : nullptr;
  if (list == nullptr) return out;
  for (const toml::node& entry : *list) {
    if (auto t = entry.as_table()) {
      for (const auto& [k, v] : *t) {
        if (k.str() != "user") out.insert(&v);
      }
    } else if (auto a = entry.as_array()) {
      for (std::size_t i = 1; i < a->size(); ++i) out.insert(a->get(i));
    } else {
      out.insert(&entry);
    }
  }
  return out;
}

}  // namespace

Result<Config> parse_config_text(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& b = e.source().begin;
    return Error(detail::render_report(text, Span{b.line, b.column, b.line, b.column + 1},
                                       e.description(), {}, true));
  }
  const std::set<const toml::node*> masked = password_nodes(root);
  try {
    Reader rd(masked);
    return read_record(rd, root, "struct Config", config_fields(), default_config(), true);
  } catch (const ReadFailure& f) {
    std::vector<Span> masks;
    for (const toml::node* n : masked) masks.push_back(span_of(n->source()));
    return Error(detail::render_report(text, f.where, f.message, masks, false));
  }
}

}  // namespace korvo
