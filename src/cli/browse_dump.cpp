/*
 * Dumps a DA server's address space as an indented tree, with one line for each leaf and for each
 * branch, to the console or to a file. browse_dump connects and prints the server status to the
 * error stream. It then moves to the root and down each --down name, and with --types it adds a
 * group for type lookup. After that it hands a BrowseWalk to print_browse_tree, which recurses
 * branch by branch and advances the shared item counter. Lines go through TreeWriter, which is
 * flushed after each branch line and keeps any flush failure until the next write or finish(). The
 * Disconnect guard disconnects the source on every return path.
 */
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "base/path_text.h"
#include "cli/commands.h"
#include "da/com.h"
#include "worker/codes.h"

#ifdef _WIN32
#include <stdio.h>
#endif

namespace korvo {

namespace {

// Two letters from the readable and writable bits: both give "RW", one alone gives "R" or "W", and
// neither gives "-".
std::string_view rights_text(std::uint32_t rights) {
  const bool r = (rights & kAccessReadable) != 0;
  const bool w = (rights & kAccessWritable) != 0;
  return r && w ? "RW" : r ? "R" : w ? "W" : "-";
}

// Scope guard whose destructor disconnects the source, so each early error return in browse_dump
// still ends the connection.
struct Disconnect {
  DaSource& source;
  ~Disconnect() { source.disconnect(); }
};

// Deleter for FilePtr, so the file is closed when the pointer is reset or destroyed.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Opens for binary writing and truncates an existing file; on Windows the wide native path goes to
// _wfopen. errno is cleared first, so a failure that sets no errno is reported as EIO instead of
// an older code.
Result<FilePtr> create_output(const std::filesystem::path& path) {
  errno = 0;
#ifdef _WIN32
  std::FILE* f = _wfopen(path.c_str(), L"wb");
#else
  std::FILE* f = std::fopen(path.c_str(), "wb");
#endif
  if (f == nullptr) return Error(std::generic_category().message(errno != 0 ? errno : EIO));
  FilePtr file(f);
  // Full buffering with an 8192-byte buffer: lines reach the file at each branch flush or when the
  // buffer fills.
  std::setvbuf(f, nullptr, _IOFBF, 8192);
  return file;
}

}  // namespace

// Once a flush has failed, every later line returns that same error without writing, so the dump
// stops at the first gap.
Result<void> TreeWriter::line(std::string_view text) {
  if (deferred_) return *deferred_;
  return write_line(out_, text);
}

// Only the first flush failure is kept; after it, further flushes do nothing.
void TreeWriter::flush() {
  if (deferred_) return;
  if (auto r = flush_output(out_); !r) deferred_ = std::move(r).error();
}

Result<void> TreeWriter::finish() {
  flush();
  if (deferred_) return *deferred_;
  return {};
}

// Prints the current position's leaves first, then each branch line followed by that branch's
// subtree, indented two spaces per level. For example, at level 2 with --types, a leaf "Temp" with
// id "A.B.Temp" prints as "    Temp  [type, rights]  A.B.Temp".
Result<void> print_browse_tree(BrowseWalk& walk, std::uint32_t level) {
  auto children = walk.source.browse_children();
  if (!children) return Error(children.error().message());
  const std::string indent(std::size_t{level} * 2, ' ');
  const auto& leaves = children->leaves;

  // With --types, all leaves of this level are added to the group in one add_items call. If that
  // call fails, the lines are printed without the bracketed part.
  std::optional<DaItemResults> types;
  if (walk.group && !leaves.empty()) {
    std::vector<std::string> ids;
    ids.reserve(leaves.size());
    for (const auto& l : leaves) ids.push_back(l.item_id);
    auto added = walk.source.add_items(*walk.group, ids, false);
    if (added) types = std::move(*added);
  }

  std::string line;
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    // --max is checked before each leaf: with --max 3 the fourth leaf ends the walk. Success is
    // returned so that callers unwind normally, stop at their own branch check and browse back up.
    if (walk.max != 0 && walk.counter >= walk.max) return {};
    ++walk.counter;
    line.assign(indent).append(leaves[i].name);
    // Results are matched to leaves by index; the size check keeps a shorter result list from
    // being read past its end.
    if (types && i < types->size()) {
      const auto& t = (*types)[i];
      if (t) {
        fmt::format_to(std::back_inserter(line), "  [{}, {}]", vartype_name(t->canonical_type),
                       rights_text(t->access_rights));
      } else {
        fmt::format_to(std::back_inserter(line), "  [REJECTED: {}]", t.error().message());
      }
    }
    line.append("  ").append(leaves[i].item_id);
    if (auto r = walk.out.line(line); !r) return r;
  }

