// System messages, the Event Log file, console modes and text conversion.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../common/portable.h"
#include "platform/text.h"
#include "platform/win32.h"
#ifndef _WIN32
#include "platform/standin.h"
#include "winsim.h"
#endif

namespace {

// Asks the system for the text of code into a buffer that FormatMessageW allocates. With
// FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument receives a pointer, which is why the address
// of text is cast to LPWSTR. The returned count excludes the terminating NUL.
std::string message(DWORD code) {
  LPWSTR text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  // On failure nothing was allocated, so there is nothing to free. The error code is folded into
  // the returned string so that tests compare a failed lookup like any other text.
  if (n == 0) return "<failed " + std::to_string(GetLastError()) + ">";
  // The length n bounds the conversion, so it does not depend on the terminating NUL.
  std::string out = platform::to_utf8(platform::wstring_view(text, n));
  // LocalFree returns NULL on success, so this asserts that the allocated buffer was released. The
  // first test below also checks this through standin::outstanding() on non-Windows builds.
  EXPECT_EQ(LocalFree(text), nullptr);
  return out;
}

TEST(SystemMessages, TextsEndWithCrLf) {
#ifndef _WIN32
  const auto before = standin::outstanding();
#endif
  // OPC codes have no system text; their texts come from the server.
  EXPECT_EQ(message(0xC0040007), "<failed 317>");
  if (portable::on_wine()) {
    // Wine words its system texts its own way and has none for COM's codes.
    const std::string text = message(5);
    // Under Wine only the CR LF ending is checked. substr(size - 2) needs at least two characters,
    // which a failure string such as "<failed ...>" also has, so a failed lookup simply fails the
    // comparison.
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    GTEST_SKIP() << "Wine's system message texts differ from Windows'";
  }
  EXPECT_EQ(message(0x80070005), "Access is denied.\r\n");
  EXPECT_EQ(message(5), "Access is denied.\r\n");  // Win32 code and its HRESULT
  EXPECT_EQ(message(0x80040154), "Class not registered\r\n");
  EXPECT_EQ(message(0x800401F3), "Invalid class string\r\n");
  EXPECT_EQ(message(0x800706BA), "The RPC server is unavailable.\r\n");
  EXPECT_EQ(message(0x80010106), "Cannot change thread mode after it is set.\r\n");
  EXPECT_EQ(message(0), "The operation completed successfully.\r\n");
#ifndef _WIN32
  EXPECT_EQ(standin::outstanding(), before);
#endif
}

// Without FORMAT_MESSAGE_ALLOCATE_BUFFER the text goes into the caller's array, whose size is
// given in WCHARs (64 here), and the returned count excludes the NUL.
TEST(SystemMessages, CallerBuffer) {
  WCHAR buffer[64];
  const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  const DWORD n = FormatMessageW(flags, nullptr, 0x80004005, 0, buffer, 64, nullptr);
  // ASSERT rather than EXPECT, because the substr(n - 2) below would be out of range for a shorter
  // text.
  ASSERT_GT(n, 2u);
  const std::string text = platform::to_utf8(buffer);
  // Comparing the UTF-8 byte count with the WCHAR count n holds only while every character of the
  // text is a single byte in UTF-8.
  EXPECT_EQ(text.size(), n);
  EXPECT_EQ(text.substr(n - 2), "\r\n");
  if (!portable::on_wine()) {
    EXPECT_EQ(text, "Unspecified error\r\n");
  }
  // No room for the terminating NUL.
  EXPECT_EQ(FormatMessageW(flags, nullptr, 0x80004005, 0, buffer, n, nullptr), 0u);
  // n is exactly the text's length, so it is the largest size that still leaves no room for the
  // NUL.
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // Without line breaks of its own making (whether the text's final break
  // becomes a blank, the documentation leaves open).
  const DWORD unbroken = FormatMessageW(flags | FORMAT_MESSAGE_MAX_WIDTH_MASK, nullptr, 0x80004005,
                                        0, buffer, n, nullptr);
  // The test requires the unbroken text to come out strictly shorter than n. That means it also
  // fits, with its NUL, into the same n-WCHAR buffer that failed just above.
  EXPECT_LT(unbroken, n);
  // to_utf8(buffer) reads up to the NUL, so this checks that the whole written text has neither a
  // CR nor an LF.
  EXPECT_EQ(platform::to_utf8(buffer).find_first_of("\r\n"), std::string::npos);
}

#ifdef _WIN32
// On Windows the simulated machine's tests are not compiled; in their place this test hands that
// subject to STANDIN_ONLY.
TEST(EventLog, SimulatedMachine) {
  STANDIN_ONLY("the Event Log file and console modes of the simulated machine");
}
#else
// With KORVO_WINSIM unset there is no simulated machine. Clearing the last error first proves that
// RegisterEventSourceW itself set RPC_S_SERVER_UNAVAILABLE.
TEST(EventLog, FailsWithoutTheSimulatedMachine) {
  unsetenv("KORVO_WINSIM");
  SetLastError(0);
  EXPECT_EQ(RegisterEventSourceW(nullptr, u"korvo"), nullptr);
  EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
}

// Winsim sets KORVO_WINSIM for this test's lifetime. A source on a named remote host is refused
// with null, while a null host registers locally.
TEST(EventLog, EntriesAreAppendedToTheApplicationLog) {
  Winsim sim;
  EXPECT_EQ(RegisterEventSourceW(u"other-host", u"korvo"), nullptr);
  HANDLE h = RegisterEventSourceW(nullptr, u"korvo");
  ASSERT_NE(h, nullptr);
  LPCWSTR one[] = {u"[WARN] korvo::ua::worker: m  [a=1, b=x]"};
  // The arguments are type, category 0, event id 2, no SID, one string, no raw data. These
  // reappear as the fields of entries[0].
  ASSERT_TRUE(ReportEventW(h, EVENTLOG_WARNING_TYPE, 0, 2, nullptr, 1, 0, one, nullptr));
  // A newline, tab, backslash and non-ASCII character must survive unchanged, and the empty second
  // string must still be kept as an entry of its own.
  LPCWSTR two[] = {u"line\nbreak\ttab\\ \u00e9", u""};
  ASSERT_TRUE(ReportEventW(h, EVENTLOG_ERROR_TYPE, 3, 1, nullptr, 2, 0, two, nullptr));

  // The failure is injected as an HRESULT, yet GetLastError reports the plain Win32 code. The
  // failed report adds no entry, which is why exactly two are read back.
  standin::fail_next("ReportEventW", HRESULT_FROM_WIN32(ERROR_WRITE_FAULT));
  EXPECT_FALSE(ReportEventW(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, one, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_WRITE_FAULT);

  const auto entries = standin::read_event_log();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].source, "korvo");
  EXPECT_EQ(entries[0].type, EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(entries[0].event_id, 2u);
  EXPECT_EQ(entries[0].category, 0);
  EXPECT_EQ(entries[0].strings,
            std::vector<std::string>{"[WARN] korvo::ua::worker: m  [a=1, b=x]"});
  EXPECT_EQ(entries[1].category, 3);
  EXPECT_EQ(entries[1].strings, (std::vector<std::string>{"line\nbreak\ttab\\ \xC3\xA9", ""}));

  EXPECT_TRUE(DeregisterEventSource(h));
  // A second deregistration of the same handle fails with ERROR_INVALID_HANDLE, and a report
  // through the closed handle then fails too.
  EXPECT_FALSE(DeregisterEventSource(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(ReportEventW(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, one, nullptr));
}

TEST(EventLog, ReportFailsWhenTheLogCannotBeWritten) {
  Winsim sim;
  HANDLE h = RegisterEventSourceW(nullptr, u"korvo");
  ASSERT_NE(h, nullptr);
  // Removing the machine directory after registration leaves no place for the log file. The report
  // fails with ERROR_PATH_NOT_FOUND, while deregistering still succeeds.
  std::filesystem::remove_all(sim.dir());
  LPCWSTR one[] = {u"x"};
  EXPECT_FALSE(ReportEventW(h, EVENTLOG_INFORMATION_TYPE, 0, 3, nullptr, 1, 0, one, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_TRUE(DeregisterEventSource(h));
}

TEST(Console, ModeOnlyWhereTheMachineHasAConsole) {
  Winsim sim;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  // Without a console-mode-input file the input handle has no console, and both GetConsoleMode and
  // SetConsoleMode fail.
  EXPECT_FALSE(GetConsoleMode(in, &mode));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetConsoleMode(in, ENABLE_EXTENDED_FLAGS));

  // operator<< writes the mode in decimal (503). The temporary stream closes at the end of this
  // statement, so the file is complete before it is read.
  std::ofstream(sim.dir() / "console-mode-input") << 0x1F7 << '\n';
  ASSERT_TRUE(GetConsoleMode(in, &mode));
  EXPECT_EQ(mode, 0x1F7u);
  // Worked: 0x1F7 & ~ENABLE_QUICK_EDIT_MODE (0x40) gives 0x1B7, and ORing ENABLE_EXTENDED_FLAGS
  // (0x80, already set) keeps it 0x1B7. Reading back that value shows the new mode persisted.
  ASSERT_TRUE(SetConsoleMode(in, (mode & ~ENABLE_QUICK_EDIT_MODE) | ENABLE_EXTENDED_FLAGS));
  ASSERT_TRUE(GetConsoleMode(in, &mode));
  EXPECT_EQ(mode, 0x1B7u);
  // Only the input mode has a file, so the output handle still has no console.
  EXPECT_FALSE(GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode));
}
#endif

TEST(Text, Utf16RoundTripAndReplacement) {
  // UTF-8 sequences of one, two, three and four bytes. The test equates them with a, é, € and
  // U+1F600, and the last one needs a surrogate pair in UTF-16.
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  const platform::wstring wide = platform::to_wide(text);
  EXPECT_EQ(wide, platform::wstring(PLATFORM_WTEXT("a\u00e9\u20ac\U0001F600")));
  EXPECT_EQ(platform::to_utf8(wide), text);
  // A lone high surrogate and a lone low surrogate each become U+FFFD, whose UTF-8 form is
  // "\xEF\xBF\xBD".
  const WCHAR lone[] = {PLATFORM_WTEXT('x'), 0xD800, PLATFORM_WTEXT('y'), 0xDC00, 0};
  EXPECT_EQ(platform::to_utf8(lone), "x\xEF\xBF\xBDy\xEF\xBF\xBD");
  // The invalid byte 0xFF and the truncated sequence 0xC3 each turn into one U+FFFD.
  EXPECT_EQ(platform::to_wide("\xFF\xC3"), platform::wstring(PLATFORM_WTEXT("\uFFFD\uFFFD")));
  EXPECT_EQ(platform::to_utf8(static_cast<const WCHAR*>(nullptr)), "");

  EXPECT_TRUE(platform::valid_utf16(wide));
  EXPECT_TRUE(platform::valid_utf16({}));
  // The cases are an unpaired high surrogate, an unpaired low surrogate, a high surrogate at the
  // end, and a high surrogate followed by a valid pair, which leaves the first one unpaired.
  for (const platform::wstring& broken :
       {platform::wstring{u'x', 0xD800, u'y'}, platform::wstring{u'x', 0xDC00},
        platform::wstring{0xD83D}, platform::wstring{0xD83D, 0xD83D, 0xDE00}}) {
    // The failing case is labelled by its UTF-8 form, in which lone surrogates show as replacement
    // characters.
    EXPECT_FALSE(platform::valid_utf16(broken)) << platform::to_utf8(broken);
  }
}

}  // namespace
