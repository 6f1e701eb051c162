// HeldExits: the bracket exits the app holds for a broker that keeps none, linked as
// their entries' rows appear, carried out on the broker off the event pump, kept in
// the journal across restarts and shown to the page ("linked-exits").
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/broker.h"
#include "core/order.h"
#include "core/state.h"
#include "core/trading/linked_exits.h"

namespace quillon {

class EventSink;
struct GuiState;

struct HeldExits {
  LinkedExits exits;
  // Entries sent without their exits, by the desk's number for them, until the desk
  // matches each to its row.
  std::map<uint64_t, OrderRequest> expected;
  // The "linked-exits" payload last told; the page starts knowing of none.
  std::string told = LinkedExits().page_view().dump();
  std::string journaled;  // the pairs last journaled
  std::string account;    // the account they were journaled for
  std::weak_ptr<EventSink> sink;
};

// Whether `order` is a bracket the app must hold: the broker keeps no bracket exits.
bool holds_exits(const BrokerHandle& broker, const OrderRequest& order);
// The entry as it goes to such a broker: without its exits.
OrderRequest entry_alone(OrderRequest order);

// An entry sent (booked on the desk as `seq`) whose exits the app holds.
void expect_exits(GuiState& gs, uint64_t seq, const OrderRequest& entry);

// After the desk saw a change (the state lock held): links the entries whose rows
// arrived, and answers what must be done at the broker for the exits now.
std::vector<ExitAction> observe_exits(GuiState& gs, const AppState& st);

// With no lock held: carries out `actions` and what their outcomes call for, through
// `gs.post_exit_job`, then tells the page and the journal what changed.
void run_exit_actions(GuiState& gs, std::vector<ExitAction> actions);

// At connect, once the account is known: takes over the pairs the journal at `journal`
// kept for it (nothing when none), and says where the page hears of them.
void restore_exits(GuiState& gs, const std::shared_ptr<EventSink>& sink, const std::string& journal,
                   const std::string& account);

// Looks at the held state for entries to link and exits to act on at once (an entry
// whose row came before it was expected), and carries out what that calls for.
void look_for_exits(GuiState& gs);

// Entries whose exits the app still manages.
int exits_armed(GuiState& gs);

}  // namespace quillon
