/*
 * Starts the korvo binary as a child process with standard output and error on pipes, standard
 * input on /dev/null, an adjusted environment and an optional working directory, and collects what
 * it writes. The constructor forks and keeps the read ends of both pipes. `pump` polls whichever
 * pipes are still open, until a deadline fixed at construction, and appends to `result_`.
 * `read_lines` and `wait` both loop on it. The destructor kills and reaps a child that `wait` did
 * not reap. Temporary directories, a `tmpfile` stream read back as text, and whole-file read and
 * write helpers complete the test support.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

// The parent's environment, which is copied into the child's before the adjustments are applied.
extern char** environ;

namespace clitest {

namespace {

// Builds a sorted list of "NAME=value" entries. It starts from the parent's environment, drops
// KORVO_LOG and KORVO_WINSIM, forces NO_COLOR=1, then applies `options.env`. For example,
// {"KORVO_WINSIM": "/m"} puts that variable back, and {"HOME": nullopt} removes HOME.
std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    // Splits at the first '=', so a value that itself contains '=' stays whole; entries without
    // '=' are dropped.
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  vars.erase("KORVO_LOG");
  vars.erase("KORVO_WINSIM");
  vars["NO_COLOR"] = "1";
  for (const auto& [name, value] : options.env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

Process::Process(const std::vector<std::string>& args, const ProcessOptions& options)
    : deadline_(std::chrono::steady_clock::now() + options.timeout) {
  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps the pipe ends out of the executed program; the copies made by dup2 onto 1 and
  // 2 do not carry the flag and survive.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> argv_text = {KORVO_BINARY};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv and envp are built before the fork, so the child only has to call dup2, open, chdir and
  // execve.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(options);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = options.cwd.string();

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    // 126 for a bad working directory and 127 for a failed exec keep the two failures apart in
    // `exit_code`.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    // Ignored signal dispositions are inherited across execve; restoring the default keeps the
    // test process's own setting from reaching korvo.
    signal(SIGPIPE, SIG_DFL);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent must close the write ends, or reads would never see end-of-file after the child
  // exits.
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
}

// `pid_` stays positive only if `wait` was never called, so an unfinished child is killed and
// reaped here.
Process::~Process() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

// Moves what is available into the result; false when both pipes are closed
// or the time is up.
bool Process::pump(int wait_ms) {
  pollfd fds[2];
  int n = 0;
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (n == 0) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline_ - std::chrono::steady_clock::now())
                        .count();
  // Past the deadline nothing is read; `wait` then sees open pipes and kills the child.
  if (left <= 0) return false;
  // Waits for the shorter of `wait_ms` and the time left.
  const int r = poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long>(left, wait_ms)));
  if (r < 0 && errno != EINTR) return false;
  for (int i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    char buf[65536];
    const ssize_t got = read(fds[i].fd, buf, sizeof buf);
    const bool is_out = fds[i].fd == out_fd_;
    // Zero means end-of-file; it or a read error closes that pipe and marks it -1 so it is no
    // longer polled.
    if (got <= 0) {
      close(fds[i].fd);
      (is_out ? out_fd_ : err_fd_) = -1;
    } else {
      (is_out ? result_.out : result_.err).append(buf, static_cast<std::size_t>(got));
    }
  }
  return true;
}

std::string Process::read_lines(std::size_t lines) {
  auto count = [&] {
    return static_cast<std::size_t>(std::count(result_.out.begin(), result_.out.end(), '\n'));
  };
  // Stops at enough newlines, at the end of standard output, or when `pump` gives up.
  while (count() < lines && out_fd_ >= 0 && pump(100)) {
  }
  return result_.out;
}

// Once the read end is closed, the child's next write to standard output fails with a broken pipe.
void Process::close_out() {
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
}

ProcessResult Process::wait() {
  while (pump(100)) {
  }
  int status = 0;
  if (out_fd_ >= 0 || err_fd_ >= 0) kill(pid_, SIGKILL);  // timed out
  waitpid(pid_, &status, 0);
  pid_ = -1;
  // A child ended by a signal, including the time-out kill, reports -1.
  result_.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result_;
}

ProcessResult run_korvo(const std::vector<std::string>& args, const ProcessOptions& options) {
  Process p(args, options);
  return p.wait();
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "korvo-cli-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so `pattern` then holds the created path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing if removal fails.
  std::filesystem::remove_all(path_, ec);
}

Captured::Captured() : file_(std::tmpfile()) {
  if (file_ == nullptr) throw std::runtime_error("tmpfile failed");
}

Captured::~Captured() {
  std::fclose(file_);
}

// Reads from the start and then seeks back to the old end, so later writes to `file()` still
// append.
std::string Captured::text() const {
  std::fflush(file_);
  const long end = std::ftell(file_);
  std::rewind(file_);
  std::string out;
  char buf[65536];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, file_)) out.append(buf, n);
  std::fseek(file_, end, SEEK_SET);
  return out;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  // The temporary stream is flushed and closed at the end of the statement.
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace clitest
