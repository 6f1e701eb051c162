// Mapping of TWS API data to the shared records: accounts, orders, positions,
// account metrics, symbol suggestions and instruments.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/ibkr/tws/client.h"
#include "core/order.h"
#include "core/types.h"

namespace quillon::ibkr {

// The 30 account-summary tags asked for, comma-joined.
extern const char* const SUMMARY_TAGS;

Account account_from_ibkr(const std::string& account_code);

// TWS status text to the system's status vocabulary ("Submitted" -> "WORKING").
std::string normalize_order_status(const std::string& status);

// One open order, with its latest status record when one is known.
Order order_from_ibkr(const tws::OpenOrder& open_order,
                      const std::optional<tws::OrderStatus>& status);

// The row's version: a 63-bit fingerprint (FNV-1a over the canonical text, top bit
// cleared) of everything about an order that can change: status, quantity, filled
// and remaining quantities, average fill price, limit and stop prices, order type,
// time in force and reject reason. Identical rows share a version, so the journal
// keeps one of them; any real change gives a new one.
int64_t order_version(const Order& order);

// The row of an order TWS has not described (yet): what this session sent, with
// the latest status record when one is known.
Order order_from_request(int32_t order_id, const std::string& account, const OrderRequest& request,
                         const std::optional<tws::OrderStatus>& status);

// The orders of an all-open-orders answer, in arrival order: each open order takes
// the status record seen for it so far. Orders of other accounts are left out
// (orders without an account are kept).
std::vector<Order> orders_from_open_orders(const std::vector<tws::OpenOrdersItem>& items,
                                           const std::string& account);

// How session_orders names a contract's position: symbol and security
// type (an option on AAPL is not AAPL stock).
std::string position_key_of(const std::string& symbol, const std::string& sec_type);

// The row of a completed order, named `id` (its API order id when known, else its
// permanent id). A refusal keeps TWS's words as the reject reason; the filled
// quantity is TWS's count (the fills, when known, replace it).
Order order_from_completed(const tws::CompletedOrder& order, const std::string& id);

// The day's orders of `account` for the orders table, each order once: the open
// orders, then the completed ones (an order that completed after the open-orders
// answer counts as completed), then the orders known only from their fills. A
// completed order takes its fills (quantity, mean price, time, whether it opened or
// closed) and so shows a partial fill before a cancel truly; its status stays TWS's.
// Completed orders are named by their API order id when the fills, the open orders
// or `known_ids` (permanent id -> API order id, what the session saw) give it, else
// by their permanent id.
std::vector<Order> session_orders(const std::vector<tws::OpenOrdersItem>& open,
                                  const std::vector<tws::CompletedOrder>& completed,
                                  const std::vector<tws::ExecutionReport>& executions,
                                  const std::string& account,
                                  const std::optional<std::map<std::string, double>>& positions_now,
                                  const std::map<int64_t, int32_t>& known_ids = {});

// A position of `account` with a non-zero size; nullopt otherwise.
std::optional<Position> position_from_ibkr(const tws::PositionItem& item,
                                           const std::string& account);

// Account metrics from the summary items of `account`; nullopt when none of its
// values is a number.
std::optional<AccountMetrics> metrics_from_summary(const std::vector<tws::SummaryItem>& items,
                                                   const std::string& account);

// Metrics for one P&L update: money figures from the summary, P&L from the update.
AccountMetrics metrics_from_pnl(const tws::PnlUpdate& update,
                                const std::optional<AccountMetrics>& summary);

// The TWS security type as a word: "STK" -> "Stock"; unknown X -> Other("X").
std::string sec_type_word(const std::string& sec_type);

SymbolSuggest suggest_from_ibkr(const tws::ContractDescription& description);
Instrument instrument_from_ibkr(const tws::ContractDetails& details);

}  // namespace quillon::ibkr
