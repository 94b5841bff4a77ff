// Saving an alias: the split of the typed text, the rows appended to the
// alias CSV file, and the statuses of the session when the file is missing,
// unwritable or odd.

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "../log/support.h"
#include "support.h"
#include "tui/alias_csv.h"
#include "tui/session.h"

namespace {

using korvo::test::read_file;
using korvo::test::TempDir;
using korvo::test::write_file;
using korvo::tui::AliasName;

// The split happens at the last '/', and both parts are trimmed. So "Area 1/Pumps/P7" gives folder
// "Area 1/Pumps" and name "P7", and text without a slash gives an empty folder.
TEST(AliasSplit, AtTheLastSlashTrimmed) {
  struct Case {
    std::string typed;
    AliasName split;
  };
  const Case cases[] = {
      {"  Area 1 / Pump7 ", {"Area 1", "Pump7"}},
      {"/x", {"", "x"}},
      {"a/", {"a", ""}},
      {"   ", {"", ""}},
      {"Area 1/Pumps/P7", {"Area 1/Pumps", "P7"}},
      {"\u3000P8\u00a0", {"", "P8"}},  // Unicode white space
  };
  for (const auto& c : cases) EXPECT_EQ(korvo::tui::split_alias_text(c.typed), c.split) << c.typed;
}

// A header is written only when the file is missing or holds nothing but line ends or a byte order
// mark. A line with a single space counts as a record, so it gets no header. A missing final line
// end is supplied as "\n", and an existing CR ending is kept as it is.
TEST(AliasCsv, HeaderQuotingAndLineEnds) {
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    std::string after;
  };
  // The alias is plain and stays unquoted. The item id contains a comma and quotes, so it is
  // quoted with its quotes doubled. The folder holds CR LF, so it is quoted and keeps the line end
  // inside.
  const std::string row = "P7,\"A,B \"\"x\"\"\",\"F\r\nG\"\n";
  const Case cases[] = {
      {"new file", std::nullopt, "alias,item_id,folder\n" + row},
      {"empty file", "", "alias,item_id,folder\n" + row},
      {"only a line feed", "\n", "\nalias,item_id,folder\n" + row},
      {"only blank lines", "\r\n\r\n", "\r\n\r\nalias,item_id,folder\n" + row},
      {"only a byte order mark", "\xEF\xBB\xBF", "\xEF\xBB\xBF\nalias,item_id,folder\n" + row},
      {"a record of blanks", " \n", " \n" + row},
      {"ends in LF", "alias,item_id,folder\nA,X.Y,\n", "alias,item_id,folder\nA,X.Y,\n" + row},
      {"no final line feed", "alias,item_id\nA,X.Y", "alias,item_id\nA,X.Y\n" + row},
      {"ends in CR", "alias,item_id\rA,X.Y\r", "alias,item_id\rA,X.Y\r" + row},
  };
  for (const auto& c : cases) {
    const auto path = dir.path() / (std::string(c.name) + ".csv");
    // Nothing is written for the nullopt cases, so "new file" checks that the append creates the
    // file.
    if (c.before) write_file(path, *c.before);
    EXPECT_EQ(korvo::tui::append_alias_row(path, "P7", "A,B \"x\"", "F\r\nG"), std::nullopt)
        << c.name;
    EXPECT_EQ(read_file(path), c.after) << c.name;
  }
  // Plain text, slashes and non-ASCII pass through without quotes.
  EXPECT_EQ(korvo::tui::csv_field("plain text/é"), "plain text/é");
}

// The root has no ".." row, so row 0 is the branch Area1 and row 1 is the leaf PV. save() expects
// the prompt to close whatever the outcome.
struct Save : ::testing::Test {
  TempDir dir;
  tuitest::Rig rig;
  korvo::tui::BrowseApp& app = *rig.app;

  Save() {
    rig.source->folders[""] = {{{"Area1", "Plant.Area1"}}, {{"PV", "Plant.PV"}}};
    rig.open({});
    app.aliases_path = dir.path() / "a.csv";
  }
  void save(std::string typed, std::size_t row = 1) {
    app.list_state.selected = row;
    app.alias_input = std::move(typed);
    korvo::tui::save_alias(app);
    EXPECT_FALSE(app.alias_input);
  }
};

// The expected file shows the typed folder in the third column. It also shows that a branch row
// saves the branch's own item id.
TEST_F(Save, RowsForLeavesAndBranches) {
  save("  Area 1 / Pump7 ");
  EXPECT_EQ(app.status, "wrote alias 'Pump7' -> Plant.PV");
  save("Top", 0);
  EXPECT_EQ(app.status, "wrote alias 'Top' -> Plant.Area1");
  save("/x");
  save("Pump7");  // no duplicate check
  EXPECT_EQ(read_file(app.aliases_path),
            "alias,item_id,folder\nPump7,Plant.PV,Area 1\nTop,Plant.Area1,\nx,Plant.PV,\n"
            "Pump7,Plant.PV,\n");
}

// Each of these has an empty name after the split. Because nothing is written, the file is never
// created.
TEST_F(Save, EmptyNamesWriteNothing) {
  for (const char* typed : {"a/", "   ", "", "x / "}) {
    save(typed);
    EXPECT_EQ(app.status, "alias name was empty; nothing written") << typed;
  }
  EXPECT_FALSE(std::filesystem::exists(app.aliases_path));
}

// The status carries the system error text, and the missing parent directory is not created.
TEST_F(Save, FilesThatCannotBeWritten) {
  app.aliases_path = dir.path() / "missing" / "a.csv";
  save("P1");
  EXPECT_EQ(app.status, "cannot write aliases file: No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));

  app.aliases_path = dir.path();
  save("P1");
  EXPECT_EQ(app.status, "cannot write aliases file: Is a directory");

  // A read-only file: refused, unless the tests run with the rights to
  // write it anyway (root), when the append is sound.
  app.aliases_path = dir.path() / "ro.csv";
  write_file(app.aliases_path, "alias,item_id\n");
  chmod(app.aliases_path.c_str(), 0444);
  save("P1");
  if (geteuid() == 0) {
    EXPECT_EQ(app.status, "wrote alias 'P1' -> Plant.PV");
    EXPECT_EQ(read_file(app.aliases_path), "alias,item_id\nP1,Plant.PV,\n");
  } else {
    EXPECT_EQ(app.status, "cannot write aliases file: Permission denied");
  }

  // A full device: the row cannot be written out.
  if (std::filesystem::exists("/dev/full")) {
    app.aliases_path = "/dev/full";
    save("P1");
    EXPECT_EQ(app.status, "writing alias failed: No space left on device");
  }
}

}  // namespace
