// What the COM client tells the log: the connection, revised rates, created
// groups and a refused client name.

#include <mutex>

#include "log/sink.h"
#include "server_support.h"

namespace {

using testda::Rule;
using testda::State;

// Keeps the lines of the client's target.
class Capture : public korvo::LogSink {
 public:
  // Each line is the level name, a space and the message, in arrival order, under the lock that
  // take_lines also holds.
  void write(const korvo::LogEvent& e) override {
    std::lock_guard lock(mutex);
    lines.push_back(std::string(korvo::level_name(e.level)) + " " + e.message);
  }
  // Static, because the dispatcher owns the sink instance and the test reads the lines through
  // take_lines.
  static inline std::mutex mutex;
  static inline std::vector<std::string> lines;
};

std::vector<std::string> take_lines() {
  std::lock_guard lock(Capture::mutex);
  // Swaps in an empty vector, so each call returns only the lines logged since the previous call.
  return std::exchange(Capture::lines, {});
}

class ComLog : public comtest::ServerScenario {
 protected:
  static void SetUpTestSuite() {
    std::vector<std::string> skipped;
    auto dispatcher = std::make_unique<korvo::LogDispatcher>();
    // Sends the korvo::da::com target at debug level to Capture; parts of the filter text that are
    // skipped are ignored.
    dispatcher->add(korvo::LogFilter::parse_lenient("korvo::da::com=debug", skipped),
                    std::make_unique<Capture>());
    korvo::install_log_dispatcher(std::move(dispatcher));
  }
};

TEST_F(ComLog, ConnectionAndGroups) {
  state([](State& s) { s.min_rate = 250; });
  rule(Rule::failing("SetClientName", E_ACCESSDENIED).with_error_info("name refused"));
  // Drops whatever was logged before this test's connection.
  take_lines();
  auto& s = connected();
  ASSERT_TRUE(s.add_group("fast", 100).ok());
  ASSERT_TRUE(s.add_group("slow", 1000).ok());
  // Only 'fast' is revised, since 1000 ms already exceeds the 250 ms minimum; its created line
  // still shows the requested 100 ms.
  EXPECT_EQ(take_lines(),
            (std::vector<std::string>{
                "DEBUG SetClientName failed: name refused",
                "INFO connected to OPC DA server Korvo.TestDA.1",
                "INFO DA server revised group 'fast' update rate from 100 ms to 250 ms",
                "DEBUG created DA group 'fast' at 100 ms",
                "DEBUG created DA group 'slow' at 1000 ms",
            }));
}

}  // namespace
