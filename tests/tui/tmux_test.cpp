// The korvo executable's full-screen browser in a real terminal: a private
// tmux server per test runs a shell, korvo is started in it against the test
// DA server (loaded through the class registry file), driven with keys and
// read back from the pane.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>

#include <fmt/format.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Reads the whole file as bytes; a file that doesn't exist yet gives an empty string, which stty's
// polling relies on.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Single-quotes for sh. Each embedded quote closes the quoting, adds an escaped quote and reopens
// it: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command under a time-out; its standard output.
std::string shell(const std::string& command, int* status = nullptr) {
  std::string out;
  // The time-out keeps a hung tmux or korvo from stalling the test run.
  if (FILE* p = popen(("timeout 20 " + command).c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = pclose(p);
    // A command ended by a signal reports -1. If popen fails, *status is left as it was.
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  return out;
}

class Pane {
 public:
  Pane(int width, int height) {
    static std::atomic<int> n{0};
    // Each Pane gets its own socket, named from the pid and a counter. Parallel test processes,
    // and the several panes of one test, then never share a tmux server.
    socket_ = fmt::format("korvo-tui-{}-{}", getpid(), n++);
    // -f /dev/null keeps any user tmux configuration out. The pane runs sh with a plain "$ "
    // prompt, quoted once more for tmux.
    tmux(fmt::format("-f /dev/null new-session -d -s t -x {} -y {} {}", width, height,
                     quote("env PS1='$ ' sh")));
  }
  // Killing the server ends the shell and any korvo still running in it.
  ~Pane() { tmux("kill-server"); }

  std::string tmux(const std::string& args, int* status = nullptr) const {
    return shell(fmt::format("tmux -L {} {} 2>&1", socket_, args), status);
  }
  // -l sends the text literally, so "a" or "q" are never read as tmux key names; keys instead
  // takes names such as "Down Enter".
  void type(const std::string& text) const { tmux("send-keys -t t -l " + quote(text)); }
  void keys(const std::string& names) const { tmux("send-keys -t t " + names); }
  void line(const std::string& text) const {
    type(text);
    keys("Enter");
  }
  std::string screen(bool styles = false) const {
    return tmux(std::string("capture-pane -p -t t") + (styles ? " -e" : ""));
  }
  // "alternate_on cursor_flag", e.g. "1 0".
  std::string modes() const {
    auto s = tmux("display -p -t t '#{alternate_on} #{cursor_flag}'");
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Waits until the screen satisfies `ok`; the last screen.
  std::string wait_for(const std::function<bool(const std::string&)>& ok,
                       std::chrono::milliseconds deadline = 15s) const {
    const auto end = std::chrono::steady_clock::now() + deadline;
    std::string s;
    // A do-while, so ok sees at least one screen even with a zero deadline.
    do {
      s = screen();
      if (ok(s)) return s;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    // A non-fatal failure: the test goes on with the last screen, and the screen is printed to
    // show where it stuck.
    ADD_FAILURE() << "timed out; the screen:\n" << s;
    return s;
  }
  std::string wait_for(const std::string& text) const {
    return wait_for([&](const std::string& s) { return s.find(text) != std::string::npos; });
  }

 private:
  std::string socket_;
};

class Terminal : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT in SetUp ends the test before the test body runs.
    ASSERT_EQ(std::system("command -v tmux >/dev/null 2>&1"), 0)
        << "tmux is missing (scripts/setup)";
    std::string pattern = (fs::temp_directory_path() / "korvo-tmux-XXXXXX").string();
    // mkdtemp fills in the X's of pattern in place and returns the created path.
    dir_ = mkdtemp(pattern.data());
    fs::create_directories(dir_ / "winsim");
    std::ofstream(dir_ / "winsim" / "com-registry.ini")
        << "[{6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DA51}]\nprogid = Korvo.TestDA.1\n"
           "categories = DA2\ninproc = " TESTDA_LIBRARY "\nargs = tree=plant\n";
    // The tmux server (and the shell in its pane) takes this environment.
    setenv("KORVO_WINSIM", (dir_ / "winsim").c_str(), 1);
    // Clears any KORVO_LOG of the outer environment before the tmux server copies it.
    unsetenv("KORVO_LOG");
    setenv("ASAN_OPTIONS", "detect_leaks=1", 1);
  }
  void TearDown() override {
    unsetenv("KORVO_WINSIM");
    std::error_code ec;
    // The error_code overload, so a failed removal doesn't throw from TearDown.
    fs::remove_all(dir_, ec);
  }

  std::string korvo(const std::string& args) const {
    // Only the binary path is quoted; callers quote their own arguments.
    return fmt::format("{} {}", quote(KORVO_BINARY), args);
  }
  // Records the pane's terminal settings into a file and returns them.
  std::string stty(const Pane& pane, const std::string& name) const {
    const auto file = dir_ / name;
    pane.line("stty -g > " + quote(file.string()));
    // Waits up to 200 × 25ms = 5s for the shell to write the file; a file still empty then is
    // returned as empty.
    for (int i = 0; i < 200 && read_file(file).empty(); ++i) std::this_thread::sleep_for(25ms);
    return read_file(file);
  }

  fs::path dir_;
};

TEST_F(Terminal, BrowseAliasResizeAndQuit) {
  Pane pane(100, 30);
  const std::string before = stty(pane, "stty-before");
  // An empty capture would make the final stty comparison pass trivially.
  ASSERT_FALSE(before.empty());
  const auto log = dir_ / "s.log";
  const auto aliases = dir_ / "a.csv";
  pane.line(korvo(fmt::format("browse Korvo.TestDA.1 -i --log {} --aliases {}", quote(log.string()),
                              quote(aliases.string()))));
  auto s = pane.wait_for("1 branches, 0 leaves");
  EXPECT_THAT(s, HasSubstr("Korvo.TestDA.1 - korvo test DA server (3.0.7)  :  /\n"));
  // Taken while korvo is full-screen; after quitting the pair must read "0 1" again.
  EXPECT_EQ(pane.modes(), "1 0");

  // Down to Area1/Pump1 with live values.
  pane.keys("Enter");
  pane.wait_for("9 branches, 0 leaves");
  pane.keys("Down Enter");
  pane.wait_for("2 branches, 0 leaves");
  pane.keys("Down Enter");
  s = pane.wait_for("PV = 11");
  EXPECT_THAT(s, HasSubstr("  :  /Plant / Area1 / Pump1"));
  EXPECT_THAT(s, HasSubstr("Name = pump"));

  // An alias on PV, then one on the branch Pump1.
  pane.keys("Down");
  pane.type("a");
  pane.wait_for("Alias name: █");
  pane.type("Area 1/P7");
  pane.wait_for("Alias name: Area 1/P7█");
  pane.keys("Enter");
  pane.wait_for("wrote alias 'P7' -> Plant.Area1.Pump1.PV");
  // The typed "Area 1/P7" splits at its slash into folder "Area 1" and alias "P7".
  EXPECT_EQ(read_file(aliases), "alias,item_id,folder\nP7,Plant.Area1.Pump1.PV,Area 1\n");
  pane.keys("Left");
  pane.wait_for("> ..");
  pane.keys("Down");
  pane.type("a");
  pane.wait_for("Alias name: █");
  pane.type("Pumps/Pump1");
  pane.keys("Enter");
  pane.wait_for("wrote alias 'Pump1' -> Plant.Area1.Pump1");
  EXPECT_EQ(
      read_file(aliases),
      "alias,item_id,folder\nP7,Plant.Area1.Pump1.PV,Area 1\nPump1,Plant.Area1.Pump1,Pumps\n");

  // Folder600: too many to read; PgDn, End and Home move and read on selection.
  pane.keys("Left");
  pane.wait_for("9 branches, 0 leaves");
  pane.keys("Down Down Down Down Down Down Enter");
  // Values in a folder this large are read only for the selected row, as the next waits check.
  s = pane.wait_for("600 leaves (too many to auto-read; showing selected only)");
  pane.keys("PageDown");
  pane.wait_for("> Tag10 = 10");
  pane.keys("End");
  pane.wait_for("> Tag600 = 600");
  pane.keys("Home");
  s = pane.wait_for("> ..");
  // Tag1 is not selected after Home, so it shows no value yet.
  EXPECT_THAT(s, HasSubstr("  Tag1 = …"));

  // A smaller window and back: drawn at each size.
  pane.tmux("resize-window -t t -x 60 -y 15");
  s = pane.wait_for([](const std::string& s) {
    std::istringstream in(s);
    std::string l;
    int rows = 0;
    bool narrow = true;
    while (std::getline(in, l)) {
      ++rows;
      // "┐" is three bytes in UTF-8, so finding it at size() - 3 means it ends the line. At 60
      // columns each frame corner must be the last thing on its row.
      if (l.find("┐") != std::string::npos && l.find("┐") != l.size() - 3) narrow = false;
    }
    return rows == 15 && narrow && s.find("┐\n") != std::string::npos &&
           s.find("up   a") != std::string::npos;
  });
  // Back at full size, the full footer text must be drawn again.
  pane.tmux("resize-window -t t -x 100 -y 30");
  pane.wait_for(
      [](const std::string& s) { return s.find("r refresh   q quit") != std::string::npos; });

  // "q": the terminal as it was, the session log named.
  pane.type("q");
  s = pane.wait_for("Session log written to " + log.string());
  // Quitting must leave the pane in the modes it had before korvo started.
  EXPECT_EQ(pane.modes(), "0 1");
  EXPECT_EQ(stty(pane, "stty-after"), before);

  const std::string text = read_file(log);
  for (const char* line :
       {"INFO interactive browse starting", "INFO connecting to Korvo.TestDA.1",
        "INFO connected: Korvo.TestDA.1 - korvo test DA server (3.0.7)", "INFO descend into Plant",
        "INFO browsed [\"Plant\", \"Area1\", \"Pump1\"]: 0 branches, 4 leaves",
        "INFO alias 'P7' (folder 'Area 1') -> Plant.Area1.Pump1.PV",
        "INFO interactive browse ended"}) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  EXPECT_THAT(text, ::testing::Not(HasSubstr("korvo::tui")));
  // The log file must hold no terminal escape sequences.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("\x1b[")));
}

TEST_F(Terminal, ConnectFailureLeavesTheScreenAlone) {
  Pane pane(100, 30);
  // The shell prints korvo's exit status after it ends, so the test can wait for it.
  pane.line(korvo(fmt::format("browse Not.Registered.1 -i --log {}; echo exit=$?",
                              quote((dir_ / "s.log").string()))));
  const auto s = pane.wait_for("exit=1");
  EXPECT_THAT(s, HasSubstr("error: connecting to the DA server: "));
  // Korvo never switched modes, because the connect failed first.
  EXPECT_EQ(pane.modes(), "0 1");
  EXPECT_THAT(read_file(dir_ / "s.log"), HasSubstr("ERROR connect failed: "));
}

// korvo started through a shell that writes its pid first.
int start_with_pid(const Pane& pane, const fs::path& dir) {
  const auto pid_file = dir / "pid";
  // sh writes its own pid and then execs korvo, so the pid in the file is korvo's.
  pane.line(fmt::format("sh -c 'echo $$ > {}; exec {} browse Korvo.TestDA.1 -i --log {}'",
                        pid_file.string(), KORVO_BINARY, (dir / "s.log").string()));
  pane.wait_for("1 branches, 0 leaves");
  EXPECT_EQ(pane.modes(), "1 0");
  return std::stoi(read_file(pid_file));
}

TEST_F(Terminal, CrashRestoresTheTerminal) {
  Pane pane(100, 30);
  const std::string before = stty(pane, "stty-before");
  const int pid = start_with_pid(pane, dir_);
  ASSERT_GT(pid, 1);
  ASSERT_EQ(kill(pid, SIGABRT), 0);
  // The predicate ignores the screen and polls the pane modes until the crash has restored them.
  pane.wait_for([&](const std::string&) { return pane.modes() == "0 1"; });
  EXPECT_EQ(stty(pane, "stty-after"), before);
}

// Signals sent from outside (typed Ctrl+C is a key in raw mode).
TEST_F(Terminal, StopSignalsEndTheSessionInOrder) {
  for (const int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    // Each signal gets its own folder and Pane, so logs, pid files and tmux servers of different
    // rounds don't mix.
    const auto dir = dir_ / std::to_string(sig);
    fs::create_directories(dir);
    Pane pane(100, 30);
    const std::string before = stty(pane, "stty-before-" + std::to_string(sig));
    const int pid = start_with_pid(pane, dir);
    ASSERT_GT(pid, 1);
    ASSERT_EQ(kill(pid, sig), 0);
    pane.wait_for("Session log written to");
    EXPECT_EQ(pane.modes(), "0 1");
    EXPECT_EQ(stty(pane, "stty-after-" + std::to_string(sig)), before);
    EXPECT_THAT(read_file(dir / "s.log"), HasSubstr("INFO interactive browse ended"));
  }
}

TEST_F(Terminal, NotATerminalFailsBeforeConnecting) {
  int status = 0;
  // Standard input comes from /dev/null, so korvo has no terminal.
  const std::string out = shell(fmt::format("{} browse Korvo.TestDA.1 -i --log {} </dev/null 2>&1",
                                            quote(KORVO_BINARY), quote((dir_ / "s.log").string())),
                                &status);
  EXPECT_EQ(status, 1);
  EXPECT_THAT(out, HasSubstr("error: cannot start the full-screen browser: standard input is not "
                             "a terminal\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("\x1b[")));
  // No "connecting to" line shows that the check ran before any connection attempt.
  EXPECT_THAT(read_file(dir_ / "s.log"), ::testing::Not(HasSubstr("connecting to")));
}

}  // namespace
