/*
 * Prints the registered DA servers as an aligned table with one row per server, or a single line
 * saying that none are registered on the machine or host. Both paths end with a flush, so a
 * failure to deliver the output is reported.
 */
#include <fmt/format.h>

#include "cli/commands.h"

namespace korvo {

namespace {

// Pads to at least `width` characters, counted in code points so that a
// name with accents lines up like any other.
std::string padded(std::string_view text, std::size_t width) {
  // Counts each byte that is not a UTF-8 continuation byte (10xxxxxx). For example, "é" takes two
  // bytes but counts as one character, so "Café" pads like any four-letter name.
  std::size_t chars = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++chars;
  }
  std::string out(text);
  // Text longer than the width is kept whole and pushes the following columns to the right.
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

std::string table_row(std::string_view prog_id, std::string_view spec, std::string_view clsid,
                      std::string_view description) {
  return padded(prog_id, 45) + ' ' + padded(spec, 12) + ' ' + padded(clsid, 40) + ' ' +
         std::string(description);
}

}  // namespace

Result<void> print_server_table(const std::vector<DaServerInfo>& servers,
                                const std::optional<std::string>& host, std::FILE* out) {
  if (servers.empty()) {
    const std::string where = host ? fmt::format(" on {}", *host) : " on this machine";
    if (auto r = write_line(out, fmt::format("No OPC DA servers are registered{}.", where)); !r) {
      return r;
    }
    return flush_output(out);
  }
  if (auto r = write_line(out, table_row("ProgID", "Spec", "CLSID", "Description")); !r) return r;
  for (const auto& s : servers) {
    std::string spec;
    // Categories are joined with commas and no spaces: two categories "a" and "b" give "a,b", and
    // none gives an empty column.
    for (const auto& c : s.categories) {
      if (!spec.empty()) spec += ',';
      spec += c;
    }
    if (auto r = write_line(out, table_row(s.prog_id, spec, s.clsid, s.description)); !r) return r;
  }
  return flush_output(out);
}

Result<void> list_command(const CliCommand::List& args, std::FILE* out) {
  auto servers = list_servers(args.host);
  if (!servers) return Error(servers.error().message());
  return print_server_table(*servers, args.host, out);
}

}  // namespace korvo
