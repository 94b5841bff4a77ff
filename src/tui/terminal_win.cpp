// The Windows console terminal: console input records without line input,
// echo, processed input or QuickEdit (window records report size changes),
// output through the console's VT processing, written as UTF-16 so that the
// box and arrow characters show on any code page.
#ifdef _WIN32

#include <csignal>
#include <cstdlib>
#include <deque>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "platform/text.h"
#include "platform/win32.h"
#include "tui/terminal.h"

namespace korvo::tui {

namespace {

using std::chrono::milliseconds;

// Reports the numeric code of the thread's last Windows error.
std::string last_error_text() {
  return fmt::format("Windows error {}", static_cast<unsigned long>(GetLastError()));
}

// What the crash hooks need to put the console back.
HANDLE g_in = nullptr;
HANDLE g_out = nullptr;
DWORD g_saved_in = 0;
DWORD g_saved_out = 0;
volatile std::sig_atomic_t g_active = 0;
std::terminate_handler g_prev_terminate = nullptr;
// Handlers returned by std::signal in enter; leave reinstalls them and on_crash passes the signal
// on to them.
void (*g_prev_abort)(int) = SIG_DFL;
void (*g_prev_segv)(int) = SIG_DFL;

// Writes the leave sequence as UTF-16 and restores both saved console modes; the g_active check
// makes repeated calls harmless.
void restore_now() {
  if (!g_active) return;
  g_active = 0;
  DWORD written = 0;
  static constexpr wchar_t kLeave[] = L"\x1b[0m\x1b[?25h\x1b[?1049l";
  WriteConsoleW(g_out, kLeave, static_cast<DWORD>(std::size(kLeave) - 1), &written, nullptr);
  SetConsoleMode(g_in, g_saved_in);
  SetConsoleMode(g_out, g_saved_out);
}

// Any signal other than SIGABRT is passed to the handler saved for SIGSEGV. A saved SIG_IGN is
// replaced by SIG_DFL, so the raise that follows still takes effect.
void on_crash(int sig) {
  restore_now();
  auto prev = sig == SIGABRT ? g_prev_abort : g_prev_segv;
  std::signal(sig, prev == SIG_IGN ? SIG_DFL : prev);
  std::raise(sig);
}

void on_terminate() {
  restore_now();
  if (g_prev_terminate != nullptr) g_prev_terminate();
  std::abort();
}

class ConsoleTerminal final : public Terminal {
 public:
  ConsoleTerminal(HANDLE in, HANDLE out) : in_(in), out_(out) {}
  ~ConsoleTerminal() override { leave(); }

  // The input mode drops line input, echo, processed input (so Ctrl+C arrives as a key), QuickEdit
  // and mouse input, and adds window input for resize records; QuickEdit can only be cleared with
  // the extended-flags bit set.
  Result<void> enter() override {
    if (entered_) return {};
    DWORD in_mode = 0, out_mode = 0;
    if (!GetConsoleMode(in_, &in_mode) || !GetConsoleMode(out_, &out_mode)) {
      return Error(fmt::format("cannot read the console mode: {}", last_error_text()));
    }
    const DWORD raw_in =
        (in_mode & ~(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT |
                     ENABLE_QUICK_EDIT_MODE | ENABLE_MOUSE_INPUT)) |
        ENABLE_WINDOW_INPUT | ENABLE_EXTENDED_FLAGS;
    if (!SetConsoleMode(in_, raw_in)) {
      return Error(fmt::format("cannot set the console input mode: {}", last_error_text()));
    }
    // When VT output cannot be enabled, the input mode is put back before returning, so nothing
    // stays changed.
    if (!SetConsoleMode(out_,
                        out_mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
      const auto text = last_error_text();
      SetConsoleMode(in_, in_mode);
      return Error(fmt::format("cannot enable VT output on the console: {}", text));
    }
    // The crash hooks' globals are filled only after both modes have been set.
    g_in = in_;
    g_out = out_;
    g_saved_in = in_mode;
    g_saved_out = out_mode;
    g_active = 1;
    g_prev_terminate = std::set_terminate(&on_terminate);
    g_prev_abort = std::signal(SIGABRT, &on_crash);
    g_prev_segv = std::signal(SIGSEGV, &on_crash);
    entered_ = true;
    // A failed screen write goes through leave, which restores the modes and the handlers.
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
    std::signal(SIGABRT, g_prev_abort);
    std::signal(SIGSEGV, g_prev_segv);
    std::set_terminate(g_prev_terminate);
  }

  TermSize size() override {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(out_, &info)) return TermSize{80, 24};
    // Measures the visible window, not the buffer: Left 0 and Right 119 give a width of 120. Falls
    // back to 80 by 24 when the query fails.
    return TermSize{info.srWindow.Right - info.srWindow.Left + 1,
                    info.srWindow.Bottom - info.srWindow.Top + 1};
  }

