// The POSIX terminal: termios raw mode, poll on standard input, SIGWINCH for
// size changes, and hooks that put the terminal back when the process dies.
#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "tui/terminal.h"

namespace korvo::tui {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Turns an errno value into the system's message text through the generic category; every error
// this backend returns uses it.
std::string errno_text(int e) {
  return std::error_code(e, std::generic_category()).message();
}

// What the signal handlers need; set before they are installed.
struct termios g_saved {};
// Set once raw mode is in effect and cleared by the first restore_now, so the terminal is put back
// at most once, whichever of leave, a crash signal or std::terminate comes first.
volatile sig_atomic_t g_active = 0;
// Write end of the wake pipe; -1 while no pipe is open, and then wake writes nothing.
int g_wake_write = -1;
// Set by the signal handlers and taken with exchange in poll, so several signals between two polls
// give a single event.
std::atomic<int> g_resized{0};
std::atomic<int> g_stop{0};
// The terminate handler in place before install_handlers; on_terminate chains to it.
std::terminate_handler g_prev_terminate = nullptr;

// On these signals the terminal is restored first and the signal is then passed on to its previous
// disposition.
constexpr std::array kCrashSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Typed Ctrl+C and Ctrl+\ are keys in raw mode; these signals come from
// outside (kill, a closed terminal) and end the session in order.
constexpr std::array kStopSignals = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
// Dispositions found by install_handlers, indexed like the signal arrays, and put back by
// remove_handlers.
struct sigaction g_prev_crash[kCrashSignals.size()];
struct sigaction g_prev_stop[kStopSignals.size()];
struct sigaction g_prev_winch;

// Async-signal-safe: write(2) and tcsetattr(3) only.
void restore_now() {
  // Checking and clearing the flag first makes a second call (leave after a crash hook, or the
  // reverse) do nothing.
  if (!g_active) return;
  g_active = 0;
  // The result is ignored: a signal handler has no way to report a failed write.
  [[maybe_unused]] auto n = ::write(STDOUT_FILENO, kLeaveScreen.data(), kLeaveScreen.size());
  tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
}

// One byte on the pipe makes a ::poll blocked in PosixTerminal::poll return at once, so a flag set
// by a handler is seen now rather than at the time-out. The pipe is non-blocking, so a full pipe
// drops the byte instead of stalling the handler.
void wake() {
  if (g_wake_write >= 0) {
    const char b = 1;
    [[maybe_unused]] auto n = ::write(g_wake_write, &b, 1);
  }
}

void on_crash(int sig, siginfo_t* info, void* context) {
  // restore_now's write and tcsetattr may change errno, and the interrupted code may still read
  // it.
  const int saved_errno = errno;
  restore_now();
  // Hand the signal to whoever had it before (a sanitizer's report, the
  // default core dump).
  for (std::size_t i = 0; i < kCrashSignals.size(); ++i) {
    if (kCrashSignals[i] != sig) continue;
    const struct sigaction& prev = g_prev_crash[i];
    // A previous handler is called directly: with siginfo when it asked for it, else with the
    // number alone. Otherwise the previous disposition is reinstalled and the signal raised again,
    // so its default action runs with the terminal already restored.
    if ((prev.sa_flags & SA_SIGINFO) != 0 && prev.sa_sigaction != nullptr) {
      errno = saved_errno;
      prev.sa_sigaction(sig, info, context);
      return;
    }
    if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler != nullptr) {
      errno = saved_errno;
      prev.sa_handler(sig);
      return;
    }
    sigaction(sig, &prev, nullptr);
    raise(sig);
  }
  errno = saved_errno;
}

// Only sets a flag and wakes poll; the session itself ends when the loop receives the Stop event.
void on_stop(int) {
  g_stop.store(1);
  wake();
}

void on_winch(int) {
  g_resized.store(1);
  wake();
}

// std::abort follows in case the previous handler returns.
void on_terminate() {
  restore_now();
  if (g_prev_terminate != nullptr) g_prev_terminate();
  std::abort();
}

class PosixTerminal final : public Terminal {
 public:
  ~PosixTerminal() override { leave(); }

  // The steps run in order: read the mode, open the wake pipe, store the globals that restore_now
  // and wake read, switch to raw mode, then install the handlers. A failed raw switch closes only
  // the pipe; a failed screen write goes through leave, so nothing stays changed.
  Result<void> enter() override {
    if (entered_) return {};
    struct termios saved {};
    if (tcgetattr(STDIN_FILENO, &saved) != 0) {
      return Error(fmt::format("cannot read the terminal mode: {}", errno_text(errno)));
    }
    int fds[2];
    if (pipe(fds) != 0) return Error(fmt::format("cannot create a pipe: {}", errno_text(errno)));
    for (int fd : fds) {
      // Non-blocking, so neither wake inside a handler nor the draining loop in poll can block;
      // close-on-exec, so child processes do not inherit the pipe.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    wake_read_ = fds[0];
    g_wake_write = fds[1];
    g_saved = saved;

    struct termios raw = saved;
    cfmakeraw(&raw);  // no echo, no line editing, no ISIG (Ctrl+C is a key), no IXON
    // With VMIN 1 and VTIME 0, a read returns as soon as one byte is there.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
      const int e = errno;
      close_pipe();
      return Error(fmt::format("cannot switch the terminal to raw mode: {}", errno_text(e)));
    }
    install_handlers();
    g_active = 1;
    entered_ = true;
    if (auto w = write(kEnterScreen); !w) {
      leave();
      return w;
    }
    return {};
  }

  // entered_ is cleared first, so the destructor after an explicit leave does nothing.
  void leave() override {
    if (!entered_) return;
    entered_ = false;
    restore_now();
    remove_handlers();
    close_pipe();
  }

