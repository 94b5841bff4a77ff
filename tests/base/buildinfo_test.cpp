/*
 * Checks the build information: the exact version, a revision of seven lowercase hex digits, and a
 * build time written as date T time Z.
 */
#include "base/buildinfo.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

TEST(BuildInfo, VersionRevisionAndTimeHaveTheirForms) {
  const auto& b = korvo::build_info();
  EXPECT_EQ(b.version, "0.1.0");
  EXPECT_TRUE(std::regex_match(std::string(b.revision), std::regex("[0-9a-f]{7}"))) << b.revision;
  EXPECT_TRUE(
      std::regex_match(std::string(b.build_time), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << b.build_time;
}
