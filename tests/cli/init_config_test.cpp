// init-config: the example text byte for byte, a file that loads and
// validates, and nothing that exists ever overwritten without --force.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "cli/commands.h"
#include "config/config.h"
#include "config/example.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using korvo::CliCommand;

using clitest::Captured;

// The example must match the fixture file byte for byte, and its size, newline count and lack of
// carriage returns are pinned too, so a change to the embedded text needs the fixture updated with
// it. The written file must then load, complete and validate, and carry the listed values.
TEST(InitConfig, WritesTheExampleThatLoadsAndValidates) {
  const std::string fixture = clitest::read_file(fs::path(CLI_FIXTURES) / "example-korvo.toml");
  ASSERT_EQ(fixture.size(), 9266u);
  EXPECT_EQ(korvo::kExampleConfig, fixture);
  EXPECT_EQ(std::count(fixture.begin(), fixture.end(), '\n'), 141);
  EXPECT_EQ(fixture.find('\r'), std::string::npos);

  clitest::TempDir dir;
  const fs::path path = dir.path() / "korvo.toml";
  Captured out;
  // force is false and the directory is new, so nothing exists at the path, the write goes ahead
  // and the only output is the 'wrote' line.
  auto r = korvo::init_config_command(CliCommand::InitConfig{path, false}, out.file());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(out.text(), "wrote " + path.string() + "\n");
  EXPECT_EQ(clitest::read_file(path), fixture);

  auto loaded = korvo::load_config(path.string());
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  // Completion runs before validation, so validation sees the filled-in defaults; product_uri and
  // manufacturer are then expected to equal default_ua_config's.
  korvo::complete_config(*loaded);
  auto valid = korvo::validate_config(*loaded);
  EXPECT_TRUE(valid.ok()) << valid.error().text();
  EXPECT_EQ(loaded->da.prog_id, "AMS.OPCServer.1");
  EXPECT_EQ(loaded->ua.port, 4949);
  EXPECT_EQ(loaded->ua.endpoint_path, "/korvo");
  EXPECT_EQ(loaded->da.read_chunk, 10u);
  EXPECT_FALSE(loaded->ua.trust_client_certs);
  EXPECT_TRUE(loaded->ua.users.empty());
  EXPECT_EQ(loaded->ua.product_uri, korvo::default_ua_config().product_uri);
  EXPECT_EQ(loaded->ua.manufacturer, korvo::default_ua_config().manufacturer);
}

// A regular file, a directory and a dangling symlink all count as existing. For the link, the
// check looks at the link itself, so its missing target is never created, as the check after the
// loop shows.
TEST(InitConfig, NeverOverwritesWithoutForce) {
  clitest::TempDir dir;
  const fs::path file = dir.path() / "file.toml";
  const fs::path folder = dir.path() / "folder";
  const fs::path dangling = dir.path() / "dangling.toml";
  clitest::write_file(file, "mine\n");
  fs::create_directory(folder);
  fs::create_symlink(dir.path() / "nowhere.toml", dangling);

  for (const fs::path& p : {file, folder, dangling}) {
    SCOPED_TRACE(p.string());
    Captured out;
    auto r = korvo::init_config_command(CliCommand::InitConfig{p, false}, out.file());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), p.string() + " exists; use --force to overwrite");
    EXPECT_EQ(out.text(), "");
  }
  EXPECT_EQ(clitest::read_file(file), "mine\n");
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere.toml"));
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST(InitConfig, ForceAndFailures) {
  clitest::TempDir dir;
  const fs::path file = dir.path() / "file.toml";
  // 20000 bytes is more than the 9266-byte example, so a write that overlaid the file instead of
  // truncating it would leave trailing x's and fail the comparison.
  clitest::write_file(file, std::string(20000, 'x'));
  {
    Captured out;
    auto r = korvo::init_config_command(CliCommand::InitConfig{file, true}, out.file());
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(clitest::read_file(file), korvo::kExampleConfig);  // truncated, not overlaid
  }
  // Each failure names the path and the system's reason and prints nothing; a missing parent
  // directory is not created, with or without force.
  const struct {
    fs::path path;
    bool force;
    std::string error;
  } failures[] = {
      {dir.path(), true, "cannot write " + dir.path().string() + ": Is a directory"},
      {dir.path() / "missing" / "k.toml", false,
       "cannot write " + (dir.path() / "missing" / "k.toml").string() +
           ": No such file or directory"},
      {dir.path() / "missing" / "k.toml", true,
       "cannot write " + (dir.path() / "missing" / "k.toml").string() +
           ": No such file or directory"},
  };
  for (const auto& f : failures) {
    Captured out;
    auto r = korvo::init_config_command(CliCommand::InitConfig{f.path, f.force}, out.file());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), f.error);
    EXPECT_EQ(out.text(), "");
  }
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

}  // namespace
