// Decoding of stream envelopes into messages and their mapping to broker events.
#include <gtest/gtest.h>

#include "core/dxtrade/types.h"
#include "support/test_support.h"

namespace quillon::dxtrade {
namespace {

// Builds an envelope from the text and converts it into a message. A rejected envelope records a
// failure and returns an empty Unhandled. That way the caller's own checks still run, and
// std::move(*env) is never applied to an empty optional.
DxTradeMessage decode(const std::string& envelope_json) {
  auto env = WsEnvelope::from_json(Json::parse(envelope_json));
  EXPECT_TRUE(env.has_value()) << envelope_json;
  if (!env) return msg::Unhandled{};
  // into_message is called on an rvalue, so the envelope is moved into the message; env is not
  // touched afterwards.
  return std::move(*env).into_message();
}

// On a mismatch it reports which alternative was actually decoded, then returns a default T
// instead of calling std::get. std::get would throw bad_variant_access and abort the test before
// the field checks could show what else differs.
template <class T>
T as(const DxTradeMessage& m) {
  EXPECT_TRUE(std::holds_alternative<T>(m)) << "got " << message_name(m);
  return std::holds_alternative<T>(m) ? std::get<T>(m) : T{};
}

// The size of the returned vector is what many tests check: a message can give no events, one
// event, or one event per row.
std::vector<BrokerEvent> events_of(const std::string& envelope_json) {
  return into_broker_events(decode(envelope_json));
}

// The object form reads named keys. The array form reads its items by position: type first, then
// account id, with at most three items. A missing type, a non-string type, an empty array, a bare
// string and a four-item array are each rejected.
TEST(WsEnvelope, ReadsObjectAndArrayFormsAndRejectsAValueWithoutType) {
  struct Case {
    const char* json;
    bool ok;
    const char* type;
    const char* account;
  } cases[] = {
      {R"({"type":"X","accountId":12345,"body":{}})", true, "X", "12345"},
      {R"({"type":"X","accountId":"A-1"})", true, "X", "A-1"},
      {R"({"type":"X"})", true, "X", ""},
      {R"(["X", 7, null])", true, "X", "7"},
      {R"(["X"])", true, "X", ""},
      {R"({"accountId":1,"body":{}})", false, "", ""},
      {R"({"type":5})", false, "", ""},
      {R"([])", false, "", ""},
      {R"("ACCOUNTS")", false, "", ""},
      {R"(["X",1,2,3])", false, "", ""},
  };
  for (const auto& c : cases) {
    auto env = WsEnvelope::from_json(Json::parse(c.json));
    // ASSERT ends the whole test at the first case whose acceptance differs, so the field checks
    // below never run on a wrong envelope.
    ASSERT_EQ(env.has_value(), c.ok) << c.json;
    if (!env) continue;
    EXPECT_EQ(env->type, c.type);
    // A numeric accountId (12345) and a string one ("A-1") both come out as plain text. A missing
    // id comes out as "".
    EXPECT_EQ(value_to_string(env->account_id), c.account) << c.json;
  }
}

// Null gives "", a string loses its quotes, and numbers and booleans keep their JSON text. Arrays
// and objects are serialised compactly with object keys sorted at every level, so
// {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}. The largest 64-bit unsigned value
// is kept exactly.
TEST(WsEnvelope, ValueToString) {
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {"null", ""},
      {"12345", "12345"},
      {"-7", "-7"},
      {"1.5", "1.5"},
      {"\"abc\"", "abc"},
      {"true", "true"},
      {"[1,\"a\"]", "[1,\"a\"]"},
      {R"({"b":1,"a":{"d":2,"c":3}})", R"({"a":{"c":3,"d":2},"b":1})"},
      {"18446744073709551615", "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_to_string(Json::parse(c.json)), c.text) << c.json;
}

// The reader takes a pointer, and nullptr stands for an absent field. Absent, null, "NaN" and
// "nan" give nullopt, and numbers or numeric strings give their value. Any other string, including
// "" or " 1" or "0x10", and every non-number type throws.
TEST(WsEnvelope, NanAsNoneReader) {
  struct Case {
    const char* json;  // nullptr: missing
    bool fails;
    OptFloat value;
  } cases[] = {
      {nullptr, false, std::nullopt},
      {"null", false, std::nullopt},
      {"2.5", false, 2.5},
      {"3", false, 3.0},
      {"\"NaN\"", false, std::nullopt},
      {"\"nan\"", false, std::nullopt},
      {"\"1.25\"", false, 1.25},
      {"\"-4e2\"", false, -400.0},
      {"\"abc\"", true, std::nullopt},
      {"\"\"", true, std::nullopt},
      {"\" 1\"", true, std::nullopt},
      {"\"0x10\"", true, std::nullopt},
      {"true", true, std::nullopt},
      {"[]", true, std::nullopt},
      {"{}", true, std::nullopt},
  };
  for (const auto& c : cases) {
    // j must outlive p, so it is declared in the loop body even for the missing case, where it
    // stays unused.
    Json j = c.json ? Json::parse(c.json) : Json();
    const Json* p = c.json ? &j : nullptr;
    if (c.fails) {
      EXPECT_ANY_THROW(deserialize_nan_as_none(p)) << c.json;
    } else {
      // The ternary avoids streaming a null char pointer when the case stands for a missing field.
      EXPECT_EQ(deserialize_nan_as_none(p), c.value) << (c.json ? c.json : "missing");
    }
  }
}

// Bodies of the wrong shape never escape as errors: they become Unhandled with the
// type and body unchanged.
TEST(Catalogue, MalformedBodiesAreUnhandled) {
  // Each entry is either a known type whose body has the wrong shape, an unknown type, or a known
  // name in lower case. The lower-case entry shows that type matching is case-sensitive.
  const char* cases[] = {
      R"({"type":"ACCOUNT_METRICS","body":{}})",
      R"({"type":"ACCOUNT_METRICS","body":{"allMetrics":null}})",
      R"({"type":"ACCOUNT_METRICS","body":{"allMetrics":{"equity":"big"}}})",
      R"({"type":"ACCOUNT_METRICS"})",
      R"({"type":"ORDERS","body":{"orderId":1}})",
      R"({"type":"ORDERS","body":[{"version":"x"}]})",
      R"({"type":"POSITIONS","body":[{"quantity":"5"}]})",
      R"({"type":"ACCOUNTS","body":{"availableAccounts":[{"accountCode":"no id"}]}})",
      R"({"type":"ACCOUNTS","body":{"availableAccounts":null}})",
      R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":1,"paperMoney":"yes"}}})",
      R"({"type":"QUOTE","body":[{"symbol":"AAPL","bid":"1.0"}]})",
      R"({"type":"QUOTE","body":{"symbol":"AAPL"}})",
      R"({"type":"TRADE","body":[{"symbol":"AAPL","volume":1.5}]})",
      R"({"type":"SUMMARY","body":[{"symbol":"AAPL","dayHigh":true}]})",
      R"({"type":"SHORT_LOCATE_ORDER","body":[{"symbol":"AAPL","requestedQuantity":100}]})",
      R"({"type":"SHORT_LOCATE_ORDER","body":[{"orderId":1,"state":null}]})",
      R"({"type":"SHORT_LOCATE_QUOTE","body":{"symbol":"AAPL","quantity":100}})",
      R"({"type":"SHORT_LOCATE_UPDATE","body":{"id":7}})",
      R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":[1,2]}})",
      R"({"type":"INSTRUMENTS","body":{"symbol":"AAPL"}})",
      R"({"type":"CMEG_DEFAULT_BROKERAGE_ROUTING","body":{}})",
      R"({"type":"CMEG_DEFAULT_BROKERAGE_ROUTING","body":{"defaultRoutes":{"1001":{"STOCK":5}}}})",
      R"({"type":"USER_SETTINGS","body":{"settings":{"k":1}}})",
      R"({"type":"USER_SETTINGS","body":{}})",
      R"({"type":"LADDER","body":[{"bids":[]}]})",
      R"({"type":"LADDER","body":[{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},"bids":[{"price":1}]}]})",
      R"({"type":"TIME_AND_SALE","body":[{"symbol":"A","list":[{"price":1,"size":1}]}]})",
      R"({"type":"MESSAGE","body":[{"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":""}}]})",
      R"({"type":"MESSAGE","body":{"messageCategory":"TRADE_LOG"}})",
      R"({"type":"SOMETHING_NEW","body":{"a":1}})",
      R"({"type":"accounts","body":{}})",
  };
  for (const char* c : cases) {
    Json env = Json::parse(c);
    auto m = decode(c);
    ASSERT_TRUE(std::holds_alternative<msg::Unhandled>(m)) << c << " gave " << message_name(m);
    const auto& u = std::get<msg::Unhandled>(m);
    // The Unhandled value carries the type string as sent. A missing body is compared against a
    // default (null) Json.
    EXPECT_EQ(u.type, env["type"].get<std::string>());
    EXPECT_EQ(u.body, env.contains("body") ? env["body"] : Json()) << c;
    // Unhandled messages are dropped when converted, so nothing reaches the broker layer.
    EXPECT_TRUE(into_broker_events(m).empty());
  }
}

// The numeric id 1001 becomes "1001". An account without paperMoney keeps nullopt rather than
// defaulting to false.
TEST(Catalogue, AccountsAndTheirNormalisedForm) {
  auto events = events_of(R"({"type":"ACCOUNTS","body":{
      "currentAccount":{"id":1001,"accountCode":"DEMO1","paperMoney":true,"cashType":"MARGIN",
                        "tradeAssetTypes":["STOCK","ETF"],"currency":"USD"},
      "availableAccounts":[{"id":1001,"paperMoney":true},{"id":"LIVE-2","paperMoney":false},{"id":3}]}})");
  ASSERT_EQ(events.size(), 1u);
  const auto& ev = std::get<event::Accounts>(events[0]);
  ASSERT_TRUE(ev.current_account);
  // Fields in declaration order: id, account code, paper money, cash type, trade asset types,
  // currency.
  Account want{"1001", "DEMO1", true, "MARGIN", std::vector<std::string>{"STOCK", "ETF"}, "USD"};
  EXPECT_EQ(*ev.current_account, want);
  ASSERT_EQ(ev.available_accounts.size(), 3u);
  EXPECT_EQ(ev.available_accounts[1].id, "LIVE-2");
  EXPECT_EQ(ev.available_accounts[1].paper_money, false);
  EXPECT_EQ(ev.available_accounts[2].paper_money, std::nullopt);

