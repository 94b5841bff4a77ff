#pragma once

// Scenarios of the COM client against the test DA server: a device
// registered in process under a CLSID that the class registry file names by
// ProgID, sources over a test configuration, and at the end the check that
// the server saw every connection and group go.

#include <memory>
#include <string>
#include <vector>

#include "da/com.h"
#include "support.h"
#include "testda/testda.h"

namespace comtest {

#ifdef _WIN32
// The class regsvr32 registered under the ProgID; the class object the test
// registers in process comes before the library's own.
inline constexpr CLSID kTestServer = testda::kRegisteredClass;
inline constexpr const char* kTestServerText = "{6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DA40}";
#else
inline constexpr CLSID kTestServer = {
    0x6A1C2F0E, 0x5D3B, 0x4C61, {0x9E, 0x2A, 0x0C, 0x0F, 0xFE, 0xE0, 0xDA, 0x20}};
inline constexpr const char* kTestServerText = "{6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DA20}";
#endif
inline constexpr const char* kProgId = "Korvo.TestDA.1";

inline platform::wstring W(std::string_view s) {
  return platform::to_wide(s);
}
inline std::string U8(const platform::wstring& s) {
  return platform::to_utf8(s);
}

class ServerScenario : public SimulatedMachine {
 protected:
  void SetUp() override {
    SimulatedMachine::SetUp();
    write_registry(std::string("[") + kTestServerText + "]\nprogid = " + kProgId +
                   "\ncategories = DA2\n[hosts]\nreachable = plant-01\n");
    device_ = testda::Device::create();
    // Every object must be called on the thread that made it.
    device_->edit([](testda::State& s) { s.check_threads = true; });
    register_class(kTestServer, device_->factory());
    config_.prog_id = kProgId;
    config_.client_name = "korvo";
    config_.add_chunk = 500;
    config_.read_chunk = 1000;
    config_.flat_separator = "/";
  }

  void TearDown() override {
    sources_.clear();
    device_->edit([](testda::State& s) {
      EXPECT_EQ(s.live_connections, 0);
      EXPECT_EQ(s.live_groups, 0);
      EXPECT_EQ(s.thread_violations, 0);
    });
    device_.reset();
    SimulatedMachine::TearDown();
  }

  // A source over the current configuration, dropped at the end of the test.
  korvo::ComDaSource& source() {
    sources_.push_back(std::make_unique<korvo::ComDaSource>(config_));
    return *sources_.back();
  }
  korvo::ComDaSource& connected() {
    auto& s = source();
    auto r = s.connect();
    EXPECT_TRUE(r.ok()) << r.error().message();
    return s;
  }

  template <class F>
  auto state(F&& f) {
    return device_->edit(std::forward<F>(f));
  }
  void rule(testda::Rule r) {
    state([&](testda::State& s) { s.rules.push_back(std::move(r)); });
  }

  // Adds ids to a new group; the server handles in input order.
  std::vector<korvo::DaServerHandle> add(korvo::ComDaSource& s, korvo::GroupHandle g,
                                         const std::vector<std::string>& ids, bool active = true) {
    auto added = s.add_items(g, ids, active);
    std::vector<korvo::DaServerHandle> out;
    EXPECT_TRUE(added.ok()) << added.error().message();
    if (!added.ok()) return out;
    for (const auto& r : *added) {
      EXPECT_TRUE(r.ok()) << r.error().message();
      out.push_back(r.ok() ? r->server_handle : 0);
    }
    return out;
  }

  std::shared_ptr<testda::Device> device_;
  korvo::DaConfig config_;

 private:
  std::vector<std::unique_ptr<korvo::ComDaSource>> sources_;
};

}  // namespace comtest
