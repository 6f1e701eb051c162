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
Order order_from_ibkr(const tws::OpenOrder& open_order, const std::optional<tws::OrderStatus>& status);

// The row's version: a 63-bit fingerprint (FNV-1a over the canonical text, top bit
// cleared) of everything about an order that can change: status, quantity, filled
// and remaining quantities, average fill price, limit and stop prices, order type,
// time in force and reject reason. Identical rows share a version, so the journal
// keeps one of them; any real change gives a new one. `stop_price` is passed
// because a row has no field for it.
int64_t order_version(const Order& order, std::optional<double> stop_price);

// The row of an order TWS has not described (yet): what this session sent, with
// the latest status record when one is known.
Order order_from_request(int32_t order_id, const std::string& account, const OrderRequest& request,
                         const std::optional<tws::OrderStatus>& status);

// The orders of an all-open-orders answer, in arrival order: each open order takes
// the status record seen for it so far. Orders of other accounts are left out
// (orders without an account are kept).
std::vector<Order> orders_from_open_orders(const std::vector<tws::OpenOrdersItem>& items,
                                           const std::string& account);

// How orders_from_executions names a contract's position: symbol and security
// type (an option on AAPL is not AAPL stock).
std::string position_key_of(const std::string& symbol, const std::string& sec_type);

// Order rows for the filled orders of `account` among these executions, one per
// order (its fills summed, the price their size-weighted mean, the time the last
// fill's), oldest first; orders whose id is in `skip` are left out. With the
// account's positions now (by symbol), each row's leg says whether its order
// opened or closed: the day's fills are walked forward from the position they
// started from. `positions_now` is keyed by position_key_of.
std::vector<Order> orders_from_executions(
    const std::vector<tws::ExecutionReport>& executions, const std::string& account,
    const std::set<std::string>& skip,
    const std::optional<std::map<std::string, double>>& positions_now = std::nullopt);

// A position of `account` with a non-zero size; nullopt otherwise.
std::optional<Position> position_from_ibkr(const tws::PositionItem& item, const std::string& account);

// Account metrics from the summary items of `account`; nullopt when none of its
// values is a number.
std::optional<AccountMetrics> metrics_from_summary(const std::vector<tws::SummaryItem>& items,
                                                   const std::string& account);

// Metrics for one P&L update: money figures from the summary, P&L from the update.
AccountMetrics metrics_from_pnl(const tws::PnlUpdate& update, const std::optional<AccountMetrics>& summary);

// The TWS security type as a word: "STK" -> "Stock"; unknown X -> Other("X").
std::string sec_type_word(const std::string& sec_type);

SymbolSuggest suggest_from_ibkr(const tws::ContractDescription& description);
Instrument instrument_from_ibkr(const tws::ContractDetails& details);

}  // namespace quillon::ibkr
