/*
 * Checks the worker's status mapping table by table. quality_status turns a quality word into a UA
 * status code. da_error_status turns a DaError into the status for a read or a write.
 * is_connection_lost picks out the errors that end the connection. server_state_text names a
 * server state number. Each case prints its input on failure, so a broken row is named in the
 * output.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include <fmt/format.h>

#include "worker/codes.h"

namespace korvo {
namespace {

TEST(QualityStatus, EveryQualityClassWithItsLimitBits) {
  struct Case {
    std::uint16_t quality;
    std::uint32_t status;
  };
  // The two low bits add a limit field to the status code: 1, 2 and 3 add 0x500, 0x600 and 0x700.
  // For example 0x22 is class 0x20 (0x80320000) with bits 2, giving 0x80320600.
  const Case cases[] = {
      // the named classes, no limit
      {0xC0, 0x00000000},
      {0xD8, 0x00960000},
      {0x00, 0x80000000},
      {0x04, 0x80890000},
      {0x08, 0x808A0000},
      {0x0C, 0x808B0000},
      {0x10, 0x808C0000},
      {0x14, 0x808D0000},
      {0x18, 0x80310000},
      {0x1C, 0x808D0000},
      {0x20, 0x80320000},
      {0x40, 0x40000000},
      {0x44, 0x40900000},
      {0x50, 0x40930000},
      {0x54, 0x40940000},
      {0x58, 0x40950000},
      // limit low, high, constant: the data-value info bit plus the UA limit
      {0x56, 0x40940600},
      {0x15, 0x808D0500},
      {0xC3, 0x00000700},
      {0xD9, 0x00960500},
      {0x22, 0x80320600},
      // no named class: by range
      {0x9A, 0x80000600},
      {0xE4, 0x00000000},
      {0xFF, 0x00000700},
      {0x48, 0x40000000},
      {0x7D, 0x40000500},
      {0x24, 0x80000000},
      {0x3F, 0x80000700},
      {0x80, 0x80000000},
      {0xBC, 0x80000000},
      // only the low byte counts
      {0x01C0, 0x00000000},
      {0xFF15, 0x808D0500},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quality_status(c.quality).code(), c.status)
        << fmt::format("quality {:#x}", c.quality);
  }
}

// Only the HRESULT varies between rows; the call name and text are fixed, so they can't change a
// mapping.
DaError com(std::uint32_t hr) {
  return DaError::com(hr, "IOPCSyncIO::Read", "text");
}

TEST(DaErrorStatus, EveryRowForReadAndWrite) {
  struct Case {
    DaError error;
    std::uint32_t read;
    std::uint32_t write;
  };
  // The second argument of da_error_status selects the write mapping. Only unsupported and
  // 0xC0040006 map differently for writes.
  const Case cases[] = {
      {DaError::not_connected(), 0x808A0000, 0x808A0000},
      {DaError::conversion("x"), 0x80740000, 0x80740000},
      {DaError::unsupported("x"), 0x803D0000, 0x80730000},
      {DaError::timeout(), 0x800A0000, 0x800A0000},
      {DaError::other("x"), 0x80020000, 0x80020000},
      {com(0x80004001), 0x803D0000, 0x803D0000},
      {com(0x80004005), 0x808A0000, 0x808A0000},
      {com(0x80010007), 0x808A0000, 0x808A0000},
      {com(0x80010012), 0x808A0000, 0x808A0000},
      {com(0x80010105), 0x808A0000, 0x808A0000},
      {com(0x80010108), 0x808A0000, 0x808A0000},
      {com(0x8007000E), 0x808A0000, 0x808A0000},
      {com(0x800706BA), 0x808A0000, 0x808A0000},
      {com(0x800706BE), 0x808A0000, 0x808A0000},
      {com(0x800706BF), 0x808A0000, 0x808A0000},
      {com(0x80070005), 0x801F0000, 0x801F0000},
      {com(0x80070057), 0x80AB0000, 0x80AB0000},
      {com(0xC0040001), 0x80020000, 0x80020000},
      {com(0xC0040004), 0x80740000, 0x80740000},
      {com(0xC0040006), 0x803A0000, 0x803B0000},
      {com(0xC0040007), 0x80340000, 0x80340000},
      {com(0xC004000A), 0x80340000, 0x80340000},
      {com(0xC0040008), 0x80330000, 0x80330000},
      {com(0xC004000B), 0x803C0000, 0x803C0000},
      {com(0x80004003), 0x80000000, 0x80000000},  // E_POINTER: no row of its own
      {com(0x00000001), 0x80000000, 0x80000000},  // S_FALSE as a failure
  };
  for (const auto& c : cases) {
    EXPECT_EQ(da_error_status(c.error, false).code(), c.read) << c.error.debug();
    EXPECT_EQ(da_error_status(c.error, true).code(), c.write) << c.error.debug();
  }
}

TEST(IsConnectionLost, ExactlyNotConnectedAndTheServerDeathHresults) {
  const DaError lost[] = {
      DaError::not_connected(), com(0x80004005), com(0x8007000E), com(0x80010007), com(0x80010012),
      com(0x80010105),          com(0x80010108), com(0x800706BA), com(0x800706BE), com(0x800706BF),
  };
  const DaError kept[] = {
      com(0x80070057),          com(0x80070005),           com(0xC0040001),    com(0xC0040007),
      com(0x80004001),          com(0x800706BB),           DaError::timeout(), DaError::other("x"),
      DaError::conversion("x"), DaError::unsupported("x"),
  };
  for (const auto& e : lost) {
    EXPECT_TRUE(is_connection_lost(e)) << e.debug();
    // A lost connection always reaches the client as BadNotConnected.
    EXPECT_EQ(da_error_status(e, false).code(), 0x808A0000u) << e.debug();
  }
  for (const auto& e : kept) {
    EXPECT_FALSE(is_connection_lost(e)) << e.debug();
    EXPECT_NE(da_error_status(e, false).code(), 0x808A0000u) << e.debug();
  }
  // A server-death code as one item's result of a call that succeeded.
  for (const auto& e : lost) {
    if (e.kind != DaError::Kind::Com) continue;
    // The same HRESULT as an item result of a call that succeeded does not mean the connection is
    // gone.
    EXPECT_FALSE(is_connection_lost(DaError(e).as_item_result())) << e.debug();
  }
}

TEST(ServerStateText, StatesZeroToSeven) {
  const char* texts[] = {"Unknown",
                         "Running",
                         "Failed",
                         "No Configuration",
                         "Suspended",
                         "Test",
                         "Communication Fault",
                         "Unknown"};
  for (std::uint32_t s = 0; s < 8; ++s) EXPECT_EQ(server_state_text(s), texts[s]) << s;
  // Out-of-range states, both 7 and 0xFFFFFFFF, fall back to "Unknown".
  EXPECT_EQ(server_state_text(0xFFFFFFFFu), "Unknown");
}

}  // namespace
}  // namespace korvo
