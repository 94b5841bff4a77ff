// The path korvo itself takes: a class registry file names the test server
// library by ProgID, the source is built by its factory on a thread of its
// own, connects by ProgID (initialising COM there) and works the server.
// Nothing is registered in process and the library is not linked.

#include <thread>

#include "da/com.h"
#include "da/list.h"
#include "support.h"

namespace {

using korvo::DaConfig;

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvo-e2e-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    setenv("KORVO_WINSIM", dir_.c_str(), 1);
    std::ofstream(dir_ / "com-registry.ini") << "[{6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DA40}]\n"
                                                "progid      = Korvo.TestDA.1\n"
                                                "vi_progid   = Korvo.TestDA\n"
                                                "description = test DA server\n"
                                                "categories  = DA2 DA3\n"
                                                "inproc      = " TESTDA_LIBRARY
                                                "\n"
                                                "args        = tree=plant; min_rate=250\n";
    standin::reload_registry();
  }
  void TearDown() override {
    unsetenv("KORVO_WINSIM");
    standin::reload_registry();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
};

// One session as the worker runs it, on its own thread.
void session(const DaConfig& config) {
  korvo::DaSourceFactory factory = korvo::make_com_source(config);
  std::unique_ptr<korvo::DaSource> source = factory();
  ASSERT_TRUE(source);
  EXPECT_EQ(source->describe(), "Korvo.TestDA.1");
  auto connected = source->connect();
  ASSERT_TRUE(connected.ok()) << connected.error().message();
  EXPECT_EQ(standin::apartment_depth(), 1);
  auto status = source->get_status();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->server_state, 1u);

  const auto g = source->add_group("korvo-band-0", 100);  // revised to 250 by the server
  ASSERT_TRUE(g.ok()) << g.error().message();
  const std::vector<std::string> ids = {"Plant.Area1.Pump1.PV", "Plant.Area1.Pump1.Name"};
  auto added = source->add_items(*g, ids, true);
  ASSERT_TRUE(added.ok() && (*added)[0].ok() && (*added)[1].ok());
  const std::vector<korvo::DaServerHandle> handles = {(*added)[0]->server_handle,
                                                      (*added)[1]->server_handle};
  auto read = source->read_device(*g, handles);
  ASSERT_TRUE(read.ok() && (*read)[0].ok() && (*read)[1].ok());
  EXPECT_EQ((*read)[0]->value, opcua::Variant(11.0));
  EXPECT_EQ((*read)[1]->value, opcua::Variant("pump"));

  auto pump = source->browse_path(std::vector<std::string>{"Plant", "Area1", "Pump1"});
  ASSERT_TRUE(pump.ok());
  EXPECT_EQ(pump->leaves.size(), 4u);
  source.reset();
  EXPECT_EQ(standin::apartment_depth(), 0);
}

TEST_F(EndToEnd, ConnectsByProgIdThroughTheRegistryFile) {
  DaConfig config;
  config.prog_id = "Korvo.TestDA.1";
  config.client_name = "korvo";
  config.add_chunk = 500;
  config.read_chunk = 1000;

  std::thread(session, config).join();
  // The library stays loaded with its device; a second session must leave
  // exactly what the first left: nothing of its own.
  const auto after_first = standin::outstanding();
  std::thread(session, config).join();
  EXPECT_EQ(standin::outstanding(), after_first) << standin::to_string(standin::outstanding());
  EXPECT_EQ(after_first.cotaskmem, 0);
  EXPECT_EQ(after_first.apartments, 0);

  // The server list names it too.
  std::thread([] {
    auto rows = korvo::list_servers(std::nullopt);
    CoUninitialize();
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0], (korvo::DaServerInfo{"{6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DA40}",
                                               "Korvo.TestDA.1",
                                               "test DA server",
                                               "Korvo.TestDA",
                                               {"DA2", "DA3"}}));
  }).join();
}

}  // namespace
