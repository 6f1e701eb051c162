#include "core/ibkr/feeds.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace quillon::ibkr {

namespace {

// The farm a notice names after its last colon ("...is broken:usfarm"). TWS's text
// is not trusted: a name that is missing, long or strange reads as "unnamed", so
// that its "broken" and its "OK" still pair up.
std::string farm_of(const std::string& message) {
  const auto colon = message.rfind(':');
  std::string name = colon == std::string::npos ? "" : message.substr(colon + 1);
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  name.erase(name.begin(), std::find_if_not(name.begin(), name.end(), blank));
  name.erase(std::find_if_not(name.rbegin(), name.rend(), blank).base(), name.end());
  const bool plain = std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '.' || c == '-' || c == '_';
  });
  if (name.empty() || name.size() > 40 || !plain) return "unnamed";
  return name;
}

event::FeedStatus down(std::string feed, std::string reason) {
  return event::FeedStatus{std::move(feed), false, std::move(reason)};
}

event::FeedStatus up(std::string feed) {
  return event::FeedStatus{std::move(feed), true, ""};
}

}  // namespace

SessionChange read_session_notice(const tws::Notice& n) {
  switch (n.code) {
    case 1100:  // connectivity between IB and TWS lost
    case 2110:  // connectivity between TWS and the IB servers broken
      return {down("broker", "TWS lost its connection to the broker"), false};
    case 1101:  // restored, market data and account subscriptions lost
      return {up("broker"), true};
    case 1102:  // restored, data kept
      return {up("broker"), false};
    case 2103: {  // a market-data farm is broken
      const std::string farm = farm_of(n.message);
      return {down("md:" + farm, "market data farm " + farm + " is down"), false};
    }
    case 2104:  // a market-data farm is OK
      return {up("md:" + farm_of(n.message)), false};
    case 2105: {  // a historical-data farm is broken
      const std::string farm = farm_of(n.message);
      return {down("hist:" + farm, "historical data farm " + farm + " is down"), false};
    }
    case 2106:  // a historical-data farm is OK
      return {up("hist:" + farm_of(n.message)), false};
    default:
      // 2107/2108 (a farm inactive but available on demand), 2157/2158 (the sec-def
      // farm, which feeds neither quotes nor charts) and the rest: information.
      return {};
  }
}

}  // namespace quillon::ibkr