  // Without currentAccount, one Accounts event is still produced, with no current account. An
  // empty body gives an empty available list.
  auto none = events_of(R"({"type":"ACCOUNTS","body":{"availableAccounts":[{"id":1}]}})");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_FALSE(std::get<event::Accounts>(none[0]).current_account);
  auto empty = events_of(R"({"type":"ACCOUNTS","body":{}})");
  EXPECT_TRUE(std::get<event::Accounts>(empty[0]).available_accounts.empty());
  // The array form of a record holds the values in field order.
  auto arr = events_of(R"({"type":"ACCOUNTS","body":[[5,"C5",true],[]]})");
  EXPECT_EQ(std::get<event::Accounts>(arr[0]).current_account->account_code, "C5");
}

// Only a string accountId is read. A numeric id, an array body or a missing body each give an
// empty id rather than an Unhandled message.
TEST(Catalogue, AccountSwitchedNeverFails) {
  struct Case {
    const char* json;
    const char* id;
  } cases[] = {
      {R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"1002"}})", "1002"},
      {R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":1002}})", ""},
      {R"({"type":"ACCOUNT_SWITCHED","body":[]})", ""},
      {R"({"type":"ACCOUNT_SWITCHED"})", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(as<msg::AccountSwitched>(decode(c.json)).account_id, c.id) << c.json;
}

// The account comes from the envelope's accountId, not from the body. Without it the event's
// account_id is "".
TEST(Catalogue, MetricsCarryTheEnvelopeAccount) {
  auto events = events_of(R"({"type":"ACCOUNT_METRICS","accountId":1001,
      "body":{"allMetrics":{"equity":25000.5,"stockBuyingPower":100000,"openPl":-12.25}}})");
  ASSERT_EQ(events.size(), 1u);
  const auto& ev = std::get<event::AccountMetrics>(events[0]);
  EXPECT_EQ(ev.account_id, "1001");
  EXPECT_EQ(ev.metrics.equity, 25000.5);
  EXPECT_EQ(ev.metrics.stock_buying_power, 100000.0);
  EXPECT_EQ(ev.metrics.open_pl, -12.25);
  auto no_account = events_of(R"({"type":"ACCOUNT_METRICS","body":{"allMetrics":{}}})");
  EXPECT_EQ(std::get<event::AccountMetrics>(no_account[0]).account_id, "");
}

