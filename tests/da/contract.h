#pragma once

// The contract every DaSource keeps, as one parameterised suite. A source
// joins it with a DaContractTarget describing how to build it, a few facts
// of its address space and where it differs from the others, then
// INSTANTIATE_TEST_SUITE_P(Name, DaSourceContract, testing::Values(target)).
// Another test executable joins by compiling contract.cpp alongside.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "da/source.h"

namespace korvo::testing_contract {

struct DaContractTarget {
  std::string name;  // for the test names
  std::function<std::unique_ptr<DaSource>()> make;
  std::string description;  // what describe() gives

  // Facts of the address space.
  std::vector<std::string> readable_ids;  // at least two ids that read with good quality
  std::string unknown_id;                 // an id the source does not know
  std::vector<std::string> leaf_path;     // a browse path to a folder with leaves
  std::string leaf_in_path;               // the item id of one leaf in that folder
  std::string root_branch;                // a branch name of the browse root

  // The specified differences between sources.
  bool query_organization_needs_connection = true;
  bool empty_lists_need_connection = true;  // remove_items/read_* with no handles
  bool connect_resets_browse_position = false;
  std::string unknown_group_text = "unknown group {}";  // {} is the handle
  DaError::Kind unknown_browse_kind = DaError::Kind::Com;
  std::int32_t unknown_browse_hr = static_cast<std::int32_t>(0xC004000Au);
  std::string bad_read_handle_text;        // the text of a read of a handle the group lacks
  std::optional<std::string> writable_id;  // an id whose write succeeds
  // The error of every write when the source refuses writes altogether
  // (also while not connected); none when it writes.
  std::optional<DaError> write_refusal;
  // The error of a write to an unknown group or handle (when not refused).
  std::optional<DaError> bad_handle_write;
  // Whether a write to an unknown group fails like add_items does (the
  // unknown-group text) instead of with bad_handle_write.
  bool unknown_group_write_is_other = false;
};

inline std::ostream& operator<<(std::ostream& os, const DaContractTarget& t) {
  return os << t.name;
}

class DaSourceContract : public ::testing::TestWithParam<DaContractTarget> {
 protected:
  void SetUp() override;
  // A connected source.
  std::unique_ptr<DaSource> connected();

  const DaContractTarget& target() const { return GetParam(); }
};

std::string target_name(const ::testing::TestParamInfo<DaContractTarget>& info);

}  // namespace korvo::testing_contract
