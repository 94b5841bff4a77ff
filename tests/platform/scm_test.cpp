// The simulated Service Control Manager: the service records and their error
// codes, elevation, and real service processes (korvo-test-sc fake-service)
// started, controlled, deleted and crashed through it.
#ifndef _WIN32

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "platform/service.h"
#include "platform/standin.h"
#include "platform/text.h"
#include "winsim.h"

namespace {

using standin::StatusReport;

// The driver's exit code and everything it wrote. exit_code stays -1 when the pipe cannot be
// opened or the process does not exit normally.
struct Run {
  int exit_code = -1;
  std::string output;
};

// Wraps the string in single quotes for the shell, so blanks in it do not split it.
std::string quoted(const std::string& s) {
  return "'" + s + "'";
}

// Runs korvo-test-sc with the given arguments (already shell-quoted).
Run sc(const std::string& args) {
  Run run;
  // stderr is merged into stdout, so the driver's error messages also end up in output.
  FILE* pipe = popen((quoted(TEST_SC) + " " + args + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) run.output += buffer;
  const int status = pclose(pipe);
  // pclose returns the wait status. Only a normal exit yields its code; a process ended by a
  // signal gives -1.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as bytes; a missing file gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Scm : public ::testing::Test {
 protected:
  void SetUp() override {
    // The "elevated" marker file grants administrative rights in the simulation; a test can remove
    // it to act as an ordinary user.
    std::ofstream(sim_.dir() / "elevated").put('\n');
    standin::clear_journal();
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr) << GetLastError();
  }
  void TearDown() override {
    // The start hook is cleared first, so a hook set by one test never runs in another. Then each
    // kept service handle is closed before the manager.
    standin::set_start_service_hook({});
    for (SC_HANDLE h : handles_) CloseServiceHandle(h);
    CloseServiceHandle(manager_);
  }

  // Records non-null handles for TearDown to close and passes null through, so callers can still
  // check the failure.
  SC_HANDLE keep(SC_HANDLE h) {
    if (h != nullptr) handles_.push_back(h);
    return h;
  }

  SC_HANDLE create(const std::string& name, const std::string& command_line,
                   LPCWSTR account = nullptr, LPCWSTR password = nullptr,
                   DWORD type = SERVICE_WIN32_OWN_PROCESS, DWORD start = SERVICE_DEMAND_START,
                   DWORD error_control = SERVICE_ERROR_NORMAL) {
    const auto wide_name = platform::to_wide(name);
    const auto wide_line = platform::to_wide(command_line);
    // Display name, load-order group, tag and dependencies are passed as null.
    return keep(CreateServiceW(manager_, wide_name.c_str(), nullptr, SERVICE_ALL_ACCESS, type,
                               start, error_control, wide_line.c_str(), nullptr, nullptr, nullptr,
                               account, password));
  }

  // A service whose program is korvo-test-sc playing a service.
  SC_HANDLE create_fake(const std::string& name, const std::string& options = "") {
    // The program path is quoted, so blanks in TEST_SC do not split it. Options are appended as
    // given, which is why callers start them with a blank.
    return create(name, "\"" + std::string(TEST_SC) + "\" fake-service " + name + options);
  }

  SC_HANDLE open(const std::string& name, DWORD access) {
    const auto wide = platform::to_wide(name);
    return keep(OpenServiceW(manager_, wide.c_str(), access));
  }

  static SERVICE_STATUS_PROCESS query(SC_HANDLE service) {
    // If the query fails, the test is marked failed and a zeroed status is returned.
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    EXPECT_TRUE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO,
                                     reinterpret_cast<LPBYTE>(&status), sizeof status, &needed))
        << GetLastError();
    return status;
  }

  // Polls done every 20 ms. done is checked before the deadline, so a condition that already holds
  // never sleeps, and false means only a timeout.
  static bool wait_for(const std::function<bool()>& done, int seconds = 15) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Waits up to 15 seconds for the reported current state to equal state.
  static bool wait_state(SC_HANDLE service, DWORD state) {
    return wait_for([&] { return query(service).dwCurrentState == state; });
  }

  Winsim sim_;
  SC_HANDLE manager_ = nullptr;
  std::vector<SC_HANDLE> handles_;
};

