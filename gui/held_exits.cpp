/*
 * Holds bracket exits for brokers that keep none. Entries sent without their exits are remembered
 * by desk number and linked to their order ids once the desk matches their rows. LinkedExits then
 * answers which exits to place, cancel or resize. carry_out_all runs those actions on the broker
 * one at a time and feeds each outcome back to LinkedExits, whose follow-ups join the queue. Exit
 * placements are booked on the desk before they are sent and settled afterwards. tell_exits then
 * sends the page view and journals the pairs, each only when its text changed since it was last
 * sent.
 */
#include "gui/held_exits.h"

#include <cctype>
#include <chrono>
#include <regex>

#include <fmt/format.h>

#include "core/broker.h"
#include "core/debug.h"
#include "core/trading/order_desk.h"
#include "gui/bridge_contract.h"
#include "gui/session.h"

namespace quillon {

namespace {

// What became of one action at the broker: the order that works now (a placed or
// replacing exit; empty for a cancel), or why it failed.
struct ExitOutcome {
  bool ok = false;
  std::string order_id;
  std::string text;
  // Set only for a failed placement whose error kind is OutcomeUnknown; settle_exit then leaves
  // that desk booking open instead of refusing it.
  bool unknown = false;  // it may have reached the broker
};

int64_t wall_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The order a broker's reply names: a placement's id, or a replacement's.
std::string named_order(const std::string& reply) {
  // A reply such as "... replaced by order 123" yields "123"; otherwise the first id
  // reply_order_ids finds, or empty.
  static const std::regex kReplaced("replaced by order (\\d+)");
  std::smatch m;
  if (std::regex_search(reply, m, kReplaced)) return m[1].str();
  auto ids = reply_order_ids(reply);
  return ids.empty() ? std::string() : *ids.begin();
}

ExitOutcome carry_out(BrokerHandle& broker, const ExitAction& a) {
  switch (a.kind) {
    case ExitAction::Kind::Place: {
      auto r = broker.place_order(a.order);
      if (!r)
        return {false, {}, r.error().display(), r.error().kind() == Error::Kind::OutcomeUnknown};
      std::string id = named_order(*r);
      // A placement the broker accepted but that named no order counts as failed, since there is
      // no id to link.
      if (id.empty()) return {false, {}, fmt::format("the broker named no order: {}", *r)};
      return {true, id, {}};
    }
    case ExitAction::Kind::Cancel: {
      auto r = broker.cancel_order(a.account, a.order_id);
      if (!r) return {false, {}, r.error().display()};
      return {true, {}, {}};
    }
    case ExitAction::Kind::Resize: {
      auto r = broker.modify_order(a.account, a.order_id, a.change);
      if (!r) return {false, {}, r.error().display()};
      // A resize counts as done even when its reply names no order; the id is then empty.
      return {true, named_order(*r), {}};
    }
  }
  return {false, {}, "unknown action"};
}

// Tells the page and the journal what changed of the pairs (no lock held).
void tell_exits(GuiState& gs) {
  std::shared_ptr<EventSink> sink;
  std::string account;
  std::optional<Json> view;
  std::optional<std::string> pairs;
  // Everything is gathered under the held_exits lock, and the logger and sink are used after it is
  // released. Comparing dumped text with told and journaled keeps an unchanged view or journal
  // from being sent again.
  gs.held_exits.with([&](HeldExits& h) {
    sink = h.sink.lock();
    account = h.account;
    Json v = h.exits.page_view();
    std::string text = v.dump();
    if (text != h.told) {
      h.told = text;
      view = std::move(v);
    }
    std::string journal = h.exits.to_json().dump();
    if (journal != h.journaled) {
      h.journaled = journal;
      pairs = std::move(journal);
    }
  });
  if (pairs && !account.empty())
    gs.order_logger.with([&](std::optional<OrderLogger>& l) {
      if (l) l->log_held_exits(account, *pairs);
    });
  if (view && sink) sink->emit(contract::event::linked_exits, std::move(*view));
}

// An exit about to be placed goes on the desk like any order this program sends: it
// counts as closing the position before its row arrives, and it gets its record.
uint64_t book_exit(GuiState& gs, ExitAction& a) {
  a.order.origin = OrderOrigin{"bracket", wall_now_ms()};
  std::string symbol = a.order.symbol;
  // The desk gets the symbol upper-cased, e.g. "aapl" becomes "AAPL".
  for (char& c : symbol) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return gs.state.with([&](std::optional<AppState>& held) {
    // With no state held, the desk judges the order against an empty AppState; the state lock is
    // taken before the desk lock.
    static const AppState kEmpty;
    return gs.desk.with([&](OrderDesk& d) {
      return d.sent(symbol, a.order.side, a.order.quantity, held ? *held : kEmpty,
                    OrderDesk::Clock::now(), std::nullopt, a.order.origin);
    });
  });
}

void settle_exit(GuiState& gs, uint64_t seq, const ExitOutcome& out) {
  gs.desk.with([&](OrderDesk& d) {
    // A known failure refuses the booking. An unknown outcome leaves it as it is, because the
    // order may exist at the broker.
    if (out.ok)
      (void)d.answered(seq, Json{{"orderId", out.order_id}}.dump());
    else if (!out.unknown)
      d.refused(seq);
  });
}

// Carries out the actions one after the other, with their follow-ups.
void carry_out_all(GuiState& gs, std::vector<ExitAction> todo) {
  while (!todo.empty()) {
    ExitAction a = std::move(todo.front());
    // Taken from the front while follow-ups are appended at the back, so actions run in the order
    // they were produced.
    todo.erase(todo.begin());
    // The handle is read again for each action, so a disconnect midway fails the remaining actions
    // with "not connected", and each failure still reaches LinkedExits.
    auto broker = gs.handle.with([](HandleSlot& slot) { return slot.handle; });
    std::optional<uint64_t> booked;
    // Only placements are booked on the desk; cancels and resizes are not.
    if (broker && a.kind == ExitAction::Kind::Place) booked = book_exit(gs, a);
    ExitOutcome out = broker ? carry_out(*broker, a) : ExitOutcome{false, {}, "not connected"};
    if (booked) settle_exit(gs, *booked, out);
    if (!out.ok)
      log_line(fmt::format("[exits] entry {}: action {} failed: {}", a.entry_id, a.id, out.text));
    auto next = gs.held_exits.with([&](HeldExits& h) {
      return out.ok ? h.exits.placed(a.id, out.order_id) : h.exits.failed(a.id, out.text);
    });
    todo.insert(todo.end(), next.begin(), next.end());
  }
  tell_exits(gs);
}

}  // namespace

bool holds_exits(const BrokerHandle& broker, const OrderRequest& order) {
  return order.has_bracket() && !broker.native_brackets();
}

OrderRequest entry_alone(OrderRequest order) {
  order.stop_loss.reset();
  order.take_profit.reset();
  return order;
}

void expect_exits(GuiState& gs, uint64_t seq, const OrderRequest& entry) {
  gs.held_exits.with([&](HeldExits& h) { h.expected[seq] = entry; });
}

std::vector<ExitAction> observe_exits(GuiState& gs, const AppState& st) {
  std::map<uint64_t, std::string> matched;  // desk number -> the entry's order id
  // The desk is consulted only when some entry is expected. The desk numbers are copied out first,
  // so the desk lock is never taken inside the held_exits lock.
  bool waiting = gs.held_exits.with([](HeldExits& h) { return !h.expected.empty(); });
  if (waiting) {
    auto numbers = gs.held_exits.with([](HeldExits& h) {
      std::vector<uint64_t> out;
      for (const auto& [seq, entry] : h.expected) out.push_back(seq);
      return out;
    });
    gs.desk.with([&](OrderDesk& d) {
      for (uint64_t seq : numbers)
        if (const Order* row = d.row_of(st, seq); row && row->order_id)
          matched[seq] = *row->order_id;
    });
  }
  const std::string account = st.current_account_id().value_or("");
  return gs.held_exits.with([&](HeldExits& h) {
    for (const auto& [seq, id] : matched) {
      auto it = h.expected.find(seq);
      // An entry no longer expected by the time the lock is taken again is skipped.
      if (it == h.expected.end()) continue;
      h.exits.link(account, id, it->second);
      h.expected.erase(it);
    }
    // observe runs even when nothing matched, so existing pairs still react to the new state.
    return h.exits.observe(st);
  });
}

void run_exit_actions(GuiState& gs, std::vector<ExitAction> actions) {
  // Even with no actions the page is told, since linking alone may have changed the view.
  if (actions.empty()) {
    tell_exits(gs);
    return;
  }
  // The job holds only a weak pointer, so a queued job does not keep GuiState alive and does
  // nothing once it is gone. Without post_exit_job, the job runs on the calling thread.
  std::weak_ptr<GuiState> weak = gs.weak_from_this();
  auto job = [weak, actions = std::move(actions)]() mutable {
    if (auto held = weak.lock()) carry_out_all(*held, std::move(actions));
  };
  if (gs.post_exit_job)
    gs.post_exit_job(std::move(job));
  else
    job();
}

void restore_exits(GuiState& gs, const std::shared_ptr<EventSink>& sink, const std::string& journal,
                   const std::string& account) {
  auto kept = read_held_exits(journal, account);
  std::optional<LinkedExits> restored;
  // A journal that cannot be read, or whose pairs cannot be parsed, is logged and treated as
  // holding no pairs.
  if (!kept) {
    log_line(fmt::format("[exits] {}", kept.error().text()));
  } else if (*kept) {
    Json j = Json::parse(**kept, nullptr, false);
    auto back = LinkedExits::from_json(j);
    if (back)
      restored = std::move(back).value();
    else
      log_line(
          fmt::format("[exits] the journal's held exits are unreadable: {}", back.error().text()));
  }
  gs.held_exits.with([&](HeldExits& h) {
    h.sink = sink;
    // The pairs are replaced only when the account changes; reconnecting to the same account keeps
    // the pairs in memory and updates only the sink. told is reset to the empty view so the next
    // tell_exits sends the restored pairs. journaled matches them so they are not written again
    // unchanged.
    if (h.account != account) {
      // Another account's pairs are not this session's to manage.
      h.exits = restored ? std::move(*restored) : LinkedExits();
      h.expected.clear();
      h.account = account;
      h.told = LinkedExits().page_view().dump();
      h.journaled = h.exits.to_json().dump();
    }
  });
}

void look_for_exits(GuiState& gs) {
  // observe_exits runs with the state lock held, as it requires; the resulting actions run after
  // that lock is released.
  auto actions = gs.state.with([&](std::optional<AppState>& st) {
    return st ? observe_exits(gs, *st) : std::vector<ExitAction>{};
  });
  run_exit_actions(gs, std::move(actions));
}

int exits_armed(GuiState& gs) {
  return gs.held_exits.with([](HeldExits& h) { return h.exits.armed(); });
}

}  // namespace quillon
