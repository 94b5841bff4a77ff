// The executable's Event Log message table, compiled by windmc and windres as
// the Windows build compiles it: the ids the log sink writes (1 to 5, no
// severity or facility bits), in US English, each text just the one
// insertion string and CR LF, so that the Event Viewer shows an event's text
// as written.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "config/log_filter.h"
#include "log/eventlog.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

[[maybe_unused]] Bytes read_bytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t u32(const Bytes& b, std::size_t at) {
  if (at + 4 > b.size()) throw std::out_of_range("past the end");
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t u16(const Bytes& b, std::size_t at) {
  if (at + 2 > b.size()) throw std::out_of_range("past the end");
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

struct Resource {
  std::uint16_t type = 0;  // numeric types only
  std::uint16_t name = 0;
  std::uint16_t language = 0;
  Bytes data;
};

// The resources of a .res file (numeric type and name ids only).
std::vector<Resource> read_res(const Bytes& b) {
  std::vector<Resource> out;
  std::size_t at = 0;
  while (at + 32 <= b.size()) {
    const auto data_size = u32(b, at);
    const auto header_size = u32(b, at + 4);
    Resource r;
    if (u16(b, at + 8) != 0xFFFF || u16(b, at + 12) != 0xFFFF) {
      throw std::runtime_error("named resource types are not expected here");
    }
    r.type = u16(b, at + 10);
    r.name = u16(b, at + 14);
    // Then DataVersion (4) and MemoryFlags (2): the language follows.
    r.language = u16(b, at + 22);
    const auto data = at + header_size;
    if (data + data_size > b.size()) throw std::out_of_range("resource past the end");
    r.data.assign(b.begin() + data, b.begin() + data + data_size);
    if (data_size > 0) out.push_back(std::move(r));  // the first, empty entry marks the format
    at = (data + data_size + 3) & ~std::size_t{3};
  }
  return out;
}

// MESSAGE_RESOURCE_DATA: blocks of ids, each entry length, flags and text.
std::map<std::uint32_t, std::u16string> read_messages(const Bytes& b) {
  std::map<std::uint32_t, std::u16string> out;
  const auto blocks = u32(b, 0);
  for (std::uint32_t i = 0; i < blocks; ++i) {
    const auto low = u32(b, 4 + i * 12);
    const auto high = u32(b, 8 + i * 12);
    auto entry = u32(b, 12 + i * 12);
    for (auto id = low; id <= high; ++id) {
      const auto length = u16(b, entry);
      const auto flags = u16(b, entry + 2);
      if (flags != 1) throw std::runtime_error("message text is not UTF-16");
      std::u16string text;
      for (std::size_t at = entry + 4; at + 1 < entry + length; at += 2) {
        const char16_t c = u16(b, at);
        if (c == 0) break;
        text += c;
      }
      out[id] = text;
      entry += length;
    }
  }
  return out;
}

TEST(MessageTable, HoldsTheSinksIdsInUsEnglish) {
#ifndef MESSAGE_TABLE_RES
  GTEST_SKIP() << "x86_64-w64-mingw32-windmc or -windres is not installed";
#else
  const auto resources = read_res(read_bytes(MESSAGE_TABLE_RES));
  ASSERT_EQ(resources.size(), 1u);
  const auto& table = resources[0];
  EXPECT_EQ(table.type, 11);  // RT_MESSAGETABLE
  EXPECT_EQ(table.name, 1);
  EXPECT_EQ(table.language, 1033);
  EXPECT_EQ(table.data, read_bytes(MESSAGE_TABLE_BIN));

  std::map<std::uint32_t, std::u16string> expected;
  for (std::uint32_t id = 1; id <= 5; ++id) expected[id] = u"%1\r\n";
  EXPECT_EQ(read_messages(table.data), expected);

  // Exactly the ids the sink writes.
  for (const auto level : {korvo::LogLevel::Error, korvo::LogLevel::Warn, korvo::LogLevel::Info,
                           korvo::LogLevel::Debug, korvo::LogLevel::Trace}) {
    EXPECT_EQ(expected.count(korvo::event_log_kind(level).event_id), 1u);
  }
#endif
}

}  // namespace