// Missing fields are filled from other data. The account comes from the envelope, and the
// instrument from the smallest key of instruments. The side comes from the quantity sign, and tif
// from timeInForce. Millisecond times are formatted as UTC seconds, truncated: 0 gives the epoch,
// 1999 gives 00:00:01, 61000 gives 00:01:01.
TEST(Catalogue, OrdersAreCompletedFromWhatTheyCarry) {
  auto m = as<msg::Orders>(decode(R"({"type":"ORDERS","accountId":1001,"body":[
      {"orderId":11,"quantity":-5,"instruments":{"MSFT":{},"AAPL":{}},"timeInForce":"DAY",
       "createdTime":0,"modifiedTime":1999,"lastFillTime":61000},
      {"orderId":"12","quantity":0,"modifiedTime":1999},
      {"orderId":13,"account":"OTHER","instrument":"TSLA","side":"SELL","quantity":3,
       "tif":"GTC","timeInForce":"DAY","issueTime":"given","transactionTime":"given"},
      {"orderId":14}]})"));
  EXPECT_EQ(m.account_id, "1001");
  ASSERT_EQ(m.orders.size(), 4u);
  const Order& a = m.orders[0];
  EXPECT_EQ(a.order_id, "11");
  EXPECT_EQ(a.account, "1001");
  EXPECT_EQ(a.instrument, "AAPL");  // smallest key
  EXPECT_EQ(a.side, "SELL");
  EXPECT_EQ(a.tif, "DAY");
  EXPECT_EQ(a.issue_time, "1970-01-01T00:00:00Z");
  EXPECT_EQ(a.transaction_time, "1970-01-01T00:01:01Z");  // lastFillTime wins over modifiedTime
  const Order& b = m.orders[1];
  EXPECT_EQ(b.side, "BUY");
  EXPECT_EQ(b.transaction_time, "1970-01-01T00:00:01Z");
  // A row with no instruments map and no timeInForce leaves instrument and tif unset.
  EXPECT_EQ(b.instrument, std::nullopt);
  EXPECT_EQ(b.tif, std::nullopt);
  const Order& c = m.orders[2];  // fields already present are kept
  EXPECT_EQ(c.account, "OTHER");
  EXPECT_EQ(c.instrument, "TSLA");
  EXPECT_EQ(c.side, "SELL");
  EXPECT_EQ(c.tif, "GTC");
  EXPECT_EQ(c.issue_time, "given");
  EXPECT_EQ(c.transaction_time, "given");
  // A row with only orderId has no quantity to read a side from, so side stays unset.
  EXPECT_EQ(m.orders[3].side, std::nullopt);

  // With no accountId in either the envelope or the row, account stays nullopt instead of becoming
  // "".
  auto anonymous = as<msg::Orders>(decode(R"({"type":"ORDERS","body":[{"orderId":1}]})"));
  EXPECT_EQ(anonymous.orders[0].account, std::nullopt);
}

