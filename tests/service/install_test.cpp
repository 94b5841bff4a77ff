// `korvo install` and `korvo uninstall` in process against the simulated SCM
// and registry (KORVO_WINSIM): what is created, what is printed, and what is
// left alone when something fails. The running services of the uninstall
// cases are korvo-test-sc's minimal service.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/portable.h"
#include "../platform/winsim.h"
#include "platform/service.h"
#include "platform/standin.h"
#include "platform/text.h"
#include "service/service.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;

// The raw string avoids doubled backslashes; it is the same key the registry tests use.
constexpr const char* kSourceKey =
    R"(SYSTEM\CurrentControlSet\Services\EventLog\Application\korvo)";

// A stream whose text the test reads back.
class Output {
 public:
  // std::tmpfile opens an update-mode file that is removed when closed. text() flushes, rewinds
  // and reads to end of file, so it returns everything written so far.
  Output() : file_(std::tmpfile()) {}
  ~Output() { std::fclose(file_); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  std::FILE* file() const { return file_; }
  std::string text() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, file_)) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
};

// Reads the whole file as raw bytes; used to scan the simulated machine's files for the password.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Produces the UTF-16 text as bytes, low byte first, as REG_SZ data is stored. For example, "ab"
// with terminated set gives 61 00 62 00 00 00.
std::vector<BYTE> utf16_bytes(const std::string& text, bool terminated) {
  std::vector<BYTE> out;
  for (const auto c : platform::to_wide(text)) {
    out.push_back(static_cast<BYTE>(c & 0xFF));
    out.push_back(static_cast<BYTE>(c >> 8));
  }
  if (terminated) out.insert(out.end(), {0, 0});
  return out;
}

// This note is expected only when no account is given: compare the install output with and without
// --account.
const std::string kLocalSystemNote =
    "NOTE: the service runs as LocalSystem. A classic OPC DA server usually needs DCOM\n"
    "launch/access rights for the running account; set its AppID identity in dcomcnfg,\n"
    "or reinstall with --account and --password for a user that already has access.\n";

class ServiceInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name contains blanks, so the command line's quoting is exercised.
    work_ = portable::make_temp_dir("korvo svc ");
    config_ = work_ / "korvo.toml";
    // A minimal configuration that passes the checks install makes before it contacts the SCM.
    std::ofstream(config_) << "[log]\ndir = \"logs\"\n";
    set_elevated(true);
    standin::clear_journal();
    // The test binary's own path stands as the executable in the service's command line and in
    // EventMessageFile.
    auto exe = executable_path();
    ASSERT_TRUE(exe) << exe.error().text();
    exe_ = exe->string();
  }
  void TearDown() override {
    // Kills the processes of the services started by start_fake_service; the --ignore-stop case
    // leaves one running.
    for (const auto pid : started_) ::kill(static_cast<pid_t>(pid), SIGKILL);
    std::error_code ec;
    fs::remove_all(work_, ec);
  }

  // Elevation is the presence of the "elevated" file in the machine directory. The temporary
  // ofstream creates it and closes it at once.
  void set_elevated(bool on) {
    if (on) {
      std::ofstream(sim_.dir() / "elevated");
    } else {
      fs::remove(sim_.dir() / "elevated");
    }
  }

  // Installs with output captured in an Output. out is set even when the result is an error, so
  // tests can check that nothing was printed.
  Result<void> install(const fs::path& config, std::string& out,
                       std::optional<std::string> account = std::nullopt,
                       std::optional<std::string> password = std::nullopt) {
    Output o;
    auto r = install_service(config, std::move(account), std::move(password), o.file());
    out = o.text();
    return r;
  }
  Result<void> uninstall(std::string& out) {
    Output o;
    auto r = uninstall_service(o.file());
    out = o.text();
    return r;
  }

  // The success text without the LocalSystem note, with the config path printed as given to the
  // call.
  std::string installed_lines(const fs::path& config) const {
    return "Registered the Windows Event Log source 'korvo'.\n"
           "Installed service 'korvo' (auto-start) using config " +
           config.string() +
           "\n"
           "Start it with:  sc start korvo    (or net start korvo)\n"
           "Logs go to the [log] dir in that config (default: a 'logs' folder beside it).\n";
  }

  // True if any journal entry contains "SCManager" or "Service". That includes a registry entry
  // whose key path contains "Services".
  bool scm_contacted() const {
    const auto entries = standin::journal_entries();
    return std::any_of(entries.begin(), entries.end(), [](const std::string& e) {
      return e.find("SCManager") != std::string::npos || e.find("Service") != std::string::npos;
    });
  }

  // A service `korvo` that runs korvo-test-sc's minimal service with the
  // given behaviour, started and RUNNING.
  void start_fake_service(const std::string& behaviour) {
#ifndef TEST_SC
    GTEST_SKIP() << "korvo-test-sc is not built";
#else
    // quote_windows_arg quotes the helper's path; the command runs its fake service named korvo
    // with the given behaviour.
    const std::string command =
        quote_windows_arg(TEST_SC, true) + " fake-service korvo " + behaviour;
    // The service is created with demand start here; install itself creates one with auto-start.
    SC_HANDLE manager =
        OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    ASSERT_TRUE(manager);
    SC_HANDLE service = CreateServiceW(
        manager, u"korvo", u"korvo", SERVICE_START | SERVICE_QUERY_STATUS,
        SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
        platform::to_wide(command).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(service) << GetLastError();
    ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    SERVICE_STATUS_PROCESS status{};
    // Polls up to 300 times, 100 ms apart, about 30 s in all, for SERVICE_RUNNING.
    for (int i = 0; i < 300; ++i) {
      DWORD needed = 0;
      ASSERT_TRUE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO,
                                       reinterpret_cast<LPBYTE>(&status), sizeof status, &needed));
      if (status.dwCurrentState == SERVICE_RUNNING) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The PID is recorded before the state is asserted, so TearDown kills the process even if it
    // never reached RUNNING.
    started_.push_back(status.dwProcessId);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    ASSERT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    // Registers the Event Log source as install does, so that uninstall has the key to remove.
    ASSERT_TRUE(register_event_source(exe_));
#endif
  }

  Winsim sim_;
  fs::path work_;
  fs::path config_;
  std::string exe_;
  std::vector<DWORD> started_;
};

