/*
 * Runs the interactive DA browser. run_interactive_browse sets up the optional session log and
 * opens the terminal. browse_loop connects the source, adds a group and builds the BrowseApp, then
 * repeats render, write, poll, key handling and a periodic value refresh until a quit, a stop
 * event or an error. Keys go through handle_key, which sends them to the alias prompt while
 * alias_input holds a string and to list navigation otherwise. open_prompt starts the prompt;
 * save_alias or Esc ends it.
 */
#include "tui/session.h"

#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "da/com.h"
#include "log/logging.h"
#include "log/sink.h"
#include "tui/alias_csv.h"
#include "tui/screen.h"

namespace korvo::tui {

namespace {

constexpr std::string_view kPromptStatus =
    "Alias name (optionally folder/name), Enter to save, Esc to cancel";

void open_selected(BrowseApp& app) {
  const auto& sel = app.list_state.selected;
  // No selection, or an index past the entries, does nothing; a leaf cannot be opened.
  if (!sel || *sel >= app.entries.size()) return;
  const BrowseEntry& e = app.entries[*sel];
  switch (e.kind) {
    case EntryKind::Up:
      go_up(app);
      break;
    case EntryKind::Branch: {
      std::string name = e.name;
      KORVO_INFO(kLogTarget, "descend into {}", name);
      app.branch_path.push_back(std::move(name));
      browse_current(app);
      break;
    }
    case EntryKind::Leaf:
      break;
  }
}

void open_prompt(BrowseApp& app) {
  if (!alias_target(app)) {
    app.status = "select an item or branch to alias (not \"..\")";
    return;
  }
  // An empty string, not nullopt, is what makes handle_key send the following keys to prompt_key.
  app.alias_input = std::string();
  app.status = std::string(kPromptStatus);
}

// Removes the last character (UTF-8: a lead byte and its continuations).
void erase_last(std::string& text) {
  // Pops continuation bytes until it pops a lead or ASCII byte. Example: "aé" (61 C3 A9) loses A9,
  // then C3, and stops, leaving "a"; an empty string stays empty.
  while (!text.empty()) {
    const auto b = static_cast<unsigned char>(text.back());
    text.pop_back();
    if ((b & 0xC0) != 0x80) break;
  }
}

Flow prompt_key(BrowseApp& app, const KeyEvent& key) {
  switch (key.key) {
    case Key::Char:
      // A zero character is ignored.
      if (key.ch != 0) append_utf8(*app.alias_input, key.ch);
      break;
    case Key::Backspace:
      erase_last(*app.alias_input);
      break;
    case Key::Enter:
      save_alias(app);
      break;
    case Key::Esc:
      app.alias_input.reset();
      app.status = "alias cancelled";
      break;
    default:
      break;
  }
  // Never quits: Esc in the prompt cancels the alias instead of ending the browser.
  return Flow::Continue;
}

Flow normal_key(BrowseApp& app, const KeyEvent& key) {
  // Home and End move by the whole entry count, which move_selection clamps to the first or last
  // row; PageUp and PageDown move by ten rows.
  const auto rows = static_cast<std::ptrdiff_t>(app.entries.size());
  switch (key.key) {
    case Key::Up:
      move_selection(app, -1);
      break;
    case Key::Down:
      move_selection(app, 1);
      break;
    case Key::PageUp:
      move_selection(app, -10);
      break;
    case Key::PageDown:
      move_selection(app, 10);
      break;
    case Key::Home:
      move_selection(app, -rows);
      break;
    case Key::End:
      move_selection(app, rows);
      break;
    case Key::Enter:
    case Key::Right:
      open_selected(app);
      break;
    case Key::Backspace:
    case Key::Left:
      go_up(app);
      break;
    case Key::Esc:
      return Flow::Quit;
    case Key::Char:
      switch (key.ch) {
        case U'k':
          move_selection(app, -1);
          break;
        case U'j':
          move_selection(app, 1);
          break;
        case U'l':
          open_selected(app);
          break;
        case U'h':
          go_up(app);
          break;
        case U'a':
          open_prompt(app);
          break;
        case U'r':
          browse_current(app);
          break;
        case U'q':
          return Flow::Quit;
        default:
          break;
      }
      break;
    default:
      break;
  }
  return Flow::Continue;
}

}  // namespace

void move_selection(BrowseApp& app, std::ptrdiff_t delta) {
  if (app.entries.empty()) return;
  const auto last = static_cast<std::ptrdiff_t>(app.entries.size()) - 1;
  // No selection counts as row 0, so Down then selects row 1. Example: with 5 entries and row 3
  // selected, PageDown gives 13, which is clamped to 4.
  const auto base = static_cast<std::ptrdiff_t>(app.list_state.selected.value_or(0));
  app.list_state.selected =
      static_cast<std::size_t>(std::clamp(base + delta, std::ptrdiff_t{0}, last));
  read_selected(app);
}

Flow handle_key(BrowseApp& app, const KeyEvent& key) {
  // Repeat and release events are dropped.
  if (key.kind != KeyKind::Press) return Flow::Continue;
  return app.alias_input ? prompt_key(app, key) : normal_key(app, key);
}

void save_alias(BrowseApp& app) {
  const std::string typed = app.alias_input.value_or("");
  // The prompt closes first, so every outcome below returns to normal key handling.
  app.alias_input.reset();
  const auto target = alias_target(app);
  if (!target) {
    app.status = "nothing selected to alias";
    return;
  }
  const AliasName alias = split_alias_text(typed);
  if (alias.name.empty()) {
    app.status = "alias name was empty; nothing written";
    return;
  }
  const auto failure =
      append_alias_row(app.aliases_path, alias.name, target->item_id, alias.folder);
  // A failure to open the file is reported separately from a failed write.
  if (failure && failure->opening) {
    KORVO_ERROR(kLogTarget, "cannot open aliases file {}: {}", app.aliases_path.string(),
                failure->text);
    app.status = fmt::format("cannot write aliases file: {}", failure->text);
  } else if (failure) {
    KORVO_ERROR(kLogTarget, "writing alias failed: {}", failure->text);
    app.status = fmt::format("writing alias failed: {}", failure->text);
  } else {
    KORVO_INFO(kLogTarget, "alias '{}' (folder '{}') -> {}", alias.name, alias.folder,
               target->item_id);
    app.status = fmt::format("wrote alias '{}' -> {}", alias.name, target->item_id);
  }
}

Result<void> browse_loop(DaSourceFactory make_source, const std::vector<std::string>& down,
                         const std::filesystem::path& aliases_path, Terminal& terminal,
                         MonoClock clock) {
  KORVO_INFO(kLogTarget, "interactive browse starting");
  std::unique_ptr<DaSource> source = make_source();
  const std::string described = source->describe();
  KORVO_INFO(kLogTarget, "connecting to {}", described);
  if (auto connected = source->connect(); !connected) {
    const auto text = connected.error().message();
    KORVO_ERROR(kLogTarget, "connect failed: {}", text);
    source.reset();
    return Error(text).context("connecting to the DA server");
  }
  std::string server_text = described;
  // Without a status, the server is shown by its description alone.
  if (auto status = source->get_status(); status.ok()) {
    server_text = fmt::format("{} - {} ({})", described, status->vendor_info, status->version);
  }
  KORVO_INFO(kLogTarget, "connected: {}", server_text);
  auto group = source->add_group("korvo-tui", 1000);
  if (!group) return Error(group.error().message());

  BrowseApp app(std::move(source), std::move(clock));
  app.group = *group;
  app.server_text = std::move(server_text);
  app.branch_path = down;
  app.aliases_path = aliases_path;
  // The first listing is read before the terminal switches to full screen.
  browse_current(app);

  if (auto entered = terminal.enter(); !entered) {
    return std::move(entered).context("cannot start the full-screen browser");
  }
  auto last_refresh = app.clock();
  std::optional<Screen> shown;
  Result<void> outcome;
  for (;;) {
    const TermSize size = terminal.size();
    // Each pass builds a fresh frame at the current size. shown holds the frame now on the
    // terminal, and a null frame means a full repaint.
    Screen frame(size.width, size.height);
    render_browser(app, frame);
    if (auto w = terminal.write(diff_frames(shown ? &*shown : nullptr, frame)); !w) {
      outcome = std::move(w);
      break;
    }
    shown = std::move(frame);

    auto polled = terminal.poll(kInputWait);
    if (!polled) {
      outcome = std::move(polled).error();
      break;
    }
    if (const auto& event = *polled) {
      if (event->type == InputEvent::Type::Stop) break;
      // Dropping the shown frame makes the next write clear and repaint the whole screen.
      if (event->type == InputEvent::Type::Resize) shown.reset();  // repaint whole
      if (event->type == InputEvent::Type::Key && handle_key(app, event->key) == Flow::Quit) break;
    }
    // The refresh is checked after every poll, so it runs even when no input arrives.
    if (app.clock() - last_refresh >= kRefreshPeriod) {
      read_visible_values(app);
      last_refresh = app.clock();
    }
  }
  // Quit, stop and errors all leave through here; outcome stays a success unless a write or poll
  // failed.
  terminal.leave();
  KORVO_INFO(kLogTarget, "interactive browse ended");
  return outcome;
}

bool names_a_file(const std::filesystem::path& path) {
  const auto name = path.filename();
  // Example: "logs/" has an empty file name, and "." or ".." name no file, so no session log is
  // built for them.
  return !name.empty() && name != "." && name != "..";
}

Result<void> run_interactive_browse(const DaConfig& config, const std::vector<std::string>& down,
                                    const std::filesystem::path& log_path,
                                    const std::filesystem::path& aliases_path) {
  LogGuard log_guard;
  bool log_kept = false;
  if (names_a_file(log_path)) {
    auto log = build_session_log(log_path, read_log_environment(), system_log_clock());
    // A log that cannot be opened only prints a warning; the browser runs without it.
    if (!log) {
      fmt::print(stderr, "warning: cannot open the session log {}: {}; continuing without it\n",
                 log_path.string(), log.error().text());
      std::fflush(stderr);
    } else if (install_log_dispatcher(std::move(log->dispatcher))) {
      log_guard = std::move(log->guard);
      log_kept = true;
    }
  }

  auto result = [&]() -> Result<void> {
    auto terminal = open_terminal();
    if (!terminal) {
      return std::move(terminal).error().context("cannot start the full-screen browser");
    }
    return browse_loop(make_com_source(config), down, aliases_path, **terminal, steady_clock_now());
  }();
  if (!result) KORVO_ERROR(kLogTarget, "interactive browse error: {}", result.error().text());

  log_guard = LogGuard();  // stops the writer, which writes out every line
  if (log_kept) {
    fmt::print("Session log written to {}\n", log_path.string());
    std::fflush(stdout);
  }
  return result;
}

}  // namespace korvo::tui
