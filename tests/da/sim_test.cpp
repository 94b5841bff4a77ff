/*
 * Checks the fixed-catalogue simulator: fifteen items in four folders, read through a group.
 * Dynamic values are derived from a read count c that advances once per read call made while
 * connected. The Fixture connects, adds one group and keeps item infos and handles in request
 * order; reads and writes then go through that group. Only Static items accept writes, which are
 * converted to the catalogue type. Written values outlive a disconnect while handles do not,
 * browsing is one level deep, and the status and factory results are pinned down.
 */
#include "da/sim.h"

#include <gtest/gtest.h>

#include <cmath>

namespace korvo {
namespace {

constexpr std::int32_t hr(std::uint32_t code) {
  return static_cast<std::int32_t>(code);
}

// A connected catalogue with one group holding the given items.
struct Fixture {
  // The body uses this->ids because the parameter of the same name has been moved from. Connect
  // and add failures are reported through EXPECT rather than stopping construction.
  explicit Fixture(std::vector<std::string> ids, bool active = true) : ids(std::move(ids)) {
    EXPECT_TRUE(source.connect().ok());
    group = source.add_group("g", 1000).value();
    for (auto& r : source.add_items(group, this->ids, active).value()) {
      infos.push_back(r.value());
      handles.push_back(infos.back().server_handle);
    }
  }
  // Device reads are the default; pass false to read from the cache.
  DaReadResults read(bool device = true) {
    return (device ? source.read_device(group, handles) : source.read_cache(group, handles))
        .value();
  }
  // Reads a single handle, so each call advances the read count once.
  DaItemState read_one(std::size_t i, bool device = true) {
    const std::vector<DaServerHandle> one = {handles[i]};
    auto r = device ? source.read_device(group, one) : source.read_cache(group, one);
    return r.value()[0].value();
  }

  SimDaSource source;
  std::vector<std::string> ids;
  GroupHandle group = 0;
  std::vector<DaItemInfo> infos;
  std::vector<DaServerHandle> handles;
};

// Every catalogue row: rights, type, the value of the first read (c = 1),
// its quality and whether a write is accepted.
TEST(SimCatalogue, EveryItemAsSpecified) {
  struct Row {
    const char* id;
    std::uint32_t rights;
    VarType type;
    opcua::BuiltinType ua_type;  // Null: the empty variant
    const char* first_value;     // value_text at c = 1; null where it is not fixed
    std::uint16_t quality;
  };
  using BT = opcua::BuiltinType;
  // In these rows only rights 3 accepts writes. Type codes read as vartype_name names them, e.g.
  // 0x2005 is VT_ARRAY|VT_R8 and 0x2011 is VT_ARRAY|VT_UI1. Qualities 0x40, 0x08 and 0xC1 are
  // Uncertain, Bad (Not Connected) and Good [Low limit].
  const Row rows[] = {
      {"Dynamic.Counter", 1, 3, BT::Int32, "1", 0xC0},
      {"Dynamic.Sine", 1, 5, BT::Double, nullptr, 0xC0},
      {"Dynamic.Toggle", 1, 11, BT::Boolean, "false", 0xC0},
      {"Dynamic.Ramp", 1, 4, BT::Float, "1", 0xC0},
      {"Dynamic.Clock", 1, 7, BT::DateTime, nullptr, 0xC0},
      {"Dynamic.Text", 1, 8, BT::String, "tick 1", 0xC0},
      {"Static.Int16", 3, 2, BT::Int16, "10", 0xC0},
      {"Static.Double", 3, 5, BT::Double, "1.5", 0xC0},
      {"Static.String", 3, 8, BT::String, "hello", 0xC0},
      {"Static.Bool", 3, 11, BT::Boolean, "true", 0xC0},
      {"Arrays.Doubles", 1, 0x2005, BT::Double, "[1, 1.25, 1.5, 1.75]", 0xC0},
      {"Arrays.Bytes", 1, 0x2011, BT::ByteString, "<4 bytes>", 0xC0},
      {"Quality.Uncertain", 1, 5, BT::Double, "99", 0x40},
      {"Quality.NotConnected", 1, 3, BT::Null, "<empty>", 0x08},
      {"Quality.LowLimit", 1, 5, BT::Double, "0", 0xC1},
  };
  std::vector<std::string> ids;
  for (const auto& row : rows) ids.emplace_back(row.id);
  // All fifteen items share one group, so a single read call gives c = 1 for every one of them.
  Fixture f(ids);
  ASSERT_EQ(f.source.items().size(), std::size(rows));
  // The read is bracketed by two clock samples, which bound every timestamp and the Clock value.
  const auto before = opcua::DateTime::now();
  const auto values = f.read();
  const auto after = opcua::DateTime::now();
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.id);
    EXPECT_EQ(f.source.items()[i].item_id, row.id);  // catalogue order
    EXPECT_EQ(f.infos[i].access_rights, row.rights);
    EXPECT_EQ(f.infos[i].canonical_type, row.type);
    const DaItemState& state = values[i].value();
    EXPECT_EQ(state.value.type(), row.ua_type);
    if (row.first_value) {
      EXPECT_EQ(value_text(state.value), row.first_value);
    }
    EXPECT_EQ(state.quality, row.quality);
    EXPECT_GE(state.timestamp, before);
    EXPECT_LE(state.timestamp, after);