// The error of a call that must fail, or 0 when it succeeded.
template <typename T>
DWORD error_of(T result) {
  // Works for BOOL results and handles alike. The error is read straight after the call, before
  // another call could replace it.
  return result ? 0 : GetLastError();
}

TEST(ScmUnreachable, WithoutTheSimulatedMachineNothingAnswers) {
  // With KORVO_WINSIM unset, there is no simulated machine for the calls to reach.
  unsetenv("KORVO_WINSIM");
  standin::clear_journal();
  EXPECT_EQ(error_of(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)),
            RPC_S_SERVER_UNAVAILABLE);
  WCHAR name[] = u"korvo";
  const SERVICE_TABLE_ENTRYW table[] = {{name, [](DWORD, LPWSTR*) {}}, {nullptr, nullptr}};
  EXPECT_EQ(error_of(StartServiceCtrlDispatcherW(table)), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  // Both failing calls are still journaled: the first entry carries the requested access in hex,
  // and the last names the dispatcher call.
  const auto journal = standin::journal_entries();
  EXPECT_EQ(journal.front(), "OpenSCManagerW(0x1)");
  EXPECT_EQ(journal.back(), "StartServiceCtrlDispatcherW");
}

TEST_F(Scm, RecordsAndCodes) {
  ASSERT_NE(create("korvo", "\"/opt/k dir/korvo\" service --config \"/etc/k dir/k.toml\"",
                   u".\\plant", u"s3cret-pw"),
            nullptr);
  ASSERT_NE(create("never-connects", "/bin/true"), nullptr);
  ASSERT_NE(create("no-program", "/nonexistent/korvo service"), nullptr);
  struct Case {
    const char* label;
    std::function<DWORD()> call;
    DWORD error;
  };
  // The cases run in order against the three services created above. For example, creating "KORVO"
  // collides with "korvo" because names compare without regard to case.
  const Case cases[] = {
      {"create twice (any case)", [&] { return error_of(create("KORVO", "/bin/true")); },
       ERROR_SERVICE_EXISTS},
      {"open a missing service", [&] { return error_of(open("nope", SERVICE_QUERY_STATUS)); },
       ERROR_SERVICE_DOES_NOT_EXIST},
      {"open in another case", [&] { return error_of(open("Korvo", SERVICE_QUERY_STATUS)); }, 0},
      {"invalid service type",
       [&] { return error_of(create("t", "/bin/true", nullptr, nullptr, 0x40)); },
       ERROR_INVALID_PARAMETER},
      {"invalid start type",
       [&] {
         // A start type outside the defined values is refused just like a bad service type or
         // error control.
         return error_of(create("t", "/bin/true", nullptr, nullptr, SERVICE_WIN32_OWN_PROCESS, 9));
       },
       ERROR_INVALID_PARAMETER},
      {"invalid error control",
       [&] {
         return error_of(create("t", "/bin/true", nullptr, nullptr, SERVICE_WIN32_OWN_PROCESS,
                                SERVICE_AUTO_START, 4));
       },
       ERROR_INVALID_PARAMETER},
      {"invalid name", [&] { return error_of(create("a\\b", "/bin/true")); }, ERROR_INVALID_NAME},
      {"control a stopped service",
       [&] {
         SERVICE_STATUS status{};
         // korvo was created but never started, so a stop finds nothing running.
         return error_of(
             ControlService(open("korvo", SERVICE_STOP), SERVICE_CONTROL_STOP, &status));
       },
       ERROR_SERVICE_NOT_ACTIVE},
      {"a control ControlService cannot send",
       [&] {
         SERVICE_STATUS status{};
         // Shutdown is a control that ControlService cannot send, so it is refused even with full
         // access.
         return error_of(
             ControlService(open("korvo", SERVICE_ALL_ACCESS), SERVICE_CONTROL_SHUTDOWN, &status));
       },
       ERROR_INVALID_SERVICE_CONTROL},
      {"query into a short buffer",
       [&] {
         // SERVICE_STATUS_PROCESS is nine DWORDs, 36 bytes. A 28-byte buffer is refused, and
         // needed reports the full size.
         BYTE buffer[28];
         DWORD needed = 0;
         const BOOL ok = QueryServiceStatusEx(open("korvo", SERVICE_QUERY_STATUS),
                                              SC_STATUS_PROCESS_INFO, buffer, 28, &needed);
         EXPECT_EQ(needed, 36u);
         return error_of(ok);
       },
       ERROR_INSUFFICIENT_BUFFER},
      {"start without the right",
       [&] { return error_of(StartServiceW(open("korvo", SERVICE_QUERY_STATUS), 0, nullptr)); },
       ERROR_ACCESS_DENIED},
      {"start a missing program",
       [&] { return error_of(StartServiceW(open("no-program", SERVICE_START), 0, nullptr)); },
       ERROR_FILE_NOT_FOUND},
      {"a process that ends before connecting",
       [&] { return error_of(StartServiceW(open("never-connects", SERVICE_START), 0, nullptr)); },
       ERROR_PROCESS_ABORTED},
  };
  for (const auto& c : cases) {
    // Each case's label is printed on a mismatch, so the failing entry can be found.
    EXPECT_EQ(c.call(), c.error) << c.label;
  }
  // A process that exits before connecting leaves its record with the same error as the one
  // StartServiceW reported.
  EXPECT_EQ(standin::read_service_record("never-connects")->win32_exit_code, ERROR_PROCESS_ABORTED);

  // Records are found without regard to case but keep the name as created. With no display name
  // given, the display name equals the name.
  const auto record = standin::read_service_record("KORVO");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->name, "korvo");
  EXPECT_EQ(record->display_name, "korvo");
  // The command line is stored verbatim, quotes included.
  EXPECT_EQ(record->command_line, "\"/opt/k dir/korvo\" service --config \"/etc/k dir/k.toml\"");
  EXPECT_EQ(record->type, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(record->start_type, SERVICE_DEMAND_START);
  EXPECT_EQ(record->account, ".\\plant");
  EXPECT_TRUE(record->password_given);
  EXPECT_EQ(record->state, SERVICE_STOPPED);
  WCHAR text[] = u"Bridges a local OPC DA server.";
  SERVICE_DESCRIPTIONW description{text};
  // A description set after creation is written into the record.
  ASSERT_TRUE(ChangeServiceConfig2W(open("korvo", SERVICE_CHANGE_CONFIG),
                                    SERVICE_CONFIG_DESCRIPTION, &description));
  EXPECT_EQ(standin::read_service_record("korvo")->description, "Bridges a local OPC DA server.");
  EXPECT_FALSE(standin::read_service_record("never-connects")->password_given);
  // Only that a password was given is kept, never the password.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(sim_.dir())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(slurp(entry.path()).find("s3cret"), std::string::npos) << entry.path();
    }
  }
}