// The server writes no side: a sell is known by its negative quantities, of which a
// row may carry only some, or zeros first (a done order's remainder).
TEST(Catalogue, AnOrdersSideIsReadFromItsFirstSignedQuantity) {
  // Worked cases: quantity 0 followed by filledQuantity -100 gives SELL. A lone positive
  // remainingQuantity gives BUY, and a lone quantity 0 also gives BUY. A lone filledQuantity 0
  // leaves the side unknown. A negative quantity inside legs also counts.
  struct Case {
    const char* row;
    std::optional<std::string> side;
  } cases[] = {
      {R"({"quantity":-100,"remainingQuantity":-100,"filledQuantity":0})", "SELL"},
      {R"({"remainingQuantity":-100})", "SELL"},
      {R"({"quantity":0,"remainingQuantity":0,"filledQuantity":-100})", "SELL"},
      {R"({"legs":[{"quantity":-7,"remainingQuantity":-7}]})", "SELL"},
      {R"({"remainingQuantity":40})", "BUY"},
      {R"({"quantity":0})", "BUY"},
      {R"({"filledQuantity":0})", std::nullopt},
      {R"({"side":"BUY","quantity":-5})", "BUY"},  // a side written is kept
  };
  for (const auto& c : cases) {
    // Each row is spliced in as the only element of an ORDERS body that carries an envelope
    // account.
    auto m = as<msg::Orders>(
        decode(std::string(R"({"type":"ORDERS","accountId":1001,"body":[)") + c.row + "]}"));
    ASSERT_EQ(m.orders.size(), 1u) << c.row;
    EXPECT_EQ(m.orders[0].side, c.side) << c.row;
  }
}

