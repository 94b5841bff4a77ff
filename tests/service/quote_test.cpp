// The service's command line: each argument quoted so that Windows splits it
// back into exactly the text that went in (CommandLineToArgvW, the rules the
// C runtime and the SCM's process start follow).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/service.h"
#include "platform/text.h"
#include "service/service.h"

namespace korvo {
namespace {

// Runs the line through CommandLineToArgvW and turns each wide argument back into UTF-8, freeing
// the array with LocalFree; a failed split gives an empty vector, which then fails every
// comparison.
std::vector<std::string> split(const std::string& command_line) {
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(platform::to_wide(command_line).c_str(), &count);
  std::vector<std::string> out;
  if (argv == nullptr) return out;
  for (int i = 0; i < count; ++i) out.push_back(platform::to_utf8(argv[i]));
  LocalFree(argv);
  return out;
}

TEST(QuoteWindowsArg, SurvivesTheSplit) {
  struct Case {
    const char* name;
    std::string arg;
    std::string quoted;
  };
  // Backslashes are doubled only where a quote follows them: "C:\my dir\" gains one backslash
  // before the closing quote, and a\\"b becomes four backslashes plus \" for the quote itself.
  const std::vector<Case> cases = {
      {"plain", R"(C:\korvo\korvo.toml)", R"(C:\korvo\korvo.toml)"},
      {"blanks", R"(C:\Program Files\korvo\my config.toml)",
       R"("C:\Program Files\korvo\my config.toml")"},
      {"tab", "a\tb", "\"a\tb\""},
      {"trailing backslash", R"(C:\my dir\)", R"("C:\my dir\\")"},
      {"trailing backslashes", R"(C:\my dir\\)", R"("C:\my dir\\\\")"},
      {"embedded quote", R"(say "hi".toml)", R"("say \"hi\".toml")"},
      {"backslashes before a quote", R"(a\\"b)", R"("a\\\\\"b")"},
      {"lone quote", R"(")", R"("\"")"},
      {"empty", "", R"("")"},
      {"non-ASCII",
       "C:\\Anlage S\xC3\xBC"
       "d\\\xE6\xB8\xA9\xE5\xBA\xA6.toml",
       "\"C:\\Anlage S\xC3\xBC"
       "d\\\xE6\xB8\xA9\xE5\xBA\xA6.toml\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote_windows_arg(c.arg), c.quoted);
    // The quoted argument comes fourth, after a quoted program name, so CommandLineToArgvW splits
    // it by the rules for ordinary arguments, not the program name.
    const auto args = split(R"("C:\k\korvo.exe" service --config )" + quote_windows_arg(c.arg));
    EXPECT_EQ(args, (std::vector<std::string>{R"(C:\k\korvo.exe)", "service", "--config", c.arg}));
  }
}

TEST(QuoteWindowsArg, ProgramNameIsAlwaysQuotedAndNeverEscaped) {
  // Windows reads argv[0] up to the next quote, backslashes and all.
  for (const std::string exe : {R"(C:\korvo\korvo.exe)", R"(C:\Program Files\korvo\korvo.exe)",
                                R"(C:\Program Files\korvo\)"}) {
    SCOPED_TRACE(exe);
    const auto quoted = quote_windows_arg(exe, true);
    EXPECT_EQ(quoted, "\"" + exe + "\"");
    const auto args = split(quoted + " service");
    EXPECT_EQ(args, (std::vector<std::string>{exe, "service"}));
  }
}

// The executable is quoted even without blanks, while C:\bridge\korvo.toml stays bare and only the
// path with a blank gets quotes.
TEST(ServiceCommandLine, QuotesTheExecutableAndThePath) {
  EXPECT_EQ(service_command_line(R"(C:\Program Files\korvo\korvo.exe)", R"(C:\bridge\korvo.toml)"),
            R"("C:\Program Files\korvo\korvo.exe" service --config C:\bridge\korvo.toml)");
  EXPECT_EQ(service_command_line("/opt/korvo/korvo", "/etc/my korvo/korvo.toml"),
            R"("/opt/korvo/korvo" service --config "/etc/my korvo/korvo.toml")");
}

}  // namespace
}  // namespace korvo