    // Only Static items take writes; a value of their own type is stored.
    const auto w = f.source.write(f.group, f.handles[i], 0, state.value);
    if (row.rights == 3) {
      EXPECT_TRUE(w.ok()) << w.error().message();
    } else {
      ASSERT_FALSE(w.ok());
      EXPECT_EQ(w.error(), DaError::com(0xC0040006u, fmt::format("write '{}'", row.id),
                                        "The item's access rights do not allow the operation"));
    }
  }
  // Sine is not fixed at c = 1, so only its range is checked.
  const double sine = *values[1]->value.get_if<double>();
  EXPECT_TRUE(sine >= -1.0 && sine <= 1.0);
  const auto clock = *values[4]->value.get_if<opcua::DateTime>();
  EXPECT_TRUE(clock >= before && clock <= after);
  // The last byte of Arrays.Bytes follows c, which is 1 here.
  EXPECT_EQ(*values[11]->value.get_if<opcua::ByteString>(), (opcua::ByteString{1, 2, 3, 1}));
}

TEST(SimCatalogue, ValuesFollowTheReadCount) {
  Fixture f({"Dynamic.Counter", "Dynamic.Toggle", "Dynamic.Ramp", "Arrays.Bytes", "Dynamic.Counter",
             "Dynamic.Text", "Arrays.Doubles"});
  // Failed calls while disconnected do not count; a call on an unknown group does.
  f.source.disconnect();
  // This read fails while disconnected and leaves c at 0.
  EXPECT_FALSE(f.source.read_device(1, f.handles).ok());
  ASSERT_TRUE(f.source.connect().ok());
  // The group and handles from before the disconnect are replaced with fresh ones.
  f.group = f.source.add_group("g", 1000).value();
  f.handles.clear();
  for (auto& r : f.source.add_items(f.group, f.ids, true).value()) {
    f.handles.push_back(r->server_handle);
  }
  auto values = f.read();
  EXPECT_EQ(value_text(values[0]->value), "1");
  // At c = 1 both Counter entries read 1, since the count moves once per call, not once per item.
  EXPECT_EQ(values[0]->value, values[4]->value);  // one call, one count
  EXPECT_EQ(value_text(values[5]->value), "tick 1");

  // The unknown-group read fails but still uses up c = 2.
  EXPECT_EQ(f.source.read_cache(f.group + 50, f.handles).error(),
            DaError::other(fmt::format("unknown group {}", f.group + 50)));
  values = f.read(false);  // c = 3, from the cache: the same rules
  EXPECT_EQ(value_text(values[0]->value), "3");
  // At c = 3 Toggle reads false, as at c = 1, and Doubles holds c, c + 0.25, c + 0.5 and c + 0.75.
  EXPECT_EQ(value_text(values[1]->value), "false");
  EXPECT_EQ(value_text(values[6]->value), "[3, 3.25, 3.5, 3.75]");

  // Each pass is one read call, so the loop's c matches the count, ending at 256.
  for (std::uint64_t c = 4; c <= 256; ++c) {
    values = f.read();
    // Ramp wraps at 100: c = 99 reads 99 and c = 100 reads 0.
    if (c == 99) {
      EXPECT_EQ(value_text(values[2]->value), "99");
    }
    if (c == 100) {
      EXPECT_EQ(value_text(values[2]->value), "0");
    }
    // The last byte of Bytes is c modulo 256, so it is 255 at c = 255 and 0 at c = 256.
    if (c == 255) {
      EXPECT_EQ(values[3]->value.get_if<opcua::ByteString>()->bytes()[3], 255);
    }
  }
  EXPECT_EQ(value_text(values[0]->value), "256");
  EXPECT_EQ(value_text(values[1]->value), "true");
  // At c = 256, Ramp reads 256 mod 100 = 56 and Toggle reads true, unlike at c = 1 and c = 3.
  EXPECT_EQ(value_text(values[2]->value), "56");
  EXPECT_EQ(*values[3]->value.get_if<opcua::ByteString>(), (opcua::ByteString{1, 2, 3, 0}));
}