// Rows without a symbol are dropped. Fields a row lacks stay unset, so the update is partial. The
// fourth PriceQuote field takes markPrice for quotes and last for trades. The fifth takes date for
// quotes and time for trades, and the last takes volume.
TEST(Catalogue, QuotesAndTradesBecomePartialPriceUpdates) {
  auto events = events_of(R"({"type":"QUOTE","body":[
      {"symbol":"AAPL","bid":189.5,"ask":189.6,"markPrice":189.55,"date":1700000000000},
      {"bid":1,"ask":2},
      {"symbol":"MSFT","ask":410}]})");
  ASSERT_EQ(events.size(), 2u);
  PriceQuote want{"AAPL", 189.5, 189.6, 189.55, 1700000000000, std::nullopt};
  EXPECT_EQ(std::get<event::PriceUpdate>(events[0]).quote, want);
  EXPECT_EQ(std::get<event::PriceUpdate>(events[1]).quote,
            (PriceQuote{"MSFT", {}, 410.0, {}, {}, {}}));

  // Dropping every row still yields a Quotes message, just with an empty list.
  EXPECT_TRUE(as<msg::Quotes>(decode(R"({"type":"QUOTE","body":[{"bid":1}]})")).quotes.empty());

  auto trades = events_of(R"({"type":"TRADE","body":[
      {"symbol":"AAPL","last":189.57,"volume":1200,"quantity":100,"time":5,"lastDirection":1},{"last":3}]})");
  ASSERT_EQ(trades.size(), 1u);
  // The trade's quantity and lastDirection are not carried into the quote; only volume fills the
  // last field.
  EXPECT_EQ(std::get<event::PriceUpdate>(trades[0]).quote,
            (PriceQuote{"AAPL", {}, {}, 189.57, 5, 1200}));

  // A "NaN" string is accepted here, so the row decodes. Summaries map to no broker event.
  auto summary =
      decode(R"({"type":"SUMMARY","body":[{"symbol":"AAPL","dayHigh":"NaN","dayLow":1.5}]})");
  EXPECT_TRUE(std::holds_alternative<msg::Summaries>(summary));
  EXPECT_TRUE(into_broker_events(summary).empty());
}

// Negative order ids are kept as text ("-42"), and provider becomes the destination. expiresIn
// 61000 is formatted as milliseconds since the epoch (00:01:01); it is added neither to now nor to
// createdTime 1000, which would give 00:01:02.
TEST(Catalogue, ShortLocateOrders) {
  auto events = events_of(R"({"type":"SHORT_LOCATE_ORDER","body":[
      {"orderId":-42,"state":"LOCATE_OFFER_RECEIVED","symbol":"GME","requestedQuantity":100,
       "offerQuantity":100,"offerPrice":0.05,"totalPrice":5.0,"provider":"LOC1",
       "expiresIn":61000,"createdTime":1000,"accountId":"x","rejectReason":null},
      {"orderId":7,"state":"PRICE_INQUIRED","offerQuantity":0,"expiresIn":0}]})");
  ASSERT_EQ(events.size(), 2u);
  const auto& a = std::get<event::ShortLocateUpdate>(events[0]).request;
  EXPECT_EQ(a.id, "-42");
  EXPECT_EQ(a.symbol, "GME");
  EXPECT_EQ(a.destination, "LOC1");
  EXPECT_EQ(a.requested_quantity, 100);
  EXPECT_EQ(a.status, ShortLocateStatus::Quoted);
  ASSERT_TRUE(a.quote);
  EXPECT_EQ(*a.quote, (ShortLocateQuote{100, 0.05, 5.0, "1970-01-01T00:01:01Z"}));
  EXPECT_EQ(a.created_at, "1970-01-01T00:00:01Z");
  const auto& b = std::get<event::ShortLocateUpdate>(events[1]).request;
  // offerQuantity 0 produces no quote at all.
  EXPECT_FALSE(b.quote);
  EXPECT_EQ(b.status, ShortLocateStatus::Pending);
  // Without createdTime the current time is used, so only its formatted length of 20 characters is
  // checked.
  EXPECT_EQ(b.created_at.size(), 20u);  // now, as "YYYY-mm-ddTHH:MM:SSZ"

  // Unknown state strings fall back to Pending.
  struct State {
    const char* state;
    ShortLocateStatus status;
  } states[] = {{"PRICE_INQUIRED", ShortLocateStatus::Pending},
                {"LOCATE_OFFER_RECEIVED", ShortLocateStatus::Quoted},
                {"LOCATE_OFFER_ACCEPTED", ShortLocateStatus::Accepted},
                {"LOCATE_FILLED", ShortLocateStatus::Accepted},
                {"REJECTED", ShortLocateStatus::Failed},
                {"EXPIRED", ShortLocateStatus::Expired},
                {"SOMETHING", ShortLocateStatus::Pending}};
  for (const auto& s : states) {
    auto m = as<msg::ShortLocateOrders>(
        decode(std::string(R"({"type":"SHORT_LOCATE_ORDER","body":[{"orderId":1,"state":")") +
               s.state + "\"}]}"));
    ASSERT_EQ(m.requests.size(), 1u);
    EXPECT_EQ(m.requests[0].status, s.status) << s.state;
  }
}

