// The browse dump over 100,000 tags: directly over the load-test tree, and
// through COM over the same tree copied into the test DA server (with and
// without type resolution). Each case runs in a process of its own so that
// its peak memory is its own; without arguments the executable runs every
// case that way.
//
//   bench_browse_dump [direct|com|com-types] [tags]

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "da/com.h"
#include "da/loadsim.h"
#include "platform/opcda.h"
#include "platform/standin.h"
#include "platform/text.h"
#include "testda/testda.h"

// Passed to posix_spawn so each child case runs with this process's environment, including
// anything set before the spawn.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The COM cases register the test device's class factory in process under this class id.
constexpr CLSID kClsid = {
    0x6A1C2F0E, 0x5D3B, 0x4C61, {0x9E, 0x2A, 0x0C, 0x0F, 0xFE, 0xE0, 0xDA, 0x77}};

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    // rfind at position 0 is a starts-with test; atol skips the spaces after the colon and stops
    // at " kB", so "VmHWM:   51234 kB" gives 51234. Without a matching line the result is -1.
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return -1;
}

// The load tree below the current position as a test-server branch.
testda::Branch copy_tree(korvo::DaSource& source, const std::string& name) {
  // Copies depth first from the source's current position. Each branch is entered with browse_down
  // and left with browse_up, so the source is back where it started on return, which the loop over
  // siblings relies on. Any browse failure aborts the process.
  testda::Branch b;
  b.name = platform::to_wide(name);
  b.item_id = b.name;
  auto children = source.browse_children();
  if (!children) std::abort();
  for (const auto& leaf : children->leaves) {
    testda::Leaf l;
    l.name = platform::to_wide(leaf.name);
    l.item_id = platform::to_wide(leaf.item_id);
    l.value = testda::Value::r8(1.0);
    b.leaves.push_back(std::move(l));
  }
  for (const auto& branch : children->branches) {
    if (!source.browse_down(branch.name)) std::abort();
    b.branches.push_back(copy_tree(source, branch.name));
    // The source's item id replaces the name set at the top, so only the root (name "") keeps its
    // name as its id.
    b.branches.back().item_id = platform::to_wide(branch.item_id);
    if (!source.browse_up()) std::abort();
  }
  return b;
}

struct Report {
  double seconds = 0;
  std::uint64_t leaves = 0;
  std::uint64_t branches = 0;
  std::uint64_t bytes = 0;
  long growth_kib = 0;
};

void count_output(const fs::path& path, Report& r) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // A line ending in '/' is a branch, so "Area1/" counts here; an empty line counts as nothing.
    if (!line.empty() && line.back() == '/') ++r.branches;
  }
  r.bytes = fs::file_size(path);
}

int run_case(const std::string& name, std::uint64_t tags) {
  // The pid in the name gives each spawned child its own directory.
  const fs::path dir = fs::temp_directory_path() / ("korvo-bench-dump-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path out = dir / "tree.txt";
  // The same constructor arguments as bench/loadsim.cpp uses, so both benchmarks build the same
  // shape of tree.
  korvo::LoadSimDaSource load(tags, 11, 250, 10);
  if (!load.connect() || !load.browse_to_root()) return 1;
  Report r;

  if (name == "direct") {
    std::FILE* f = std::fopen(out.c_str(), "wb");
    std::setvbuf(f, nullptr, _IOFBF, 8192);
    // Growth is the peak resident size (VmHWM) after the walk minus the resident size before it.
    // The tree, built above, is not in it. Example: 40,000 KiB before and a peak of 52,000 KiB
    // give 12,000.
    const long before = status_kib("VmRSS");
    const auto t0 = std::chrono::steady_clock::now();
    korvo::TreeWriter writer(f);
    korvo::BrowseWalk walk{load, std::nullopt, writer, stderr, 0, 0, 0};
    auto walked = korvo::print_browse_tree(walk, 0);
    // Must run before fclose, since the writer writes into f.
    auto finished = writer.finish();
    std::fclose(f);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.growth_kib = status_kib("VmHWM") - before;
    if (!walked || !finished) return 1;
    // The walk's counter is taken as the leaf count; the branch count comes from the file at 153.
    r.leaves = walk.counter;
  } else {
    // The same tree in the test DA server, registered in process.
    setenv("KORVO_WINSIM", dir.c_str(), 1);
    std::ofstream(dir / "com-registry.ini")
        << "[{6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DA77}]\nprogid = Korvo.BenchDA.1\n";
    standin::reload_registry();
    // The copy is built before timing starts, from the root that browse_to_root set.
    auto device = testda::Device::create(copy_tree(load, ""), false);
    device->edit([](testda::State& s) { s.record_browses = false; });
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    DWORD cookie = 0;
    IClassFactory* factory = device->factory();
    CoRegisterClassObject(kClsid, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    // CoRegisterClassObject holds its own reference, so the factory stays alive until
    // CoRevokeClassObject.
    factory->Release();

    korvo::CliCommand::Browse args;
    args.prog_id = "Korvo.BenchDA.1";
    // Only "com-types" resolves types; any other name except "direct" runs as plain "com".
    args.types = name == "com-types";
    args.out = out;
    std::FILE* err = std::fopen("/dev/null", "w");
    const long before = status_kib("VmRSS");
    const auto t0 = std::chrono::steady_clock::now();
    korvo::Result<void> done;
    {
      korvo::ComDaSource source(korvo::browse_da_config(args));
      done = korvo::browse_dump(source, args, stdout, err);
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.growth_kib = status_kib("VmHWM") - before;
    std::fclose(err);
    CoRevokeClassObject(cookie);
    CoUninitialize();
    if (!done) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), done.error().text().c_str());
      return 1;
    }
    std::ifstream in(out, std::ios::binary);
    std::string line;
    // This case has no walk counter, so leaves are the lines not ending in '/', empty lines
    // included.
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() != '/') ++r.leaves;
    }
  }
  count_output(out, r);
  fs::remove_all(dir);
  std::printf("%-10s %8.3f s  %7llu leaves  %7llu branches  %9llu bytes  growth %ld KiB\n",
              name.c_str(), r.seconds, static_cast<unsigned long long>(r.leaves),
              static_cast<unsigned long long>(r.branches), static_cast<unsigned long long>(r.bytes),
              r.growth_kib);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Base 10; a non-number gives 0 tags.
  const std::uint64_t tags = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  // A spawned child always takes this path, with a case name and the tag count.
  if (argc > 1) return run_case(argv[1], tags);
  int failed = 0;
  for (const char* name : {"direct", "com", "com-types"}) {
    // Anything this process has buffered on stdout appears before the child's line.
    std::fflush(stdout);
    const std::string tag_text = std::to_string(tags);
    char* child_argv[] = {argv[0], const_cast<char*>(name), const_cast<char*>(tag_text.c_str()),
                          nullptr};
    pid_t pid = 0;
    // /proc/self/exe re-runs this binary whatever argv[0] holds. A failed spawn returns 1 at once
    // and skips the remaining cases.
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, child_argv, environ) != 0) return 1;
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal or exiting non-zero counts as a failure, and the other cases
    // still run.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  return failed == 0 ? 0 : 1;
}