TEST(SimCatalogue, InactiveItemsAreOutOfServiceInTheCacheOnly) {
  Fixture f({"Static.Double"}, false);
  // A cache read of an inactive item gives an empty value with quality 0x1C, Bad (Out of Service),
  // yet it still carries a timestamp.
  const auto cached = f.read_one(0, false);
  EXPECT_TRUE(cached.value.is_empty());
  EXPECT_EQ(cached.quality, 0x1C);
  EXPECT_FALSE(cached.timestamp.is_null());
  // A device read ignores the active flag and returns the catalogue value with Good quality.
  const auto device = f.read_one(0, true);
  EXPECT_EQ(value_text(device.value), "1.5");
  EXPECT_EQ(device.quality, 0xC0);
}

TEST(SimCatalogue, WritesConvertToTheCatalogueType) {
  Fixture f({"Static.Int16", "Static.Double", "Static.String", "Static.Bool"});
  // Every refused write below returns 0xC0040004 with this text.
  const auto bad_type = [](const char* id) {
    return DaError::com(0xC0040004u, fmt::format("write '{}'", id),
                        "The server cannot convert the data between the requested data type and "
                        "the canonical data type");
  };
  struct Case {
    std::size_t item;
    opcua::Variant value;
    const char* stored;  // value_text after the write; null when refused
    opcua::BuiltinType type;
  };
  using BT = opcua::BuiltinType;
  // Trace: the Int16 item takes 7, then 12.0, stored as Int16 12; 70000 and "abc" are refused and
  // leave it at 12. The Double item refuses an empty Variant and takes Int32 4 as 4. The String
  // item stores 2.5 as "2.5".
  const Case cases[] = {
      {0, std::int16_t{7}, "7", BT::Int16},
      {0, 12.0, "12", BT::Int16},  // the catalogue's type decides, not the value's
      {0, std::int32_t{70000}, nullptr, BT::Int16},  // out of Int16 range
      {0, "abc", nullptr, BT::Int16},
      {1, opcua::Variant{}, nullptr, BT::Double},
      {1, std::int32_t{4}, "4", BT::Double},
      {2, 2.5, "2.5", BT::String},
      {3, false, "false", BT::Boolean},
  };
  for (const auto& c : cases) {
    // Reading first lets a refused write be shown to leave the value unchanged.
    const std::string before = value_text(f.read_one(c.item).value);
    // The caller's canonical type is not used.
    const auto w = f.source.write(f.group, f.handles[c.item], 0x2000, c.value);
    const auto now = f.read_one(c.item).value;
    if (c.stored) {
      EXPECT_TRUE(w.ok()) << w.error().message();
      EXPECT_EQ(value_text(now), c.stored);
    } else {
      EXPECT_EQ(w.error(), bad_type(f.ids[c.item].c_str())) << c.value.describe();
      EXPECT_EQ(value_text(now), before);
    }
    // In every case the stored value has the catalogue type, whatever type was sent.
    EXPECT_EQ(now.type(), c.type);
  }

  // Written values survive a reconnect; old handles do not.
  const auto old_handle = f.handles[0];
  f.source.disconnect();
  ASSERT_TRUE(f.source.connect().ok());
  // After reconnect, the handle from before the disconnect is rejected as invalid, with context
  // "write".
  EXPECT_EQ(f.source.write(f.group, old_handle, 2, std::int16_t{1}).error(),
            DaError::com(0xC0040001u, "write", "The value of the handle is invalid"));
  const GroupHandle g = f.source.add_group("g", 1000).value();
  const auto h = f.source.add_items(g, std::vector<std::string>{"Static.Int16"}, true).value()[0];
  // Reconnecting does not restart server handles: the new one exceeds the last handle issued
  // before.
  EXPECT_GT(h->server_handle, f.handles.back());
  const std::vector<DaServerHandle> one = {h->server_handle};
  // Static.Int16 still holds 12, the last write it accepted.
  EXPECT_EQ(value_text(f.source.read_device(g, one).value()[0]->value), "12");
}