// All four type names decode to the same message. requestId serves as the id when id is absent,
// and quantity serves as the requested quantity. rate serves as the per-share price, and the total
// is derived as 100 * 0.02 = 2.0. With no expiry time the expiry text is "".
TEST(Catalogue, ShortLocateUpdates) {
  for (const char* type : {"SHORT_LOCATE_UPDATE", "SHORT_LOCATE_QUOTE", "SHORT_LOCATE_STATUS",
                           "SHORT_LOCATE_REQUEST"}) {
    auto m = as<msg::ShortLocateUpdate>(
        decode(std::string(R"({"type":")") + type +
               R"(","body":{"requestId":"R1","quantity":100,"rate":0.02}})"));
    const ShortLocateRequest& r = m.request;
    EXPECT_EQ(r.id, "R1") << type;
    EXPECT_EQ(r.requested_quantity, 100);
    EXPECT_EQ(r.status, ShortLocateStatus::Pending);
    ASSERT_TRUE(r.quote);
    EXPECT_EQ(*r.quote, (ShortLocateQuote{100, 0.02, 2.0, ""}));
  }

  // When both keys are present, id beats requestId and requestedQuantity beats quantity. The quote
  // takes availableQuantity and ratePerShare, and the given totalCost 3.5 is kept rather than
  // derived (40 * 0.1 = 4). expirationTime 2000 gives 00:00:02.
  auto full = as<msg::ShortLocateUpdate>(decode(R"({"type":"SHORT_LOCATE_UPDATE","body":{
      "id":"L1","requestId":"ignored","symbol":"GME","requestedQuantity":50,"quantity":99,"destination":"D",
      "status":"OFFER","availableQuantity":40,"rate":1,"ratePerShare":0.1,"totalCost":3.5,
      "expirationTime":2000,"createdTime":3000,"message":"m"}})"))
                  .request;
  EXPECT_EQ(full.id, "L1");
  EXPECT_EQ(full.requested_quantity, 50);
  EXPECT_EQ(full.destination, "D");
  EXPECT_EQ(*full.quote, (ShortLocateQuote{40, 0.1, 3.5, "1970-01-01T00:00:02Z"}));
  EXPECT_EQ(full.created_at, "1970-01-01T00:00:03Z");

  // A totalCost alone, without quantity or rate, gives no quote, and the expiresAt string is not
  // used.
  auto no_quote =
      as<msg::ShortLocateUpdate>(decode(R"({"type":"SHORT_LOCATE_STATUS","body":{"id":"L2",
      "totalCost":9,"expiresAt":"soon","createdTime":-1500}})"))
          .request;
  EXPECT_FALSE(no_quote.quote);
  EXPECT_EQ(no_quote.created_at, "");  // negative, not whole seconds

  // Several server words map to each status. Matching is case-sensitive, so "quoted" falls back to
  // Pending.
  struct Case {
    const char* status;
    ShortLocateStatus want;
  } cases[] = {{"PENDING", ShortLocateStatus::Pending},
               {"SUBMITTED", ShortLocateStatus::Pending},
               {"PROCESSING", ShortLocateStatus::Pending},
               {"QUOTED", ShortLocateStatus::Quoted},
               {"OFFER", ShortLocateStatus::Quoted},
               {"AVAILABLE", ShortLocateStatus::Quoted},
               {"ACCEPTED", ShortLocateStatus::Accepted},
               {"FILLED", ShortLocateStatus::Accepted},
               {"CONFIRMED", ShortLocateStatus::Accepted},
               {"DECLINED", ShortLocateStatus::Declined},
               {"REJECTED_BY_USER", ShortLocateStatus::Declined},
               {"EXPIRED", ShortLocateStatus::Expired},
               {"TIMEOUT", ShortLocateStatus::Expired},
               {"FAILED", ShortLocateStatus::Failed},
               {"REJECTED", ShortLocateStatus::Failed},
               {"ERROR", ShortLocateStatus::Failed},
               {"quoted", ShortLocateStatus::Pending}};
  for (const auto& c : cases) {
    auto r =
        as<msg::ShortLocateUpdate>(
            decode(std::string(R"({"type":"SHORT_LOCATE_UPDATE","body":{"id":"x","status":")") +
                   c.status + "\"}}"))
            .request;
    EXPECT_EQ(r.status, c.want) << c.status;
  }
}

