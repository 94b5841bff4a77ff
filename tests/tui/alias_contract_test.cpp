// What the browser appends, the bridge's alias loader reads back: quoted
// fields, an alias without a folder and one in a nested folder.

#include <gmock/gmock.h>

#include "../log/support.h"
#include "nodemanager/alias.h"
#include "support.h"
#include "tui/session.h"

namespace {

TEST(AliasContract, TheLoaderReadsWhatTheBrowserWrote) {
  korvo::test::TempDir dir;
  tuitest::Rig rig;
  rig.source->folders[""] = {{{"Pump, \"big\"", "Plant.Pump,\"big\""}}, {{"PV", "Plant.PV"}}};
  rig.open({});
  auto& app = *rig.app;
  app.aliases_path = dir.path() / "aliases.csv";
  const auto save = [&](std::size_t row, std::string typed) {
    app.list_state.selected = row;
    app.alias_input = std::move(typed);
    korvo::tui::save_alias(app);
    EXPECT_THAT(app.status, ::testing::StartsWith("wrote alias")) << app.status;
  };
  save(1, "Level");                  // no folder
  save(1, "Area 1/Pumps/P, \"7\"");  // nested folder, quoted name
  save(0, "Area 1/Big");             // a branch with a quoted item id

  auto table = korvo::load_aliases(app.aliases_path.string(), "Aliases");
  ASSERT_TRUE(table.ok()) << table.error().text();
  using korvo::AliasChild;
  EXPECT_EQ(korvo::list_alias_children(*table, "@alias"),
            (std::vector<AliasChild>{{"@alias/Area 1", "Area 1", true},
                                     {"@alias/Level", "Level", false}}));
  EXPECT_EQ(korvo::list_alias_children(*table, "@alias/Area 1"),
            (std::vector<AliasChild>{{"@alias/Area 1/Pumps", "Pumps", true},
                                     {"@alias/Area 1/Big", "Big", false}}));
  const auto* p7 = korvo::find_alias(*table, "@alias/Area 1/Pumps/P, \"7\"");
  ASSERT_NE(p7, nullptr);
  EXPECT_EQ(p7->item_id, "Plant.PV");
  const auto* big = korvo::find_alias(*table, "@alias/Area 1/Big");
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->item_id, "Plant.Pump,\"big\"");
  EXPECT_EQ(korvo::find_alias(*table, "@alias/Level")->item_id, "Plant.PV");
}

}  // namespace
