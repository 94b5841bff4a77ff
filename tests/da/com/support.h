#pragma once

// A simulated machine for the COM client's tests: a temporary KORVO_WINSIM
// directory with a class registry file, COM initialised on the test thread
// for the duration of a test, and the leak and balance check at its end. On
// Windows the machine is the real one: the registry file is not written and
// the books are the test server's.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../../common/balance.h"
#include "../../common/portable.h"
#include "platform/opcda.h"
#ifndef _WIN32
#include "platform/standin.h"
#endif

namespace comtest {

class SimulatedMachine : public ::testing::Test {
 protected:
  SimulatedMachine() : dir_(portable::make_temp_dir("korvo-comclient-")) {
    portable::set_env("KORVO_WINSIM", dir_.string());
  }
  ~SimulatedMachine() override {
    portable::unset_env("KORVO_WINSIM");
#ifndef _WIN32
    standin::reload_registry();
#endif
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void SetUp() override {
    write_registry("");
    ASSERT_EQ(balance::outstanding(), balance::Outstanding{})
        << balance::to_string(balance::outstanding());
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  }

  // Nothing the client was handed may remain, and COM is balanced.
  void TearDown() override {
    for (DWORD cookie : cookies_) CoRevokeClassObject(cookie);
    CoUninitialize();
    SetErrorInfo(0, nullptr);
#ifndef _WIN32
    EXPECT_EQ(standin::apartment_depth(), 0);
#endif
    EXPECT_EQ(balance::outstanding(), balance::Outstanding{})
        << balance::to_string(balance::outstanding());
  }

  // The simulated machine's class registry (a real Windows has its own).
  void write_registry(const std::string& text) {
    std::ofstream(dir_ / "com-registry.ini") << text;
#ifndef _WIN32
    standin::reload_registry();
#endif
  }

  // Registers a class object (one reference is taken over) for the test.
  void register_class(const CLSID& clsid, IUnknown* factory) {
    DWORD cookie = 0;
    ASSERT_EQ(
        CoRegisterClassObject(clsid, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
        S_OK);
    factory->Release();
    cookies_.push_back(cookie);
  }

  const std::filesystem::path& dir() const {
    return dir_;
  }

 private:
  std::filesystem::path dir_;
  std::vector<DWORD> cookies_;
};

// Puts a description into the thread's COM error information, as a failing
// server does.
inline void set_error_description(const OLECHAR* text) {
  ICreateErrorInfo* create = nullptr;
  ASSERT_EQ(CreateErrorInfo(&create), S_OK);
  create->SetDescription(const_cast<OLECHAR*>(text));
  IErrorInfo* info = nullptr;
  create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
  SetErrorInfo(0, info);
  info->Release();
  create->Release();
}

// Reference counting and accounting for the small COM objects of the tests.
template <class Base>
class TestObject : public Base {
 public:
#ifdef _WIN32
  TestObject() = default;
  virtual ~TestObject() = default;
#else
  TestObject() {
    standin::object_created();
  }
  virtual ~TestObject() {
    standin::object_destroyed();
  }
#endif
  ULONG STDMETHODCALLTYPE AddRef() override {
    return ++refs_;
  }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

}  // namespace comtest
