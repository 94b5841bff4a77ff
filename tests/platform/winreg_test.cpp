// The simulated registry under HKEY_LOCAL_MACHINE: keys, typed values with
// their exact sizes, deletion rules, elevation and injected failures.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "platform/service.h"
#include "platform/standin.h"
#include "platform/text.h"
#include "winsim.h"

namespace {

// The same key path appears twice: in UTF-16 for the registry API, and as a narrow string for the
// standin queries.
constexpr const char16_t* kSource =
    u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\korvo";
constexpr const char* kSourceKey =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\korvo";

// sim_ is built before SetUp and destroyed after the test, so each test gets a fresh machine
// directory. SetUp creates the "elevated" marker so that writes are permitted, and it clears the
// journal.
class WinRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(sim_.dir() / "elevated").put('\n');
    standin::clear_journal();
  }

  // Opens or creates a key under HKEY_LOCAL_MACHINE, with KEY_WRITE by default. EXPECT rather than
  // ASSERT lets the helper return even on failure, in which case the key stays null.
  HKEY create(const char16_t* path, DWORD* disposition = nullptr, REGSAM sam = KEY_WRITE) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE, sam,
                              nullptr, &key, disposition),
              0);
    return key;
  }

  Winsim sim_;
};

TEST_F(WinRegistry, ValuesKeepTheirTypeAndExactBytes) {
  DWORD disposition = 0;
  HKEY key = create(kSource, &disposition);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);

  const platform::wstring path = platform::to_wide("/opt/my dir/korvo \xC3\xA9");
  // The size counts the terminating NUL: the path here has 19 WCHARs, so (19 + 1) * 2 = 40 bytes.
  const auto path_bytes = static_cast<DWORD>((path.size() + 1) * sizeof(WCHAR));
  EXPECT_EQ(RegSetValueExW(key, u"EventMessageFile", 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(path.c_str()), path_bytes),
            0);
  const DWORD types = 7;
  EXPECT_EQ(RegSetValueExW(key, u"TypesSupported", 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&types), sizeof types),
            0);
  // A null data pointer with size 0 stores an empty REG_BINARY value.
  EXPECT_EQ(RegSetValueExW(key, u"Empty", 0, REG_BINARY, nullptr, 0), 0);
  // A name differing only in case is the same value.
  const DWORD eight = 8;
  EXPECT_EQ(RegSetValueExW(key, u"typessupported", 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&eight), sizeof eight),
            0);
  EXPECT_EQ(RegCloseKey(key), 0);
  // Closing an already closed key returns ERROR_INVALID_HANDLE.
  EXPECT_EQ(RegCloseKey(key), static_cast<LSTATUS>(ERROR_INVALID_HANDLE));

  // Values are read back by narrow key path and name after the key is closed, so the stored data
  // outlives the handle.
  const auto file = standin::registry_value(kSourceKey, "EventMessageFile");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->type, REG_SZ);
  ASSERT_EQ(file->data.size(), path_bytes);  // the terminating NUL counted
  EXPECT_EQ(std::memcmp(file->data.data(), path.c_str(), path_bytes), 0);
  // Looking up a third spelling finds 8, so the lower-case write replaced the value instead of
  // adding a second one.
  const auto supported = standin::registry_value(kSourceKey, "TYPESSUPPORTED");
  ASSERT_TRUE(supported);
  EXPECT_EQ(supported->type, REG_DWORD);
  // The DWORD's four bytes come out as the test expects them, low byte first.
  EXPECT_EQ(supported->data, (std::vector<BYTE>{8, 0, 0, 0}));
  const auto empty = standin::registry_value(kSourceKey, "Empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->type, REG_BINARY);
  EXPECT_TRUE(empty->data.empty());
  EXPECT_FALSE(standin::registry_value(kSourceKey, "Missing"));

  // Key names compare case-insensitively too: this opens the same key.
  key = create(u"system\\currentcontrolset\\services\\eventlog\\application\\KORVO", &disposition);
  // Opening an existing key reports REG_OPENED_EXISTING_KEY in place of REG_CREATED_NEW_KEY.
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  EXPECT_EQ(RegCloseKey(key), 0);
  // The intermediate keys of the path were created too, and they are found under an upper-cased
  // name.
  EXPECT_TRUE(standin::registry_key_exists("SYSTEM\\CURRENTCONTROLSET"));
}

