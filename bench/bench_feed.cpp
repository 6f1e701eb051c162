// The page feed under a trading-day load: 1,000 quotes/s over 50 symbols, 200 book
// updates/s and 100 prints/s for the watched symbol, against a state of 50
// instruments, 200 orders and 50 positions. The real pump applies the events; a
// stand-in for the window's thread takes the queue once per display frame and
// serialises what it delivers. Reports CPU time per second of feed (pump thread,
// window thread) and bytes per second to the page, for deltas and for a full
// snapshot at every delivery.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <thread>

#include "gui/page_queue.h"
#include "gui/session.h"
#include "support/channel_streamer.h"

namespace quillon {
namespace {

using Clock = std::chrono::steady_clock;
// Quotes cycle over these 50 symbols. There is one position per symbol, and the 200 orders are
// spread four to a symbol.
constexpr int kSymbols = 50;
constexpr auto kFrame = std::chrono::milliseconds(16);

// CPU time of the calling thread only, so the pump and the window are measured apart; both
// readings must be taken on the same thread.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Builds names like sym(7) = "SYM7", the same form the state and the events use, so events name
// instruments that exist.
std::string sym(int i) {
  return "SYM" + std::to_string(i);
}

// Order i goes on SYM(i % 50) and is a BUY for odd i. Position i is short 100 for even i (i = 0
// gives -100) and long 100 for odd i. Only SYM0 is watched for depth and prints, and every book
// and print below names sym(0).
AppState trading_state() {
  AppState st;
  Account acc;
  acc.id = "ACC-1";
  acc.paper_money = true;
  st.current_account = acc;
  st.accounts = {acc};
  AccountMetrics m;
  m.equity = 100000;
  st.metrics = m;
  for (int i = 0; i < kSymbols; ++i) {
    Instrument in;
    in.id = std::to_string(10000 + i);
    in.symbol = sym(i);
    in.description = "Instrument number " + std::to_string(i);
    in.instrument_type = "STOCK";
    in.currency = "USD";
    st.instruments.push_back(in);
  }
  for (int i = 0; i < 200; ++i) {
    Order o;
    o.order_id = "ord-" + std::to_string(i);
    o.order_chain_id = "chain-" + std::to_string(i);
    o.instrument = sym(i % kSymbols);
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
    p.symbol = sym(i % kSymbols);
    p.quantity = (i % 2 ? 1 : -1) * 100.0;
    p.cost = 10000;
    p.position_key = PositionKey{std::to_string(10000 + i), "pos-" + std::to_string(i)};
    st.positions.push_back(p);
  }
  st.watch_depth({sym(0)}, {});
  st.watch_prints({sym(0)}, {});
  return st;
}

// Ten levels a side: bids step down a cent from 100.00 and asks step up from 100.01. Sizes stay in
// 100..999 and shift with n, so consecutive books differ. For example, n = 0, i = 0 gives bid size
// 100, and n = 1, i = 0 gives ask size 103.
event::DepthUpdate book(uint64_t n) {
  event::DepthUpdate d;
  d.symbol = sym(0);
  for (int i = 0; i < 10; ++i) {
    d.bids.push_back(event::DepthLevel{100.0 - i * 0.01,
                                       static_cast<int64_t>(100 + (n + i) % 900),
                                       {{"NSDQ", 100}, {"ARCA", 200}}});
    d.asks.push_back(event::DepthLevel{100.01 + i * 0.01,
                                       static_cast<int64_t>(100 + (n * 3 + i) % 900),
                                       {{"BATS", 100}, {"EDGX", 300}}});
  }
  return d;
}

// The window's thread: takes the queue once a frame, as the shell does.
class FrameSink : public EventSink {
 public:
  // The thread starts in the body, after every member is initialised, because loop() uses the
  // queue and the flags at once.
  FrameSink() {
    thread_ = std::thread([this] { loop(); });
  }
  ~FrameSink() override { stop(); }
  // Plain events are queued but not counted; only feed notices count towards notices().
  void emit(const std::string& event, Json payload) override {
    queue_.push(event, std::move(payload));
  }
  // run_feed waits until this count reaches the number of events it sent, so it counts one notice
  // per applied event.
  void emit_feed(FeedReader read) override {
    notices_.fetch_add(1, std::memory_order_relaxed);
    queue_.push_feed(std::move(read));
  }
  // Repeat calls are harmless: after the first join, joinable() is false. run_feed calls stop()
  // and the destructor calls it again.
  void stop() {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint64_t notices() const { return notices_.load(); }
  // Written only by the loop thread. They are read only after stop() has joined it.
  uint64_t deliveries = 0, bytes = 0;
  double cpu = 0;

 private:
  // Deadlines are absolute (next += kFrame), so time spent draining does not push later frames
  // back. quit_ is checked only after a sleep, so stop() can wait up to one frame.
  void loop() {
    double cpu0 = thread_cpu_seconds();
    auto next = Clock::now();
    while (!quit_) {
      next += kFrame;
      std::this_thread::sleep_until(next);
      for (auto& r : queue_.take_all()) {
        ++deliveries;
        bytes += r.payload.size();
      }
    }
    // Covers the whole life of the thread; the time spent sleeping uses no CPU.
    cpu = thread_cpu_seconds() - cpu0;
  }
  PageEventQueue queue_;
  std::atomic<bool> quit_{false};
  std::atomic<uint64_t> notices_{0};
  std::thread thread_;
};

// Feeds the load for `seconds`; `snapshots`: every delivery is a full snapshot.
void run_feed(benchmark::State& bs, bool snapshots, double seconds) {
  // A single iteration (Iterations(1)) that is timed by hand.
  for (auto _ : bs) {
    auto gs = std::make_shared<GuiState>();
    gs->state.set(trading_state());
    gs->pump_wait = std::chrono::milliseconds(50);
    auto sink = std::make_shared<FrameSink>();
    auto [tx, rx] = EventChannel::make();
    gs->pump_started();
    // Set by the pump thread as it exits and read only after pump.join().
    std::atomic<double> pump_cpu{0};
    // gs and sink are copied in as shared pointers and rx is moved in. The pump runs under the
    // session generation current at launch.
    std::thread pump([&, gs, sink, rx = std::move(rx)]() mutable {
      double c0 = thread_cpu_seconds();
      run_event_pump(gs, sink, std::make_unique<test::ChannelStreamer>(std::move(rx)),
                     gs->session.generation());
      pump_cpu = thread_cpu_seconds() - c0;
    });
    // A feed without deltas: each delivery asks for the whole state.
    std::atomic<bool> done{false};
    // Exists only in snapshot mode. Every 8 ms it asks the state for a full snapshot, so nearly
    // every delivery carries the whole state.
    std::thread asker;
    if (snapshots) {
      asker = std::thread([&] {
        while (!done) {
          // Dereferences the optional, which holds the state set on entry.
          gs->state.with([](std::optional<AppState>& st) { st->want_snapshot(); });
          std::this_thread::sleep_for(kFrame / 2);
        }
      });
    }

    // 1,300 events a second in 10 ms slices: 10 quotes, 2 books, 1 print.
    auto t0 = Clock::now();
    uint64_t sent = 0, slice = 0;
    while (Clock::now() - t0 < std::chrono::duration<double>(seconds)) {
      for (int i = 0; i < 10; ++i) {
        PriceQuote q;
        // A slice's ten quotes go to ten consecutive symbols, so five slices cover all 50. Slice
        // 7, for example, gives indices 70..79, which are SYM20..SYM29.
        q.symbol = sym(static_cast<int>((slice * 10 + i) % kSymbols));
        // The bid climbs a cent per slice and wraps after 100 slices (one second), ranging over
        // 100.00..100.99; the ask sits a cent above.
        q.bid = 100 + (slice % 100) * 0.01;
        q.ask = q.bid.value() + 0.01;
        q.bid_size = 300;
        tx.send(event::PriceUpdate{q});
      }
      // Two books a slice, each with its own n, so both differ from the book before.
      tx.send(book(slice * 2));
      tx.send(book(slice * 2 + 1));
      tx.send(
          event::Trade{sym(0), static_cast<int64_t>(1700000000000 + slice), 100.0, 100, "NSDQ"});
      // 13 events per slice at 100 slices per second gives 1,300 events a second.
      sent += 13;
      ++slice;
      // An absolute deadline of t0 + 10 ms × slice, so the time taken to send does not stretch the
      // schedule.
      std::this_thread::sleep_until(t0 + std::chrono::milliseconds(10 * slice));
    }
    // Waits for one notice per sent event, capped at 60 s from t0, so a stalled pump cannot hang
    // the run.
    while (sink->notices() < sent && Clock::now() - t0 < std::chrono::seconds(60))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Wall time includes the wait for the backlog to drain, so the rates cover everything sent.
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    // Stops the asker before the pump is torn down; it keeps using gs->state until then.
    done = true;
    if (asker.joinable()) asker.join();
    (void)gs->session.transition(SessionEvent::Disconnect);  // the pump stops
    tx.reset();
    pump.join();
    sink->stop();

    bs.SetIterationTime(wall);
    // Every rate below divides by the same wall time.
    bs.counters["events_per_s"] = sent / wall;
    bs.counters["pump_cpu_ms_per_s"] = pump_cpu * 1e3 / wall;
    bs.counters["window_cpu_ms_per_s"] = sink->cpu * 1e3 / wall;
    bs.counters["deliveries_per_s"] = sink->deliveries / wall;
    bs.counters["kib_per_s"] = sink->bytes / 1024.0 / wall;
  }
}

void BM_FeedDeltas(benchmark::State& bs) {
  run_feed(bs, false, 5.0);
}
// One run, reporting the wall time that run_feed sets.
BENCHMARK(BM_FeedDeltas)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FeedSnapshots(benchmark::State& bs) {
  run_feed(bs, true, 5.0);
}
BENCHMARK(BM_FeedSnapshots)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One delivery's serialisation: a frame's delta against the whole snapshot.
void BM_FrameDelta(benchmark::State& bs) {
  // Draining once before the loop clears what building the state left pending, so each timed take
  // holds only one frame's changes.
  AppState st = trading_state();
  st.take_feed();
  uint64_t n = 0;
  for (auto _ : bs) {
    // Sixteen quotes to successive symbols, about one frame's worth at 1,000 quotes a second.
    for (int i = 0; i < 16; ++i) {
      PriceQuote q;
      q.symbol = sym(static_cast<int>(n++ % kSymbols));
      q.bid = 100;
      st.apply(event::PriceUpdate{q});
    }
    st.apply(book(n));
    st.apply(event::Trade{sym(0), 1, 100.0, 100, "NSDQ"});
    auto m = st.take_feed();
    // DoNotOptimize keeps the serialised string, so the compact_json call is not dropped.
    benchmark::DoNotOptimize(compact_json(m->payload));
  }
}
BENCHMARK(BM_FrameDelta)->Unit(benchmark::kMicrosecond);

void BM_FrameSnapshot(benchmark::State& bs) {
  AppState st = trading_state();
  // Fills the tape with 500 prints and adds one book, so the snapshot carries both.
  for (int i = 0; i < 500; ++i) st.apply(event::Trade{sym(0), i, 100.0, 100, "NSDQ"});
  st.apply(book(1));
  for (auto _ : bs) {
    // Asked again before each take, so every timed take serialises the whole state.
    st.want_snapshot();
    auto m = st.take_feed();
    benchmark::DoNotOptimize(compact_json(m->payload));
  }
}
BENCHMARK(BM_FrameSnapshot)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quillon

BENCHMARK_MAIN();
