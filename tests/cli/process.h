#pragma once

// Runs the korvo executable as a user would: arguments, environment,
// working directory, and its standard output, standard error and exit code.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace clitest {

struct ProcessOptions {
  std::filesystem::path cwd;  // empty: the test's own
  // Variables set (or, with no value, removed) on top of the test's
  // environment. KORVO_LOG and KORVO_WINSIM are removed unless given here.
  std::map<std::string, std::optional<std::string>> env;
  std::chrono::milliseconds timeout{60000};
};

struct ProcessResult {
  int exit_code = -1;  // -1: killed by a signal or by the time-out
  std::string out;
  std::string err;
};

// A running korvo process with pipes on its standard output and error.
class Process {
 public:
  Process(const std::vector<std::string>& args, const ProcessOptions& options = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Reads standard output until it holds `lines` complete lines (or ends);
  // returns what was read so far.
  std::string read_lines(std::size_t lines);
  // Closes the reading end of standard output, as `| head` does.
  void close_out();
  // Reads what remains and waits for the end.
  ProcessResult wait();

 private:
  bool pump(int wait_ms);

  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::chrono::steady_clock::time_point deadline_;
  ProcessResult result_;
};

// Starts korvo with the arguments and waits for it.
ProcessResult run_korvo(const std::vector<std::string>& args, const ProcessOptions& options = {});

// A fresh directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A stream for a command's output, read back as text.
class Captured {
 public:
  Captured();
  ~Captured();
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;
  std::FILE* file() const { return file_; }
  std::string text() const;

 private:
  std::FILE* file_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);

}  // namespace clitest
