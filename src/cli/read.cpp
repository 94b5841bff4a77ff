/*
 * Runs the `read` command: it connects a DA source, optionally creates extra groups, adds the
 * requested items to one read group, then reads them from the cache, the device or both, printing
 * one line (or three in "both" mode) per item per cycle. The cycle repeats `repeat` times, or with
 * no end when `repeat` is 0. The Disconnect guard ties the connection to the command's scope, so
 * every return path disconnects. A refused item or extra group is printed and skipped; a failed
 * connect, read group, item add or read ends the command with an Error.
 */
#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "cli/commands.h"
#include "da/com.h"

namespace korvo {

namespace {

// One item the server accepted: its id as typed, the handle that reads use, and the type the
// server declared, which every printed reading shows.
struct AddedItem {
  std::string item_id;
  DaServerHandle handle = 0;
  VarType canonical_type = 0;
};

// Disconnects the source when the command ends, whichever way: its groups
// leave the server before the command's error is printed.
struct Disconnect {
  DaSource& source;
  ~Disconnect() { source.disconnect(); }
};

// A pause of any length, slept in bounded steps so that no duration
// arithmetic can overflow.
void pause_ms(std::uint64_t ms) {
  // Each sleep is at most one hour; for example, 7,200,500 ms sleeps 3,600,000, then 3,600,000,
  // then 500.
  constexpr std::uint64_t kStep = 3600u * 1000u;
  while (ms > 0) {
    const std::uint64_t step = std::min(ms, kStep);
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<std::int64_t>(step)));
    ms -= step;
  }
}

// A result list shorter than the item list prints "no reading" for the missing positions instead
// of indexing past its end.
std::string reading(const DaReadResults& results, std::size_t i, VarType type) {
  return i < results.size() ? format_read_line(results[i], type) : "no reading";
}

}  // namespace

// A failed reading shows the error message and the declared type; a good one shows the value, the
// declared type, the quality's name and raw number, and the timestamp.
std::string format_read_line(const DaResult<DaItemState>& result, VarType canonical_type) {
  if (!result) {
    return fmt::format("ERROR {} (server declares the item's type as {})", result.error().message(),
                       vartype_name(canonical_type));
  }
  return fmt::format("{} [{}] quality {} ({}) at {}", value_text(result->value),
                     vartype_name(canonical_type), quality_text(result->quality), result->quality,
                     result->timestamp.to_string());
}

Result<void> read_items(DaSource& source, const CliCommand::Read& args, std::FILE* out) {
  // Only ASCII letters are lowered, so "Cache" and "BOTH" are accepted while the error message
  // shows the lowered text.
  std::string mode = args.mode;
  std::transform(mode.begin(), mode.end(), mode.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  if (mode != "device" && mode != "cache" && mode != "both") {
    return Error(fmt::format("--mode must be device, cache or both (got {})", mode));
  }
  // "both" sets both flags, "cache" sets only from_cache and "device" sets only from_device.
  const bool from_cache = mode != "device";
  const bool from_device = mode != "cache";

  // The guard is made before connect, so every return below, a failed connect included, calls
  // disconnect.
  Disconnect release{source};
  if (auto r = source.connect(); !r) return Error(r.error().message());

  // The interval is at least 10 ms; for example, 0 becomes 10. It serves both as the pause between
  // cycles and as the group rate, capped at the uint32 maximum.
  const std::uint64_t pause = std::max<std::uint64_t>(args.interval, 10);
  const auto rate = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(pause, std::numeric_limits<std::uint32_t>::max()));

  // Extra groups are numbered from 2, and `groups` of 0 or 1 creates none; a refused group is
  // reported and the command goes on.
  for (std::uint32_t k = 2; k <= args.groups; ++k) {
    auto g = source.add_group(fmt::format("korvo-read-extra-{}", k), rate);
    const std::string line = g ? fmt::format("group {}: created", k)
                               : fmt::format("group {}: REFUSED - {}", k, g.error().message());
    if (auto r = write_line(out, line); !r) return r;
    // Without this stop, ++k would wrap to 0 when `groups` is the uint32 maximum, and the loop
    // would never end.
    if (k == std::numeric_limits<std::uint32_t>::max()) break;
  }

  auto group = source.add_group("korvo-read", rate);
  if (!group) return Error(group.error().message());
  auto results = source.add_items(*group, args.items, from_cache);
  if (!results) return Error(results.error().message());

  std::vector<AddedItem> added;
  std::vector<DaServerHandle> handles;
  // Items and results are paired by position up to the shorter list, and a refused item is printed
  // as "id: message" and left out of the reads.
  for (std::size_t i = 0; i < args.items.size() && i < results->size(); ++i) {
    const auto& r = (*results)[i];
    if (!r) {
      if (auto w = write_line(out, fmt::format("{}: {}", args.items[i], r.error().message())); !w) {
        return w;
      }
      continue;
    }
    added.push_back({args.items[i], r->server_handle, r->canonical_type});
    // `added` and `handles` grow together, so read result i belongs to added[i].
    handles.push_back(r->server_handle);
  }
  if (auto f = flush_output(out); !f) return f;
  // When every item was refused, the command succeeds after printing the refusals.
  if (added.empty()) return {};

  // Cycles count from 1, and the header line appears whenever `repeat` is not exactly 1, the
  // endless mode included.
  for (std::uint32_t cycle = 1;; ++cycle) {
    if (args.repeat != 1) {
      if (auto w = write_line(
              out, fmt::format("--- read {} at {}", cycle, opcua::DateTime::now().to_string()));
          !w) {
        return w;
      }
    }
    DaReadResults cache;
    DaReadResults device;
    if (from_cache) {
      auto r = source.read_cache(*group, handles);
      if (!r) return Error(r.error().message());
      cache = std::move(*r);
    }
    if (from_device) {
      auto r = source.read_device(*group, handles);
      if (!r) return Error(r.error().message());
      device = std::move(*r);
    }
    for (std::size_t i = 0; i < added.size(); ++i) {
      const auto& item = added[i];
      Result<void> w;
      // In "both" mode, each item takes its id line and then the cache and device readings,
      // stopping at the first failed write.
      if (from_cache && from_device) {
        w = write_line(out, item.item_id);
        if (w) w = write_line(out, "    cache : " + reading(cache, i, item.canonical_type));
        if (w) w = write_line(out, "    device: " + reading(device, i, item.canonical_type));
      } else {
        const auto& results_of_mode = from_cache ? cache : device;
        w = write_line(out, fmt::format("{} = {}", item.item_id,
                                        reading(results_of_mode, i, item.canonical_type)));
      }
      if (!w) return w;
    }
    if (auto f = flush_output(out); !f) return f;
    // With `repeat` 0 this never breaks, so only an error ends the loop; there is no pause after
    // the last cycle.
    if (args.repeat != 0 && cycle == args.repeat) break;
    pause_ms(pause);
  }
  return {};
}

Result<void> read_command(const CliCommand::Read& args, std::FILE* out) {
  // The COM source is built from the command's prog id and host, while read_items works on any
  // DaSource.
  ComDaSource source(da_config_from_cli(args.prog_id, args.host));
  return read_items(source, args, out);
}

}  // namespace korvo
