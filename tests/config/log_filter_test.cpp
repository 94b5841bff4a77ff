/*
 * Checks LogFilter: a filter made by parse_strict decides enabled(level, target) by the longest
 * directive target that matches at "::" boundaries, then by the last bare level, and passes ERROR
 * only when neither applies. It also checks the first-error messages of validate_filter,
 * parse_lenient skipping bad directives while keeping the rest, and most_verbose.
 */
#include "config/log_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvo {
namespace {

using L = LogLevel;

// One row: the directives, the event's target and level, and whether enabled must pass it.
struct PassCase {
  const char* directives;
  const char* target;
  LogLevel level;
  bool pass;
};

TEST(LogFilter, DecidesByLongestMatchingTargetThenBareLevel) {
  // Target names match case-sensitively while level names take any case, so "KORVO=debug" does not
  // name "korvo" and, with no bare level, only ERROR would pass.
  const PassCase cases[] = {
      // The configured defaults.
      {"korvo=info,warn", "korvo", L::Info, true},
      {"korvo=info,warn", "korvo::ua::worker", L::Info, true},
      {"korvo=info,warn", "korvo::ua::worker", L::Debug, false},
      {"korvo=info,warn", "opcua::tcp", L::Info, false},
      {"korvo=info,warn", "opcua::tcp", L::Warn, true},
      {"info", "korvo::req", L::Debug, false},
      {"info,korvo::req=debug,korvo::timing=debug", "korvo::req", L::Debug, true},
      {"info,korvo::req=debug,korvo::timing=debug", "korvo::timing", L::Trace, false},
      {"info,korvo::req=debug,korvo::timing=debug", "korvo::ua", L::Debug, false},
      {"info,korvo::req=debug,korvo::timing=debug", "korvo::ua", L::Info, true},
      // Prefix matching stops at "::" boundaries.
      {"korvo=debug", "korvox", L::Debug, false},
      {"korvo=debug", "korvo:ua", L::Debug, false},
      {"korvo::ua=debug", "korvo", L::Debug, false},
      {"korvo::ua=debug", "korvo::uax", L::Debug, false},
      // The longest target wins regardless of order; a tie goes to the later one.
      {"korvo::ua=error,korvo=trace", "korvo::ua::alias", L::Warn, false},
      {"korvo=trace,korvo::ua=error", "korvo::ua::alias", L::Warn, false},
      {"korvo=trace,korvo::ua=error", "korvo::da::com", L::Trace, true},
      {"korvo=debug,korvo=warn", "korvo", L::Info, false},
      {"korvo=warn,korvo=debug", "korvo", L::Debug, true},
      // The last bare level applies to targets no directive names.
      {"debug,warn", "x", L::Info, false},
      {"warn,debug", "x", L::Debug, true},
      // A bare target passes every level; off passes nothing.
      {"korvo::tui", "korvo::tui", L::Trace, true},
      {"korvo::tui", "korvo", L::Error, false},
      {"trace,korvo=off", "korvo::ua", L::Error, false},
      {"off", "korvo", L::Error, false},
      // Levels in any case; blanks and empty entries ignored.
      {" Korvo = DeBuG ,, ", "Korvo", L::Debug, true},
      {"KORVO=debug", "korvo", L::Debug, false},
      // Nothing usable: ERROR only.
      {"", "korvo", L::Error, true},
      {"", "korvo", L::Warn, false},
      {" , ,", "opcua", L::Error, true},
  };
  for (const auto& c : cases) {
    LogFilter f;
    std::string error;
    // Every row must parse strictly, so a failure below comes from matching and never from
    // parsing.
    ASSERT_TRUE(LogFilter::parse_strict(c.directives, f, error)) << c.directives << ": " << error;
    EXPECT_EQ(f.enabled(c.level, c.target), c.pass)
        << '"' << c.directives << "\" " << c.target << ' ' << level_name(c.level);
  }
}

// The level is everything after the first '=', so "korvo=info=debug" carries the level
// "info=debug". A target may not be empty or hold blanks, brackets or braces, and only the first
// bad directive is named.
TEST(LogFilter, ValidatesDirectives) {
  struct Case {
    const char* directives;
    const char* error;  // nullptr when valid
  };
  const Case cases[] = {
      {"korvo=info,warn", nullptr},
      {"", nullptr},
      {"OFF,korvo::ua::worker=Trace", nullptr},
      {"korvo::da", nullptr},
      {"korvo=verbose", "invalid level \"verbose\" in directive \"korvo=verbose\""},
      {"info,korvo=", "invalid level \"\" in directive \"korvo=\""},
      {"korvo=info=debug", "invalid level \"info=debug\" in directive \"korvo=info=debug\""},
      {"=info", "invalid target \"\" in directive \"=info\""},
      {"a b=info", "invalid target \"a b\" in directive \"a b=info\""},
      {"korvo[span]=info", "invalid target \"korvo[span]\" in directive \"korvo[span]=info\""},
      {"korvo{x}", "invalid target \"korvo{x}\" in directive \"korvo{x}\""},
      // The first invalid directive is reported.
      {"x=1,y=2", "invalid level \"1\" in directive \"x=1\""},
  };
  for (const auto& c : cases) {
    std::string error;
    const bool ok = validate_filter(c.directives, error);
    EXPECT_EQ(ok, c.error == nullptr) << c.directives;
    if (c.error != nullptr) {
      EXPECT_EQ(error, c.error) << c.directives;
    }
  }
}

TEST(LogFilter, LenientParseSkipsInvalidDirectivesAndKeepsTheRest) {
  std::vector<std::string> skipped;
  // Two of the four directives are skipped; with korvo=loud dropped, "korvo" falls back to the
  // bare warn, while korvo::ua keeps debug.
  auto f = LogFilter::parse_lenient("warn,korvo=loud,korvo::ua=debug,a b", skipped);
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0], "invalid level \"loud\" in directive \"korvo=loud\"");
  EXPECT_TRUE(f.enabled(L::Debug, "korvo::ua"));
  EXPECT_FALSE(f.enabled(L::Info, "korvo"));
  EXPECT_TRUE(f.enabled(L::Warn, "korvo"));

  // When every directive is skipped, only ERROR passes.
  skipped.clear();
  // With every directive skipped, the filter acts like an empty one and passes ERROR only.
  f = LogFilter::parse_lenient("korvo=loud", skipped);
  EXPECT_EQ(skipped.size(), 1u);
  EXPECT_TRUE(f.enabled(L::Error, "korvo"));
  EXPECT_FALSE(f.enabled(L::Warn, "korvo"));
}

// most_verbose is the most verbose level any directive allows: warn together with debug gives
// Debug, "off" gives Off, and a default-constructed filter gives Error, like the empty filter.
TEST(LogFilter, MostVerboseCoversEveryDirective) {
  std::vector<std::string> skipped;
  EXPECT_EQ(LogFilter::parse_lenient("warn,korvo::req=debug", skipped).most_verbose(),
            LevelFilter::Debug);
  EXPECT_EQ(LogFilter::parse_lenient("off", skipped).most_verbose(), LevelFilter::Off);
  EXPECT_EQ(LogFilter().most_verbose(), LevelFilter::Error);
}

}  // namespace
}  // namespace korvo