TEST_F(Scm, WithoutElevationOnlyReadingIsAllowed) {
  ASSERT_NE(create("korvo", "/bin/true"), nullptr);
  // Removing the marker drops elevation for handles opened from now on: a manager asking to create
  // services is refused, while a plain connect is not.
  std::filesystem::remove(sim_.dir() / "elevated");
  EXPECT_EQ(
      error_of(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE)),
      ERROR_ACCESS_DENIED);
  SC_HANDLE user = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(user, nullptr);
  const struct {
    DWORD access;
    DWORD error;
  } cases[] = {
      {SERVICE_QUERY_STATUS, 0},
      {SERVICE_QUERY_STATUS | SERVICE_INTERROGATE, 0},
      {SERVICE_START, ERROR_ACCESS_DENIED},
      {SERVICE_QUERY_STATUS | SERVICE_STOP, ERROR_ACCESS_DENIED},
      {DELETE, ERROR_ACCESS_DENIED},
      {SERVICE_CHANGE_CONFIG, ERROR_ACCESS_DENIED},
      {SERVICE_ALL_ACCESS, ERROR_ACCESS_DENIED},
  };
  // An ordinary user is granted only query and interrogate rights. Any request that includes
  // start, stop, delete or configuration rights, or all access, is refused as a whole.
  for (const auto& c : cases) {
    SC_HANDLE h = OpenServiceW(user, u"korvo", c.access);
    EXPECT_EQ(error_of(h), c.error) << std::hex << c.access;
    if (h != nullptr) CloseServiceHandle(h);
  }
  // A missing service is reported as missing, whatever the rights asked.
  EXPECT_EQ(error_of(OpenServiceW(user, u"nope", SERVICE_STOP | DELETE)),
            ERROR_SERVICE_DOES_NOT_EXIST);
  CloseServiceHandle(user);
}

