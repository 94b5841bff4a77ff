// The Windows command-line splitting (CommandLineToArgvW) and the
// executable's path (GetModuleFileNameW).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/service.h"
#include "platform/text.h"

namespace {

// Runs the system splitter on the wide line and turns each argument back into UTF-8; if the
// splitter fails, one marker argument carrying the error code comes back, so the comparison in the
// test shows the failure instead of reading a null array.
std::vector<std::string> split(const platform::wstring& line) {
  int count = -1;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &count);
  if (argv == nullptr) return {"<failed " + std::to_string(GetLastError()) + ">"};
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(platform::to_utf8(argv[i]));
  // LocalFree returns null on success, so a non-null result here means the array was not freed.
  EXPECT_EQ(LocalFree(argv), nullptr);
  return args;
}

std::string module_path() {
  WCHAR buffer[4096];
  const DWORD n = GetModuleFileNameW(nullptr, buffer, 4096);
  // Zero means the call failed; the empty string then fails the assertion in the truncation test.
  return n == 0 ? std::string() : platform::to_utf8(platform::wstring_view(buffer, n));
}

struct SplitCase {
  const char* label;
  const char* line;  // UTF-8
  std::vector<std::string> args;
};

TEST(CommandLine, SplitsAsWindowsDoes) {
  const SplitCase cases[] = {
      {"plain", "prog a b", {"prog", "a", "b"}},
      {"blanks and tabs between", "prog  a\t b  ", {"prog", "a", "b"}},
      {"quoted blanks", R"(prog "a b" c)", {"prog", "a b", "c"}},
      {"the service command line",
       R"("C:\Program Files\korvo\korvo.exe" service --config "C:\my dir\korvo.toml")",
       {R"(C:\Program Files\korvo\korvo.exe)", "service", "--config", R"(C:\my dir\korvo.toml)"}},
      {"trailing backslash, quoted (doubled)",
       R"(prog "C:\my dir\\" x)",
       {"prog", R"(C:\my dir\)", "x"}},
      {"trailing backslash, unquoted", R"(prog C:\dir\ x)", {"prog", R"(C:\dir\)", "x"}},
      {"backslashes not before a quote stay", R"(prog a\\b\\\c)", {"prog", R"(a\\b\\\c)"}},
      {"embedded quote", R"(prog "say \"hi\"")", {"prog", R"(say "hi")"}},
      {"odd backslashes before a quote", R"(prog a\\\"b)", {"prog", R"(a\"b)"}},
      {"even backslashes before a quote", R"(prog "a\\\\" b)", {"prog", R"(a\\)", "b"}},
      {"empty argument", R"(prog "" x "")", {"prog", "", "x", ""}},
      {"quotes inside an argument", R"(prog a"b c"d)", {"prog", "ab cd"}},
      {"non-ASCII",
       "prog \"Gr\xC3\xBC\xC3\x9F"
       "e \xE6\x97\xA5\xE6\x9C\xAC\" \xF0\x9F\x98\x80",
       {"prog",
        "Gr\xC3\xBC\xC3\x9F"
        "e \xE6\x97\xA5\xE6\x9C\xAC",
        "\xF0\x9F\x98\x80"}},
      // The program name has its own rule: up to the closing quote, with no
      // escapes, so a backslash before that quote stays a backslash.
      {"argv[0] with blanks", R"("C:\my dir\prog.exe" a)", {R"(C:\my dir\prog.exe)", "a"}},
      {"argv[0] ending in a backslash", R"("C:\my dir\" a)", {R"(C:\my dir\)", "a"}},
      {"argv[0] unquoted keeps backslashes", R"(C:\dir\\prog a)", {R"(C:\dir\\prog)", "a"}},
      {"leading blank: empty program name", " a b", {"", "a", "b"}},
  };
  // Each line goes through to_wide and each argument back through to_utf8, so the non-ASCII case
  // checks both conversions; the label names the failing case.
  for (const auto& c : cases) {
    EXPECT_EQ(split(platform::to_wide(c.line)), c.args) << c.label;
  }
}

// An empty line yields exactly one argument, the executable's path as the module-path call reports
// it.
TEST(CommandLine, EmptyLineIsTheExecutable) {
  const auto args = split(platform::wstring());
  ASSERT_EQ(args.size(), 1u);
  EXPECT_EQ(args[0], module_path());
  // Without a place for the count the splitter must return null.
  EXPECT_EQ(CommandLineToArgvW(PLATFORM_WTEXT("x"), nullptr), nullptr);
}

// Example for a path of 20 units: a buffer of 21 gets all 20 and the terminator and the call
// returns 20; a buffer of 20 gets 19 units and the terminator, still returns 20, and sets the
// insufficient-buffer error.
TEST(ModulePath, TruncatesAsWindowsDoes) {
  const std::string full = module_path();
  ASSERT_FALSE(full.empty());
  const platform::wstring wide = platform::to_wide(full);
  const auto length = static_cast<DWORD>(wide.size());
  // Exactly enough room, and one unit short of it.
  std::vector<WCHAR> buffer(length + 1, u'#');
  // Cleared first so that an error left by an earlier call cannot pass or fail the success check.
  SetLastError(0);
  EXPECT_EQ(GetModuleFileNameW(nullptr, buffer.data(), length + 1), length);
  EXPECT_EQ(platform::wstring(buffer.data()), wide);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);

  std::fill(buffer.begin(), buffer.end(), u'#');
  EXPECT_EQ(GetModuleFileNameW(nullptr, buffer.data(), length), length);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(platform::wstring(buffer.data()), wide.substr(0, length - 1));
  // The filler in the unit beyond the given length shows the call kept to its bounds.
  EXPECT_EQ(buffer[length], u'#');  // nothing written past the buffer
}

}  // namespace
