// The path korvo itself takes: a class registry file names the test server
// library by ProgID, the source is built by its factory on a thread of its
// own, connects by ProgID (initialising COM there) and works the server.
// Nothing is registered in process and the library is not linked.

#include <cctype>
#include <thread>

#include "da/com.h"
#include "da/list.h"
#include "support.h"

namespace {

using korvo::DaConfig;

class EndToEnd : public ::testing::Test {
 protected:
#ifdef _WIN32
  // The library is registered by regsvr32 (scripts/wintest); its settings
  // are a value of its CLSID key.
  static constexpr const wchar_t* kKey = L"CLSID\\{6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DA40}";
  void SetUp() override {
    const std::wstring args = L"tree=plant; min_rate=250";
    ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, kKey, L"args", REG_SZ, args.c_str(),
                              static_cast<DWORD>((args.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS)
        << "is the test server registered (regsvr32 korvo_testda.dll)?";
  }
  void TearDown() override {
    RegDeleteKeyValueW(HKEY_CLASSES_ROOT, kKey, L"args");
  }
#else
  void SetUp() override {
    dir_ = portable::make_temp_dir("korvo-e2e-");
    portable::set_env("KORVO_WINSIM", dir_.string());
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
    portable::unset_env("KORVO_WINSIM");
    standin::reload_registry();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
#endif
};

// One session as the worker runs it, on its own thread.
void session(const DaConfig& config) {
  korvo::DaSourceFactory factory = korvo::make_com_source(config);
  std::unique_ptr<korvo::DaSource> source = factory();
  ASSERT_TRUE(source);
  EXPECT_EQ(source->describe(), "Korvo.TestDA.1");
  auto connected = source->connect();
  ASSERT_TRUE(connected.ok()) << connected.error().message();
#ifndef _WIN32
  EXPECT_EQ(standin::apartment_depth(), 1);
#endif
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
#ifndef _WIN32
  EXPECT_EQ(standin::apartment_depth(), 0);
#endif
}

TEST_F(EndToEnd, ConnectsByProgIdThroughTheClassRegistry) {
  DaConfig config;
  config.prog_id = "Korvo.TestDA.1";
  config.client_name = "korvo";
  config.add_chunk = 500;
  config.read_chunk = 1000;

  std::thread(session, config).join();
#ifdef _WIN32
  // A second session works as the first did.
  std::thread(session, config).join();
#else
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
#endif
}

}  // namespace

#ifdef _WIN32
namespace {

constexpr CLSID testda_class() {
  return {0x6A1C2F0E, 0x5D3B, 0x4C61, {0x9E, 0x2A, 0x0C, 0x0F, 0xFE, 0xE0, 0xDA, 0x40}};
}

// A string value of HKCR\<key> (null name: the default value); "<none>" when
// the key or value is missing.
std::string registered(const std::wstring& key, const wchar_t* name = nullptr) {
  wchar_t value[512] = {};
  DWORD bytes = sizeof value;
  if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), name, RRF_RT_REG_SZ, nullptr, value, &bytes) !=
      ERROR_SUCCESS) {
    return "<none>";
  }
  return platform::to_utf8(value);
}

// What regsvr32 wrote through DllRegisterServer, and COM reading it back.
TEST(Registration, NamesTheClassItsProgIdsAndCategories) {
  const std::wstring clsid = L"CLSID\\{6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DA40}";
  EXPECT_EQ(registered(clsid), "test DA server");
  EXPECT_EQ(registered(clsid + L"\\ProgID"), "Korvo.TestDA.1");
  EXPECT_EQ(registered(clsid + L"\\VersionIndependentProgID"), "Korvo.TestDA");
  EXPECT_EQ(registered(clsid + L"\\InprocServer32", L"ThreadingModel"), "Both");
  std::string path = registered(clsid + L"\\InprocServer32");
  for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(path.ends_with("\\korvo_testda.dll")) << path;
  EXPECT_EQ(registered(L"Korvo.TestDA.1\\CLSID"), "{6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DA40}");
  EXPECT_EQ(registered(L"Korvo.TestDA\\CurVer"), "Korvo.TestDA.1");
  for (const char* catid :
       {"{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}", "{CC603642-66D7-48F1-B69A-B625E73652D7}"}) {
    const std::wstring id = platform::to_wide(catid);
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, (clsid + L"\\Implemented Categories\\" + id).c_str(),
                            0, KEY_READ, &k),
              ERROR_SUCCESS)
        << catid;
    if (k != nullptr) RegCloseKey(k);
    EXPECT_NE(registered(L"Component Categories\\" + id, L"409"), "<none>") << catid;
  }
  // Not a DA 1.0 server.
  EXPECT_EQ(registered(clsid + L"\\Implemented Categories\\{63D5F430-CFE4-11D1-B2C8-0060083BA1FB}"),
            "<none>");

  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  for (const wchar_t* progid : {L"Korvo.TestDA.1", L"Korvo.TestDA"}) {
    CLSID found{};
    EXPECT_EQ(CLSIDFromProgID(progid, &found), S_OK);
    EXPECT_TRUE(IsEqualCLSID(found, testda_class())) << platform::to_utf8(progid);
  }
  LPOLESTR progid = nullptr;
  ASSERT_EQ(ProgIDFromCLSID(testda_class(), &progid), S_OK);
  EXPECT_EQ(platform::to_utf8(progid), "Korvo.TestDA.1");
  CoTaskMemFree(progid);
  CoUninitialize();
}

}  // namespace
#endif