TEST_F(Scm, ServiceProcessStartedControlledDeletedAndStopped) {
  SC_HANDLE service = create_fake("fake");
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
  // The state is polled until RUNNING, because StartServiceW does not wait for it.
  ASSERT_TRUE(wait_state(service, SERVICE_RUNNING));
  const auto running = query(service);
  EXPECT_EQ(running.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  EXPECT_GT(running.dwProcessId, 0u);
  // A second start of a running service is refused.
  EXPECT_EQ(error_of(StartServiceW(service, 0, nullptr)), ERROR_SERVICE_ALREADY_RUNNING);

  SERVICE_STATUS status{};
  // Not among the controls accepted: refused, with the current status.
  EXPECT_EQ(error_of(ControlService(service, SERVICE_CONTROL_PAUSE, &status)),
            ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  // Delivered: the handler's result comes back, a failure as the error.
  EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_INTERROGATE, &status));
  // 200 lies in the user-defined control range and reaches the fake's handler, which does not
  // implement it.
  EXPECT_EQ(error_of(ControlService(service, 200, &status)), ERROR_CALL_NOT_IMPLEMENTED);

  // Deleting a running service marks it; the record goes at SERVICE_STOPPED.
  ASSERT_TRUE(DeleteService(service));
  EXPECT_TRUE(standin::read_service_record("fake")->marked_for_delete);
  // Once a service is marked, its name stays taken until the record goes: a second delete, a new
  // service of that name and a start are all refused with the same error.
  EXPECT_EQ(error_of(DeleteService(service)), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(error_of(create("fake", "/bin/true")), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(error_of(StartServiceW(service, 0, nullptr)), ERROR_SERVICE_MARKED_FOR_DELETE);

  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  // The record disappears once the service has reported SERVICE_STOPPED, and the open handle still
  // answers with that last state.
  ASSERT_TRUE(wait_for([] { return !standin::read_service_record("fake"); }));
  EXPECT_EQ(query(service).dwCurrentState, SERVICE_STOPPED);
  // The status journal holds each report the service made, looked up here as FAKE to show that
  // case does not matter: start pending with a wait hint, running with the controls checked above,
  // and stopped.
  EXPECT_EQ(standin::read_status_journal("FAKE"),
            (std::vector<StatusReport>{{SERVICE_START_PENDING, 0, 0, 0, 0, 3000, ""},
                                       {SERVICE_RUNNING, 0x5, 0, 0, 0, 0, ""},
                                       {SERVICE_STOPPED, 0, 0, 0, 0, 0, ""}}));
  const auto journal = standin::journal_entries();
  // The stop sent above appears in the call journal with its control code.
  EXPECT_NE(std::find(journal.begin(), journal.end(), "ControlService(fake, 1)"), journal.end());
}

TEST_F(Scm, DriverStopsAServiceThatTakesItsTime) {
  ASSERT_NE(create_fake("slow", " --stop-after 300"), nullptr);
  // The driver runs as a separate process, so this service is started, polled and stopped from
  // outside the test process.
  auto run = sc("start slow");
  ASSERT_EQ(run.exit_code, 0) << run.output;
  run = sc("wait slow RUNNING 10");
  ASSERT_EQ(run.exit_code, 0) << run.output;
  run = sc("stop slow");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  run = sc("wait slow STOPPED 10");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  // wait prints the final status on one line. After the stop, no controls are accepted and the pid
  // is 0.
  EXPECT_EQ(run.output, "STOPPED controls=0x0 win32=0 specific=0 pid=0\n");
  const auto journal = standin::read_status_journal("slow");
  // Four reports: start pending, running, stop pending and stopped. The third carries the wait
  // hint of the slow stop.
  ASSERT_EQ(journal.size(), 4u);
  EXPECT_EQ(journal[2].state, SERVICE_STOP_PENDING);
  EXPECT_EQ(journal[2].wait_hint, 1300u);
  run = sc("control slow 1");
  // Controlling the stopped service fails; the driver exits with 1 and prints the Win32 error as a
  // number.
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.output, "ControlService failed: 1062\n");
}

TEST_F(Scm, CrashedProcessIsRecordedAsAborted) {
  ASSERT_NE(create_fake("crash", " --crash"), nullptr);
  ASSERT_EQ(sc("start crash").exit_code, 0);
  const auto run = sc("wait crash STOPPED 10");
  // The win32 code records that the process ended abnormally while the service was running.
  EXPECT_EQ(run.output, "STOPPED controls=0x0 win32=1067 specific=0 pid=0\n");
  // The SCM's own finding, not a report of the service.
  const auto journal = standin::read_status_journal("crash");
  // The service itself reported only start pending and running, so its journal ends at RUNNING.
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[1].state, SERVICE_RUNNING);
}

