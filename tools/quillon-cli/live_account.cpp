/*
 * Keeps an AppState and an OrderDesk current from a broker stream on a pump thread, and lets the
 * command line's trading code read and wait on them under one mutex. start launches the stream and
 * then the pump. The pump applies each event, bumps a change counter and notifies the condition
 * variable that wait_until and wait sleep on. The destructor sets stopping_, joins the pump, then
 * waits for the stream's reader.
 */
#include "tools/quillon-cli/live_account.h"

#include <fmt/format.h>

namespace quillon::cli {

namespace {

// How long the pump waits on the stream before it looks whether it should stop.
constexpr std::chrono::milliseconds kPumpWait{200};

}  // namespace

Result<std::unique_ptr<LiveAccount>> LiveAccount::start(BrokerSession& session,
                                                        TradingRules rules) {
  auto started = session.streamer->start();
  if (!started) return started.error();
  std::unique_ptr<LiveAccount> live(new LiveAccount(session.initial_state, rules));
  live->stream_ = std::move(started).value();
  // The receiver is moved out of the stream handle into the pump's lambda, so once the pump
  // returns nothing holds it, which is what lets the reader end.
  EventReceiver events = std::move(live->stream_.events);
  // A raw pointer is captured: the object stays put behind its unique_ptr, and the destructor
  // joins the pump before any member goes away.
  LiveAccount* self = live.get();
  auto pump = OwnedThread::start(
      "cli pump", [self, events = std::move(events)]() mutable { self->pump(std::move(events)); });
  // On failure `live` is destroyed here with pump_ still empty, so the destructor skips the pump's
  // join and only waits for the reader.
  if (!pump) return pump.error();
  live->pump_ = std::move(pump).value();
  return live;
}

LiveAccount::~LiveAccount() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  if (pump_) pump_->join();
  // The reader ends once its receiver is gone (the pump's, just dropped).
  (void)stream_.reader.join_for(std::chrono::seconds(10));
}

void LiveAccount::pump(EventReceiver events) {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
    }
    BrokerEvent ev;
    // The wait is bounded so a stop request is seen within about 200 ms even when no events
    // arrive.
    auto got = events.recv_timeout(kPumpWait, ev);
    if (got == EventChannel::RecvStatus::Timeout) continue;
    std::lock_guard lk(mu_);
    if (got == EventChannel::RecvStatus::Closed) {
      // A reason already set from a ConnectionLost event is kept; a close without one gets the
      // generic text.
      if (ended_.empty()) ended_ = "the broker stream ended";
      changed_.notify_all();
      return;
    }
    if (auto* lost = std::get_if<event::ConnectionLost>(&ev))
      ended_ = lost->reason.empty() ? "the broker ended the connection" : lost->reason;
    bool desk_news =
        std::holds_alternative<event::Orders>(ev) || std::holds_alternative<event::Positions>(ev);
    // The desk observes only when the event changed the state and was an Orders or Positions
    // event.
    if (state_.apply(std::move(ev)) && desk_news)
      (void)desk_.observe(state_, OrderDesk::Clock::now());
    ++changes_;
    changed_.notify_all();
  }
}

bool LiveAccount::wait_until(const std::function<bool(const AppState&)>& ready,
                             std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  // False when the limit ran out, and also when the stream ended first: an ended stream wakes the
  // wait too, so `ready` is checked once more.
  return changed_.wait_for(lk, limit, [&] { return ready(state_) || !ended_.empty(); }) &&
         ready(state_);
}

std::string LiveAccount::ended() {
  std::lock_guard lk(mu_);
  return ended_;
}

bool LiveAccount::with_state(const std::function<void(const AppState&, OrderDesk&)>& f) {
  std::lock_guard lk(mu_);
  f(state_, desk_);
  return true;
}

void LiveAccount::wait(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  uint64_t seen = changes_;
  changed_.wait_for(lk, limit, [&] { return changes_ != seen || !ended_.empty(); });
}

std::string LiveAccount::answered(uint64_t seq, const std::string&, Result<std::string> outcome) {
  std::lock_guard lk(mu_);
  if (outcome) {
    // An empty string means the broker took it; a reply the desk reads as a refusal becomes error
    // text, with a generic reason when the refusal gives none.
    if (auto refused = desk_.answered(seq, *outcome))
      return Error::rejected(refused->empty() ? std::string("refused by the broker") : *refused)
          .display();
    return "";
  }
  // An order whose outcome is unknown may be working: it keeps counting.
  if (outcome.error().kind() != Error::Kind::OutcomeUnknown) desk_.refused(seq);
  return outcome.error().display();
}

}  // namespace quillon::cli
