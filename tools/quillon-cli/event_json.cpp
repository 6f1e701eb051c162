/*
 * Turns a broker event into one flat JSON object: "event" comes from event_name, and a visit over
 * the variant copies the active alternative's fields under snake_case keys. Depth levels and
 * vectors of records go through two local helpers that build arrays. Every other member is
 * assigned directly or wrapped with Json(...), so each alternative's own Json conversion decides
 * its nested shape.
 */
#include "tools/quillon-cli/event_json.h"

namespace quillon::cli {

namespace {

// Each level becomes {price, size, venues}, where venues is an array of [name, size] pairs in the
// level's own order; a level with no venues still gets an empty array, never a missing member.
Json levels(const std::vector<event::DepthLevel>& list) {
  Json out = Json::array();
  for (const auto& l : list) {
    Json venues = Json::array();
    for (const auto& [name, size] : l.venues) venues.push_back(Json::array({name, size}));
    out.push_back(Json{{"price", l.price}, {"size", l.size}, {"venues", venues}});
  }
  return out;
}

// Converts every item with the Json constructor, so T needs a Json conversion; an empty vector
// gives [] rather than null.
template <class T>
Json list(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& i : items) out.push_back(Json(i));
  return out;
}

}  // namespace

Json event_json(const BrokerEvent& ev) {
  Json j = Json::object();
  j["event"] = event_name(ev);
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, event::Accounts>) {
          // An absent current account is written as JSON null, so the key is present in every
          // Accounts object.
          j["current_account"] = e.current_account ? Json(*e.current_account) : Json();
          j["available_accounts"] = list(e.available_accounts);
        } else if constexpr (std::is_same_v<E, event::AccountSwitched>) {
          j["account_id"] = e.account_id;
        } else if constexpr (std::is_same_v<E, event::AccountMetrics>) {
          j["account_id"] = e.account_id;
          j["metrics"] = Json(e.metrics);
        } else if constexpr (std::is_same_v<E, event::Orders>) {
          j["account_id"] = e.account_id;
          j["orders"] = list(e.orders);
        } else if constexpr (std::is_same_v<E, event::Positions>) {
          j["account_id"] = e.account_id;
          j["positions"] = list(e.positions);
        } else if constexpr (std::is_same_v<E, event::Instruments>) {
          j["instruments"] = list(e.instruments);
        } else if constexpr (std::is_same_v<E, event::PriceUpdate>) {
          j["quote"] = Json(e.quote);
        } else if constexpr (std::is_same_v<E, event::ShortLocateDestinations>) {
          j["destinations"] = e.destinations;
        } else if constexpr (std::is_same_v<E, event::ShortLocateUpdate>) {
          j["request"] = Json(e.request);
        } else if constexpr (std::is_same_v<E, event::OrderRejection>) {
          j["order_code"] = e.order_code;
          j["symbol"] = e.symbol;
          j["reason"] = e.reason;
        } else if constexpr (std::is_same_v<E, event::DepthUpdate>) {
          j["symbol"] = e.symbol;
          j["bids"] = levels(e.bids);
          j["asks"] = levels(e.asks);
        } else if constexpr (std::is_same_v<E, event::Trade>) {
          j["symbol"] = e.symbol;
          j["time_ms"] = e.time_ms;
          j["price"] = e.price;
          j["size"] = e.size;
          j["exchange"] = e.exchange;
        } else if constexpr (std::is_same_v<E, event::DefaultRoutes>) {
          j["routes"] = e.routes;
        } else if constexpr (std::is_same_v<E, event::UserSettings>) {
          j["settings"] = e.settings;
        } else if constexpr (std::is_same_v<E, event::ConnectionLost>) {
          j["reason"] = e.reason;
        } else if constexpr (std::is_same_v<E, event::FeedStatus>) {
          j["feed"] = e.feed;
          j["live"] = e.live;
          j["reason"] = e.reason;
        } else if constexpr (std::is_same_v<E, event::Note>) {
          j["subject"] = note_subject_text(e.subject);
          j["key"] = e.key;
          j["text"] = e.text;
        } else {
          // Any variant alternative without its own branch stops the build here, except Heartbeat,
          // whose object holds nothing beyond its "event" name.
          static_assert(std::is_same_v<E, event::Heartbeat>);
        }
      },
      ev);
  return j;
}

}  // namespace quillon::cli