  // Leaves at the --depth level are still printed; only their branches are skipped. With --depth
  // 1, the dump shows the start's leaves and branch lines plus the leaves one level down.
  if (walk.max_depth != 0 && level >= walk.max_depth) return {};

  for (const auto& branch : children->branches) {
    if (walk.max != 0 && walk.counter >= walk.max) return {};
    line.assign(indent).append(branch.name).append("/");
    if (auto r = walk.out.line(line); !r) return r;
    // Each branch line is flushed before the walk descends, so the output of a long or failing
    // browse is written up to the branch being entered.
    walk.out.flush();
    // The check runs only at branch lines. A multiple of 500 reached inside a run of leaves may
    // pass unreported, and an unchanged count may be reported at several branches in a row.
    if (walk.counter != 0 && walk.counter % 500 == 0) {
      std::fprintf(walk.progress, "  ... %llu items so far\n",
                   static_cast<unsigned long long>(walk.counter));
    }
    // The check uses the level the child would have: at level 64 the child would be 65, so this
    // fails. At most 64 levels below the start are entered.
    if (level + 1 > kMaxBrowseLevels) {
      return Error(fmt::format(
          "address space deeper than {} levels below the starting point at branch '{}' (is the "
          "server's browse cyclic?); use --depth to limit the dump",
          kMaxBrowseLevels, branch.name));
    }
    if (auto r = walk.source.browse_down(branch.name); !r) {
      return Error(fmt::format("entering branch '{}': {}", branch.name, r.error().message()));
    }
    // browse_up runs only after a subtree succeeds; on failure the position is left inside the
    // subtree and the error goes straight up.
    if (auto r = print_browse_tree(walk, level + 1); !r) return r;
    if (auto r = walk.source.browse_up(); !r) return Error(r.error().message());
  }
  return {};
}

Result<void> browse_dump(DaSource& source, const CliCommand::Browse& args, std::FILE* out,
                         std::FILE* err) {
  Disconnect release{source};
  if (auto r = source.connect(); !r) return Error(r.error().message());
  auto status = source.get_status();
  if (!status) return Error(status.error().message());
  std::fprintf(err, "%s\n",
               fmt::format("{} - {} ({}), state {}", source.describe(), status->vendor_info,
                           status->version, server_state_text(status->server_state))
                   .c_str());
  // The organization query runs before moving to the root; its value is used only to add "flat
  // namespace" to the summary.
  auto flat = source.query_organization();
  if (!flat) return Error(flat.error().message());
  if (auto r = source.browse_to_root(); !r) return Error(r.error().message());
  for (const auto& name : args.down) {
    if (auto r = source.browse_down(name); !r) {
      return Error(fmt::format("stepping into '{}': {}", name, r.error().message()));
    }
  }
  std::optional<GroupHandle> group;
  if (args.types) {
    auto g = source.add_group("korvo-browse", 1000);
    if (!g) return Error(g.error().message());
    group = *g;
  }

  // The output file is opened only after connecting and positioning succeed, so a failed setup
  // neither creates nor truncates it.
  FilePtr file;
  if (args.out) {
    auto f = create_output(*args.out);
    if (!f) return std::move(f).error();
    file = std::move(*f);
  }
  Result<void> walked;
  {
    TreeWriter writer(file ? file.get() : out);
    BrowseWalk walk{source, group, writer, err, args.max, args.depth, 0};
    walked = print_browse_tree(walk, 0);
    // What was written stays; a failed last flush loses lines, so it fails
    // the dump unless the walk failed first.
    auto finished = writer.finish();
    // A walk error is reported in preference to the finish error; the finish error replaces
    // success only.
    if (walked && !finished) walked = std::move(finished);
    if (walked) {
      std::string summary = fmt::format("{} items", walk.counter);
      if (*flat) summary += ", flat namespace";
      if (args.out) summary += " -> " + path_text(*args.out);
      // The file is closed before the summary line goes to the error stream.
      file.reset();
      std::fprintf(err, "%s\n", summary.c_str());
    }
  }
  return walked;
}

// Builds a COM client from the command-line settings and runs the dump on it.
Result<void> browse_dump_command(const CliCommand::Browse& args, std::FILE* out, std::FILE* err) {
  ComDaSource source(browse_da_config(args));
  return browse_dump(source, args, out, err);
}

}  // namespace korvo
