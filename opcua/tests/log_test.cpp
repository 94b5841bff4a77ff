/*
 * Checks three things: log writes nothing without a hook, the hook's filter drops Debug while Warn
 * reaches the sink with its tag and formatted arguments, and an empty hook stops output again.
 */
#include "opcua/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Filled by the sink as "tag: message".
std::vector<std::string> g_lines;

TEST(LogHook, WritesOnlyWhatTheHookEnablesAndNothingWithoutHook) {
  opcua::log(opcua::LogLevel::Error, "opcua::tcp", "dropped {}", 1);  // no hook: nothing
  opcua::set_log_hook(
      {[](opcua::LogLevel l, std::string_view) { return l >= opcua::LogLevel::Warn; },
       [](opcua::LogLevel, std::string_view t, std::string_view m) {
         g_lines.push_back(std::string(t) + ": " + std::string(m));
       }});
  opcua::log(opcua::LogLevel::Debug, "opcua::tcp", "hidden {}", 2);
  opcua::log(opcua::LogLevel::Warn, "opcua::tcp", "shown {}", 3);
  opcua::set_log_hook({});
  opcua::log(opcua::LogLevel::Error, "opcua::tcp", "after removal");
  EXPECT_EQ(g_lines, std::vector<std::string>{"opcua::tcp: shown 3"});
}

}  // namespace
