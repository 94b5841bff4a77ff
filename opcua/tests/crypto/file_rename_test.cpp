// Giving a written file its final name without replacing another's: the
// certificate store publishes its own key and certificate this way.

#include "crypto/file_rename.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "../server/secure_client.h"

namespace opcua::crypto {
namespace {

namespace fs = std::filesystem;
using opcua::testing::TempDir;

// Reads the whole file in binary mode, so the comparison below sees the exact bytes written.
std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RenameUnlessTaken, FreeNameTakenNameAndMissingSource) {
  struct Case {
    const char* name;
    bool write_from;
    bool taken;
    bool renamed;
    bool error;
  };
  // In each row the return value says whether the rename happened. The error is set only when the
  // source itself is missing. A taken name is reported as false with no error, and the old file
  // stays as it was.
  const Case cases[] = {
      {"free name: renamed", true, false, true, false},
      {"taken name: kept, no error", true, true, false, false},
      {"missing source: an error, not a taken name", false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto from = dir.path / ".cert.der.tmp";
    const auto to = dir.path / "cert.der";
    if (c.write_from) std::ofstream(from, std::ios::binary) << "new";
    if (c.taken) std::ofstream(to, std::ios::binary) << "old";
    std::error_code error;
    EXPECT_EQ(rename_unless_taken(from, to, error), c.renamed);
    EXPECT_EQ(static_cast<bool>(error), c.error) << error.message();
    // The temporary name is gone in every row, including the taken-name row where the rename did
    // not happen. So the function removes a source it could not publish rather than leaving it
    // behind.
    EXPECT_FALSE(fs::exists(from));
    if (c.write_from || c.taken) {
      EXPECT_EQ(contents(to), c.taken ? "old" : "new");
      // Exactly one entry is left in the folder, so neither the temporary file nor a second copy
      // survives.
      EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
    } else {
      EXPECT_FALSE(fs::exists(to));
    }
  }
}

}  // namespace
}  // namespace opcua::crypto