TEST_F(Scm, ServiceMainWithoutStoppedFailsTheDispatcher) {
  // The fake's first report fails (an injection its process reads from the
  // shared file), so its service main returns without SERVICE_STOPPED.
  standin::fail_next_shared("SetServiceStatus", ERROR_INVALID_DATA);
  SC_HANDLE service = create_fake("silent");
  // The start still succeeds because the dispatcher connected before its first report failed.
  ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
  // Starting with no controls accepted: a Stop is not delivered.
  SERVICE_STATUS status{};
  EXPECT_EQ(error_of(ControlService(service, SERVICE_CONTROL_STOP, &status)),
            ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  // The refused control still fills status, here with the state from before any successful report.
  EXPECT_EQ(status.dwCurrentState, SERVICE_START_PENDING);
  ASSERT_TRUE(wait_state(service, SERVICE_STOPPED));
  // The service main returned without SERVICE_STOPPED, so the manager records the process as
  // aborted.
  EXPECT_EQ(query(service).dwWin32ExitCode, ERROR_PROCESS_ABORTED);
  const auto journal = standin::read_status_journal("silent");
  // The single entry is the manager's note, because the injection failed the service's only
  // report.
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].note, "the service main returned without reporting SERVICE_STOPPED");
  // The fake's output goes to services/<name>.out under the simulated machine's directory, where
  // both the failed report and the dispatcher's failure are logged.
  const std::string out = slurp(sim_.dir() / "services" / "silent.out");
  EXPECT_NE(out.find("SetServiceStatus(START_PENDING) failed: 13"), std::string::npos) << out;
  EXPECT_NE(out.find("StartServiceCtrlDispatcherW failed: 1460"), std::string::npos) << out;
}

TEST_F(Scm, UnquotedPathWithBlanksRunsTheProgramAtTheFirstBlank) {
  // Builds a path with a blank: "my dir/sc" links to the driver, and a script named "my" sits
  // where the path would be cut at the blank.
  const auto dir = sim_.dir() / "my dir";
  std::filesystem::create_directory(dir);
  std::filesystem::create_symlink(TEST_SC, dir / "sc");
  const auto planted = sim_.dir() / "my";
  // The script writes its arguments to planted-ran in the directory named by KORVO_WINSIM, which
  // the test reads back as sim_.dir(), and exits without connecting.
  std::ofstream(planted) << "#!/bin/sh\necho \"$@\" > \"$KORVO_WINSIM/planted-ran\"\n";
  // Sets the permissions to read, write and execute for the owner only, so the script can be run.
  std::filesystem::permissions(planted, std::filesystem::perms::owner_all);

  // Unquoted, the command line is split at the first blank, so the program run is <dir>/my with
  // the arguments "dir/sc fake-service unquoted".
  ASSERT_NE(create("unquoted", (dir / "sc").string() + " fake-service unquoted"), nullptr);
  // The script exits without connecting a dispatcher, so the start fails as aborted.
  EXPECT_EQ(error_of(StartServiceW(open("unquoted", SERVICE_START), 0, nullptr)),
            ERROR_PROCESS_ABORTED);
  EXPECT_EQ(slurp(sim_.dir() / "planted-ran"), "dir/sc fake-service unquoted\n");

  std::filesystem::remove(sim_.dir() / "planted-ran");
  // Quoted, the whole path names the driver and the service runs normally.
  SC_HANDLE service = create("quoted", "\"" + (dir / "sc").string() + "\" fake-service quoted");
  ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(wait_state(service, SERVICE_RUNNING));
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  ASSERT_TRUE(wait_state(service, SERVICE_STOPPED));
  // The script never ran for the quoted service.
  EXPECT_FALSE(std::filesystem::exists(sim_.dir() / "planted-ran"));
}

