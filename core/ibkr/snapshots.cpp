/*
 * Fetches one-shot snapshots from a TWS client for one account and maps them to the shared
 * records: positions, account metrics and the day's orders. Each fetch handles failure its own
 * way. Positions and open orders return the error. The summary gives nothing and leaves a debug
 * line. Completed orders, executions and positions-for-fills are logged and left out.
 * fetch_session_orders asks for open orders, completed orders, executions and positions in that
 * order, then hands them all to session_orders.
 */
#include "core/ibkr/snapshots.h"

#include <map>
#include <set>

#include <fmt/format.h>

#include "core/debug.h"
#include "core/ibkr/types.h"

namespace quillon::ibkr {

Result<std::vector<Position>> fetch_positions_or_error(tws::Client& client,
                                                       const std::string& account) {
  auto items = client.positions();
  if (!items) return items.error();
  std::vector<Position> out;
  for (const auto& it : *items)
    if (auto p = position_from_ibkr(it, account)) out.push_back(std::move(*p));
  return out;
}

std::optional<AccountMetrics> fetch_account_summary(tws::Client& client,
                                                    const std::string& account) {
  // The summary is asked for the whole "All" group; metrics_from_summary is given `account` to
  // pick its figures.
  auto items = client.account_summary("All", SUMMARY_TAGS);
  if (!items) {
    QUILLON_DEBUG_LOG("[ibkr] account summary failed: {}", items.error().text());
    return std::nullopt;
  }
  return metrics_from_summary(*items, account);
}

Result<std::vector<Order>> fetch_session_orders(tws::Client& client, const std::string& account,
                                                const std::map<int64_t, int32_t>& known_ids) {
  auto open = client.all_open_orders();
  if (!open) {
    log_line(fmt::format("[ibkr] failed to fetch open orders: {}", open.error().text()));
    return Error::io(fmt::format("open orders not fetched: {}", open.error().text()));
  }
  // Asked after the open orders, so an order that ends in between is seen ended.
  std::vector<tws::CompletedOrder> completed;
  if (auto done = client.completed_orders())
    completed = std::move(done).value();
  else
    log_line(
        fmt::format("[ibkr] failed to fetch today's completed orders: {}", done.error().text()));
  std::vector<tws::ExecutionReport> fills;
  if (auto got = client.executions(account))
    fills = std::move(got).value();
  else
    log_line(fmt::format("[ibkr] failed to fetch today's executions: {}", got.error().text()));
  // Where the positions stand now tells which fills opened and which closed.
  std::optional<std::map<std::string, double>> now;
  // Positions are only asked for when there are fills; with none, or a failed request, `now` stays
  // empty and session_orders gets nullopt.
  if (!fills.empty()) {
    if (auto positions = client.positions()) {
      now.emplace();
      for (const auto& p : *positions)
        if (p.account == account)
          (*now)[position_key_of(p.contract.symbol, p.contract.sec_type)] += p.position;
    } else {
      log_line(fmt::format("[ibkr] positions for today's fills not fetched: {}",
                           positions.error().text()));
    }
  }
  return session_orders(*open, completed, fills, account, now, known_ids);
}

}  // namespace quillon::ibkr
