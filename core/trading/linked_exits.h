// LinkedExits: the stop-loss and take-profit exits the app holds for bracket entries
// at a broker that takes no bracket orders, placed as the entry fills and cancelled
// against each other.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/order.h"
#include "core/state.h"

namespace quillon {

enum class ExitLeg { Stop, Target };

// One thing the caller must do at the broker for the exits, then report with
// placed() or failed() naming `id`.
struct ExitAction {
  enum class Kind { Place, Cancel, Resize };
  uint64_t id = 0;
  Kind kind = Kind::Place;
  std::string account;
  std::string entry_id;
  ExitLeg leg = ExitLeg::Stop;
  OrderRequest order;    // Place: the exit order to send
  std::string order_id;  // Cancel, Resize: the exit order acted on
  OrderChange change;    // Resize: the order's new whole quantity
};

// What the page is told of one entry's exits.
enum class ExitPairState { Waiting, Armed, Done, Broken };
const char* exit_pair_state_text(ExitPairState state);  // "waiting", "armed", "done", "broken"

// Pure bookkeeping: no I/O and no threads; the caller performs the actions on the
// broker handle, one thread at a time.
//
// How the exits follow the entry:
// - Each fill of the entry adds a stop-loss and a take-profit for exactly the shares it
//   filled, the stop first. A growing stop is never changed in place: on a broker that
//   changes an order by cancelling it, the shares it covers would stand without a stop
//   until the replacement works.
// - A fill of one exit takes the same shares off the other. Take-profits shrink by being
//   cancelled (whole orders) or resized, as late as that may be. Stops shrink by whole
//   orders being cancelled, or else a smaller stop is placed first and the larger one
//   cancelled only once the smaller works: for that moment more shares are covered than
//   are held, never fewer. Filled shares are never left without a working stop by
//   anything done here; where one side must lag, it is the take-profit.
// - At most one action per leg is in flight; a leg waits for its outcome before the
//   next. Nothing is ever sent twice: a placement whose outcome failed or is unknown
//   breaks the pair rather than being retried.
// - An entry that ends with nothing filled is done. So is one whose filled shares all
//   left through the exits, once the exits left over are cancelled.
// - An exit that is rejected, cancelled by someone else or gone from the orders, or an
//   action on it that fails, breaks the pair: the app stops managing it and its text
//   says which leg and why.
class LinkedExits {
 public:
  // Takes over the exits of an entry the broker accepted as `entry_id`; false (nothing
  // linked) when the entry carries none or is linked already.
  bool link(const std::string& account, const std::string& entry_id, const OrderRequest& entry);

  // Reads the state after a change (rows of the current account only) and answers what
  // must be done now.
  std::vector<ExitAction> observe(const AppState& st);
  // The outcome of an action: the broker took it (`order_id` names the order that works
  // now: a placed exit, or a resized one, whether it kept its id or a replacement took
  // over; empty for a cancel), or it failed with `text`. Answer what follows.
  std::vector<ExitAction> placed(uint64_t action, const std::string& order_id);
  std::vector<ExitAction> failed(uint64_t action, const std::string& text);

  // Entries whose exits are still managed (waiting or armed).
  int armed() const;
  // The "linked-exits" event payload: {armed, exits: [{entryId, symbol, stopId, targetId,
  // state, text}]}, the newest working stop and take-profit of each.
  Json page_view() const;

  // What the journal keeps of the pairs still managed. Read back, exits in flight when it
  // was written (their outcome never came) break their pair; the first observe() then
  // re-links the exits that still work and breaks the pairs whose exits are gone.
  Json to_json() const;
  static Result<LinkedExits> from_json(const Json& journal);

 private:
  struct ExitOrder {
    std::string id;  // empty while its placement is in flight
    double quantity = 0;
    double filled = 0;
    bool seen = false;         // its row has arrived
    bool final = false;        // its row is final
    bool cancel_sent = false;  // the app ended it (a cancel, or a resize that replaces it)
    std::string replaces;      // a smaller stop: the larger one to cancel once it works
  };
  struct Pair {
    std::string account;
    std::string entry_id;
    OrderRequest entry;
    double entry_filled = 0;
    bool entry_seen = false;
    bool entry_final = false;
    std::array<std::vector<ExitOrder>, 2> legs;  // by ExitLeg
    ExitPairState state = ExitPairState::Waiting;
    std::string text;
  };
  struct InFlight {
    std::string account, entry_id;
    ExitLeg leg = ExitLeg::Stop;
    ExitAction::Kind kind = ExitAction::Kind::Place;
    size_t order = 0;  // index into the leg's orders
    double total = 0;  // Resize: the whole quantity asked for
  };

  Pair* find(const std::string& account, const std::string& entry_id);
  void read_rows(Pair& p, const AppState& st);
  void read_exit_row(Pair& p, ExitLeg leg, ExitOrder& o, const Order* row, bool rows_known);
  std::vector<ExitAction> plan(Pair& p);
  void plan_leg(Pair& p, ExitLeg leg, double open, std::vector<ExitAction>& out);
  void shrink(Pair& p, ExitLeg leg, double excess, std::vector<ExitAction>& out);
  void settle(Pair& p, double open);
  bool in_flight(const Pair& p, ExitLeg leg) const;
  ExitAction action(Pair& p, ExitLeg leg, ExitAction::Kind kind, size_t order);
  ExitAction place(Pair& p, ExitLeg leg, double quantity, const std::string& replaces);
  void break_pair(Pair& p, std::string text);
  void forget_finished();

  std::vector<Pair> pairs_;
  std::map<uint64_t, InFlight> in_flight_;
  uint64_t last_action_ = 0;
};

}  // namespace quillon
