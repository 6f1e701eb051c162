/*
 * Default bodies for the optional BrokerHandle operations. Subscriptions, order history and
 * disconnect succeed without doing anything, and positions and orders come back as empty lists,
 * which matches fetches_snapshots() defaulting to false. modify_order refuses with the broker's
 * own name, and all three short-locate calls fail with one shared HTTP error.
 */
#include "core/broker.h"

#include <fmt/format.h>

namespace quillon {

namespace {
// One error text serves request, accept and decline alike, so each of the three locate defaults
// fails the same way.
Error locate_unsupported() {
  return Error::http("Short locate not supported");
}
}  // namespace

Status BrokerHandle::subscribe_quotes(const std::vector<std::string>&) {
  return {};
}
Status BrokerHandle::subscribe_depth(const std::vector<std::string>&,
                                     const std::vector<std::string>&) {
  return {};
}
Status BrokerHandle::subscribe_timeandsale(const std::vector<std::string>&,
                                           const std::vector<std::string>&) {
  return {};
}
Result<event::Positions> BrokerHandle::get_positions() {
  // An empty list here is not a fetched answer; a refresh must first check fetches_snapshots(), or
  // it would wipe the lists learned from the stream.
  return event::Positions{};
}
Result<event::Orders> BrokerHandle::get_orders() {
  return event::Orders{};
}
Result<std::string> BrokerHandle::modify_order(const std::string&, const std::string&,
                                               const OrderChange&) {
  // The text comes from the adapter's broker_name(), giving "<name> orders cannot be changed
  // here".
  return Error::invalid(fmt::format("{} orders cannot be changed here", broker_name()));
}
Status BrokerHandle::request_order_history(int64_t, int64_t) {
  return {};
}
Status BrokerHandle::request_short_locate(const std::string&, int64_t, const std::string&) {
  return locate_unsupported();
}
Status BrokerHandle::accept_short_locate(const std::string&) {
  return locate_unsupported();
}
Status BrokerHandle::decline_short_locate(const std::string&) {
  return locate_unsupported();
}
// No-op by default; an adapter with a connection to close overrides it.
void BrokerHandle::disconnect() {}

}  // namespace quillon