TEST_F(ServiceInstall, CreatesTheServiceAndTheEventLogSource) {
  std::string out;
  const auto r = install(config_, out);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(out, installed_lines(config_) + kLocalSystemNote);

  const auto record = standin::read_service_record("korvo");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->display_name, "korvo OPC DA to UA bridge");
  EXPECT_EQ(record->type, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(record->start_type, SERVICE_AUTO_START);
  EXPECT_EQ(record->error_control, SERVICE_ERROR_NORMAL);
  // The blank in the folder's name needs the quotes.
  EXPECT_EQ(record->command_line, "\"" + exe_ + "\" service --config \"" + config_.string() + "\"");
  // With no account the record's account is empty, and the output ends with the LocalSystem note.
  EXPECT_EQ(record->account, "");
  EXPECT_FALSE(record->password_given);
  EXPECT_EQ(record->description,
            "Bridges a local OPC DA (COM) server to OPC UA. Configuration is in the korvo.toml "
            "referenced at install time.");
  // Install creates the service but does not start it.
  EXPECT_EQ(record->state, SERVICE_STOPPED);

  const auto file = standin::registry_value(kSourceKey, "EventMessageFile");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->type, REG_SZ);
  EXPECT_EQ(file->data, utf16_bytes(exe_, true));
  // The size check worked through: a path of k WCHARs gives (k + 1) * 2 bytes, the NUL included.
  EXPECT_EQ(file->data.size(), (platform::to_wide(exe_).size() + 1) * 2);
  const auto types = standin::registry_value(kSourceKey, "TypesSupported");
  ASSERT_TRUE(types);
  EXPECT_EQ(types->type, REG_DWORD);
  EXPECT_EQ(types->data, (std::vector<BYTE>{7, 0, 0, 0}));
}

TEST_F(ServiceInstall, RelativePathIsMadeAbsolute) {
  const auto before = fs::current_path();
  fs::current_path(work_);
  std::string out;
  const auto r = install("korvo.toml", out);
  // The working directory is restored before any ASSERT, so a failure cannot leave later tests
  // running in work_.
  fs::current_path(before);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(out, installed_lines(work_ / "korvo.toml") + kLocalSystemNote);
  const auto record = standin::read_service_record("korvo");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->command_line,
            "\"" + exe_ + "\" service --config \"" + (work_ / "korvo.toml").string() + "\"");
}

