// Encode and decode of a ReadResponse with 10,000 data values (Double value,
// status, source and server timestamps), by this stack's binary codec and,
// side by side when its packages are installed (scripts/setup --bench), by
// node-opcua's own codec (bench/node/ua_codec.mjs). Prints both throughputs
// and their ratio.

#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "opcua/encoding/services.h"

namespace {

// Count of data values in the ReadResponse, used both to build the message and in the printed
// summary.
constexpr int kValues = 10'000;

opcua::ReadResponse make_response() {
  opcua::ReadResponse r;
  r.response_header.timestamp = opcua::DateTime::now();
  r.response_header.request_handle = 1;
  // Read once, so every value shares the same server timestamp while source timestamps step back
  // one tick each (value 3 is three ticks older than now).
  const auto now = opcua::DateTime::now();
  r.results.reserve(kValues);
  for (int i = 0; i < kValues; ++i) {
    opcua::DataValue d(opcua::Variant(i * 0.5), opcua::status::UncertainLastUsableValue);
    d.source_timestamp = opcua::DateTime::from_ticks(now.ticks() - i);
    d.server_timestamp = now;
    r.results.push_back(std::move(d));
  }
  return r;
}

// Encodes into a fresh Encoder and hands back its bytes; gives the message size and the decode
// input outside the timed loops.
std::vector<std::uint8_t> encode_message(const opcua::ReadResponse& r) {
  opcua::Encoder e;
  opcua::encode_message(e, r);
  return e.take();
}

void BM_EncodeReadResponse(benchmark::State& state) {
  const auto response = make_response();
  // The response never changes, so every timed pass writes this many bytes.
  const std::size_t size = encode_message(response).size();
  opcua::Encoder e;  // reused, as a connection reuses its encoder
  for (auto _ : state) {
    // Cleared first so that each pass holds exactly one encoded message.
    e.clear();
    opcua::encode_message(e, response);
    benchmark::DoNotOptimize(e.data());
  }
  // Iterations times message size gives the bytes_per_second counter that Reporter collects.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["message_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_EncodeReadResponse)->Unit(benchmark::kMicrosecond);

void BM_DecodeReadResponse(benchmark::State& state) {
  // Encoded once, before timing, so only decoding is measured.
  const auto bytes = encode_message(make_response());
  for (auto _ : state) {
    // A new DecodedMessage each pass, so no decoded state carries over between passes.
    opcua::DecodedMessage m;
    // Stops the run when the status is not Good or the body is not a ReadResponse.
    if (opcua::decode_message(bytes, m) != opcua::status::Good || !m.get<opcua::ReadResponse>()) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(m.body.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeReadResponse)->Unit(benchmark::kMicrosecond);

// Collects bytes per second per benchmark while printing as usual.
class Reporter : public benchmark::ConsoleReporter {
 public:
  // Keyed by benchmark name; with repetitions the aggregates arrive under suffixed names such as
  // "_median", next to the single runs.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

// The median when repetitions ran, else the single run.
double find_rate(const std::map<std::string, double>& rates, const std::string& name) {
  // With repetitions the median is preferred; 0 when neither name reported a rate, which then
  // prints as 0.0 MB/s.
  if (auto it = rates.find(name + "_median"); it != rates.end()) return it->second;
  if (auto it = rates.find(name); it != rates.end()) return it->second;
  return 0;
}

// Runs the node-opcua side; returns false when it is not installed.
bool run_node(double& encode_rate, double& decode_rate) {
  const std::string dir = KORVO_SOURCE_DIR "/bench/node";
  // When node_modules is absent, test fails, node never runs and the exit status is nonzero.
  const std::string command = "cd '" + dir + "' && test -d node_modules && node ua_codec.mjs";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return false;
  char line[512];
  bool got = false;
  while (std::fgets(line, sizeof line, pipe)) {
    double e = 0, d = 0;
    // Only the line with both rates is taken; any other output of the script is passed through to
    // stdout.
    if (std::sscanf(line, "node-opcua encode_bytes_per_second=%lf decode_bytes_per_second=%lf", &e,
                    &d) == 2) {
      encode_rate = e;
      decode_rate = d;
      got = true;
    } else {
      std::fputs(line, stdout);
    }
  }
  // True only when the script exited with status 0 and a rate line was seen; a later rate line
  // overwrites an earlier one.
  return pclose(pipe) == 0 && got;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // Rates are bytes per second; divided by 1e6 below to print MB/s.
  const double our_encode = find_rate(reporter.rates, "BM_EncodeReadResponse");
  const double our_decode = find_rate(reporter.rates, "BM_DecodeReadResponse");
  std::printf("\nReadResponse, %d data values:\n", kValues);
  std::printf("  korvo      encode %8.1f MB/s   decode %8.1f MB/s\n", our_encode / 1e6,
              our_decode / 1e6);
  double node_encode = 0, node_decode = 0;
  if (run_node(node_encode, node_decode)) {
    std::printf("  node-opcua encode %8.1f MB/s   decode %8.1f MB/s\n", node_encode / 1e6,
                node_decode / 1e6);
    // Above 1 means this codec is faster: 400 MB/s against 100 MB/s prints 4.0x.
    std::printf("  ratio      encode %8.1fx       decode %8.1fx\n", our_encode / node_encode,
                our_decode / node_decode);
  } else {
    std::printf("  node-opcua not installed (scripts/setup --bench)\n");
  }
  return 0;
}
