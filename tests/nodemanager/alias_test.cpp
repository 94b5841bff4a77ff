// The alias CSV file and the table made from it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "nodemanager/alias.h"
#include "support.h"

namespace korvo {
namespace {

using test::LogCapture;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The table in one comparable text: each folder with its children, then each
// alias with its item.
std::vector<std::string> dump(const AliasTable& table) {
  std::vector<std::string> out;
  // This is a breadth-first walk from the root. Erasing the front makes the vector a queue, so the
  // output holds the root line first and then each folder's line, level by level, in the order the
  // folders were listed.
  std::vector<std::string> pending{std::string(kAliasRootId)};
  while (!pending.empty()) {
    const std::string id = pending.front();
    pending.erase(pending.begin());
    // The dereference is sound only because ids are queued solely for children marked is_folder,
    // so alias_folder_name should never return null here.
    std::string line = id + " [" + *alias_folder_name(table, id) + "]:";
    for (const auto& child : list_alias_children(table, id)) {
      line += " " + child.display_name;
      // Folders print as "name/" and are queued; aliases print as "name=item". For example:
      // "@alias/Area1 [Area1]: Tank2/ Flow=A.B.E".
      if (child.is_folder) {
        line += "/";
        pending.push_back(child.node_id);
      } else {
        line += "=" + find_alias(table, child.node_id)->item_id;
      }
    }
    out.push_back(line);
  }
  return out;
}

struct GoodFile {
  const char* what;
  std::string text;
  std::vector<std::string> table;
  // These are the exact log lines expected before the summary, which the loop appends itself.
  std::vector<std::string> warnings;  // without the final INFO line
  // The loaded and skipped counts are the numbers the INFO summary must report.
  int loaded;
  int skipped;
};

TEST(AliasLoad, FilesThatLoad) {
  // The expected tables fix the loader's rules. Folder paths split on "/", and empty or blank
  // segments are dropped, so "/Area1//Tank2/" joins "Area1/Tank2". Header names match after
  // trimming, case folding and hyphen changes, and the leftmost item column wins. Row numbers
  // count records from the header as row 1, so a quoted field spanning two lines is still one row.
  const std::vector<GoodFile> cases = {
      {"only the header", "alias,item_id,folder\n", {"@alias [Tags]:"}, {}, 0, 0},
      {"Name and Tag", "Name,Tag\nTemp,A.B.C\n", {"@alias [Tags]: Temp=A.B.C"}, {}, 1, 0},
      {"normalised headers, unknown columns ignored",
       " Short Name ,X,ITEM-ID, Group \nT,ignored,I1,F\n",
       {"@alias [Tags]: F/", "@alias/F [F]: T=I1"},
       {},
       1,
       0},
      {"leftmost item column wins",
       "Alias,Item ID,Item\nT,first,second\n",
       {"@alias [Tags]: T=first"},
       {},
       1,
       0},
      {"folder paths with doubled, leading, trailing slashes and blanks",
       "alias,item,folder\nTemp,A.B.C,Area1/Tank2\nLevel,A.B.D,/Area1//Tank2/\n"
       "Flow,A.B.E, / Area1 /  / \n",
       {"@alias [Tags]: Area1/", "@alias/Area1 [Area1]: Tank2/ Flow=A.B.E",
        "@alias/Area1/Tank2 [Tank2]: Temp=A.B.C Level=A.B.D"},
       {},
       3,
       0},
      {"the same alias in two folders",
       "alias,item,folder\nT,I1,A\nT,I2,B\n",
       {"@alias [Tags]: A/ B/", "@alias/A [A]: T=I1", "@alias/B [B]: T=I2"},
       {},
       2,
       0},
      {"duplicates on rows 2 and 3",
       "alias,item\nTemp,I1\nTemp,I2\n",
       {"@alias [Tags]: Temp=I1"},
       {"WARN korvo::ua::alias: aliases CSV row 3: duplicate alias 'Temp' under '@alias'; "
        "skipped"},
       1,
       1},
      {"an alias takes a folder's id",
       "alias,item,folder\nT,I1,Area1\nArea1,I2\n",
       {"@alias [Tags]: Area1/", "@alias/Area1 [Area1]: T=I1"},
       {"WARN korvo::ua::alias: aliases CSV row 3: duplicate alias 'Area1' under '@alias'; "
        "skipped"},
       1,
       1},
      {"a folder takes an alias's id; folders made before it stay",
       "alias,item,folder\nB,I1,A\nT,I2,A/B/C\nU,I3,A\n",
       {"@alias [Tags]: A/", "@alias/A [A]: B=I1 U=I3"},
       {"WARN korvo::ua::alias: aliases CSV row 3: duplicate alias 'B' under '@alias/A'; "
        "skipped"},
       2,
       1},
      {"blank alias or item passed over without a word",
       "alias,item\n ,I1\nT, \nU,I2\n,\n",
       {"@alias [Tags]: U=I2"},
       {},
       1,
       0},
      {"more and fewer fields than the header",
       "alias,item,folder\nT,I1,F,extra,more\nU,I2\nV\n",
       {"@alias [Tags]: F/ U=I2", "@alias/F [F]: T=I1"},
       {},
       2,
       0},
      {"BOM, CR, CRLF, LF mixed and no final line end",
       "\xEF\xBB\xBF"
       "alias,item\r\nA,I1\rB,I2\n\r\nC,I3",
       {"@alias [Tags]: A=I1 B=I2 C=I3"},
       {},
       3,
       0},
      {"quoted commas, quotes and line ends",
       "alias,item\n\"a,b\",\"say \"\"hi\"\"\"\n\"two\nlines\",  \"I 2\"  \n",
       {"@alias [Tags]: a,b=say \"hi\" two\nlines=I 2"},
       {},
       2,
       0},
      {"row numbers count records, not lines",
       "alias,item\n\"x\ny\",I1\n\nT,I2\nT,I3\n",
       {"@alias [Tags]: x\ny=I1 T=I2"},
       {"WARN korvo::ua::alias: aliases CSV row 4: duplicate alias 'T' under '@alias'; "
        "skipped"},
       2,
       1},
  };
  // One directory serves every case. Each case overwrites aliases.csv, so the path in the INFO
  // line is the same every time.
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = test::write_in(dir, "aliases.csv", c.text);
    // The result is dropped so that the later take() holds only this load's log lines.
    LogCapture::take();
    auto table = load_aliases(path, "Tags");
    // ASSERT returns from the test body, so one failed load ends all the remaining cases and
    // prints the loader's error text.
    ASSERT_TRUE(table.ok()) << table.error().text();
    EXPECT_EQ(dump(*table), c.table);
    auto expected = c.warnings;
    // The INFO summary is always expected as the last line, after any row warnings.
    expected.push_back(fmt::format("INFO korvo::ua::alias: loaded {} aliases from {} ({} skipped)",
                                   c.loaded, path, c.skipped));
    EXPECT_EQ(LogCapture::take(), expected);
  }
}

TEST(AliasLoad, FilesThatFail) {
  TempDir dir;
  // Nothing is ever written at this path, so opening it fails.
  const std::string missing = (dir.path() / "missing.csv").string();
  // The {} is filled per case through fmt::runtime, because this string is not a compile-time
  // format string.
  const std::string header_message =
      "aliases CSV {} needs a header row with 'alias' and 'item_id' columns (optional 'folder')";
  struct Case {
    const char* what;
    std::string path;
    std::string message;
  };
  const auto file = [&](const std::string& text) { return test::write_in(dir, "bad.csv", text); };
  std::vector<Case> cases;
  cases.push_back({"missing", missing,
                   fmt::format("cannot open aliases CSV {}: No such file or directory", missing)});
  // The TempDir itself serves as the path that is a directory.
  cases.push_back(
      {"a directory", dir.path().string(),
       fmt::format("cannot open aliases CSV {}: it is a directory", dir.path().string())});
  for (const auto& [what, text] :
       std::vector<std::pair<const char*, std::string>>{{"empty", ""},
                                                        {"blank lines only", "\n\r\n"},
                                                        {"no item column", "alias,folder\n"},
                                                        {"no alias column", "item_id\nx\n"}}) {
    const std::string p = file(text);
    cases.push_back({what, p, fmt::format(fmt::runtime(header_message), p)});
  }
  {
    const std::string p = test::write_in(dir, "utf8.csv", "alias,item\nA,I1\nB,\xC3\x28\n");
    cases.push_back({"invalid UTF-8 in a data row", p,
                     fmt::format("aliases CSV {}: line 3: invalid UTF-8", p)});
  }
  {
    const std::string p = test::write_in(dir, "utf8h.csv", "alias,it\xFFm\n");
    cases.push_back({"invalid UTF-8 in the header", p,
                     fmt::format("aliases CSV {}: line 1: invalid UTF-8", p)});
  }
  {
    const std::string p = test::write_in(dir, "quote.csv", "alias,item\nA,I1\nB,\"open\nC,I3\n");
    cases.push_back({"unterminated quote", p,
                     fmt::format("aliases CSV {}: line 3: quoted field not closed before the end "
                                 "of the file",
                                 p)});
  }
  // Root bypasses permission bits, so the unreadable case is added only for other users.
  if (::geteuid() != 0) {
    const std::string p = test::write_in(dir, "locked.csv", "alias,item\n");
    // Clearing every permission bit makes the open fail with Permission denied.
    std::filesystem::permissions(p, std::filesystem::perms::none);
    cases.push_back(
        {"unreadable", p, fmt::format("cannot open aliases CSV {}: Permission denied", p)});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture::take();
    auto table = load_aliases(c.path, "Tags");
    ASSERT_FALSE(table.ok());
    EXPECT_EQ(table.error().text(), c.message);
    // A failed load logs nothing: the error travels only in the result.
    EXPECT_THAT(LogCapture::take(), IsEmpty());  // no INFO line, no row warnings before it
  }
}

TEST(AliasTableQueries, OneFixture) {
  TempDir dir;
  // Temp sits in Area1 and Level in Area1/Tank, while Flow sits at the root. The items are B, A
  // and B.
  const auto path =
      test::write_in(dir, "a.csv", "alias,item,folder\nTemp,B,Area1\nLevel,A,Area1/Tank\nFlow,B\n");
  auto loaded = load_aliases(path, "Tags");
  ASSERT_TRUE(loaded.ok());
  const AliasTable& t = *loaded;

  // Item ids come back distinct and sorted: B appears twice but is listed once, and A comes first
  // though it was seen second.
  EXPECT_THAT(alias_item_ids(t), ElementsAre("A", "B"));
  EXPECT_EQ(alias_parent(t, "@alias"), std::nullopt);
  EXPECT_EQ(alias_parent(t, "@alias/Area1"), "@alias");
  EXPECT_EQ(alias_parent(t, "@alias/Area1/Tank"), "@alias/Area1");
  // alias_parent also answers for alias ids, not only for folders.
  EXPECT_EQ(alias_parent(t, "@alias/Area1/Temp"), "@alias/Area1");
  EXPECT_EQ(alias_parent(t, "@alias/Nothing"), std::nullopt);
  EXPECT_THAT(list_alias_children(t, "@alias/Area1"),
              ElementsAre(AliasChild{"@alias/Area1/Tank", "Tank", true},
                          AliasChild{"@alias/Area1/Temp", "Temp", false}));
  // Asking for an alias's children gives an empty list, not an error.
  EXPECT_THAT(list_alias_children(t, "@alias/Area1/Temp"), IsEmpty());  // an alias, no folder
  // The root's name is the one passed to load_aliases, not one taken from the file.
  EXPECT_EQ(*alias_folder_name(t, "@alias"), "Tags");
  EXPECT_EQ(*alias_folder_name(t, "@alias/Area1/Tank"), "Tank");
  EXPECT_EQ(alias_folder_name(t, "@alias/Area1/Temp"), nullptr);
  // Asserting non-null first guards the dereferences that follow.
  ASSERT_NE(find_alias(t, "@alias/Area1/Tank/Level"), nullptr);
  EXPECT_EQ(find_alias(t, "@alias/Area1/Tank/Level")->item_id, "A");
  EXPECT_EQ(find_alias(t, "@alias/Area1/Tank/Level")->alias_name, "Level");
  // A folder id is not an alias, so find_alias returns null.
  EXPECT_EQ(find_alias(t, "@alias/Area1"), nullptr);

  // A new table holds only the root folder.
  const AliasTable empty = new_alias_table("Tags");
  EXPECT_THAT(alias_item_ids(empty), IsEmpty());
  EXPECT_THAT(list_alias_children(empty, "@alias"), IsEmpty());
}

}  // namespace
}  // namespace korvo
