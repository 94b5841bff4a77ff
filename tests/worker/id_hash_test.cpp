#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "worker/id_hash.h"

namespace korvo {
namespace {

// The tables that a Read's ids are looked up in were filled through
// id_hash, and the Read hashes its ids through id_hash_each: the two must
// agree for every length (each side of the 32-byte rounds, short ids padded)
// and wherever the text starts.
TEST(IdHash, HashingManyAgreesWithHashingOne) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += static_cast<char>('a' + (i * 7) % 26);
  std::vector<std::string_view> ids;
  for (std::size_t length : {0, 1, 7, 15, 16, 17, 31, 32, 33, 63, 64, 65, 184, 250}) {
    for (std::size_t start : {0, 1, 5}) ids.push_back(std::string_view(text).substr(start, length));
  }
  std::vector<std::size_t> hashes(ids.size());
  id_hash_each(
      ids.size(), [&](std::size_t i) { return ids[i]; },
      [&](std::size_t i, std::size_t hash) { hashes[i] = hash; });
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(hashes[i], id_hash(ids[i])) << "length " << ids[i].size();
    // The same text elsewhere in memory.
    EXPECT_EQ(id_hash(std::string(ids[i])), id_hash(ids[i])) << "length " << ids[i].size();
  }
}

// Ids that the padding of a short id or the overlap of a long id's last
// round would make alike, and ids that differ in one byte anywhere.
TEST(IdHash, TellsApartIdsThatDifferOnlyWherePaddingOrOverlapIs) {
  const std::string long_id(100, 'x');
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"", std::string(1, '\0')},
      {"ab", std::string("ab\0", 3)},
      {std::string(31, 'a'), std::string(31, 'a') + '\0'},
      {std::string(32, 'a'), std::string(33, 'a')},
      {long_id, long_id + 'x'},
      {long_id, "y" + long_id.substr(1)},
      {long_id, long_id.substr(0, 50) + "y" + long_id.substr(51)},
      {long_id, long_id.substr(0, 99) + "y"},
  };
  for (const auto& [a, b] : pairs) {
    EXPECT_NE(id_hash(a), id_hash(b)) << a.size() << " and " << b.size() << " bytes";
  }
}

// DA ids share long prefixes and differ in a few digits: both the low bits
// (which pick a table's slot) and the high bits (its tags and filters) must
// still spread them, whichever hash this processor gets.
TEST(IdHash, SpreadsIdsWithLongCommonPrefixesOverBothEnds) {
  constexpr std::size_t kIds = 10000;
  constexpr unsigned kBits = 12;
  for (const auto hash_of : {+[](std::string_view id) { return id_hash(id); },
                             +[](std::string_view id) { return detail::id_hash_lanes(id); }}) {
    std::vector<int> low(1u << kBits), high(1u << kBits);
    for (std::size_t i = 0; i < kIds; ++i) {
      const std::string id = fmt::format(
          "Enterprise/Site01/Area{:02}/Line{:03}/ControlModule/Device{:04}/Signals/{:02}FV{:04}",
          i % 7, i % 13, i / 10, i % 100, i);
      const auto hash = static_cast<std::uint64_t>(hash_of(id));
      ++low[hash & ((1u << kBits) - 1)];
      ++high[hash >> (sizeof(std::size_t) * 8 - kBits)];
    }
    // About 2.4 ids a slot: a sound hash puts at most a dozen in any.
    EXPECT_LE(*std::max_element(low.begin(), low.end()), 12);
    EXPECT_LE(*std::max_element(high.begin(), high.end()), 12);
  }
}

}  // namespace
}  // namespace korvo
