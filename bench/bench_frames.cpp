// Cutting WebSocket frames into messages: time against frame size, for frames a server
// really sends and for hostile ones (openings that never close, deep nesting). The
// cut must stay linear in the frame's size for every shape; the reported complexity
// fit and the bytes per second show it, from 64 KiB up to 16 MiB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "core/dxtrade/ws.h"

namespace quillon::dxtrade {
namespace {

// A batch of quote messages, each "len|json", as the server batches them.
std::string real_frame(size_t size) {
  std::string out;
  for (int i = 0; out.size() < size; ++i) {
    std::string msg = R"({"accountId":"1001","type":"QUOTE","body":[{"symbol":"SYM)" +
                      std::to_string(i % 500) +
                      R"(","bid":190.12,"ask":190.14,"markPrice":190.13,"date":1765900000000}]})";
    out += std::to_string(msg.size()) + "|" + msg;
  }
  return out;
}

std::string repeated(const std::string& unit, size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  return out;
}

std::string unclosed_openings(size_t size) {
  return repeated("{|", size);
}
std::string one_unclosed_opening(size_t size) {
  return std::string(size, '[');
}
std::string lengths_with_openings(size_t size) {
  return repeated("7|{\"a\":\"|", size);
}
std::string deep_nesting(size_t size) {
  size_t half = size / 2;
  return R"(["X",null,)" + std::string(half, '[') + std::string(half, ']') + "]";
}

// Rejected pieces leave one diagnostic line per frame; keep them off the report.
class QuietStderr {
 public:
  QuietStderr() : saved_(::dup(2)) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(null);
  }
  ~QuietStderr() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_;
};

template <std::string (*Make)(size_t)>
void BM_Cut(benchmark::State& state) {
  const std::string frame = Make(static_cast<size_t>(state.range(0)));
  QuietStderr quiet;
  size_t messages = 0;
  for (auto _ : state) {
    AtmosphereFrame f = parse_atmosphere_frame(frame);
    messages += f.messages.size();
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(frame.size()));
  state.SetComplexityN(static_cast<int64_t>(frame.size()));
  state.counters["messages"] =
      benchmark::Counter(static_cast<double>(messages) / state.iterations());
}

#define FRAME_SIZES                   \
  RangeMultiplier(4)                  \
      ->Range(64 << 10, 16 << 20)     \
      ->Unit(benchmark::kMillisecond) \
      ->Complexity(benchmark::oN)

BENCHMARK(BM_Cut<real_frame>)->Name("real_frame")->FRAME_SIZES;
BENCHMARK(BM_Cut<unclosed_openings>)->Name("unclosed_openings")->FRAME_SIZES;
BENCHMARK(BM_Cut<one_unclosed_opening>)->Name("one_unclosed_opening")->FRAME_SIZES;
BENCHMARK(BM_Cut<lengths_with_openings>)->Name("lengths_with_openings")->FRAME_SIZES;
BENCHMARK(BM_Cut<deep_nesting>)->Name("deep_nesting")->FRAME_SIZES;

}  // namespace
}  // namespace quillon::dxtrade

BENCHMARK_MAIN();