  TermSize size() override {
    struct winsize ws {};
    // Falls back to 80 by 24 when the ioctl fails or reports a zero width or height.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
      return TermSize{ws.ws_col, ws.ws_row};
    }
    return TermSize{80, 24};
  }

  // The deadline is fixed once, so interrupted waits and reads do not stretch the total wait. Each
  // round checks a stop first, then a resize, then queued keys, so a stop request wins over keys
  // still buffered.
  Result<std::optional<InputEvent>> poll(milliseconds timeout) override {
    const auto deadline = steady_clock::now() + timeout;
    for (;;) {
      if (g_stop.exchange(0) != 0) return std::optional(InputEvent::stop());
      if (g_resized.exchange(0) != 0) return std::optional(InputEvent::resize());
      if (!queue_.empty()) {
        auto e = queue_.front();
        queue_.pop_front();
        return std::optional(InputEvent::of(e));
      }
      const auto now = steady_clock::now();
      if (now >= deadline) return std::optional<InputEvent>();
      // Rounded up: 0.4 ms left becomes a 1 ms wait, not a 0 ms poll that would spin.
      auto wait = std::chrono::ceil<milliseconds>(deadline - now);
      // A lone ESC counts as the key after a short silence.
      if (decoder_.pending()) wait = std::min(wait, milliseconds(30));
      struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_read_, POLLIN, 0}};
      const int n = ::poll(fds, wake_read_ >= 0 ? 2 : 1, static_cast<int>(wait.count()));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error(fmt::format("cannot wait for terminal input: {}", errno_text(errno)));
      }
      // Time-out: a pending partial sequence is emitted, and the loop then checks the deadline
      // again.
      if (n == 0) {
        if (decoder_.pending()) flush_decoder();
        continue;
      }
      if (wake_read_ >= 0 && (fds[1].revents & POLLIN) != 0) {
        // The pipe is emptied so old wake bytes do not end the next wait at once; the flags they
        // signalled are read at the top of the loop.
        char drain[64];
        while (::read(wake_read_, drain, sizeof drain) > 0) {
        }
      }
      // A hang-up or error also leads to a read, so a closed terminal shows as an end of file or a
      // read error instead of a busy loop.
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buf[4096];
        const auto got = ::read(STDIN_FILENO, buf, sizeof buf);
        if (got < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          return Error(fmt::format("cannot read terminal input: {}", errno_text(errno)));
        }
        if (got == 0) return Error("cannot read terminal input: the terminal was closed");
        std::vector<KeyEvent> keys;
        // The decoder keeps an incomplete escape sequence across reads; only finished keys are
        // queued.
        decoder_.feed(std::string_view(buf, static_cast<std::size_t>(got)), keys);
        queue_.insert(queue_.end(), keys.begin(), keys.end());
      }
    }
  }

  // Loops over partial writes; when output is full (EAGAIN) it waits up to 100 ms for room and
  // tries again.
  Result<void> write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const auto n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          struct pollfd out {
            STDOUT_FILENO, POLLOUT, 0
          };
          ::poll(&out, 1, 100);
          continue;
        }
        return Error(fmt::format("cannot write to the terminal: {}", errno_text(errno)));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  void flush_decoder() {
    std::vector<KeyEvent> keys;
    decoder_.flush(keys);
    queue_.insert(queue_.end(), keys.begin(), keys.end());
  }

  void install_handlers() {
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    // SA_NODEFER lets the raise inside on_crash be delivered at once rather than staying blocked
    // while the handler runs.
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sa.sa_sigaction = &on_crash;
    for (std::size_t i = 0; i < kCrashSignals.size(); ++i) {
      sigaction(kCrashSignals[i], &sa, &g_prev_crash[i]);
    }
    struct sigaction plain {};
    sigemptyset(&plain.sa_mask);
    plain.sa_handler = &on_stop;
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
      sigaction(kStopSignals[i], &plain, &g_prev_stop[i]);
    }
    plain.sa_handler = &on_winch;
    sigaction(SIGWINCH, &plain, &g_prev_winch);
    g_prev_terminate = std::set_terminate(&on_terminate);
    // Cleared so a stop or resize from an earlier session is not reported in this one.
    g_stop.store(0);
    g_resized.store(0);
  }

  void remove_handlers() {
    for (std::size_t i = 0; i < kCrashSignals.size(); ++i) {
      sigaction(kCrashSignals[i], &g_prev_crash[i], nullptr);
    }
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
      sigaction(kStopSignals[i], &g_prev_stop[i], nullptr);
    }
    sigaction(SIGWINCH, &g_prev_winch, nullptr);
    std::set_terminate(g_prev_terminate);
    g_prev_terminate = nullptr;
  }

  void close_pipe() {
    // g_wake_write becomes -1 before the close, so a handler that runs in between does not write
    // to a closed descriptor.
    const int w = g_wake_write;
    g_wake_write = -1;
    if (w >= 0) close(w);
    if (wake_read_ >= 0) close(wake_read_);
    wake_read_ = -1;
  }

  bool entered_ = false;
  int wake_read_ = -1;
  // Holds the bytes of an escape sequence still incomplete; queue_ holds decoded keys not yet
  // returned by poll.
  KeyDecoder decoder_;
  std::deque<KeyEvent> queue_;
};

}  // namespace

// Only checks both descriptors; nothing in the terminal changes until enter.
Result<std::unique_ptr<Terminal>> open_terminal() {
  if (isatty(STDIN_FILENO) == 0) return Error("standard input is not a terminal");
  if (isatty(STDOUT_FILENO) == 0) return Error("standard output is not a terminal");
  return std::unique_ptr<Terminal>(std::make_unique<PosixTerminal>());
}

}  // namespace korvo::tui

#endif  // _WIN32