// On Windows a start succeeds once the service's dispatcher has connected,
// whatever the service does next. The hook holds StartServiceW back until
// the service has connected and is already stopped (or its process gone),
// so the start is judged only after its pid has been cleared.
TEST_F(Scm, StartSucceedsWhenTheServiceStopsBeforeTheStartLooks) {
  const struct {
    const char* name;
    const char* options;
    DWORD win32_exit_code, service_exit_code;
  } cases[] = {
      {"gives-up", " --stop-at-once", ERROR_SERVICE_SPECIFIC_ERROR, 3},
      {"crashes", " --crash", ERROR_PROCESS_ABORTED, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SC_HANDLE service = create_fake(c.name, c.options);
    ASSERT_NE(service, nullptr);
    bool stopped_first = false;
    // The hook runs inside StartServiceW before the outcome is judged, and blocks there until the
    // record shows SERVICE_STOPPED or 15 seconds pass.
    standin::set_start_service_hook([&] {
      stopped_first = wait_for([&] {
        const auto record = standin::read_service_record(c.name);
        return record && record->state == SERVICE_STOPPED;
      });
    });
    // The start is still a success, because the dispatcher connected before the service stopped.
    EXPECT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    EXPECT_TRUE(stopped_first);
    const auto status = query(service);
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    // gives-up reports service-specific error 3 itself, while the crash leaves the manager's
    // aborted code and no specific code.
    EXPECT_EQ(status.dwWin32ExitCode, c.win32_exit_code);
    EXPECT_EQ(status.dwServiceSpecificExitCode, c.service_exit_code);
    EXPECT_EQ(status.dwProcessId, 0u);
  }
}

TEST_F(Scm, StartGivesUpOnAProcessThatNeverConnects) {
  // Shortens the time a start waits for the dispatcher to connect to 300 ms.
  std::ofstream(sim_.dir() / "service-start-timeout-ms") << "300\n";
  SC_HANDLE service = create("sleeper", "/bin/sleep 30");
  // sleep never connects a dispatcher, so the start gives up once that shortened timeout has
  // passed.
  EXPECT_EQ(error_of(StartServiceW(service, 0, nullptr)), ERROR_SERVICE_REQUEST_TIMEOUT);
  const auto status = query(service);
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  // The timeout is also kept as the stopped service's exit code.
  EXPECT_EQ(status.dwWin32ExitCode, ERROR_SERVICE_REQUEST_TIMEOUT);
}

TEST(ScmServiceSide, OnlyTheLaunchedProcessConnects) {
  // A simulated machine of its own, without the SCM fixture; no service record launched this test
  // process.
  Winsim sim;
  WCHAR name[] = u"korvo";
  const SERVICE_TABLE_ENTRYW table[] = {{name, [](DWORD, LPWSTR*) {}}, {nullptr, nullptr}};
  // Without the marker variable this process is not a service process, so the dispatcher cannot
  // connect.
  EXPECT_EQ(error_of(StartServiceCtrlDispatcherW(table)), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  setenv(standin::kServiceMarker, "other", 1);
  // A marker that names a different service from the table's entry is refused too.
  EXPECT_EQ(error_of(StartServiceCtrlDispatcherW(table)), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  // Named by the marker, but no record started this process.
  setenv(standin::kServiceMarker, "KORVO", 1);
  // KORVO matches the table's korvo regardless of case, so this refusal comes from the missing
  // launch, not from the name.
  EXPECT_EQ(error_of(StartServiceCtrlDispatcherW(table)), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  // Removed again, so later tests in this process are not taken for a service.
  unsetenv(standin::kServiceMarker);
  // Registering a control handler fails as a missing service when this process was not launched as
  // that service.
  EXPECT_EQ(error_of(RegisterServiceCtrlHandlerExW(
                u"korvo", [](DWORD, DWORD, LPVOID, LPVOID) -> DWORD { return 0; }, nullptr)),
            ERROR_SERVICE_DOES_NOT_EXIST);
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 0, 0, 0, 0, 0};
  // A handle that RegisterServiceCtrlHandlerExW never issued, here a pointer to the status itself,
  // is rejected.
  EXPECT_EQ(error_of(SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(&status), &status)),
            ERROR_INVALID_HANDLE);
}

}  // namespace

#endif