TEST(SimCatalogue, BrowsesFourFoldersOneLevelDeep) {
  SimDaSource s;
  ASSERT_TRUE(s.connect().ok());
  EXPECT_EQ(s.query_organization().value(), false);
  // Root branch ids equal their names with no leading slash, and they come in catalogue order, not
  // sorted.
  const auto root = s.browse_path({}).value();
  EXPECT_EQ(root.branches, (std::vector<DaBrowseEntry>{{"Dynamic", "Dynamic"},
                                                       {"Static", "Static"},
                                                       {"Arrays", "Arrays"},
                                                       {"Quality", "Quality"}}));
  EXPECT_TRUE(root.leaves.empty());

  const auto dynamic = s.browse_path(std::vector<std::string>{"Dynamic"}).value();
  EXPECT_TRUE(dynamic.branches.empty());
  std::vector<DaBrowseEntry> expected;
  // Leaf ids join the folder and the name with a dot.
  for (const char* name : {"Counter", "Sine", "Toggle", "Ramp", "Clock", "Text"}) {
    expected.push_back({name, fmt::format("Dynamic.{}", name)});
  }
  EXPECT_EQ(dynamic.leaves, expected);
  EXPECT_EQ(s.browse_path(std::vector<std::string>{"Quality"})->leaves.size(), 3u);

  const auto unknown_path = [](const char* name) {
    return DaError::com(0xC004000Au, fmt::format("browse down '{}'", name),
                        "The item's access path is not known to the server");
  };
  // Counter is a leaf, so stepping into it fails; the error context shows that browse_path goes
  // through browse-down steps.
  EXPECT_EQ(s.browse_path(std::vector<std::string>{"Dynamic", "Counter"}).error(),
            unknown_path("Counter"));
  ASSERT_TRUE(s.browse_to_root().ok());
  // Names are case-sensitive, and a full item id is not a branch name.
  EXPECT_EQ(s.browse_down("dynamic").error(), unknown_path("dynamic"));
  EXPECT_EQ(s.browse_down("Dynamic.Counter").error(), unknown_path("Dynamic.Counter"));
  // Up from the root stays at the root.
  ASSERT_TRUE(s.browse_up().ok());
  // browse_up at the root leaves the position there.
  EXPECT_EQ(s.browse_children().value(), root);
}

TEST(SimCatalogue, StatusOfTheSimulator) {
  SimDaSource s;
  ASSERT_TRUE(s.connect().ok());
  ASSERT_TRUE(s.add_group("a", 100).ok());
  const auto before = opcua::DateTime::now();
  const auto st = s.get_status().value();
  EXPECT_EQ(st.vendor_info, "korvo simulator");
  EXPECT_EQ(st.version, "0.1.0");
  EXPECT_EQ(st.server_state, 1u);
  // Start time is absent while current and last-update times are set; group_count counts the one
  // group added.
  EXPECT_FALSE(st.start_time.has_value());
  ASSERT_TRUE(st.current_time && st.last_update_time);
  EXPECT_GE(*st.current_time, before);
  EXPECT_EQ(st.group_count, 1u);
}

TEST(SimCatalogue, FactoryBuildsOnceAndUnconnected) {
  DaSourceFactory factory = make_sim_source();
  ASSERT_TRUE(static_cast<bool>(factory));
  auto source = factory();
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->describe(), "simulator");
  EXPECT_FALSE(source->is_connected());
  // The factory is single-use: after the first call it tests false, and a second call returns
  // nullptr.
  EXPECT_FALSE(static_cast<bool>(factory));
  EXPECT_EQ(factory(), nullptr);
}

}  // namespace
}  // namespace korvo