TEST_F(WinRegistry, DeleteRefusesKeysWithSubkeysAndMissingKeys) {
  // Creating the child also creates SOFTWARE\korvo, which now has a subkey.
  RegCloseKey(create(u"SOFTWARE\\korvo\\child"));
  // Deleting a key that still has a subkey is refused with ERROR_ACCESS_DENIED, and the subkey
  // survives.
  EXPECT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\korvo", 0, 0),
            static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(standin::registry_key_exists("SOFTWARE\\korvo\\child"));
  EXPECT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\korvo\\missing", 0, 0),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));

  // A leaf goes with its values; then its parent is a leaf.
  HKEY child = create(u"software\\KORVO\\Child");
  const DWORD one = 1;
  RegSetValueExW(child, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4);
  RegCloseKey(child);
  // KEY_WOW64_64KEY is accepted as the view flag. The child goes even though it holds a value.
  EXPECT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\korvo\\child", KEY_WOW64_64KEY, 0), 0);
  EXPECT_FALSE(standin::registry_key_exists("SOFTWARE\\korvo\\child"));
  EXPECT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\korvo", 0, 0), 0);
  EXPECT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\korvo", 0, 0),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  // Deleting a key leaves its ancestors in place.
  EXPECT_TRUE(standin::registry_key_exists("SOFTWARE"));
}

TEST_F(WinRegistry, WritingNeedsElevationAndTheSimulatedMachine) {
  // The key is created while still elevated; only then is the marker removed.
  RegCloseKey(create(u"SOFTWARE\\korvo"));
  std::filesystem::remove(sim_.dir() / "elevated");
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\korvo", 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr),
            static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  // A refused create leaves the output handle null.
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\korvo", 0, 0),
            static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  // Reading an existing key is allowed; creating one is not.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\korvo", 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_READ, nullptr, &key, nullptr),
            0);
  const DWORD one = 1;
  // The key was opened with KEY_READ, so setting a value is refused.
  EXPECT_EQ(RegSetValueExW(key, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
            static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  RegCloseKey(key);
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\other", 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_READ, nullptr, &key, nullptr),
            static_cast<LSTATUS>(ERROR_ACCESS_DENIED));

  // Without KORVO_WINSIM every call here is refused with ERROR_ACCESS_DENIED. sim_ still removes
  // its directory through its stored path.
  unsetenv("KORVO_WINSIM");
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\korvo", 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr),
            static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\korvo", 0, 0),
            static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  const auto journal = standin::journal_entries();
  // At least one of the refused deletes above appears in the journal in this form, so refused
  // calls are recorded too.
  EXPECT_NE(std::find(journal.begin(), journal.end(), "RegDeleteKeyExW(HKLM\\SOFTWARE\\korvo)"),
            journal.end());
}

TEST_F(WinRegistry, FailuresInjectedThroughTheSharedFile) {
  HKEY key = create(u"SOFTWARE\\korvo");
  // The file form, as a test writes it for a child process.
  std::ofstream(sim_.dir() / "fail-next") << "RegSetValueExW 0x80070005 1\n"
                                          << "RegCreateKeyExW 1018 2\n";
  const DWORD one = 1;
  EXPECT_EQ(RegSetValueExW(key, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
            static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  // The count of 1 is used up, so the next call succeeds.
  EXPECT_EQ(RegSetValueExW(key, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), 0);
  HKEY other = nullptr;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\x", 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &other, nullptr),
              1018);
  }
  // After two failures the count for RegCreateKeyExW is exhausted, and creating the key succeeds.
  RegCloseKey(create(u"SOFTWARE\\x"));
  // fail_next_shared injects through the same shared file: one failure, then success.
  standin::fail_next_shared("RegSetValueExW", ERROR_WRITE_FAULT);
  EXPECT_EQ(RegSetValueExW(key, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
            static_cast<LSTATUS>(ERROR_WRITE_FAULT));
  EXPECT_EQ(RegSetValueExW(key, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), 0);
  RegCloseKey(key);
}

}  // namespace

#endif
