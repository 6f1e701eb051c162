// Short locates: a request is priced after a delay, the offer expires unless it is
// accepted or declined, and every step goes to the account's sessions.
#include <algorithm>

#include "market.h"
#include "market_common.h"

namespace quillon::sim {

using namespace market_detail;

// ---------------------------------------------------------------------------------------
// What a locate says

Json Market::locate_wire(const Locate& l) const {
  // The account is looked up by the key stored in the locate; locate_issue stores a locate only
  // after find_account has found that key.
  const Account& a = accounts_.at(l.account);
  Json j = Json::object();
  j["orderId"] = l.id;
  j["accountId"] = a.id;
  j["accountCode"] = a.code;
  j["createdTime"] = l.created;
  j["state"] = l.state;
  j["symbol"] = l.symbol;
  j["requestedQuantity"] = l.requested;
  j["offerQuantity"] = l.offer_qty;
  j["filledQuantity"] = l.filled_qty;
  j["offerPrice"] = l.offer_price;
  // fillPrice stays 0.0 until something is filled; locate_accept sets filled_qty to offer_qty, so
  // a filled locate reports the offer price here.
  j["fillPrice"] = l.filled_qty ? l.offer_price : 0.0;
  j["totalPrice"] = l.total;
  j["provider"] = l.provider;
  j["expiresIn"] = l.expires_epoch;
  // An empty reject reason goes out as JSON null rather than an empty string.
  j["rejectReason"] = l.reject_reason.empty() ? Json(nullptr) : Json(l.reject_reason);
  return j;
}

std::string Market::locate_message(const Locate& l) const {
  Json acct = acct_json(l.account);
  // Unless locate_style is "update", every state except DECLINED goes out as SHORT_LOCATE_ORDER
  // with the full record in a one-element array; DECLINED always takes the update form built
  // below.
  if (opts_.locate_style != "update" && l.state != "DECLINED")
    return envelope("SHORT_LOCATE_ORDER", acct, Json::array({locate_wire(l)}));
  // Internal states mapped to the update form's status words; a state missing from the table is
  // sent unchanged.
  static const std::map<std::string, std::string> status = {{"PRICE_INQUIRED", "PENDING"},
                                                            {"LOCATE_OFFER_RECEIVED", "QUOTED"},
                                                            {"LOCATE_OFFER_ACCEPTED", "ACCEPTED"},
                                                            {"LOCATE_FILLED", "FILLED"},
                                                            {"REJECTED", "REJECTED"},
                                                            {"EXPIRED", "EXPIRED"},
                                                            {"DECLINED", "DECLINED"}};
  Json b = Json::object();
  // In this form the id is a string, while locate_wire sends it as a number.
  b["id"] = std::to_string(l.id);
  b["symbol"] = l.symbol;
  b["requestedQuantity"] = l.requested;
  b["destination"] = l.provider;
  b["status"] = status.count(l.state) ? status.at(l.state) : l.state;
  // Offer fields appear only once a quote has set offer_qty, so a PENDING or REJECTED locate
  // (offer_qty 0) omits them.
  if (l.offer_qty > 0) {
    b["availableQuantity"] = l.offer_qty;
    b["ratePerShare"] = l.offer_price;
    b["totalCost"] = l.total;
    b["expirationTime"] = l.expires_epoch;
  }
  b["createdTime"] = l.created;
  // Apart from DECLINED, the message is reject_reason, which stays empty unless the quote step
  // rejected the request.
  b["message"] = l.state == "DECLINED" ? "Declined by user" : l.reject_reason;
  // Only a fresh offer is typed as a quote; accepted, filled, expired, rejected and pending
  // locates all go out as SHORT_LOCATE_UPDATE.
  const char* type =
      l.state == "LOCATE_OFFER_RECEIVED" ? "SHORT_LOCATE_QUOTE" : "SHORT_LOCATE_UPDATE";
  return envelope(type, acct, b);
}

void Market::send_locate(const Locate& l, Outbox& out) {
  // The text is built once and the same string is queued for each matching session.
  std::string text = locate_message(l);
  // Only authenticated sessions on the locate's account receive it; with none, nothing is queued
  // for this step.
  for (const auto& [id, s] : sessions_)
    if (s.authenticated && s.account == l.account) out.push_back({id, text});
}

// ---------------------------------------------------------------------------------------
// Requests

HttpOut Market::locate_issue(const HttpIn& req, Outbox& out) {
  // Missing parameters become empty strings, so the lookups and parse below fail and yield an
  // error response.
  std::string acct = param(req, "accountId").value_or("");
  std::string sym = param(req, "symbol").value_or("");
  auto qty = to_int(param(req, "quantity").value_or(""));
  Account* a = find_account(acct);
  if (!a) return sls_error(400, "Unknown account: " + acct);
  // The account is checked before the quantity, so a request with both wrong reports the unknown
  // account.
  if (!qty || *qty <= 0) return sls_error(400, "Invalid quantity");
  Symbol* s = find_symbol(sym);
  // An unknown symbol and an easy-to-borrow one are refusals, not 400 errors.
  if (!s) return sls_refusal("No locate available for " + sym);
  if (s->easy_to_borrow) return sls_refusal(sym + " is easy to borrow; no locate is needed");
  Locate l;
  l.id = next_locate_++;
  l.account = acct;
  l.symbol = sym;
  // The provider is always the first destination; destinations_ must not be empty here.
  l.provider = destinations_.front();
  l.state = "PRICE_INQUIRED";
  l.requested = *qty;
  l.created = now_ms();
  // The quote time is on the steady clock; a negative delay counts as zero, so the next
  // run_locates pass prices the request.
  l.quote_due = steady_ms() + std::max(0, opts_.locate_quote_delay_ms);
  locates_[l.id] = l;
  send_locate(l, out);
  HttpOut r = json_out(200, Json{{"status", "OK"}, {"orderId", l.id}});
  // The cookie carries the new id, scoped to the /api/shortlocate path.
  r.set_cookies.push_back("dx-sls=" + std::to_string(l.id) + "; Path=/api/shortlocate");
  return r;
}

HttpOut Market::locate_accept(const HttpIn& req, Outbox& out) {
  std::string acct = param(req, "accountId").value_or("");
  std::string lid = param(req, "shortLocateOrderId").value_or("");
  auto id = to_int(lid);
  // A non-numeric id skips the lookup and is treated as not found.
  auto it = id ? locates_.find(*id) : locates_.end();
  // A locate held by another account answers exactly like a missing one, with a 404.
  if (it == locates_.end() || it->second.account != acct)
    return sls_error(404, "Locate " + lid + " not found");
  Locate& l = it->second;
  // Only a live offer can be accepted; pending, expired, declined or already filled locates are
  // refused.
  if (l.state != "LOCATE_OFFER_RECEIVED")
    return sls_refusal("Locate " + lid + " is not awaiting acceptance (" + l.state + ")");
  // Clearing expire_due before the two messages (ACCEPTED, then FILLED) keeps run_locates from
  // expiring the offer.
  l.state = "LOCATE_OFFER_ACCEPTED";
  l.expire_due = 0;
  send_locate(l, out);
  l.state = "LOCATE_FILLED";
  l.filled_qty = l.offer_qty;
  send_locate(l, out);
  Account& a = accounts_.at(acct);
  // Located shares add up per symbol and the offer's total comes out of cash; for example, 500
  // shares at 0.03 raise located by 500 and take 15.00.
  a.located[l.symbol] += l.offer_qty;
  a.cash -= l.total;
  account_update(a, out, false, false, true);
  return json_out(200, Json{{"status", "OK"}, {"orderId", l.id}});
}

HttpOut Market::locate_decline(const HttpIn& req, Outbox& out) {
  std::string acct = param(req, "accountId").value_or("");
  // Unlike accept, decline reads "locateId", and a missing locate answers 400 rather than 404.
  std::string lid = param(req, "locateId").value_or("");
  auto id = to_int(lid);
  auto it = id ? locates_.find(*id) : locates_.end();
  if (it == locates_.end() || it->second.account != acct)
    return sls_error(400, "Locate " + lid + " not found");
  Locate& l = it->second;
  // A request can be declined before its quote arrives; zeroing quote_due stops run_locates from
  // pricing it later.
  if (l.state != "LOCATE_OFFER_RECEIVED" && l.state != "PRICE_INQUIRED")
    return sls_refusal("Locate " + lid + " cannot be declined (" + l.state + ")");
  l.state = "DECLINED";
  l.quote_due = l.expire_due = 0;
  send_locate(l, out);
  return json_out(200, Json{{"status", "OK"}, {"orderId", l.id}});
}

// ---------------------------------------------------------------------------------------
// Timers

// Due locate timers (lock held): a price for each request whose quote is due, and the
// end of each offer whose time is up.
void Market::run_locates(int64_t now, Outbox& out) {
  // Every locate is visited on each pass; settled ones have both timers at zero and are skipped.
  for (auto& [id, l] : locates_) {
    // A timer value of zero means no timer is pending.
    if (l.quote_due && now >= l.quote_due) {
      l.quote_due = 0;
      // Oversized requests are rejected when the quote comes due, not when they are issued.
      if (l.requested > 100000) {
        l.state = "REJECTED";
        l.reject_reason = "No shares available";
      } else {
        l.state = "LOCATE_OFFER_RECEIVED";
        l.offer_qty = l.requested;
        // The rate is 0.01 to 0.05 per share; a draw with remainder 2 gives 0.03, and 1000 shares
        // then cost 30.00.
        l.offer_price = 0.01 * static_cast<double>(1 + book_rng_() % 5);
        l.total = round2(static_cast<double>(l.offer_qty) * l.offer_price);
        // expires_epoch is wall-clock time for the client and expire_due is on the steady clock of
        // `now`; only expire_due clamps a negative TTL to zero.
        l.expires_epoch = now_ms() + opts_.locate_ttl_ms;
        l.expire_due = now + std::max(0, opts_.locate_ttl_ms);
      }
      send_locate(l, out);
    } else if (l.expire_due && now >= l.expire_due && l.state == "LOCATE_OFFER_RECEIVED") {
      l.expire_due = 0;
      l.state = "EXPIRED";
      send_locate(l, out);
    }
  }
}

}  // namespace quillon::sim