TEST(Catalogue, RoutesSettingsDestinationsAndInstruments) {
  // Routes are keyed first by account code and then by asset type.
  auto routes = events_of(
      R"({"type":"CMEG_DEFAULT_BROKERAGE_ROUTING","body":{"defaultRoutes":{"1001":{"STOCK":"ARCA","ETF":"SMART"}}}})");
  EXPECT_EQ(std::get<event::DefaultRoutes>(routes[0]).routes.at("1001").at("STOCK"), "ARCA");
  auto settings = events_of(
      R"({"type":"USER_SETTINGS","body":{"settings":{"DEFAULT_ORDER_ROUTE_1001 STOCK":"X"}}})");
  EXPECT_EQ(
      std::get<event::UserSettings>(settings[0]).settings.at("DEFAULT_ORDER_ROUTE_1001 STOCK"),
      "X");
  // A missing destinationCodes key gives an empty list rather than an Unhandled message.
  auto dest =
      events_of(R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":["A","B"]}})");
  EXPECT_EQ(std::get<event::ShortLocateDestinations>(dest[0]).destinations,
            (std::vector<std::string>{"A", "B"}));
  auto no_dest = events_of(R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{}})");
  EXPECT_TRUE(std::get<event::ShortLocateDestinations>(no_dest[0]).destinations.empty());
  auto inst =
      events_of(R"({"type":"INSTRUMENTS","body":[{"id":265598,"symbol":"AAPL","type":"STOCK"}]})");
  const auto& list = std::get<event::Instruments>(inst[0]).instruments;
  ASSERT_EQ(list.size(), 1u);
  // The numeric instrument id is stored as text.
  EXPECT_EQ(list[0].id, "265598");
  EXPECT_EQ(list[0].instrument_type, "STOCK");
}

// Only books whose modelFilter is exactly "ORDER" are kept, so COMPOSITE_REGIONAL and the
// lower-case "order" are dropped. A kept book with no levels still yields an event with empty
// sides. Venues come from marketMakerTOs in the order given.
TEST(Catalogue, LadderKeepsOnlyOrderBooksWithTheirLevelsAsGiven) {
  auto events = events_of(R"({"type":"LADDER","body":[
      {"orderBookSymbol":{"symbol":"AAPL","modelFilter":"ORDER"},
       "bids":[{"price":189.5,"size":300,"marketMakerTOs":[{"exchangeCode":"NSDQ","size":200},{"exchangeCode":"ARCA","size":100}]},
               {"price":189.6,"size":5}],
       "asks":[{"price":189.7,"size":1}]},
      {"orderBookSymbol":{"symbol":"AAPL","modelFilter":"COMPOSITE_REGIONAL"},"bids":[{"price":1,"size":1}]},
      {"orderBookSymbol":{"symbol":"MSFT","modelFilter":"order"}},
      {"orderBookSymbol":{"symbol":"TSLA","modelFilter":"ORDER"}}]})");
  ASSERT_EQ(events.size(), 2u);
  const auto& d = std::get<event::DepthUpdate>(events[0]);
  EXPECT_EQ(d.symbol, "AAPL");
  ASSERT_EQ(d.bids.size(), 2u);
  EXPECT_EQ(d.bids[0].price, 189.5);
  EXPECT_EQ(d.bids[0].size, 300);
  EXPECT_EQ(d.bids[0].venues,
            (std::vector<std::pair<std::string, int64_t>>{{"NSDQ", 200}, {"ARCA", 100}}));
  EXPECT_EQ(d.bids[1].price, 189.6);  // not re-sorted
  ASSERT_EQ(d.asks.size(), 1u);
  const auto& empty = std::get<event::DepthUpdate>(events[1]);
  EXPECT_EQ(empty.symbol, "TSLA");
  EXPECT_TRUE(empty.bids.empty());
  EXPECT_TRUE(empty.asks.empty());
}