  // Events still queued are returned without waiting. Otherwise one wait and one read of up to 64
  // records; record kinds other than keys and resizes, and keys the mapper rejects, add nothing,
  // so poll can return nothing before the time-out ends.
  Result<std::optional<InputEvent>> poll(milliseconds timeout) override {
    if (!queue_.empty()) return std::optional(take());
    const DWORD wait = WaitForSingleObject(in_, static_cast<DWORD>(timeout.count()));
    if (wait == WAIT_TIMEOUT) return std::optional<InputEvent>();
    if (wait != WAIT_OBJECT_0) {
      return Error(fmt::format("cannot wait for console input: {}", last_error_text()));
    }
    INPUT_RECORD records[64];
    DWORD count = 0;
    if (!ReadConsoleInputW(in_, records, 64, &count)) {
      return Error(fmt::format("cannot read console input: {}", last_error_text()));
    }
    for (DWORD i = 0; i < count; ++i) {
      const INPUT_RECORD& r = records[i];
      if (r.EventType == WINDOW_BUFFER_SIZE_EVENT) {
        queue_.push_back(InputEvent::resize());
      } else if (r.EventType == KEY_EVENT) {
        const KEY_EVENT_RECORD& k = r.Event.KeyEvent;
        KeyEvent e;
        if (mapper_.map(k.wVirtualKeyCode, static_cast<char16_t>(k.uChar.UnicodeChar),
                        k.dwControlKeyState, k.bKeyDown != FALSE, e)) {
          // A held key comes as one record with a repeat count: each is a press.
          for (WORD n = 0; n < (k.wRepeatCount == 0 ? 1 : k.wRepeatCount); ++n) {
            queue_.push_back(InputEvent::of(e));
          }
        }
      }
    }
    if (queue_.empty()) return std::optional<InputEvent>();
    return std::optional(take());
  }

  // Converts to UTF-16 first, then writes in chunks of at most 16384 UTF-16 units; a write that
  // reports 0 units is treated as an error, so the loop cannot spin.
  Result<void> write(std::string_view bytes) override {
    const auto wide = platform::to_wide(bytes);
    const WCHAR* p = wide.data();
    std::size_t left = wide.size();
    while (left > 0) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(left > 16384 ? 16384 : left);
      if (!WriteConsoleW(out_, p, chunk, &written, nullptr) || written == 0) {
        return Error(fmt::format("cannot write to the console: {}", last_error_text()));
      }
      p += written;
      left -= written;
    }
    return {};
  }

 private:
  InputEvent take() {
    auto e = queue_.front();
    queue_.pop_front();
    return e;
  }

  HANDLE in_;
  HANDLE out_;
  bool entered_ = false;
  ConsoleKeyMapper mapper_;
  std::deque<InputEvent> queue_;
};

}  // namespace

Result<std::unique_ptr<Terminal>> open_terminal() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode serves as the test: it fails for a handle redirected to a file or pipe.
  if (in == nullptr || in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode)) {
    return Error("standard input is not a console");
  }
  if (out == nullptr || out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) {
    return Error("standard output is not a console");
  }
  return std::unique_ptr<Terminal>(std::make_unique<ConsoleTerminal>(in, out));
}

}  // namespace korvo::tui

#endif  // _WIN32