TEST_F(ServiceInstall, SecondInstallChangesNothing) {
  std::string out;
  ASSERT_TRUE(install(config_, out));
  const auto record = standin::read_service_record("korvo");
  const auto file = standin::registry_value(kSourceKey, "EventMessageFile");
  ASSERT_TRUE(record && file);

  const auto other = work_ / "other.toml";
  // Writing an empty string creates an empty file.
  std::ofstream(other) << "";
  const auto again = install(other, out);
  // The second install fails with the SCM's text, prints nothing, and leaves the record and
  // EventMessageFile as they were.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(),
            "cannot create the service (is it already installed?): The specified service already "
            "exists.");
  EXPECT_EQ(out, "");
  const auto after = standin::read_service_record("korvo");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->command_line, record->command_line);
  const auto file_after = standin::registry_value(kSourceKey, "EventMessageFile");
  ASSERT_TRUE(file_after);
  EXPECT_EQ(file_after->data, file->data);
}

TEST_F(ServiceInstall, ConfigurationIsCheckedBeforeTheScmIsAsked) {
  // "invalid" parses but lists no security profiles; "broken" has an unclosed table header and
  // does not parse.
  std::ofstream(work_ / "invalid.toml") << "[ua]\nsecurity = []\n";
  std::ofstream(work_ / "broken.toml") << "[ua\n";
  struct Case {
    const char* name;
    fs::path config;
    std::string error_start;
  };
  const Case cases[] = {
      {"missing", work_ / "absent.toml",
       "config file " + (work_ / "absent.toml").string() + " does not exist"},
      {"invalid", work_ / "invalid.toml", "ua.security must list at least one endpoint profile"},
      {"unparsable", work_ / "broken.toml", "cannot parse " + (work_ / "broken.toml").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The journal is cleared per case, so scm_contacted sees only this case's calls.
    standin::clear_journal();
    std::string out;
    const auto r = install(c.config, out);
    ASSERT_FALSE(r);
    // rfind with position 0 can match only at the start, so a result of 0 means the error begins
    // with error_start.
    EXPECT_EQ(r.error().text().rfind(c.error_start, 0), 0u) << r.error().text();
    EXPECT_EQ(out, "");
    EXPECT_FALSE(scm_contacted());
    EXPECT_FALSE(standin::read_service_record("korvo"));
  }
}

TEST_F(ServiceInstall, AccountAndPasswordGoToTheScmOnly) {
  // The password must not appear in UTF-8 or UTF-16 form in any file of the machine directory or
  // in any journal line; the record only notes that a password was given.
  const std::string password = "Pw-7c1e9b42-only-for-the-scm";
  std::string out;
  const auto r = install(config_, out, ".\\opcuser", password);
  ASSERT_TRUE(r) << r.error().text();
  // With an account given, the LocalSystem note is not printed.
  EXPECT_EQ(out, installed_lines(config_));
  const auto record = standin::read_service_record("korvo");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->account, ".\\opcuser");
  EXPECT_TRUE(record->password_given);

  const auto wide = utf16_bytes(password, false);
  // The UTF-16 bytes as a string, so they can be searched for in raw file contents.
  const std::string wide_text(wide.begin(), wide.end());
  for (const auto& entry : fs::recursive_directory_iterator(sim_.dir())) {
    if (!entry.is_regular_file()) continue;
    const auto text = read_text(entry.path());
    EXPECT_EQ(text.find(password), std::string::npos) << entry.path();
    EXPECT_EQ(text.find(wide_text), std::string::npos) << entry.path();
  }
  for (const auto& line : standin::journal_entries()) {
    EXPECT_EQ(line.find(password), std::string::npos) << line;
  }
}