// Each list entry becomes one Trade carrying its row's symbol. An empty or missing list adds
// nothing, so all three events here come from the AAPL row.
TEST(Catalogue, TimeAndSalesGiveOneTradePerEntry) {
  auto events = events_of(R"({"type":"TIME_AND_SALE","body":[
      {"symbol":"AAPL","list":[{"time":1,"price":1.5,"size":100,"exchangeCode":"Q","type":"T"},
                               {"time":2,"price":1.6,"size":0.5},{"time":3,"price":1.7,"size":1}]},
      {"symbol":"MSFT","list":[]},{"symbol":"TSLA"}]})");
  ASSERT_EQ(events.size(), 3u);
  const auto& t0 = std::get<event::Trade>(events[0]);
  EXPECT_EQ(t0.symbol, "AAPL");
  EXPECT_EQ(t0.time_ms, 1);
  EXPECT_EQ(t0.price, 1.5);
  EXPECT_EQ(t0.size, 100);
  EXPECT_EQ(t0.exchange, "Q");
  // An entry without exchangeCode gets an empty exchange.
  EXPECT_EQ(std::get<event::Trade>(events[1]).exchange, "");
  EXPECT_EQ(std::get<event::Trade>(events[2]).symbol, "AAPL");
}

// Only TRADE_LOG entries whose orderStatus is REJECTED yield events, and non-object entries such
// as "noise" are skipped. order_code takes orderKey when it is a string and otherwise orderCode.
// Each rejection writes one stderr line, with an empty symbol field when the symbol is absent.
TEST(Catalogue, TradeLogRejectionsAreReportedAndLogged) {
  // Capture starts before decoding, because the log line is written during decode itself; the
  // quiet case below calls only decode.
  test::StderrCapture err;
  auto events = events_of(R"({"type":"MESSAGE","body":[
      {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":"No BP",
       "orderKey":"K1","orderCode":"C1","symbol":"AAPL"}},
      {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"FILLED","rejectReason":"x"}},
      {"messageCategory":"OTHER","parametersTO":{"orderStatus":"REJECTED","rejectReason":"x"}},
      "noise",
      {"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":"Halted",
       "orderKey":5,"orderCode":"C2"}}]})");
  std::string log = err.finish();
  ASSERT_EQ(events.size(), 2u);
  const auto& a = std::get<event::OrderRejection>(events[0]);
  EXPECT_EQ(a.order_code, "K1");
  EXPECT_EQ(a.symbol, "AAPL");
  EXPECT_EQ(a.reason, "No BP");
  const auto& b = std::get<event::OrderRejection>(events[1]);
  EXPECT_EQ(b.order_code, "C2");  // orderKey not a string
  EXPECT_EQ(b.symbol, "");
  EXPECT_NE(log.find("[ws] ORDER REJECTED: symbol=AAPL reason=No BP\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[ws] ORDER REJECTED: symbol= reason=Halted\n"), std::string::npos) << log;

  // An empty rejectReason is not logged, and such a body decodes as Unhandled.
  test::StderrCapture quiet;
  decode(
      R"({"type":"MESSAGE","body":[{"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":""}}]})");
  EXPECT_EQ(quiet.finish(), "");
}

// A string accountId in the envelope is used as is.
TEST(Catalogue, PositionsPassThroughWithTheEnvelopeAccount) {
  auto events = events_of(R"({"type":"POSITIONS","accountId":"1001","body":[
      {"uid":"u1","positionKey":{"instrumentId":265598,"positionCode":"P1"},"quantity":-10,"symbol":null}]})");
  const auto& ev = std::get<event::Positions>(events[0]);
  EXPECT_EQ(ev.account_id, "1001");
  ASSERT_EQ(ev.positions.size(), 1u);
  // The numeric instrumentId inside positionKey is stored as text. A null symbol reads as nullopt.
  EXPECT_EQ(ev.positions[0].position_key->instrument_id, "265598");
  EXPECT_EQ(ev.positions[0].quantity, -10.0);
  EXPECT_EQ(ev.positions[0].symbol, std::nullopt);
}

}  // namespace
}  // namespace quillon::dxtrade
