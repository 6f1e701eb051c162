/*
 * Bookkeeping for bracket exits held by the app. `link` registers an entry. `observe` reads the
 * order rows of each live pair and plans the exit orders needed to cover the shares held. The
 * caller sends each planned action to the broker and reports back with `placed` or `failed`, which
 * update the pair and plan again. Actions are keyed by id in `in_flight_` and refer to exit orders
 * by their index in a leg's vector, and leg vectors are only ever appended to so those indices
 * stay valid. `to_json` and `from_json` carry the live pairs across restarts.
 */
#include "core/trading/linked_exits.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/trading/order_desk.h"

namespace quillon {

namespace {

// Tolerance for comparing share counts held as doubles.
constexpr double kShareEpsilon = 1e-9;
// Finished pairs the page still shows; older ones are forgotten.
constexpr size_t kFinishedKept = 50;
// What a journal may hold: more is not ours.
constexpr size_t kMaxJournalPairs = 1000;
// Limit for each leg's list of orders in one journal pair.
constexpr size_t kMaxJournalOrders = 1000;

const char* leg_name(ExitLeg leg) {
  return leg == ExitLeg::Stop ? "stop-loss" : "take-profit";
}

// Stop is 0 and Target is 1, which matches `Pair::legs` and the "stops" and "targets" order in the
// journal.
size_t index_of(ExitLeg leg) {
  return leg == ExitLeg::Stop ? 0 : 1;
}

// Matches either the order id or the chain id. An empty id matches nothing, so a placement still
// in flight has no row.
const Order* row_of(const AppState& st, const std::string& id) {
  if (id.empty()) return nullptr;
  for (const Order& o : st.orders)
    if (o.order_id == id || o.order_chain_id == id) return &o;
  return nullptr;
}

// A row without a status reads as "final": neither rejected nor cancelled, so leftover shares
// break the pair as "ended (final)".
std::string status_of(const Order& row) {
  return row.status.value_or("final");
}

bool is_cancel_status(const std::string& status) {
  return status == "CANCELED" || status == "CANCELLED";
}

std::string shares(double n) {
  return fmt::format("{:g}", n);
}

}  // namespace

const char* exit_pair_state_text(ExitPairState state) {
  switch (state) {
    case ExitPairState::Waiting:
      return "waiting";
    case ExitPairState::Armed:
      return "armed";
    case ExitPairState::Done:
      return "done";
    case ExitPairState::Broken:
      return "broken";
  }
  // Reached only for a value outside the enum.
  return "broken";
}

bool LinkedExits::link(const std::string& account, const std::string& entry_id,
                       const OrderRequest& entry) {
  // Refuses an entry without bracket exits, an empty id, and a second link of the same account and
  // entry.
  if (!entry.has_bracket() || entry_id.empty() || find(account, entry_id)) return false;
  Pair p;
  p.account = account;
  p.entry_id = entry_id;
  p.entry = entry;
  p.text = "waiting for the entry to fill";
  pairs_.push_back(std::move(p));
  return true;
}

LinkedExits::Pair* LinkedExits::find(const std::string& account, const std::string& entry_id) {
  for (Pair& p : pairs_)
    if (p.account == account && p.entry_id == entry_id) return &p;
  return nullptr;
}

std::vector<ExitAction> LinkedExits::observe(const AppState& st) {
  std::vector<ExitAction> out;
  std::optional<std::string> account = st.current_account_id();
  if (!account) return out;
  for (Pair& p : pairs_) {
    if (p.account != *account) continue;
    // Finished pairs are neither read nor planned again.
    if (p.state == ExitPairState::Done || p.state == ExitPairState::Broken) continue;
    read_rows(p, st);
    for (ExitAction& a : plan(p)) out.push_back(std::move(a));
  }
  // Trimmed after planning, so a pair that finished in this pass still shows once on the page.
  forget_finished();
  return out;
}

// What the rows say of the entry and its exits. A row gone counts only when the orders
// are known: right after a connect they have not been read yet.
void LinkedExits::read_rows(Pair& p, const AppState& st) {
  bool rows_known = st.orders_status == ListStatus::Known;
  if (const Order* row = row_of(st, p.entry_id)) {
    p.entry_seen = true;
    // The max keeps the filled count from going down when an older row arrives.
    p.entry_filled = std::max(p.entry_filled, order_filled(*row));
    p.entry_final = !order_is_working(*row);
  } else if (p.entry_seen && !p.entry_final && rows_known) {
    break_pair(p, fmt::format("the entry {} is gone from the orders", p.entry_id));
    return;
  }
  for (ExitLeg leg : {ExitLeg::Stop, ExitLeg::Target})
    for (ExitOrder& o : p.legs[index_of(leg)]) {
      // Skips orders whose placement is still in flight (no id yet) and orders already final.
      if (o.id.empty() || o.final) continue;
      read_exit_row(p, leg, o, row_of(st, o.id), rows_known);
      // The first break stops reading; a broken pair is not planned.
      if (p.state == ExitPairState::Broken) return;
    }
}

void LinkedExits::read_exit_row(Pair& p, ExitLeg leg, ExitOrder& o, const Order* row,
                                bool rows_known) {
  if (!row) {
    if (o.seen && rows_known)
      break_pair(p, fmt::format("the {} {} is gone from the orders", leg_name(leg), o.id));
    return;
  }
  o.seen = true;
  o.filled = std::max(o.filled, order_filled(*row));
  // A zero or missing quantity on the row keeps the app's own figure; the absolute value is taken
  // so a signed quantity still counts as shares.
  if (row->quantity && std::fabs(*row->quantity) > 0) o.quantity = std::fabs(*row->quantity);
  if (order_is_working(*row)) return;
  o.final = true;
  std::string status = status_of(*row);
  if (status == "REJECTED") {
    std::string reason = row->reject_reason ? ": " + *row->reject_reason : "";
    break_pair(p, fmt::format("the {} {} was rejected{}", leg_name(leg), o.id, reason));
  } else if (!o.cancel_sent && o.filled + kShareEpsilon < o.quantity) {
    // Ended with shares left that the app never asked to end.
    std::string what = is_cancel_status(status) ? "was cancelled outside the app"
                                                : fmt::format("ended ({})", status);
    break_pair(p, fmt::format("the {} {} {}", leg_name(leg), o.id, what));
  }
}

bool LinkedExits::in_flight(const Pair& p, ExitLeg leg) const {
  for (const auto& [id, f] : in_flight_)
    if (f.account == p.account && f.entry_id == p.entry_id && f.leg == leg) return true;
  return false;
}

std::vector<ExitAction> LinkedExits::plan(Pair& p) {
  std::vector<ExitAction> out;
  if (p.state == ExitPairState::Done || p.state == ExitPairState::Broken) return out;
  // Shares held = entry filled less every exit fill. For example, 100 filled with the target 30
  // filled leaves 70 open; overfilled exits clamp to 0.
  double left = p.entry_filled;
  for (const auto& leg : p.legs)
    for (const ExitOrder& o : leg) left -= o.filled;
  double open = std::max(0.0, left);
  // The stop leg is planned first, so in one pass its placement comes before the take-profit's.
  plan_leg(p, ExitLeg::Stop, open, out);
  plan_leg(p, ExitLeg::Target, open, out);
  settle(p, open);
  return out;
}

// Brings one leg's working shares to the shares held: more when the entry filled, fewer
// when the other leg filled.
void LinkedExits::plan_leg(Pair& p, ExitLeg leg, double open, std::vector<ExitAction>& out) {
  std::optional<double> price = leg == ExitLeg::Stop ? p.entry.stop_loss : p.entry.take_profit;
  // A leg with no price on the entry is never planned. A leg with an action still awaiting its
  // outcome waits, which keeps it to one action at a time.
  if (!price || in_flight(p, leg)) return;
  double cover = 0;
  for (const ExitOrder& o : p.legs[index_of(leg)])
    if (!o.final && !o.cancel_sent) cover += std::max(0.0, o.quantity - o.filled);
  // Open 100 against a cover of 60 places 40 more; open 70 against 100 shrinks the leg by 30.
  if (cover + kShareEpsilon < open)
    out.push_back(place(p, leg, open - cover, ""));
  else if (cover > open + kShareEpsilon)
    shrink(p, leg, cover - open, out);
}

// Takes `excess` shares off a leg, newest orders first. One action at a time: the rest
// follows once its outcome is known.
void LinkedExits::shrink(Pair& p, ExitLeg leg, double excess, std::vector<ExitAction>& out) {
  auto& orders = p.legs[index_of(leg)];
  for (size_t i = orders.size(); i-- > 0;) {
    ExitOrder& o = orders[i];
    if (o.final || o.cancel_sent) continue;
    double rest = std::max(0.0, o.quantity - o.filled);
    // An order whose rest fits in the excess is cancelled whole. For example, excess 30 and a
    // newest rest of 20 cancels it, and the other 10 comes in a later pass.
    if (rest <= excess + kShareEpsilon) {
      o.cancel_sent = true;
      out.push_back(action(p, leg, ExitAction::Kind::Cancel, i));
    } else if (leg == ExitLeg::Stop) {
      std::string larger = o.id;  // `o` moves when the smaller stop is added
      out.push_back(place(p, leg, rest - excess, larger));
    } else {
      ExitAction a = action(p, leg, ExitAction::Kind::Resize, i);
      // The change names the whole quantity, filled shares included. For example, 100 with 20
      // filled and an excess of 30 asks for 70, leaving 50 to fill.
      a.change.quantity = o.quantity - excess;
      a.change.origin = OrderOrigin{"bracket", std::nullopt};
      // Kept so `placed` can set the quantity the broker accepted.
      in_flight_[a.id].total = *a.change.quantity;
      // A broker that changes an order by replacing it ends this one.
      o.cancel_sent = true;
      out.push_back(std::move(a));
    }
    return;
  }
}

ExitAction LinkedExits::action(Pair& p, ExitLeg leg, ExitAction::Kind kind, size_t order) {
  ExitAction a;
  // Ids start at 1 and only grow, so the default 0 of an `ExitAction` is never a live id.
  a.id = ++last_action_;
  a.kind = kind;
  a.account = p.account;
  a.entry_id = p.entry_id;
  a.leg = leg;
  a.order_id = p.legs[index_of(leg)][order].id;
  // Registering here is what blocks further actions on this leg until `placed` or `failed` names
  // this id.
  in_flight_[a.id] = InFlight{p.account, p.entry_id, leg, kind, order, 0};
  return a;
}

ExitAction LinkedExits::place(Pair& p, ExitLeg leg, double quantity, const std::string& replaces) {
  auto& orders = p.legs[index_of(leg)];
  ExitOrder o;
  o.quantity = quantity;
  o.replaces = replaces;
  orders.push_back(o);
  ExitAction a = action(p, leg, ExitAction::Kind::Place, orders.size() - 1);
  // Takes the bracket exit of Stop type for the stop leg and any other type for the take-profit;
  // if several match, the last wins.
  for (const OrderRequest& exit : bracket_exits(p.entry))
    if ((exit.type == OrderType::Stop) == (leg == ExitLeg::Stop)) a.order = exit;
  // Quantity and account come from the pair, not from the bracket exit.
  a.order.quantity = quantity;
  a.order.account_id = p.account;
  return a;
}

// The pair's state once its actions are known.
void LinkedExits::settle(Pair& p, double open) {
  bool busy = in_flight(p, ExitLeg::Stop) || in_flight(p, ExitLeg::Target);
  bool working = false;
  for (const auto& leg : p.legs)
    for (const ExitOrder& o : leg) working = working || !o.final;
  // The cases are tried in order, so an entry that ended with nothing filled is done before
  // anything else is weighed.
  if (p.entry_final && p.entry_filled <= kShareEpsilon) {
    p.state = ExitPairState::Done;
    p.text = "the entry ended with nothing filled";
  } else if (p.entry_final && open <= kShareEpsilon && !busy && !working) {
    p.state = ExitPairState::Done;
    p.text = fmt::format("all {} shares left through the exits", shares(p.entry_filled));
  } else if (p.entry_filled <= kShareEpsilon) {
    p.state = ExitPairState::Waiting;
    p.text = "waiting for the entry to fill";
  } else {
    p.state = ExitPairState::Armed;
    p.text =
        fmt::format("{} of {} shares held under the exits", shares(open), shares(p.entry_filled));
  }
}

std::vector<ExitAction> LinkedExits::placed(uint64_t action, const std::string& order_id) {
  auto it = in_flight_.find(action);
  // An id already answered, or one never issued, changes nothing.
  if (it == in_flight_.end()) return {};
  InFlight f = it->second;
  in_flight_.erase(it);
  Pair* p = find(f.account, f.entry_id);
  if (!p) return {};
  auto& orders = p->legs[index_of(f.leg)];
  ExitOrder& o = orders[f.order];
  std::vector<ExitAction> out;
  if (f.kind == ExitAction::Kind::Place) {
    o.id = order_id;
    // A smaller stop works now: the larger one it stands for can go.
    if (!o.replaces.empty())
      for (size_t i = 0; i < orders.size(); ++i)
        if (orders[i].id == o.replaces && !orders[i].final && !orders[i].cancel_sent) {
          // The cancel registers a new in-flight action on this leg, so returning it without
          // planning loses nothing: the leg would wait anyway.
          orders[i].cancel_sent = true;
          out.push_back(this->action(*p, f.leg, ExitAction::Kind::Cancel, i));
        }
  } else if (f.kind == ExitAction::Kind::Resize) {
    // The order kept its id: its new total applies in place and it counts as cover again.
    if (order_id.empty() || order_id == o.id) {
      o.quantity = f.total;
      o.cancel_sent = false;
    } else {
      // A new id means a replacement took over. It covers the total less what the old order
      // filled; for example, 70 asked with 20 filled gives 50. The old order stays marked ended
      // until its row turns final.
      ExitOrder replacement;
      replacement.id = order_id;
      replacement.quantity = std::max(0.0, f.total - o.filled);
      orders.push_back(replacement);
    }
  }
  if (!out.empty()) return out;
  return plan(*p);
}

std::vector<ExitAction> LinkedExits::failed(uint64_t action, const std::string& text) {
  auto it = in_flight_.find(action);
  if (it == in_flight_.end()) return {};
  InFlight f = it->second;
  in_flight_.erase(it);
  Pair* p = find(f.account, f.entry_id);
  if (!p) return {};
  ExitOrder& o = p->legs[index_of(f.leg)][f.order];
  switch (f.kind) {
    case ExitAction::Kind::Place:
      o.final = true;  // never placed as far as the app knows; never placed again
      break_pair(*p, fmt::format("the {} could not be placed: {}", leg_name(f.leg), text));
      break;
    case ExitAction::Kind::Cancel:
      // A cancel refused because the order just filled is no fault: its row tells.
      if (o.final) return plan(*p);
      break_pair(*p,
                 fmt::format("the {} {} could not be cancelled: {}", leg_name(f.leg), o.id, text));
      break;
    case ExitAction::Kind::Resize:
      break_pair(*p,
                 fmt::format("the {} {} could not be resized: {}", leg_name(f.leg), o.id, text));
      break;
  }
  // A broken pair yields no further actions; later observes skip it.
  return {};
}

void LinkedExits::break_pair(Pair& p, std::string text) {
  // Only the state and text change; any in-flight action of the pair still gets its outcome
  // through `placed` or `failed`.
  p.state = ExitPairState::Broken;
  p.text = std::move(text);
}

void LinkedExits::forget_finished() {
  size_t finished = 0;
  for (const Pair& p : pairs_)
    finished += p.state == ExitPairState::Done || p.state == ExitPairState::Broken;
  // Oldest pairs go first until at most 50 finished remain, skipping any with an action in flight.
  // For example, with 53 finished, the three oldest without one are removed.
  for (auto it = pairs_.begin(); finished > kFinishedKept && it != pairs_.end();) {
    bool done = it->state == ExitPairState::Done || it->state == ExitPairState::Broken;
    if (done && !in_flight(*it, ExitLeg::Stop) && !in_flight(*it, ExitLeg::Target)) {
      it = pairs_.erase(it);
      --finished;
    } else {
      ++it;
    }
  }
}

int LinkedExits::armed() const {
  int n = 0;
  for (const Pair& p : pairs_)
    n += p.state == ExitPairState::Waiting || p.state == ExitPairState::Armed;
  return n;
}

Json LinkedExits::page_view() const {
  Json exits = Json::array();
  for (const Pair& p : pairs_) {
    auto newest = [&](ExitLeg leg) -> Json {
      const auto& orders = p.legs[index_of(leg)];
      // The newest order with an id that is neither final nor being ended; null when the leg has
      // none.
      for (size_t i = orders.size(); i-- > 0;)
        if (!orders[i].id.empty() && !orders[i].final && !orders[i].cancel_sent)
          return orders[i].id;
      return nullptr;
    };
    exits.push_back(Json{{"entryId", p.entry_id},
                         {"symbol", p.entry.symbol},
                         {"stopId", newest(ExitLeg::Stop)},
                         {"targetId", newest(ExitLeg::Target)},
                         {"state", exit_pair_state_text(p.state)},
                         {"text", p.text}});
  }
  return Json{{"armed", armed()}, {"exits", std::move(exits)}};
}

namespace {

Json optional_number(const std::optional<double>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Field names and forms here are what `entry_from_json` reads back.
Json entry_json(const OrderRequest& e) {
  return Json{{"symbol", e.symbol},
              {"side", side_text(e.side)},
              {"type", order_type_text(e.type)},
              {"quantity", e.quantity},
              {"limitPrice", optional_number(e.limit_price)},
              {"stopPrice", optional_number(e.stop_price)},
              {"stopLoss", optional_number(e.stop_loss)},
              {"takeProfit", optional_number(e.take_profit)},
              {"tif", tif_text(e.tif)},
              {"instrumentId", e.instrument_id ? Json(*e.instrument_id) : Json(nullptr)}};
}

// Reads what to_json() wrote; anything else is refused whole (nlohmann throws on a
// wrong type, read_json turns that into an error).
std::optional<double> number_or_null(const Json& j, const char* key) {
  // `at` throws on a missing key, and that throw is caught in `from_json`.
  const Json& v = j.at(key);
  if (v.is_null()) return std::nullopt;
  return v.get<double>();
}

Result<OrderRequest> entry_from_json(const Json& j) {
  OrderRequest e;
  e.symbol = j.at("symbol").get<std::string>();
  auto side = parse_side(j.at("side").get<std::string>());
  auto type = parse_order_type(j.at("type").get<std::string>());
  auto tif = parse_tif(j.at("tif").get<std::string>());
  // All three strings are read before any is checked; the first parse error found, in this order,
  // is returned.
  if (!side) return side.error();
  if (!type) return type.error();
  if (!tif) return tif.error();
  e.side = *side;
  e.type = *type;
  e.tif = *tif;
  e.quantity = j.at("quantity").get<double>();
  e.limit_price = number_or_null(j, "limitPrice");
  e.stop_price = number_or_null(j, "stopPrice");
  e.stop_loss = number_or_null(j, "stopLoss");
  e.take_profit = number_or_null(j, "takeProfit");
  if (!j.at("instrumentId").is_null()) e.instrument_id = j.at("instrumentId").get<std::string>();
  return checked_order(std::move(e));
}

}  // namespace

Json LinkedExits::to_json() const {
  Json pairs = Json::array();
  for (const Pair& p : pairs_) {
    // Only pairs still managed are written, so finished ones are not restored.
    if (p.state != ExitPairState::Waiting && p.state != ExitPairState::Armed) continue;
    Json legs = Json::array();
    for (ExitLeg leg : {ExitLeg::Stop, ExitLeg::Target}) {
      const auto& orders = p.legs[index_of(leg)];
      Json list = Json::array();
      for (size_t i = 0; i < orders.size(); ++i) {
        const ExitOrder& o = orders[i];
        // An action whose outcome never came: only the broker knows what it did.
        bool unsettled = o.id.empty() && !o.final;
        for (const auto& [id, f] : in_flight_)
          unsettled = unsettled || (f.account == p.account && f.entry_id == p.entry_id &&
                                    f.leg == leg && f.order == i);
        list.push_back(Json{{"id", o.id.empty() ? Json(nullptr) : Json(o.id)},
                            {"quantity", o.quantity},
                            {"filled", o.filled},
                            {"seen", o.seen},
                            {"final", o.final},
                            {"cancelSent", o.cancel_sent},
                            {"unsettled", unsettled}});
      }
      legs.push_back(std::move(list));
    }
    pairs.push_back(Json{{"account", p.account},
                         {"entryId", p.entry_id},
                         {"entry", entry_json(p.entry)},
                         {"entryFilled", p.entry_filled},
                         {"entrySeen", p.entry_seen},
                         {"stops", legs[0]},
                         {"targets", legs[1]}});
  }
  // `from_json` accepts only version 1.
  return Json{{"version", 1}, {"pairs", std::move(pairs)}};
}

namespace {

// One journal order; `unsettled` says its last action's outcome never came.
struct JournalOrder {
  std::string id;
  double quantity = 0, filled = 0;
  bool seen = false, final = false, cancel_sent = false, unsettled = false;
};

JournalOrder order_from_json(const Json& j) {
  JournalOrder o;
  // A null id reads back as empty.
  if (!j.at("id").is_null()) o.id = j.at("id").get<std::string>();
  o.quantity = j.at("quantity").get<double>();
  o.filled = j.at("filled").get<double>();
  o.seen = j.at("seen").get<bool>();
  o.final = j.at("final").get<bool>();
  o.cancel_sent = j.at("cancelSent").get<bool>();
  o.unsettled = j.at("unsettled").get<bool>();
  return o;
}

}  // namespace

Result<LinkedExits> LinkedExits::from_json(const Json& journal) {
  LinkedExits out;
  try {
    // A missing key or wrong type throws and becomes the error caught below.
    if (journal.at("version").get<int>() != 1) return Error::json("unknown linked exits version");
    const Json& pairs = journal.at("pairs");
    if (!pairs.is_array() || pairs.size() > kMaxJournalPairs)
      return Error::json("linked exits: pairs must be a list of at most 1000");
    for (const Json& j : pairs) {
      Pair p;
      p.account = j.at("account").get<std::string>();
      p.entry_id = j.at("entryId").get<std::string>();
      auto entry = entry_from_json(j.at("entry"));
      if (!entry) return entry.error();
      p.entry = std::move(entry).value();
      p.entry_filled = j.at("entryFilled").get<double>();
      p.entry_seen = j.at("entrySeen").get<bool>();
      std::string unsettled;
      for (ExitLeg leg : {ExitLeg::Stop, ExitLeg::Target}) {
        const Json& list = j.at(leg == ExitLeg::Stop ? "stops" : "targets");
        if (!list.is_array() || list.size() > kMaxJournalOrders)
          return Error::json("linked exits: too many exit orders");
        for (const Json& oj : list) {
          JournalOrder jo = order_from_json(oj);
          // Only the first unsettled order's leg is named in the pair's text.
          if (jo.unsettled && unsettled.empty())
            unsettled = fmt::format(
                "a {} was being sent when the app stopped; check the orders table", leg_name(leg));
          ExitOrder o;
          o.id = jo.id;
          o.quantity = jo.quantity;
          o.filled = jo.filled;
          o.seen = jo.seen;
          // An order with no id is taken as final, so it is neither read against the rows nor
          // counted as cover.
          o.final = jo.final || jo.id.empty();
          o.cancel_sent = jo.cancel_sent;
          p.legs[index_of(leg)].push_back(std::move(o));
        }
      }
      // State comes from the journal's filled count. `entry_final` starts false, so the next
      // `observe` reads the entry's row afresh.
      p.state = p.entry_filled > kShareEpsilon ? ExitPairState::Armed : ExitPairState::Waiting;
      p.text = "re-linked from the journal";
      // A pair with any unsettled order is restored broken and is not managed further.
      if (!unsettled.empty()) out.break_pair(p, unsettled);
      out.pairs_.push_back(std::move(p));
    }
  } catch (const std::exception& e) {
    // Any throw discards everything read so far; nothing partial is returned.
    return Error::json(fmt::format("linked exits: {}", e.what()));
  }
  return out;
}

}  // namespace quillon
