// The event pump under a steady quote stream: 2,000 PriceUpdates per second against
// a state of 500 instruments, 200 orders and 50 positions. Reports events applied
// per second, CPU time per event and state deliveries to the page per second,
// with the page's own cost per delivery as a parameter (0 and 4 ms).
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "gui/page_queue.h"
#include "gui/session.h"
#include "support/channel_streamer.h"

namespace quillon {
namespace {

using Clock = std::chrono::steady_clock;

// Ten times the instruments of the feed benchmark, each with a quote in prices. EASY_TO_BORROW is
// "false" when i is a multiple of 3 (i = 0, 3, ...). Orders cover SYM0..SYM199 and positions
// SYM0..SYM49. Nothing is watched for depth or prints.
AppState big_state() {
  AppState st;
  Account acc;
  acc.id = "ACC-1";
  acc.paper_money = true;
  st.current_account = acc;
  st.accounts = {acc};
  AccountMetrics m;
  m.equity = 100000;
  st.metrics = m;
  for (int i = 0; i < 500; ++i) {
    Instrument in;
    in.id = std::to_string(10000 + i);
    in.symbol = "SYM" + std::to_string(i);
    in.description = "Instrument number " + std::to_string(i);
    in.instrument_type = "STOCK";
    in.currency = "USD";
    in.precision = 2;
    in.lot_size = 1;
    in.additional_fields =
        std::map<std::string, std::string>{{"EASY_TO_BORROW", i % 3 ? "true" : "false"}};
    st.instruments.push_back(in);
    PriceQuote q;
    q.symbol = *in.symbol;
    q.bid = 100 + i;
    q.ask = 100.05 + i;
    q.last = 100.02 + i;
    // Keyed by symbol, so each PriceUpdate for SYMk meets an existing quote.
    st.prices[q.symbol] = q;
  }
  for (int i = 0; i < 200; ++i) {
    Order o;
    o.order_id = "ord-" + std::to_string(i);
    o.order_chain_id = "chain-" + std::to_string(i);
    o.version = 1;
    o.instrument = "SYM" + std::to_string(i % 500);
    o.side = i % 2 ? "BUY" : "SELL";
    o.order_type = "LIMIT";
    o.status = "WORKING";
    o.tif = "DAY";
    o.quantity = 100;
    o.limit_price = 101.25;
    o.issue_time = "2024-07-01T14:00:00Z";
    st.orders.push_back(o);
  }
  for (int i = 0; i < 50; ++i) {
    Position p;
    p.symbol = "SYM" + std::to_string(i);
    p.quantity = (i % 2 ? 1 : -1) * 100.0;
    p.cost = 10000;
    p.position_key = PositionKey{std::to_string(10000 + i), "pos-" + std::to_string(i)};
    st.positions.push_back(p);
  }
  return st;
}

// Stands in for the window's thread: drains the page queue whenever told to,
// serialising what it delivers and spending `page_cost` per delivered snapshot.
class PageThreadSink : public EventSink {
 public:
  // The drain thread starts once page_cost_ and the rest are set.
  explicit PageThreadSink(std::chrono::microseconds page_cost) : page_cost_(page_cost) {
    thread_ = std::thread([this] { loop(); });
  }
  // quit_ is set under the lock so the waiting thread cannot miss it. The loop still drains
  // anything pending before it returns.
  ~PageThreadSink() override {
    {
      std::lock_guard lk(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void emit(const std::string& event, Json payload) override {
    // wake() runs only when push returns true. When push returns false no signal is sent, and the
    // item waits for the drain thread's next take_all.
    if (queue_.push(event, std::move(payload))) wake();
  }
  void emit_feed(FeedReader read) override {
    // Counts feed notices; run_pump compares this with the number of events sent.
    emitted_.fetch_add(1, std::memory_order_relaxed);
    if (queue_.push_feed(std::move(read))) wake();
  }
  uint64_t emitted() const { return emitted_.load(); }
  uint64_t delivered() const { return delivered_.load(); }
  uint64_t bytes() const { return bytes_.load(); }

 private:
  // pending_ is set under mu_ before notifying, so a wake sent while the loop is draining is not
  // lost.
  void wake() {
    {
      std::lock_guard lk(mu_);
      pending_ = true;
    }
    cv_.notify_one();
  }
  // pending_ is cleared before the drain, so a push during a drain sets it again and causes
  // another pass. The loop exits only once quit_ is set and nothing is pending.
  void loop() {
    for (;;) {
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return pending_ || quit_; });
        if (quit_ && !pending_) return;
        pending_ = false;
      }
      for (auto& r : queue_.take_all()) {
        // Other events are taken off the queue but not counted.
        if (r.event == "state-update" || r.event == "state-delta") {
          delivered_.fetch_add(1);
          bytes_.fetch_add(r.payload.size());
          // Sleeps for the page's cost per delivery, holding up the next drain so more can pile up
          // behind it.
          if (page_cost_.count()) std::this_thread::sleep_for(page_cost_);
        }
      }
    }
  }
  std::chrono::microseconds page_cost_;
  PageEventQueue queue_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Both are guarded by mu_.
  bool pending_ = false, quit_ = false;
  std::atomic<uint64_t> emitted_{0}, delivered_{0}, bytes_{0};
  std::thread thread_;
};

// CPU time of every thread in the process: the feeder, the pump and the drain thread together.
double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Runs the real pump for `seconds`, fed at `rate` events/s (0: as fast as possible).
void run_pump(benchmark::State& bs, int rate, std::chrono::microseconds page_cost, double seconds) {
  for (auto _ : bs) {
    auto gs = std::make_shared<GuiState>();
    gs->state.set(big_state());
    gs->pump_wait = std::chrono::milliseconds(50);
    auto sink = std::make_shared<PageThreadSink>(page_cost);
    auto [tx, rx] = EventChannel::make();
    gs->pump_started();
    std::thread pump(run_event_pump, gs, sink,
                     std::make_unique<test::ChannelStreamer>(std::move(rx)),
                     gs->session.generation());

    // CPU is measured from the first send and runs past t1 through teardown.
    double cpu0 = process_cpu_seconds();
    auto t0 = Clock::now();
    uint64_t sent = 0;
    auto end = t0 + std::chrono::duration<double>(seconds);
    // With a rate, the clock alone ends the loop. Saturated (rate 0), it sends 20,000 events back
    // to back and ignores the clock.
    const uint64_t batch = rate > 0 ? UINT64_MAX : 20000;  // saturated: a fixed backlog
    while (sent < batch && (rate == 0 || Clock::now() < end)) {
      PriceQuote q;
      q.symbol = "SYM" + std::to_string(sent % 500);
      q.bid = 100 + (sent % 1000) * 0.01;
      tx.send(event::PriceUpdate{q});
      ++sent;
      if (rate > 0)
        std::this_thread::sleep_until(t0 + std::chrono::microseconds(sent * 1000000 / rate));
    }
    // Let the pump finish what was sent, then stop it.
    while (sink->emitted() < sent && Clock::now() < t0 + std::chrono::seconds(60))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // t1 is taken before teardown, so the wall time leaves teardown out.
    auto t1 = Clock::now();
    (void)gs->session.transition(SessionEvent::Disconnect);  // the pump stops
    tx.reset();
    pump.join();
    // Lets the drain thread finish deliveries already under way before CPU is read: 13 ms at a 4
    // ms page cost.
    std::this_thread::sleep_for(page_cost * 2 + std::chrono::milliseconds(5));
    double cpu = process_cpu_seconds() - cpu0;
    double wall = std::chrono::duration<double>(t1 - t0).count();

    bs.SetIterationTime(wall);
    bs.counters["events_sent"] = static_cast<double>(sent);
    bs.counters["events_applied_per_s"] = sink->emitted() / wall;
    // max(1, ...) avoids dividing by zero when nothing was emitted.
    bs.counters["cpu_us_per_event"] = cpu * 1e6 / std::max<uint64_t>(1, sink->emitted());
    // For example, 1.5 s of CPU over 3 s of wall time is 0.5 of a core.
    bs.counters["cpu_cores_busy"] = cpu / wall;
    bs.counters["deliveries_per_s"] = sink->delivered() / wall;
    // The average payload per delivery, or 0 when there were none.
    bs.counters["delivery_kib"] =
        sink->delivered() ? sink->bytes() / 1024.0 / sink->delivered() : 0;
  }
}

void BM_PumpSteady2000(benchmark::State& bs) {
  run_pump(bs, 2000, std::chrono::microseconds(bs.range(0)), 3.0);
}
// A page cost of 0 or 4,000 µs (4 ms) per delivery.
BENCHMARK(BM_PumpSteady2000)
    ->Arg(0)
    ->Arg(4000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// With rate 0 the 2 s is ignored; the fixed backlog of 20,000 sets the length.
void BM_PumpSaturated(benchmark::State& bs) {
  run_pump(bs, 0, std::chrono::microseconds(bs.range(0)), 2.0);
}
BENCHMARK(BM_PumpSaturated)
    ->Arg(0)
    ->Arg(4000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The pieces of one event's cost.
void BM_ApplyPriceUpdate(benchmark::State& bs) {
  AppState st = big_state();
  uint64_t i = 0;
  for (auto _ : bs) {
    PriceQuote q;
    q.symbol = "SYM" + std::to_string(i++ % 500);
    q.bid = 1.0;
    // Cycles through all 500 symbols, so every update hits an existing quote.
    benchmark::DoNotOptimize(st.apply(event::PriceUpdate{q}));
  }
}
BENCHMARK(BM_ApplyPriceUpdate);

void BM_CopyState(benchmark::State& bs) {
  AppState st = big_state();
  for (auto _ : bs) {
    // The cost of one full copy of the 500-instrument state.
    AppState copy = st;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyState)->Unit(benchmark::kMicrosecond);

void BM_SerialiseSnapshot(benchmark::State& bs) {
  AppState st = big_state();
  for (auto _ : bs) {
    Json payload = Json::object();
    // Wraps the snapshot under "state" before serialising it.
    payload["state"] = st.snapshot();
    benchmark::DoNotOptimize(compact_json(payload));
  }
}
BENCHMARK(BM_SerialiseSnapshot)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quillon

BENCHMARK_MAIN();
