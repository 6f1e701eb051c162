/*
 * Cancels the working orders of the account, or of one symbol, through the broker. It then waits
 * until those cancels show as ended or the wait runs out, and books and sends a market close for
 * each position still held. State is read only inside `seat.with_state`. The orders to cancel and
 * the closes to send are gathered there, and the broker is called after the callback returns.
 * Every accepted step goes to the report's `done` and every refusal or failure to `left`.
 */
#include "core/trading/flatten.h"

#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quillon {

namespace {

// True when no symbol is asked for. Otherwise true only when `s` holds that same symbol, so an
// order or position without one never matches a filter.
bool of_symbol(const std::optional<std::string>& symbol, const std::optional<std::string>& s) {
  return !symbol || s == symbol;
}

// Shows the shares still remaining, not the order's first quantity, with "?" for a missing
// instrument or side.
std::string order_words(const Order& o) {
  return fmt::format("{} {} {}", o.instrument.value_or("?"), o.side.value_or("?"),
                     format_shares(order_remaining(o)));
}

// A position's symbol, or the position code that carries it.
std::optional<std::string> position_symbol(const Position& p) {
  if (p.symbol) return p.symbol;
  if (p.position_key) return p.position_key->position_code;
  return std::nullopt;
}

struct Cancel {
  std::string id;
  std::string words;
};

}  // namespace

// An empty string counts as absent, so an empty chain id falls back to the order id. An order with
// neither yields nullopt and is not cancelled by flatten.
std::optional<std::string> cancel_id(const Order& o) {
  if (o.order_chain_id && !o.order_chain_id->empty()) return o.order_chain_id;
  if (o.order_id && !o.order_id->empty()) return o.order_id;
  return std::nullopt;
}

std::vector<std::string> still_standing(const AppState& st,
                                        const std::optional<std::string>& symbol) {
  std::vector<std::string> out;
  // Unknown positions get a line of their own, so an empty result means flat only when the
  // positions were read.
  if (!st.positions_known())
    out.push_back(fmt::format("positions of {} not known", symbol.value_or("the account")));
  for (const auto& o : st.orders)
    if (order_is_working(o) && of_symbol(symbol, o.instrument))
      out.push_back(
          fmt::format("order {} working ({})", cancel_id(o).value_or("?"), order_words(o)));
  for (const auto& p : st.positions) {
    // Quantities within 1e-9 of zero count as flat here.
    if (!p.quantity || std::abs(*p.quantity) < 1e-9) continue;
    auto sym =
        p.symbol ? p.symbol : (p.position_key ? p.position_key->position_code : std::nullopt);
    if (!of_symbol(symbol, sym)) continue;
    out.push_back(fmt::format("{} {} shares held", sym.value_or("?"), format_shares(*p.quantity)));
  }
  return out;
}

std::string FlattenReport::summary() const {
  std::string out = "Flatten: ";
  out += done.empty() ? std::string("nothing to do") : fmt::format("{}", fmt::join(done, "; "));
  if (!left.empty()) out += fmt::format("; left: {}", fmt::join(left, "; "));
  return out;
}

FlattenReport flatten(TradingSeat& seat, BrokerHandle& broker,
                      const std::optional<std::string>& symbol, const FlattenTiming& timing) {
  FlattenReport report;
  std::string account;
  std::vector<Cancel> cancels;
  bool held = seat.with_state([&](const AppState& st, OrderDesk&) {
    // With no current account the empty string is passed on to each cancel as it is.
    account = st.current_account_id().value_or("");
    for (const auto& o : st.orders)
      if (order_is_working(o) && of_symbol(symbol, o.instrument))
        if (auto id = cancel_id(o)) cancels.push_back({*id, order_words(o)});
  });
  // No state held: nothing is sent and the report says why.
  if (!held) {
    report.left.push_back("not connected");
    return report;
  }

  // Every working order first: a close beside a working order on the same side
  // could take the position past flat.
  std::set<std::string> asked;
  for (const auto& c : cancels) {
    auto answer = broker.cancel_order(account, c.id);
    if (answer) {
      report.done.push_back(fmt::format("cancelled order {} ({})", c.id, c.words));
      // Only accepted cancels are watched below; a refused one stays in `left` and its order may
      // still be working when the closes go.
      asked.insert(c.id);
    } else {
      report.left.push_back(
          fmt::format("order {} ({}): cancel failed: {}", c.id, c.words, answer.error().display()));
    }
  }
  // For example, with the defaults of 10000 ms and 100 ms this makes at most about 100 waits. The
  // closes go ahead once the deadline passes, whether or not the cancels have ended.
  auto deadline = OrderDesk::Clock::now() + timing.cancel_wait;
  for (;;) {
    bool working = false;
    seat.with_state([&](const AppState& st, OrderDesk&) {
      for (const auto& o : st.orders)
        if (order_is_working(o) && asked.count(cancel_id(o).value_or(""))) working = true;
    });
    if (!working || OrderDesk::Clock::now() >= deadline) break;
    seat.wait(timing.poll);
  }

  // Then every position, sized from what is held less what is still closing it.
  struct Close {
    OrderRequest order;
    uint64_t seq;
  };
  std::vector<Close> closes;
  TradingRules rules = seat.rules();
  seat.with_state([&](const AppState& st, OrderDesk& desk) {
    // Without known positions no close is sized, and one line says so.
    if (!st.positions_known()) {
      report.left.push_back(position_unknown(symbol.value_or("the account")));
      return;
    }
    auto now = TradingClock::now();
    for (const auto& p : st.positions) {
      auto sym = position_symbol(p);
      if (!sym || !p.quantity || *p.quantity == 0 || !of_symbol(symbol, sym)) continue;
      auto sized = close_order(st, desk, *sym, 1.0, std::nullopt, now);
      if (auto* refusal = std::get_if<std::string>(&sized)) {
        report.left.push_back(*refusal);
        continue;
      }
      OrderRequest order = std::get<OrderRequest>(sized);
      // Booking on the desk under the lock gives the `seq` that `seat.answered` later ties the
      // broker's answer to.
      auto booked = check_and_book(rules, order, st, desk, now);
      if (auto* refusal = std::get_if<std::string>(&booked)) {
        report.left.push_back(*refusal);
        continue;
      }
      closes.push_back({order, std::get<uint64_t>(booked)});
    }
  });
  // Each close is sent after the lock is released, one at a time, in position order.
  for (auto& c : closes) {
    std::string words =
        fmt::format("{} {}", side_text(c.order.side), format_shares(c.order.quantity));
    std::string failure = seat.answered(c.seq, c.order.symbol, broker.place_order(c.order));
    if (failure.empty())
      report.done.push_back(fmt::format("closing {} ({})", c.order.symbol, words));
    else
      report.left.push_back(fmt::format("{} ({}): {}", c.order.symbol, words, failure));
  }
  return report;
}

}  // namespace quillon
