#pragma once

// The one-shot console commands: list, read, the browse dump and
// init-config. Each core takes the DA source it works on (connect included)
// and the streams it writes to; a thin wrapper builds the COM client from
// the command line. A source handed to a core is disconnected (its groups
// removed from the server) before the core returns.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/parser.h"
#include "config/config.h"
#include "da/list.h"
#include "da/source.h"

namespace korvo {

// ---- shared ----

// The [da] settings of a console command: the code defaults with the given
// ProgID and host.
DaConfig da_config_from_cli(std::string prog_id, std::optional<std::string> host);

// The [da] settings of `browse` (dump and interactive): --filter replaces
// the leaf filter.
DaConfig browse_da_config(const CliCommand::Browse& args);

// Writes the text and a line break; a failed write is an error with the
// system's text ("Broken pipe").
Result<void> write_line(std::FILE* out, std::string_view text);
// Flushes; a failure is an error with the system's text.
Result<void> flush_output(std::FILE* out);

// ---- list ----

// The server table ("No OPC DA servers are registered ..." when empty).
Result<void> print_server_table(const std::vector<DaServerInfo>& servers,
                                const std::optional<std::string>& host, std::FILE* out);
Result<void> list_command(const CliCommand::List& args, std::FILE* out);

// ---- read ----

// "{value} [{type}] quality {text} ({word}) at {time}", or the ERROR form.
std::string format_read_line(const DaResult<DaItemState>& result, VarType canonical_type);

// Checks the mode before anything else, then connects and reads.
Result<void> read_items(DaSource& source, const CliCommand::Read& args, std::FILE* out);
Result<void> read_command(const CliCommand::Read& args, std::FILE* out);

// ---- browse dump ----

// The dump's output: a stream written line by line. A failed write ends the
// dump; a failed flush is remembered and reported by the next write or by
// finish(), so that no gap in the output goes unnoticed.
class TreeWriter {
 public:
  explicit TreeWriter(std::FILE* out) : out_(out) {}
  Result<void> line(std::string_view text);
  void flush();
  // The last flush; any error the writer has seen.
  Result<void> finish();

 private:
  std::FILE* out_;
  std::optional<Error> deferred_;
};

// What a walk works with, fixed for the whole dump, and its item counter.
struct BrowseWalk {
  DaSource& source;
  std::optional<GroupHandle> group;  // with --types
  TreeWriter& out;
  std::FILE* progress;
  std::uint64_t max = 0;        // leaves; 0 = all
  std::uint32_t max_depth = 0;  // 0 = unlimited
  std::uint64_t counter = 0;
};

// How deep a dump goes below its starting point whatever --depth says: a
// server whose browse loops back into itself would otherwise never end.
inline constexpr std::uint32_t kMaxBrowseLevels = 64;

// Prints the subtree at the source's current browse position; on success the
// position is back where it was.
Result<void> print_browse_tree(BrowseWalk& walk, std::uint32_t level);

Result<void> browse_dump(DaSource& source, const CliCommand::Browse& args, std::FILE* out,
                         std::FILE* err);
Result<void> browse_dump_command(const CliCommand::Browse& args, std::FILE* out, std::FILE* err);

// ---- init-config ----

Result<void> init_config_command(const CliCommand::InitConfig& args, std::FILE* out);

}  // namespace korvo