// A failing registry call while registering the source leaves install successful. The output then
// starts with a note, has no "Registered" line, and the service is still created.
TEST_F(ServiceInstall, EventLogSourceFailuresAreOnlyANote) {
  struct Case {
    const char* function;
    std::string note;
  };
  const Case cases[] = {
      {"RegCreateKeyExW",
       "note: could not register the Event Log source: RegCreateKeyEx failed: WIN32_ERROR(5) (run "
       "as Administrator)\n"},
      {"RegSetValueExW",
       "note: could not register the Event Log source: RegSetValueEx failed: WIN32_ERROR(5)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    // Removing the services directory drops the previous case's record, so this install does not
    // fail with "already exists".
    fs::remove_all(sim_.dir() / "services");
    // The create failure's note adds "(run as Administrator)", while the set-value failure's note
    // does not.
    standin::fail_next_shared(c.function, ERROR_ACCESS_DENIED);
    std::string out;
    const auto r = install(config_, out);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(out.rfind(c.note, 0), 0u) << out;
    EXPECT_EQ(out.find("Registered"), std::string::npos) << out;
    EXPECT_NE(out.find("Installed service 'korvo' (auto-start)"), std::string::npos) << out;
    EXPECT_TRUE(standin::read_service_record("korvo"));
  }
}

TEST_F(ServiceInstall, NeedsElevation) {
  set_elevated(false);
  std::string out;
  const auto r = install(config_, out);
  ASSERT_FALSE(r);
  // Opening the service manager fails first: nothing is printed, and neither a service record nor
  // the Event Log key exists.
  EXPECT_EQ(r.error().text(),
            "cannot open the service manager (run as Administrator): Access is denied.");
  EXPECT_EQ(out, "");
  EXPECT_FALSE(standin::read_service_record("korvo"));
  EXPECT_FALSE(standin::registry_key_exists(kSourceKey));
}

using ServiceUninstall = ServiceInstall;

TEST_F(ServiceUninstall, StoppedServiceGoesWithoutAStop) {
  std::string out;
  ASSERT_TRUE(install(config_, out));
  const auto r = uninstall(out);
  ASSERT_TRUE(r) << r.error().text();
  // A stopped service is removed with one line and no "Stopping" line, and the Event Log key goes
  // with it.
  EXPECT_EQ(out, "Removed service 'korvo'.\n");
  EXPECT_FALSE(standin::read_service_record("korvo"));
  EXPECT_FALSE(standin::registry_key_exists(kSourceKey));
}

TEST_F(ServiceUninstall, RunningServiceIsStoppedFirst) {
  using namespace std::chrono_literals;
  struct Case {
    const char* behaviour;
    std::chrono::milliseconds at_least;
    bool stops;
    std::string last_line;
  };
  // A service that stops is deleted as soon as it has (polls stop at
  // STOPPED); one that ignores the Stop gets all 50 polls of 200 ms and is
  // only marked for deletion, which the last line says instead of claiming
  // it removed.
  const Case cases[] = {
      {"--stop-after 1500", 1500ms, true, "Removed service 'korvo'.\n"},
      {"--ignore-stop", 10000ms, false,
       "Service 'korvo' is marked for deletion: Windows removes it once it has stopped and every "
       "program holding it has let go (close the Services console, and any sc or korvo still "
       "using it).\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    start_fake_service(c.behaviour);
    // A skip or a failed ASSERT inside start_fake_service returns only from that helper, so the
    // test checks for both and stops here.
    if (IsSkipped() || HasFatalFailure()) return;
    std::string out;
    const auto start = std::chrono::steady_clock::now();
    const auto r = uninstall(out);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(out, "Stopping 'korvo'...\n" + c.last_line);
    // A service that stops after 1500 ms makes uninstall wait at least that long; one that ignores
    // Stop makes it wait through every poll.
    EXPECT_GE(took, c.at_least);
    EXPECT_FALSE(standin::registry_key_exists(kSourceKey));
    const auto record = standin::read_service_record("korvo");
    if (c.stops) {
      EXPECT_LT(took, 9s);
      EXPECT_FALSE(record);
      // The last status the fake service reported is STOPPED, so the record was removed only after
      // the stop.
      const auto journal = standin::read_status_journal("korvo");
      ASSERT_FALSE(journal.empty());
      EXPECT_EQ(journal.back().state, SERVICE_STOPPED);
    } else {
      ASSERT_TRUE(record);
      EXPECT_TRUE(record->marked_for_delete);
      EXPECT_EQ(record->state, SERVICE_RUNNING);
    }
  }
}

TEST_F(ServiceUninstall, FailuresLeaveTheEventLogSourceAlone) {
  struct Case {
    const char* name;
    bool installed;
    bool elevated;
    std::string error;
  };
  const Case cases[] = {
      {"nothing installed", false, true,
       "cannot open the service (is it installed?): The specified service does not exist as an "
       "installed service."},
      {"not elevated", true, false,
       "cannot open the service (is it installed?): Access is denied."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no service record and with elevation on, since the previous case may
    // have turned it off.
    fs::remove_all(sim_.dir() / "services");
    set_elevated(true);
    std::string out;
    if (c.installed) {
      ASSERT_TRUE(install(config_, out));
    } else {
      // With nothing installed, the source is registered directly, so there is a key whose
      // survival can be checked.
      ASSERT_TRUE(register_event_source(exe_));
    }
    // Elevation changes only after setup, so install and registration themselves succeed.
    set_elevated(c.elevated);
    const auto r = uninstall(out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(standin::registry_key_exists(kSourceKey));
    // The record exists afterwards exactly when the case installed one.
    EXPECT_EQ(standin::read_service_record("korvo").has_value(), c.installed);
  }
}

}  // namespace
}  // namespace korvo
