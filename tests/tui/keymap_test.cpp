// The normal and the prompt key maps, and saving an alias from the prompt.

#include <gmock/gmock.h>

#include "support.h"
#include "tui/session.h"

namespace {

using korvo::tui::Flow;
using korvo::tui::handle_key;
using korvo::tui::Key;
using korvo::tui::KeyEvent;
using korvo::tui::KeyKind;
using tuitest::Rig;

KeyEvent ch(char32_t c) {
  return KeyEvent::character(c);
}
KeyEvent key(Key k) {
  return KeyEvent::of(k);
}

// A root folder of `n` leaves.
struct Folder {
  Rig rig;
  // At the root there is no ".." row, so row i is leaf i. Opening selects row 0, or nothing when n
  // is 0.
  explicit Folder(std::size_t n) {
    rig.source->folders[""] = tuitest::leaves(n);
    rig.open({});
  }
  // Every key must return Continue; the result is the final selection.
  std::optional<std::size_t> after(std::vector<KeyEvent> keys) {
    for (const auto& k : keys) EXPECT_EQ(handle_key(*rig.app, k), Flow::Continue);
    return rig.app->list_state.selected;
  }
};

// With no rows, every key leaves the selection empty. PageDown moves ten rows and clamps at the
// end: in 25 rows, 0→10→20→24, and End then PageUp gives 14. J, K, Q, c, Tab and Delete don't
// move. Repeat and Release events of Down are ignored, so Down, Release, Down ends at 2.
TEST(NormalKeys, MovesAndClamps) {
  using Sel = std::optional<std::size_t>;
  struct Case {
    std::size_t rows;
    std::vector<KeyEvent> keys;
    Sel selected;
  };
  const Case cases[] = {
      {0, {key(Key::Down), key(Key::End), ch('j'), key(Key::Enter)}, std::nullopt},
      {1, {key(Key::Down), key(Key::PageDown), key(Key::End)}, 0},
      {1, {key(Key::Up), key(Key::PageUp)}, 0},
      {25, {key(Key::Down), key(Key::Down), ch('j')}, 3},
      {25, {key(Key::Down), ch('k'), key(Key::Up)}, 0},
      {25, {key(Key::PageDown), key(Key::PageDown), key(Key::PageDown)}, 24},
      {25, {key(Key::End), key(Key::PageUp)}, 14},
      {25, {key(Key::End), key(Key::Home)}, 0},
      {25, {ch('J'), ch('K'), ch('Q'), ch('c'), key(Key::Tab), key(Key::Delete)}, 0},
      {25, {KeyEvent{Key::Down, 0, KeyKind::Repeat}, KeyEvent{Key::Down, 0, KeyKind::Release}}, 0},
      {25, {key(Key::Down), KeyEvent{Key::Down, 0, KeyKind::Release}, key(Key::Down)}, 2},
  };
  for (const auto& c : cases) {
    Folder f(c.rows);
    EXPECT_EQ(f.after(c.keys), c.selected) << c.rows << " rows, " << c.keys.size() << " keys";
  }
}

// Each move reads the newly selected leaf, so two moves make two reads, the last of F.L24.
TEST(NormalKeys, EveryMoveReadsTheNewLeaf) {
  Folder f(25);
  f.rig.source->reads.clear();
  f.after({key(Key::Down), key(Key::End)});
  ASSERT_EQ(f.rig.source->reads.size(), 2u);
  EXPECT_EQ(f.rig.source->ids_of(f.rig.source->reads[1]), std::vector<std::string>{"F.L24"});
}

// Enter opens A from the root. Inside A, Down selects B and 'l' opens it. At the root, Backspace
// and 'h' do nothing. End then selects leaf x, and Right on a leaf does nothing.
TEST(NormalKeys, OpenUpRefreshAndQuit) {
  Rig rig;
  auto& s = *rig.source;
  s.folders[""] = {{{"A", "A"}}, {{"x", "x"}}};
  s.folders["A"] = {{{"B", "A.B"}}, {}};
  s.folders["A/B"] = {};
  rig.open({});
  auto& app = *rig.app;
  // Open by Enter, Right and "l"; a leaf does not open.
  handle_key(app, key(Key::Enter));
  EXPECT_EQ(app.branch_path, std::vector<std::string>{"A"});
  handle_key(app, key(Key::Down));
  handle_key(app, ch('l'));
  EXPECT_EQ(app.branch_path, (std::vector<std::string>{"A", "B"}));
  // Enter on ".." goes up; so do Left, Backspace and "h".
  handle_key(app, key(Key::Enter));
  EXPECT_EQ(app.branch_path, std::vector<std::string>{"A"});
  handle_key(app, key(Key::Left));
  EXPECT_TRUE(app.branch_path.empty());
  handle_key(app, key(Key::Backspace));
  handle_key(app, ch('h'));
  EXPECT_TRUE(app.branch_path.empty());
  handle_key(app, key(Key::End));
  handle_key(app, key(Key::Right));
  EXPECT_TRUE(app.branch_path.empty());

  // "r" browses again.
  const auto browses = s.added.size();
  handle_key(app, ch('r'));
  EXPECT_EQ(s.added.size(), browses + 1);

  // Only a pressed 'q' or Esc quits; 'Q' and a repeated 'q' don't.
  EXPECT_EQ(handle_key(app, ch('q')), Flow::Quit);
  EXPECT_EQ(handle_key(app, key(Key::Esc)), Flow::Quit);
  EXPECT_EQ(handle_key(app, ch('Q')), Flow::Continue);
  EXPECT_EQ(handle_key(app, KeyEvent{Key::Char, U'q', KeyKind::Repeat}), Flow::Continue);
}

// 'a' opens the prompt with empty text. While it is open, letters such as q, r and h are typed
// rather than acted on. Movement keys are ignored, so the selection stays 0. Each Backspace
// removes one whole character, as with é and 漢. The first Esc cancels and only the second quits.
TEST(PromptKeys, TypingBackspaceCancelAndTheSecondEsc) {
  Folder f(2);
  auto& app = *f.rig.app;
  handle_key(app, ch('a'));
  ASSERT_EQ(app.alias_input, "");
  EXPECT_EQ(app.status, "Alias name (optionally folder/name), Enter to save, Esc to cancel");
  handle_key(app, key(Key::Backspace));  // empty: nothing
  for (char32_t c : {U'q', U'r', U'h', U'Q', U' ', U'/', U'é', U'漢'}) {
    EXPECT_EQ(handle_key(app, ch(c)), Flow::Continue);
  }
  for (Key k : {Key::Up, Key::Down, Key::PageDown, Key::Home, Key::End, Key::Tab, Key::Delete,
                Key::Left, Key::Right}) {
    handle_key(app, key(k));
  }
  EXPECT_EQ(app.alias_input, "qrhQ /é漢");
  EXPECT_EQ(app.list_state.selected, 0u);
  handle_key(app, key(Key::Backspace));
  handle_key(app, key(Key::Backspace));
  EXPECT_EQ(app.alias_input, "qrhQ /");
  EXPECT_EQ(handle_key(app, key(Key::Esc)), Flow::Continue);
  EXPECT_FALSE(app.alias_input);
  EXPECT_EQ(app.status, "alias cancelled");
  EXPECT_EQ(handle_key(app, key(Key::Esc)), Flow::Quit);
}

// 'a' is refused with an empty root or with ".." selected. Enter with a selection past the
// entries, here 5, closes the prompt without writing.
TEST(PromptKeys, NothingToAlias) {
  Rig rig;
  rig.source->folders[""] = {};
  rig.source->folders["A"] = {};
  rig.open({});  // empty root
  handle_key(*rig.app, ch('a'));
  EXPECT_FALSE(rig.app->alias_input);
  EXPECT_EQ(rig.app->status, "select an item or branch to alias (not \"..\")");
  rig.open({"A"});  // ".." selected
  handle_key(*rig.app, ch('a'));
  EXPECT_FALSE(rig.app->alias_input);
  EXPECT_EQ(rig.app->status, "select an item or branch to alias (not \"..\")");
  // The selection went stale while the prompt was open.
  rig.app->alias_input = "x";
  rig.app->list_state.selected = 5;
  handle_key(*rig.app, key(Key::Enter));
  EXPECT_FALSE(rig.app->alias_input);
  EXPECT_EQ(rig.app->status, "nothing selected to alias");
}

}  // namespace
