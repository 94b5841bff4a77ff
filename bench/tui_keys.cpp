// Key-to-frame latency of the terminal browser in a folder of 10,000 leaves,
// and the cost of one render plus diff. The test DA server runs in process
// behind the COM client; a scripted terminal of 100x30 hands out the keys and
// stamps the end of each frame's write, and the real clock drives the
// once-a-second refresh as in use.
//
//   bench_tui_keys                 the latency run, then the render benchmark

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "da/com.h"
#include "platform/standin.h"
#include "testda/testda.h"
#include "tui/browser.h"
#include "tui/scripted_terminal.h"
#include "tui/session.h"

namespace {

using namespace korvo::tui;
using Clock = std::chrono::steady_clock;

constexpr CLSID kClsid = {
    0x6A1C2F0E, 0x5D3B, 0x4C61, {0x9E, 0x2A, 0x0C, 0x0F, 0xFE, 0xE0, 0xDA, 0x7A}};

testda::Branch bench_tree() {
  testda::Branch root;
  const auto folder = [](const char* name, int n) {
    testda::Branch b;
    b.name = platform::to_wide(name);
    b.item_id = b.name;
    for (int i = 0; i < n; ++i) {
      testda::Leaf l;
      l.name = platform::to_wide(fmt::format("Tag{:05}", i));
      l.item_id = b.item_id + platform::to_wide(".") + l.name;
      l.canonical = VT_R8;
      l.value = testda::Value::r8(i * 0.5);
      b.leaves.push_back(std::move(l));
    }
    return b;
  };
  root.branches.push_back(folder("Wide", 10'000));
  root.branches.push_back(folder("Some", 300));
  return root;
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct Figures {
  std::vector<double> latencies;  // ms, the 1,000 keys
  double enter_ms = 0, refresh_ms = 0;
  std::size_t full_bytes = 0;
  std::vector<std::size_t> move_bytes;  // frames after Up/Down
  std::size_t frames = 0, total_bytes = 0;
};

Figures run_session() {
  std::string pattern = (std::filesystem::temp_directory_path() / "korvo-bench-XXXXXX").string();
  const std::filesystem::path dir = mkdtemp(pattern.data());
  setenv("KORVO_WINSIM", dir.c_str(), 1);
  std::ofstream(dir / "com-registry.ini")
      << "[{6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DA7A}]\nprogid = Korvo.BenchTui.1\ncategories = DA2\n";
  standin::reload_registry();
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  auto device = testda::Device::create(bench_tree(), false);
  DWORD cookie = 0;
  IClassFactory* factory = device->factory();
  CoRegisterClassObject(kClsid, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
  factory->Release();

  ScriptedTerminal term({100, 30});
  term.keep_output = false;
  std::vector<Key> kinds;  // the key of each step, in order
  const auto add = [&](KeyEvent k) {
    term.key(k);
    kinds.push_back(k.key);
  };
  add(KeyEvent::of(Key::Enter));  // into Wide
  const std::vector<KeyEvent> cycle = [] {
    std::vector<KeyEvent> c = {KeyEvent::of(Key::Home),   KeyEvent::of(Key::End),
                               KeyEvent::of(Key::PageUp), KeyEvent::of(Key::PageDown),
                               KeyEvent::of(Key::Up),     KeyEvent::of(Key::Down),
                               KeyEvent::character(U'a')};
    for (char ch : std::string("P1234567xy")) c.push_back(KeyEvent::character(ch));
    c.push_back(KeyEvent::of(Key::Esc));
    return c;
  }();
  for (std::size_t i = 0; i < 1000; ++i) add(cycle[i % cycle.size()]);
  // The last cycle may end inside the prompt: Esc closes it (a second Esc
  // would end the session; here "q" does).
  const bool prompt_open = [&] {
    bool open = false;
    for (std::size_t i = 1; i < kinds.size(); ++i) {
      if (kinds[i] == Key::Char && !open && i > 0 && kinds[i - 1] == Key::Down) open = true;
      if (kinds[i] == Key::Esc) open = false;
    }
    return open;
  }();
  if (prompt_open) add(KeyEvent::of(Key::Esc));
  const std::size_t refresh_step = kinds.size();
  add(KeyEvent::character(U'r'));
  add(KeyEvent::character(U'q'));

  korvo::DaConfig config;
  config.prog_id = "Korvo.BenchTui.1";
  auto r = browse_loop(korvo::make_com_source(config), {}, dir / "a.csv", term, steady_clock_now());
  if (!r) std::fprintf(stderr, "session failed: %s\n", r.error().text().c_str());

  CoRevokeClassObject(cookie);
  CoUninitialize();
  unsetenv("KORVO_WINSIM");
  std::filesystem::remove_all(dir);

  Figures f;
  const auto& lat = term.key_latencies();
  const auto& writes = term.writes();
  f.frames = writes.size();
  for (auto w : writes) f.total_bytes += w;
  f.full_bytes = writes.empty() ? 0 : writes[0];
  // Step i's key is followed by write i + 1; q ends without a frame.
  if (r && lat.size() >= kinds.size() - 1) {
    f.enter_ms = ms(lat[0]);
    for (std::size_t i = 1; i <= 1000; ++i) {
      f.latencies.push_back(ms(lat[i]));
      if ((kinds[i] == Key::Up || kinds[i] == Key::Down) && i + 1 < writes.size()) {
        f.move_bytes.push_back(writes[i + 1]);
      }
    }
    f.refresh_ms = ms(lat[refresh_step]);
  }
  return f;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// One frame of the 10,000-leaf folder at 200x60, rendered and diffed against
// the frame before (the selection one row further), without DA calls.
void BM_RenderAndDiff200x60(benchmark::State& state) {
  BrowseApp app(nullptr, steady_clock_now());
  app.server_text = "Korvo.BenchTui.1 - korvo test DA server (3.0.7)";
  app.branch_path = {"Wide"};
  app.entries.push_back({EntryKind::Up, "", ""});
  for (int i = 0; i < 10'000; ++i) {
    app.entries.push_back(
        {EntryKind::Leaf, fmt::format("Tag{:05}", i), fmt::format("Wide.Tag{:05}", i)});
  }
  for (std::size_t i = 5000; i < 5100; ++i) {
    app.values[i] = ValueRow{fmt::format("{}", i * 0.5), "Good", "2026-01-01T00:00:00.000Z", false};
  }
  app.status = "10000 leaves (too many to auto-read; showing selected only)";
  app.list_state.selected = 5000;
  Screen prev(200, 60);
  render_browser(app, prev);
  std::size_t bytes = 0;
  for (auto _ : state) {
    app.list_state.selected = *app.list_state.selected == 5000 ? 5001 : 5000;
    Screen next(200, 60);
    render_browser(app, next);
    const std::string out = diff_frames(&prev, next);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
    prev = std::move(next);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderAndDiff200x60)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  const Figures f = run_session();
  std::vector<double> move(f.move_bytes.begin(), f.move_bytes.end());
  std::printf("tui keys in a 10,000-leaf folder (100x30, %zu keys)\n", f.latencies.size());
  std::printf("  latency p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", percentile(f.latencies, 0.5),
              percentile(f.latencies, 0.99), percentile(f.latencies, 1.0));
  std::printf("  enter Wide %.2f ms, r there %.2f ms\n", f.enter_ms, f.refresh_ms);
  std::printf(
      "  bytes: full repaint %zu, one-row move p50 %.0f, mean per frame %.0f (%zu frames)\n",
      f.full_bytes, percentile(move, 0.5),
      f.frames ? static_cast<double>(f.total_bytes) / static_cast<double>(f.frames) : 0.0,
      f.frames);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
