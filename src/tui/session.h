#pragma once

// The terminal browser's session: connecting, the event loop with its two key
// maps (normal and alias prompt), saving an alias, the end of the session,
// and the command around it with its session log.

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "da/source.h"
#include "tui/browser.h"
#include "tui/keys.h"
#include "tui/terminal.h"

namespace korvo::tui {

inline constexpr std::chrono::milliseconds kInputWait{200};
inline constexpr std::chrono::milliseconds kRefreshPeriod{1000};

enum class Flow : std::uint8_t { Continue, Quit };

// Handles one key by the mode (prompt open or not). Only presses count.
Flow handle_key(BrowseApp& app, const KeyEvent& key);

// Moves the selection by `delta` rows (clamped) and reads the new leaf.
void move_selection(BrowseApp& app, std::ptrdiff_t delta);

// Closes the prompt and appends the typed alias for the selected row.
void save_alias(BrowseApp& app);

// Connects the source that `make_source` builds, browses the first folder
// (the `down` steps), switches the terminal to full screen and runs the
// loop until "q", Esc, a stop request or a terminal failure. The source is
// released before it returns.
Result<void> browse_loop(DaSourceFactory make_source, const std::vector<std::string>& down,
                         const std::filesystem::path& aliases_path, Terminal& terminal,
                         MonoClock clock);

// Whether the path names a file: not empty, not a bare root, and not ending
// in "." or "..".
bool names_a_file(const std::filesystem::path& path);

// `browse --interactive`: the session log, the terminal check and the loop
// over the COM client of `config`.
Result<void> run_interactive_browse(const DaConfig& config, const std::vector<std::string>& down,
                                    const std::filesystem::path& log_path,
                                    const std::filesystem::path& aliases_path);

}  // namespace korvo::tui
