// Apartments, task memory accounting and the thread's error information.
#include <gtest/gtest.h>

#include <thread>

#include "../common/portable.h"
#include "platform/com.h"
#include "platform/text.h"
#ifndef _WIN32
#include "platform/standin.h"
#endif

namespace {

// Runs f on a fresh thread and joins it before returning. Each call therefore starts on a thread
// that has not entered an apartment yet, and the body's failures are reported before the test
// moves on.
template <typename F>
void on_new_thread(F f) {
  std::thread t(f);
  t.join();
}

TEST(Apartment, InitCountsAndModeChanges) {
  on_new_thread([] {
#ifndef _WIN32
    EXPECT_EQ(standin::apartment_depth(), 0);
#endif
    // The first call enters the multithreaded apartment with S_OK. The second call asks for the
    // same model, so it still succeeds, reports S_FALSE and raises the nesting depth to 2.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
#ifndef _WIN32
    EXPECT_EQ(standin::apartment_depth(), 2);  // the refused call counts nothing
    EXPECT_EQ(standin::outstanding().apartments, 2);
#endif
    CoUninitialize();
    CoUninitialize();
    CoUninitialize();  // one too many: ignored
#ifndef _WIN32
    // Three uninitialise calls against a depth of 2 leave it at 0, not below, so the extra call
    // changed no counter.
    EXPECT_EQ(standin::apartment_depth(), 0);
    EXPECT_EQ(standin::outstanding().apartments, 0);
#endif
    // Once fully uninitialised, the thread may choose another model.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    // The first successful call binds the thread to a model again, this time the
    // apartment-threaded one.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    CoUninitialize();
  });
  // Apartments are per thread.
  on_new_thread([] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    on_new_thread([] {
      // The inner thread gets the multithreaded model although the thread that created it is
      // apartment-threaded.
      EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
      CoUninitialize();
    });
    CoUninitialize();
  });
}

TEST(TaskMemory, AllocationsAreAccounted) {
#ifndef _WIN32
  const auto before = standin::outstanding();
#endif
  void* a = CoTaskMemAlloc(16);
  // A zero-byte request still yields a non-null block that counts as outstanding, so it must be
  // freed like any other.
  void* b = CoTaskMemAlloc(0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
#ifndef _WIN32
  EXPECT_EQ(standin::outstanding().cotaskmem, before.cotaskmem + 2);
#endif
  static_cast<char*>(a)[15] = 'x';
  // Growing the block from 16 to 4096 bytes replaces it instead of adding one, so the count stays
  // at two.
  a = CoTaskMemRealloc(a, 4096);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(static_cast<char*>(a)[15], 'x');  // the contents move along
#ifndef _WIN32
  EXPECT_EQ(standin::outstanding().cotaskmem, before.cotaskmem + 2);
#endif
  CoTaskMemFree(a);
  CoTaskMemFree(b);
  // Freeing null is accepted and changes no counter.
  CoTaskMemFree(nullptr);
#ifndef _WIN32
  EXPECT_EQ(standin::outstanding(), before);
#endif
}

TEST(TaskMemory, ForeignOrDoubleFreeIsCaught) {
  STANDIN_ONLY("real COM does not check what is freed");
#ifndef _WIN32
  void* p = CoTaskMemAlloc(8);
  CoTaskMemFree(p);
  EXPECT_DEATH(CoTaskMemFree(p), "CoTaskMemFree: .* not an outstanding task memory block");
  int local = 0;
  // A pointer to a local int was never allocated as a BSTR, so this free is caught too.
  EXPECT_DEATH(SysFreeString(reinterpret_cast<BSTR>(&local)), "SysFreeString");

  // With strict checking off, the same two bad frees are only counted in unknown_frees instead of
  // aborting. Strictness is switched back on afterwards so later tests still abort on them.
  standin::set_strict_frees(false);
  const long unknown = standin::unknown_frees();
  CoTaskMemFree(p);
  SysFreeString(reinterpret_cast<BSTR>(&local));
  EXPECT_EQ(standin::unknown_frees(), unknown + 2);
  standin::set_strict_frees(true);
#endif
}

TEST(ErrorInfo, SlotIsPerThreadAndClearedByReading) {
#ifndef _WIN32
  const auto before = standin::outstanding();
#endif
  // Seeded with a non-null value, so the next check proves that GetErrorInfo writes null when the
  // slot is empty.
  IErrorInfo* got = reinterpret_cast<IErrorInfo*>(1);
  EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE);
  EXPECT_EQ(got, nullptr);

  ICreateErrorInfo* create = nullptr;
  ASSERT_EQ(CreateErrorInfo(&create), S_OK);
  ASSERT_EQ(create->SetDescription(const_cast<LPOLESTR>(PLATFORM_WTEXT("  device offline\r\n"))),
            S_OK);
  IErrorInfo* info = nullptr;
  ASSERT_EQ(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)), S_OK);
  create->Release();
  ASSERT_EQ(SetErrorInfo(0, info), S_OK);
  info->Release();  // the slot holds its own reference
#ifndef _WIN32
  // Both local references have been released, so the one extra live object is the reference held
  // by this thread's slot.
  EXPECT_EQ(standin::outstanding().objects, before.objects + 1);
#endif

  // A new thread has its own, empty slot, even while this thread's slot is filled.
  on_new_thread([] {
    IErrorInfo* other = nullptr;
    EXPECT_EQ(GetErrorInfo(0, &other), S_FALSE);
  });

  ASSERT_EQ(GetErrorInfo(0, &got), S_OK);
  ASSERT_NE(got, nullptr);
  BSTR text = nullptr;
  ASSERT_EQ(got->GetDescription(&text), S_OK);
  // The description comes back unchanged, with its leading blanks and trailing carriage return and
  // newline.
  EXPECT_EQ(platform::wstring(text, SysStringLen(text)), PLATFORM_WTEXT("  device offline\r\n"));
  SysFreeString(text);
  // GetErrorInfo handed its reference to the caller, so releasing it here is what frees the
  // object.
  got->Release();
  IErrorInfo* again = nullptr;
  EXPECT_EQ(GetErrorInfo(0, &again), S_FALSE);  // reading cleared it

  // Replacing and clearing release the held object.
  ASSERT_EQ(CreateErrorInfo(&create), S_OK);
  create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
  create->Release();
  SetErrorInfo(0, info);
  info->Release();
  // Clearing with null releases the object stored two lines earlier; the final comparison with the
  // snapshot checks this.
  SetErrorInfo(0, nullptr);
#ifndef _WIN32
  EXPECT_EQ(standin::outstanding(), before);
#endif
}

}  // namespace
