// Page commands against a test broker: derived order fields, lookups, guards,
// argument decoding and the texts the page shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <thread>

#include "core/version.h"
#include "gui_fixture.h"
#include "support/test_support.h"

namespace quillon::test {
namespace {

// The names and lanes come from the bridge contract; what matters here is that every
// order command has the order lane (never queued behind a look-up) and nothing else has.
TEST(CommandTable, EveryDeclaredCommandHasABodyAndOrdersTheirOwnLane) {
  // Names are gathered into sets per lane so the comparisons below catch both an order command
  // that is missing from the lane and any extra command that joined it.
  std::set<std::string> orders, inline_;
  for (const auto& c : command_table()) {
    if (c.lane == Lane::Orders) orders.insert(c.name);
    if (c.lane == Lane::Inline) inline_.insert(c.name);
    // find_command must return the very table entry, not an equal copy. Two entries sharing one
    // name would fail here, because a lookup can only return one of them.
    EXPECT_EQ(find_command(c.name), &c);
  }
  EXPECT_EQ(orders, (std::set<std::string>{"place_order", "cancel_order", "close_position",
                                           "close_symbol_position", "flatten", "reverse_position",
                                           "modify_order"}));
  // The version query is the only command expected on the inline lane.
  EXPECT_EQ(inline_, std::set<std::string>{"get_version"});
  // A bare harness with no installed state is enough, since the version answer needs no session.
  Harness h;
  // "<version> (<commit>)", as the build defines them.
  EXPECT_EQ(h.call("get_version").value, std::string(kVersion) + " (" + kCommit + ")");
}

// Each row pairs a command and its arguments with a fragment that the error text must contain. The
// fragment is usually the offending field in backticks, or a `config.` prefix for a field inside
// the config object.
TEST(ArgumentDecoding, RejectsBadArgumentsBeforeTheCommandRuns) {
  struct Case {
    const char* command;
    Json args;
    std::string error_part;
  };
  // A valid LIMIT payload that carries no price. Rows derive their bad variants from it by
  // dropping one key or overwriting it.
  Json place = {
      {"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", 1}, {"tif", "DAY"}};
  // Takes the object by value, so each row gets its own copy and `place` stays intact for later
  // rows.
  auto without = [](Json j, const char* key) {
    j.erase(key);
    return j;
  };
  // Like `without`, works on a copy. The value may be of the wrong type on purpose, as in the
  // string "1" for quantity.
  auto with = [](Json j, const char* key, Json v) {
    j[key] = std::move(v);
    return j;
  };
  // The string "1" for quantity and "10.5" for price are refused even though they read as numbers.
  // A locate quantity of 1.5 is refused, while place_order accepts 2.5 (see the next test). An
  // array element of the wrong type in `symbols` names the whole field.
  std::vector<Case> cases = {
      {"place_order", without(place, "symbol"), "`symbol`"},
      {"place_order", with(place, "quantity", "1"), "`quantity`"},
      {"place_order", with(place, "price", "10.5"), "`price`"},
      {"request_short_locate",
       {{"symbol", "GME"}, {"quantity", 1.5}, {"destination", "D"}},
       "`quantity`"},
      {"request_short_locate", {{"symbol", "GME"}, {"destination", "D"}}, "`quantity`"},
      {"subscribe_quotes", {{"symbols", {"AAPL", 3}}}, "`symbols`"},
      {"cancel_order", Json::object(), "`orderChainId`"},
      {"close_symbol_position", {{"symbol", "AAPL"}}, "`fraction`"},
      {"switch_account", {{"accountId", nullptr}}, "`accountId`"},
      {"save_config", {{"config", {{"base_url", "x"}}}}, "`config."},
      {"save_theme", {{"theme", 3}}, "`theme`"},
      {"place_order", Json::array(), "expected an object"},
      {"no_such_command", Json::object(), "no_such_command"},
  };
  // A fresh harness per row keeps broker calls and events from one row out of the next row's
  // checks.
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    Harness h;
    h.install(trading_state());
    // With locates overridden, a locate row can only fail in argument decoding, not because the
    // default locate operations refuse.
    h.broker->override_short_locates = true;
    Reply r = h.call(c.command, c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find(c.error_part), std::string::npos) << r.error;
    // Refusal must come before anything runs: no broker call and no event sent to the page.
    EXPECT_TRUE(h.broker->calls().empty());
    EXPECT_TRUE(h.sink->events().empty());
  }
}

// The first payload has no price keys at all. The second sends them as explicit nulls and also
// uses a fractional quantity of 2.5.
TEST(ArgumentDecoding, OptionalPricesMayBeAbsentOrNull) {
  Harness h;
  h.install(trading_state());
  for (Json args : {Json{{"symbol", "MSFT"},
                         {"side", "BUY"},
                         {"orderType", "MARKET"},
                         {"quantity", 2},
                         {"tif", "DAY"}},
                    Json{{"symbol", "MSFT"},
                         {"side", "BUY"},
                         {"orderType", "MARKET"},
                         {"quantity", 2.5},
                         {"tif", "DAY"},
                         {"price", nullptr},
                         {"stopPrice", nullptr}}}) {
    EXPECT_TRUE(h.call("place_order", args).ok) << args.dump();
  }
  // Both orders reach the broker in call order. The absent key and the explicit null both come out
  // as a null price.
  auto calls = h.broker->calls_of("place_order");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].args["limit_price"].is_null());
  EXPECT_TRUE(calls[1].args["stop_price"].is_null());
  // A fractional order quantity passes through unchanged, unlike a fractional locate quantity.
  EXPECT_EQ(calls[1].args["quantity"], 2.5);
}

// No state is installed here, so every broker-backed command must answer the same "Not connected"
// text.
TEST(BrokerCommands, FailWithNotConnectedWithoutASession) {
  std::vector<std::pair<const char*, Json>> cases = {
      {"place_order",
       {{"symbol", "AAPL"},
        {"side", "BUY"},
        {"orderType", "LIMIT"},
        {"quantity", 1},
        {"price", 1.0},
        {"tif", "DAY"}}},
      {"cancel_order", {{"orderChainId", "c1"}}},
      {"close_position", {{"positionCode", "p1"}, {"symbol", "AAPL"}}},
      {"close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1}}},
      {"flatten", Json::object()},
      {"reverse_position", {{"symbol", "AAPL"}}},
      {"search_symbol", {{"query", "AAPL"}}},
      {"subscribe_quotes", {{"symbols", {"AAPL"}}}},
      {"subscribe_depth", {{"add", {"AAPL"}}, {"remove", Json::array()}}},
      {"subscribe_timeandsale", {{"add", {"AAPL"}}, {"remove", Json::array()}}},
      {"request_short_locate", {{"symbol", "GME"}, {"quantity", 100}, {"destination", "D"}}},
      {"accept_short_locate", {{"locateId", "1"}}},
      {"decline_short_locate", {{"locateId", "1"}}},
  };
  for (auto& [name, args] : cases) {
    Harness h;
    Reply r = h.call(name, args);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.error, "Not connected") << name;
  }
  // Read-only queries do not fail without a session. They answer empty defaults, and disconnect
  // succeeds as a no-op.
  Harness h;
  EXPECT_EQ(h.call("get_short_locate_destinations").value, Json::array());
  EXPECT_EQ(h.call("get_state").value,
            (Json{{"connected", false}, {"account", nullptr}, {"state", nullptr}}));
  EXPECT_EQ(h.call("get_hotkeys").value, Json::array());
  EXPECT_TRUE(h.call("disconnect").ok);
}

// One harness serves all rows, so broker calls accumulate. Each row checks only the latest call of
// its operation.
TEST(BrokerCommands, PassArgumentsAndAnswersThrough) {
  Harness h;
  h.install(trading_state());
  h.broker->override_short_locates = true;
  struct Case {
    const char* command;
    Json args;
    const char* op;
    Json expected_args;
    Json result;
  };
  // The rows show the renaming from the page's camelCase keys to the broker's snake_case keys.
  // Account-scoped calls gain the current account "A1". The locate symbol is upper-cased ("gme"
  // becomes "GME"), while close_position and subscribe_quotes keep "aapl" as typed. The broker's
  // answer is returned unchanged: an object, a string, or null.
  std::vector<Case> cases = {
      {"close_position",
       {{"positionCode", "P-9"}, {"symbol", "aapl"}},
       "close_position",
       {{"account_id", "A1"}, {"position_code", "P-9"}, {"symbol", "aapl"}},
       {{"reply", "closed"}, {"side", "SELL"}, {"quantity", 100}}},
      {"subscribe_quotes",
       {{"symbols", {"aapl", "MSFT"}}},
       "subscribe_quotes",
       {{"symbols", {"aapl", "MSFT"}}},
       nullptr},
      {"request_short_locate",
       {{"symbol", "gme"}, {"quantity", 300}, {"destination", "LOC1"}},
       "request_short_locate",
       {{"symbol", "GME"}, {"quantity", 300}, {"destination", "LOC1"}},
       nullptr},
      {"accept_short_locate",
       {{"locateId", "77"}},
       "accept_short_locate",
       {{"locate_id", "77"}},
       nullptr},
      {"subscribe_depth",
       {{"add", {"AAPL"}}, {"remove", {"MSFT"}}},
       "subscribe_depth",
       {{"add", {"AAPL"}}, {"remove", {"MSFT"}}},
       nullptr},
      {"subscribe_timeandsale",
       {{"add", Json::array()}, {"remove", {"AAPL"}}},
       "subscribe_timeandsale",
       {{"add", Json::array()}, {"remove", {"AAPL"}}},
       nullptr},
      {"decline_short_locate",
       {{"locateId", "78"}},
       "decline_short_locate",
       {{"locate_id", "78"}},
       nullptr},
      {"cancel_order",
       {{"orderChainId", "chain-5"}},
       "cancel_order",
       {{"account_id", "A1"}, {"order_id", "chain-5"}},
       "cancelled"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.command);
    Reply r = h.call(c.command, c.args);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, c.result);
    // The same operation name may already have been called by an earlier row, so back() picks this
    // row's call.
    auto calls = h.broker->calls_of(c.op);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().args, c.expected_args);
  }
}

// Errors become display text, made of a kind prefix such as "HTTP error: " followed by the
// broker's own message.
TEST(BrokerCommands, ErrorsReachThePageAsTheirDisplayText) {
  Harness h;
  h.install(trading_state());
  // The interface's default short-locate operations fail (a broker without locates).
  Reply r =
      h.call("request_short_locate", {{"symbol", "GME"}, {"quantity", 100}, {"destination", "D"}});
  EXPECT_EQ(r.error, "HTTP error: Short locate not supported");
  // Replaces the test broker's answer to place_order with an HTTP error. The page must see that
  // error's full message behind the prefix.
  h.broker->order_reply = Error::http("HTTP 400 from /api/orders: rejected");
  r = h.call("place_order", {{"symbol", "AAPL"},
                             {"side", "BUY"},
                             {"orderType", "LIMIT"},
                             {"quantity", 1},
                             {"price", 1.0},
                             {"tif", "DAY"}});
  EXPECT_EQ(r.error, "HTTP error: HTTP 400 from /api/orders: rejected");
  // With throw_on_place set, the test broker throws instead of answering. close_symbol_position
  // places an order, so the exception surfaces as an "Internal error: " reply rather than
  // escaping.
  h.broker->throw_on_place = true;
  r = h.call("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1}});
  EXPECT_EQ(r.error, "Internal error: worker blew up");
}

// position_effect is CLOSING only when the side reduces an existing position: a sell against a
// long, a buy against a short. Otherwise it is null. The instrument id comes from the installed
// state, matched regardless of case.
TEST(PlaceOrder, DerivesPositionEffectAndInstrumentFromTheState) {
  struct Case {
    std::string symbol;
    std::string side;
    Json effect;
    Json instrument_id;
  };
  // GOOG has a position with no quantity, so it can be neither long nor short. IBM's position
  // matches only through its code, which place_order does not use, unlike close_symbol_position
  // below.
  std::vector<Case> cases = {
      {"AAPL", "SELL", "CLOSING", "1001"},  // long 100, selling closes
      {"AAPL", "BUY", nullptr, "1001"},     // adding to a long
      {"TSLA", "BUY", "CLOSING", "3001"},   // short 50, buying closes
      {"TSLA", "SELL", nullptr, "3001"},
      {"aapl", "SELL", "CLOSING", "1001"},  // typed in lower case
      {"GOOG", "SELL", nullptr, nullptr},   // position without quantity, unknown instrument
      {"IBM", "SELL", nullptr, nullptr},    // positions match on symbol only here
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.symbol + " " + c.side);
    Harness h;
    h.install(trading_state());
    Reply r = h.call("place_order", {{"symbol", c.symbol},
                                     {"side", c.side},
                                     {"orderType", "LIMIT"},
                                     {"quantity", 5},
                                     {"price", 10.25},
                                     {"stopPrice", nullptr},
                                     {"tif", "DAY"}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, "order accepted");
    auto call = h.broker->calls_of("place_order").at(0).args;
    // The symbol is looked up regardless of case but sent exactly as typed.
    EXPECT_EQ(call["symbol"], c.symbol);  // sent as typed
    EXPECT_EQ(call["position_effect"], c.effect);
    EXPECT_EQ(call["instrument_id"], c.instrument_id);
    // A LIMIT order keeps its limit price, and the null stopPrice is accepted.
    EXPECT_EQ(call["limit_price"], 10.25);
  }
}

// Side, type and time in force are words from a fixed list, never free text: anything
// else is refused with the field named, and nothing reaches the broker.
TEST(PlaceOrder, RefusesWhatIsNotAnOrder) {
  // A valid LIMIT order. Each row overwrites one key to make it invalid.
  Json good = {{"symbol", "AAPL"}, {"side", "BUY"},  {"orderType", "LIMIT"},
               {"quantity", 5},    {"price", 10.25}, {"tif", "DAY"}};
  struct Case {
    const char* key;
    Json value;
    std::string error;
  } cases[] = {
      {"side", "sideways", "Invalid side \"sideways\": expected BUY or SELL"},
      {"side", "buy", "Invalid side \"buy\": expected BUY or SELL"},
      {"orderType", "PEGGED",
       "Invalid order type \"PEGGED\": expected MARKET, LIMIT, STOP, STOP_LIMIT, TRAIL or "
       "TRAIL_LIMIT"},
      {"tif", "GTD", "Invalid time in force \"GTD\": expected DAY, GTC or IOC"},
      {"quantity", 0, "Invalid quantity 0: expected a number above zero"},
      {"quantity", -5, "Invalid quantity -5: expected a number above zero"},
      {"price", nullptr, "A LIMIT order needs a limit price"},
      {"price", -1.5, "Invalid limit price -1.5: expected a number above zero"},
      {"symbol", "", "Invalid order: no symbol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Harness h;
    h.install(trading_state());
    Json args = good;
    // Setting price to nullptr stores an explicit null, so that row exercises the "needs a limit
    // price" check and not a missing key.
    args[c.key] = c.value;
    Reply r = h.call("place_order", args);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_TRUE(h.broker->calls_of("place_order").empty());
  }
  // A stop order takes its stop price; a price the type does not use never goes out.
  Harness h;
  h.install(trading_state());
  // Starts from the LIMIT payload, so the 10.25 limit price is still present. The order type alone
  // decides that it is dropped.
  Json stop = good;
  stop["orderType"] = "STOP";
  stop["stopPrice"] = 9.5;
  ASSERT_TRUE(h.call("place_order", stop).ok);
  auto call = h.broker->calls_of("place_order").at(0).args;
  EXPECT_EQ(call["order_type"], "STOP");
  EXPECT_EQ(call["stop_price"], 9.5);
  EXPECT_EQ(call["limit_price"], nullptr);
}

// Each row gives a held quantity, a fraction, an optional price, and the side and quantity the
// closing order must carry.
TEST(CloseSymbolPosition, SizesAndPricesTheClosingOrder) {
  struct Case {
    double qty;
    double fraction;
    std::optional<double> price;
    std::string side;
    double sent;
  };
  // 101 × 0.5 = 50.5 is sent as 51. 10 × 0.001 = 0.01 still sends 1. A short of -40 is closed by a
  // BUY. A fraction of 2.0 sends only the 40 held. A fraction of 0 sends 1. A 0.4 position at half
  // sends 0.4, the whole position, not 0.2 or 1.
  std::vector<Case> cases = {
      {101, 0.5, std::nullopt, "SELL", 51},
      {10, 0.001, std::nullopt, "SELL", 1},
      {-40, 1.0, std::nullopt, "BUY", 40},
      {-40, 2.0, 12.5, "BUY", 40},
      {7, 0.0, 3.0, "SELL", 1},
      {0.4, 0.5, std::nullopt, "SELL", 0.4},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.qty << " x " << c.fraction);
    Harness h;
    AppState st = trading_state();
    // Replaces every position with one AAPL position, so the lookup cannot find another.
    st.positions = {position("AAPL", c.qty)};
    h.install(st);
    Json args = {{"symbol", "aapl"}, {"fraction", c.fraction}};
    if (c.price) args["price"] = *c.price;
    Reply r = h.call("close_symbol_position", args);
    ASSERT_TRUE(r.ok) << r.error;
    auto call = h.broker->calls_of("place_order").at(0).args;
    EXPECT_EQ(call["symbol"], "AAPL");
    EXPECT_EQ(call["side"], c.side);
    EXPECT_EQ(call["quantity"], c.sent);
    // A given price makes a LIMIT order at that price. Without one, the order is MARKET with a
    // null limit.
    EXPECT_EQ(call["order_type"], c.price ? "LIMIT" : "MARKET");
    EXPECT_EQ(call["limit_price"], c.price ? Json(*c.price) : Json(nullptr));
    EXPECT_TRUE(call["stop_price"].is_null());
    EXPECT_EQ(call["tif"], "DAY");
    // Closing orders are always marked CLOSING and carry the state's instrument id. The symbol is
    // sent upper-cased here, unlike in place_order.
    EXPECT_EQ(call["position_effect"], "CLOSING");
    EXPECT_EQ(call["instrument_id"], "1001");
  }
}

// Each row must be refused with its exact text and without any broker call.
TEST(CloseSymbolPosition, RefusesBeforeCallingTheBroker) {
  struct Case {
    const char* symbol;
    bool with_state;
    std::string error;
  };
  std::vector<Case> cases = {
      {"nflx", true, "No position found for NFLX"},
      {"goog", true, "Position for GOOG has zero quantity"},  // quantity absent
      {"aapl", false, "Not connected"},
  };
  for (auto& c : cases) {
    Harness h;
    // Without installed state, the command reports "Not connected" before it looks for any
    // position.
    if (c.with_state) h.install(trading_state());
    Reply r = h.call("close_symbol_position", {{"symbol", c.symbol}, {"fraction", 1}});
    EXPECT_EQ(r.error, c.error);
    EXPECT_TRUE(h.broker->calls().empty());
  }
  // A position found by its code (how IB positions carry the symbol).
  Harness h;
  h.install(trading_state());
  // "ibm" is found by the position's code, and its quantity of 101 comes from the trading_state
  // fixture.
  ASSERT_TRUE(h.call("close_symbol_position", {{"symbol", "ibm"}, {"fraction", 1}}).ok);
  EXPECT_EQ(h.broker->calls_of("place_order").at(0).args["quantity"], 101);
}

// Clearing only the current account leaves the rest of the state in place. The cancel must be
// refused for lack of an account id before reaching the broker.
TEST(CancelOrder, NeedsACurrentAccount) {
  Harness h;
  AppState st = trading_state();
  st.current_account.reset();
  h.install(st);
  EXPECT_EQ(h.call("cancel_order", {{"orderChainId", "c"}}).error, "No account ID available");
  EXPECT_TRUE(h.broker->calls().empty());
}

// No fields, or none of the two known keys, gives no status. Exactly "true" under EASY_TO_BORROW
// or SRC1_EASY_TO_BORROW_FLAG gives ETB. Any other value, even "TRUE", gives HTB. SHORTABLE is
// ignored.
TEST(BorrowStatus, ReadsTheEasyToBorrowField) {
  using Fields = std::optional<std::map<std::string, std::string>>;
  struct Case {
    Fields fields;
    std::optional<std::string> status;
  };
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {Fields(std::map<std::string, std::string>{}), std::nullopt},
      {Fields{{{"EASY_TO_BORROW", "true"}}}, "ETB"},
      {Fields{{{"SRC1_EASY_TO_BORROW_FLAG", "true"}}}, "ETB"},
      {Fields{{{"EASY_TO_BORROW", "false"}}}, "HTB"},
      {Fields{{{"EASY_TO_BORROW", "TRUE"}}}, "HTB"},
      {Fields{{{"SHORTABLE", "true"}}}, std::nullopt},
  };
  // Every row runs as a plain function call, with no harness needed.
  for (auto& c : cases) EXPECT_EQ(borrow_status_from(c.fields), c.status);
}

TEST(SearchSymbol, FindsLocalInstrumentsFirst) {
  struct Case {
    std::string query;
    Json expected;
  };
  AppState st = trading_state();
  // An instrument with an id but no symbol is put first. The empty-query row then shows that a
  // missing symbol does not count as a match.
  Instrument nosym;
  nosym.id = "9";
  st.instruments.insert(st.instruments.begin(), nosym);
  // "aapl" matches exactly regardless of case. "AAPLW" finds its own instrument rather than AAPL.
  // "ms" finds MSFT by prefix. The borrow status comes from each instrument's fields in the state.
  std::vector<Case> cases = {
      {"aapl", {{"symbol", "AAPL"}, {"description", "AAPL Inc"}, {"borrow_status", "ETB"}}},
      {"AAPLW", {{"symbol", "AAPLW"}, {"description", "AAPLW Inc"}, {"borrow_status", nullptr}}},
      {"ms", {{"symbol", "MSFT"}, {"description", "MSFT Inc"}, {"borrow_status", nullptr}}},
      // Empty query: no instrument has the empty symbol, so the first with a symbol.
      {"", {{"symbol", "AAPL"}, {"description", "AAPL Inc"}, {"borrow_status", "ETB"}}},
  };
  for (auto& c : cases) {
    Harness h;
    h.install(st);
    Reply r = h.call("search_symbol", {{"query", c.query}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, c.expected) << c.query;
    // A local match answers without asking the broker anything.
    EXPECT_TRUE(h.broker->calls().empty());
  }
}

TEST(SearchSymbol, FallsBackToSuggestThenInstrumentInfo) {
  auto suggest = [](const char* sym, const char* desc) {
    SymbolSuggest s;
    s.symbol = sym;
    s.description = desc;
    return s;
  };
  // The broker's instrument info carries a "false" easy-to-borrow flag, so that fallback reports
  // HTB.
  Instrument info =
      instrument("NVDA", "55", std::map<std::string, std::string>{{"EASY_TO_BORROW", "false"}});
  struct Case {
    const char* name;
    Result<std::vector<SymbolSuggest>> suggestions;
    Result<Instrument> info;
    Json expected;
    std::vector<std::string> ops;
  };
  // A suggestion whose symbol equals the query wins over earlier ones; otherwise the first
  // suggestion is taken. Suggestions carry no borrow status. An empty or failed suggest falls back
  // to instrument info. When both come up empty, the reply still succeeds, with a null value.
  std::vector<Case> cases = {
      {"exact suggestion preferred",
       std::vector<SymbolSuggest>{suggest("NVDAX", "other"), suggest("NVDA", "Nvidia")},
       info,
       {{"symbol", "NVDA"}, {"description", "Nvidia"}, {"borrow_status", nullptr}},
       {"search_symbol"}},
      {"else the first suggestion",
       std::vector<SymbolSuggest>{suggest("NVDAX", "other"), SymbolSuggest{}},
       info,
       {{"symbol", "NVDAX"}, {"description", "other"}, {"borrow_status", nullptr}},
       {"search_symbol"}},
      {"empty suggestions",
       std::vector<SymbolSuggest>{},
       info,
       {{"symbol", "NVDA"}, {"description", "NVDA Inc"}, {"borrow_status", "HTB"}},
       {"search_symbol", "get_instrument_info"}},
      {"suggest error",
       Error::http("HTTP 500 from /api/suggest: x"),
       info,
       {{"symbol", "NVDA"}, {"description", "NVDA Inc"}, {"borrow_status", "HTB"}},
       {"search_symbol", "get_instrument_info"}},
      {"nothing anywhere",
       std::vector<SymbolSuggest>{},
       Error::http("HTTP 404 from /x: nope"),
       nullptr,
       {"search_symbol", "get_instrument_info"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.install(trading_state());
    // trading_state has no NVDA, so the local search misses and the broker is asked.
    h.broker->suggestions = c.suggestions;
    h.broker->instrument_info = c.info;
    Reply r = h.call("search_symbol", {{"query", "nvda"}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, c.expected);
    std::vector<std::string> ops;
    for (auto& call : h.broker->calls()) {
      ops.push_back(call.op);
      // Every broker call gets "nvda" upper-cased as its first argument.
      EXPECT_EQ(call.args.begin().value(), "NVDA");  // upper-cased query
    }
    EXPECT_EQ(ops, c.ops);
  }
}

TEST(SwitchAccount, GuardsLiveAccountsAndTellsThePage) {
  struct Case {
    const char* target;
    bool allow_live;
    bool with_config;
    Status broker_reply;
    std::string error;  // empty: succeeds
  };
  // Without allow_live, only A1 gets through: N1 and the unknown ZZ are refused with the same
  // live-account text as L1. No configuration at all refuses L1 like allow_live set to false. A
  // broker refusal comes back as "Switch failed: " plus its display text.
  std::vector<Case> cases = {
      {"A1", false, true, Status(), ""},
      {"L1", false, true, Status(),
       "Blocked: L1 is a live account (enable Allow Live Accounts in config)"},
      {"N1", false, true, Status(),
       "Blocked: N1 is a live account (enable Allow Live Accounts in config)"},
      {"ZZ", false, true, Status(),
       "Blocked: ZZ is a live account (enable Allow Live Accounts in config)"},
      {"L1", false, false, Status(),
       "Blocked: L1 is a live account (enable Allow Live Accounts in config)"},
      {"L1", true, true, Status(), ""},
      {"A1", false, true, Status(Error::http("denied")), "Switch failed: HTTP error: denied"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.target);
    Harness h;
    if (c.with_config) {
      Config cfg;
      cfg.account.allow_live = c.allow_live;
      h.gs->config.set(cfg);
    }
    h.install(trading_state());
    h.broker->switch_reply = c.broker_reply;
    Reply r = h.call("switch_account", {{"accountId", c.target}});
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(h.broker->calls().at(0).args, (Json{{"account_id", c.target}}));
      // A successful switch tells the page exactly two things, in order: the new connection
      // status, then a fresh state.
      EXPECT_EQ(h.sink->names(), (std::vector<std::string>{"connection-status", "state-update"}));
      EXPECT_EQ(h.sink->payloads("connection-status")[0], (Json{{"connected", true},
                                                                {"account", c.target},
                                                                {"status", "Connected"},
                                                                {"message", nullptr},
                                                                {"attempt", nullptr}}));
      // Positions are fetched once after the switch to refresh the state.
      EXPECT_EQ(h.broker->calls_of("get_positions").size(), 1u);  // refreshed
    } else {
      EXPECT_EQ(r.error, c.error);
      EXPECT_TRUE(h.sink->events().empty());
      EXPECT_TRUE(h.broker->calls_of("get_positions").empty());
      // Guard refusals never reach the broker. The broker-failure row did call switch, so only the
      // missing refresh is checked for it.
      if (c.broker_reply.ok()) {
        EXPECT_TRUE(h.broker->calls().empty());
      }
    }
  }
}

TEST(StateQueries, AnswerTheHeldStateAndConfiguration) {
  Harness h;
  AppState st = trading_state();
  st.short_locate_destinations = {"A", "B"};
  h.install(st);
  Config cfg;
  // The second binding leaves quantity and offset empty, and the answer shows them as nulls.
  cfg.hotkeys = {HotkeyBinding{"Alt+1", "limit_sell", 1.0, 0.05},
                 HotkeyBinding{"Shift+X", "close_position", {}, {}}};
  h.gs->config.set(cfg);
  auto state = h.call("get_state").value;
  EXPECT_EQ(state["connected"], true);
  EXPECT_EQ(state["account"], "A1");
  // The answer's state is the installed state's snapshot.
  EXPECT_EQ(state["state"], st.snapshot());
  EXPECT_EQ(h.call("get_short_locate_destinations").value, (Json{"A", "B"}));
  EXPECT_EQ(
      h.call("get_hotkeys").value,
      (Json{{{"key", "Alt+1"}, {"action", "limit_sell"}, {"quantity", 1.0}, {"price_offset", 0.05}},
            {{"key", "Shift+X"},
             {"action", "close_position"},
             {"quantity", nullptr},
             {"price_offset", nullptr}}}));
}

TEST(StateQueries, GetStateAnswersItsSeqAndRestartsTheFeedFromASnapshot) {
  Harness h;
  h.install(trading_state());
  // Changes the held state directly under its lock, as an incoming price would, without any
  // command.
  h.gs->state.with([](std::optional<AppState>& st) {
    PriceQuote q;
    q.symbol = "AAPL";
    q.bid = 1.0;
    st->apply(event::PriceUpdate{q});
  });
  auto answer = h.call("get_state").value;
  uint64_t seq = answer["seq"].get<uint64_t>();
  EXPECT_EQ(answer["state"]["prices"]["AAPL"]["bid"], 1.0);
  // The feed's snapshot comes after the answer: the page drops nothing newer.
  auto snaps = h.sink->payloads("state-update");
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_GT(snaps[0]["seq"].get<uint64_t>(), seq);
  EXPECT_EQ(snaps[0]["state"]["prices"], answer["state"]["prices"]);
}

TEST(MarketData, BooksAndPrintsAreKeptOnlyWhileSubscribed) {
  Harness h;
  h.install(trading_state());
  // Returns whether the state kept the event. Held state is changed under its lock, as the feed
  // would.
  auto apply = [&](BrokerEvent ev) {
    return h.gs->state.with([&](std::optional<AppState>& st) { return st->apply(std::move(ev)); });
  };
  event::DepthUpdate book{"AAPL", {event::DepthLevel{10.0, 100, {{"NSDQ", 100}}}}, {}};
  event::Trade print{"AAPL", 1, 10.0, 100, "ARCA"};
  // Before any subscription the book is dropped.
  EXPECT_FALSE(apply(book));  // nobody asked for it
  ASSERT_TRUE(h.call("subscribe_depth", {{"add", {"AAPL"}}, {"remove", Json::array()}}).ok);
  ASSERT_TRUE(h.call("subscribe_timeandsale", {{"add", {"AAPL"}}, {"remove", Json::array()}}).ok);
  EXPECT_TRUE(apply(book));
  EXPECT_TRUE(apply(print));
  auto st = h.call("get_state").value["state"];
  EXPECT_EQ(st["depth"]["AAPL"]["bids"][0]["size"], 100);
  EXPECT_EQ(st["prints"]["AAPL"].size(), 1u);

  // Removing AAPL from both subscriptions clears its stored book and prints. Adding MSFT creates
  // no entry until its data arrives, so depth is an empty object.
  ASSERT_TRUE(h.call("subscribe_depth", {{"add", {"MSFT"}}, {"remove", {"AAPL"}}}).ok);
  ASSERT_TRUE(h.call("subscribe_timeandsale", {{"add", Json::array()}, {"remove", {"AAPL"}}}).ok);
  st = h.call("get_state").value["state"];
  EXPECT_EQ(st["depth"], Json::object());
  EXPECT_EQ(st["prints"], Json::object());
  // A print for a symbol no longer subscribed is dropped again.
  EXPECT_FALSE(apply(print));
}

TEST(CancelConnect, StopsAConnectInFlightAndIsANoOpOtherwise) {
  TempHome home;
  Harness h;
  h.initial = trading_state();
  h.gs->config.set(Config{});
  // Nothing running: nothing happens.
  EXPECT_EQ(h.call("cancel_connect").value, nullptr);
  EXPECT_TRUE(h.sink->events().empty());

  // The hook blocks the login until released. `entered` lets the test cancel at a point where the
  // connect is known to be in flight.
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  h.on_connect = [&](const Config&) {
    entered.set_value();
    released.wait();
  };
  std::optional<std::string> outcome;
  // connect_session returns an error text, or nothing on success. It runs on its own thread
  // because the hook blocks it.
  std::thread connecting([&] { outcome = connect_session(h.gs, h.sink); });
  entered.get_future().wait();
  EXPECT_TRUE(h.call("cancel_connect").ok);
  // Releasing after the cancel lets the login succeed, so the test checks that the late session is
  // still discarded.
  release.set_value();  // the login answers after all
  connecting.join();

  EXPECT_EQ(outcome, "Connect cancelled");
  EXPECT_EQ(h.broker->disconnects(), 1);   // the session that came up anyway is taken down
  EXPECT_EQ(h.sink->events().size(), 1u);  // never "Connected"
  EXPECT_EQ(h.sink->payloads("connection-status").at(0), (Json{{"connected", false},
                                                               {"account", nullptr},
                                                               {"status", "Disconnected"},
                                                               {"message", "Connect cancelled"},
                                                               {"attempt", nullptr}}));
  EXPECT_FALSE(h.gs->session.connected());
  EXPECT_FALSE(h.gs->handle.get().handle);
  // The next connect is not refused as "in progress".
  h.on_connect = nullptr;
  // An empty result means this connect succeeded, so the cancelled attempt left no "in progress"
  // mark behind.
  EXPECT_FALSE(connect_session(h.gs, h.sink));
}

TEST(CancelConnect, StopsAReconnect) {
  TempHome home;
  Harness h;
  h.initial = trading_state();
  h.gs->config.set(Config{});
  // The first connect succeeds. Only the later reconnects are made to fail.
  ASSERT_FALSE(connect_session(h.gs, h.sink));
  h.connect_error = Error::http("refused");  // every attempt fails
  // Holding the backoff means its waits end only when the test advances time.
  h.backoff.hold();
  h.drop_feed();
  // The first wait shows the reconnect loop is running. Advancing one second lets attempt 1 run,
  // and the second wait shows it failed and is waiting again.
  ASSERT_TRUE(h.backoff.wait_for_waiter(std::chrono::seconds(1)));
  h.backoff.advance(std::chrono::seconds(1));
  ASSERT_TRUE(h.backoff.wait_for_waiter(std::chrono::seconds(2)));  // attempt 1 failed
  EXPECT_TRUE(h.call("cancel_connect").ok);
  // Background pumps finish before events are read, so the final status is already recorded.
  ASSERT_TRUE(h.gs->wait_pumps_idle(std::chrono::seconds(5)));
  auto statuses = h.sink->payloads("connection-status");
  EXPECT_EQ(statuses.back()["message"], "Connect cancelled");
  // Ten minutes spans many backoff periods. The attempt count staying fixed shows no attempt ran
  // after the cancel.
  size_t attempts = h.lifecycle_log().size();
  h.backoff.advance(std::chrono::minutes(10));  // every backoff period, many times over
  EXPECT_TRUE(h.backoff.idle());
  EXPECT_EQ(h.lifecycle_log().size(), attempts);
  EXPECT_EQ(h.gs->session.phase(), SessionPhase::Disconnected);
}

// The steps the adapter tells, as the page heard them.
std::vector<std::string> steps_heard(const RecordingSink& sink) {
  // Step names are collected in the order the page received them.
  std::vector<std::string> out;
  for (auto& p : sink.payloads("connect-progress")) out.push_back(p["step"].get<std::string>());
  return out;
}

TEST(ConnectProgress, EveryStepOfAConnectAndOfAReconnectReachesThePageBeforeItsOutcome) {
  TempHome home;
  Harness h;
  h.initial = trading_state();
  h.gs->config.set(Config{});
  // Two named steps, each followed by a 5 ms pause. A failed begin or pause ends the sequence
  // early with its status.
  h.steps = [](const ConnectProgress& progress) -> Status {
    ConnectSteps steps(progress);
    for (const char* step : {"Signing in", "Opening the stream"}) {
      if (auto st = steps.begin(step); !st) return st;
      if (auto st = steps.pause(std::chrono::milliseconds(5)); !st) return st;
    }
    return {};
  };
  ASSERT_FALSE(connect_session(h.gs, h.sink));
  EXPECT_EQ(steps_heard(*h.sink), (std::vector<std::string>{"Signing in", "Opening the stream"}));
  auto progress = h.sink->payloads("connect-progress");
  // The pause after the first step makes the second step's elapsed time strictly larger.
  EXPECT_LT(progress[0]["elapsed_ms"].get<int64_t>(), progress[1]["elapsed_ms"].get<int64_t>());
  // Told while connecting, so before the page hears the outcome.
  auto ops = h.sink->names();
  // The first progress event must come before the first connection status.
  EXPECT_LT(std::find(ops.begin(), ops.end(), "connect-progress") - ops.begin(),
            std::find(ops.begin(), ops.end(), "connection-status") - ops.begin());

  h.drop_feed();  // lost: the reconnect attempt tells its steps as well
  // The wait ends once two "Connected" statuses are seen: the first connect and the reconnect.
  ASSERT_TRUE(h.sink->wait_for([](const std::vector<BrokerCall>& evs) {
    return std::count_if(evs.begin(), evs.end(), [](const BrokerCall& e) {
             return e.op == "connection-status" && e.args["status"] == "Connected";
           }) == 2;
  }));
  EXPECT_EQ(steps_heard(*h.sink), (std::vector<std::string>{"Signing in", "Opening the stream",
                                                            "Signing in", "Opening the stream"}));
}

TEST(CancelConnect, StopsTheSequenceInsideItsWaitSoItNeverGoesOn) {
  TempHome home;
  Harness h;
  h.initial = trading_state();
  h.gs->config.set(Config{});
  std::promise<void> waiting;
  std::optional<Status> wait_outcome;
  // The sequence begins one step, signals the test, then pauses far longer than the test runs. It
  // records what the pause returned.
  h.steps = [&](const ConnectProgress& progress) -> Status {
    ConnectSteps steps(progress);
    if (auto st = steps.begin("Signing in"); !st) return st;
    waiting.set_value();
    // Far longer than the test: only the cancel ends it.
    wait_outcome = steps.pause(std::chrono::minutes(5));
    if (!*wait_outcome) return *wait_outcome;
    return steps.begin("Opening the stream");
  };
  std::optional<std::string> outcome;
  std::thread connecting([&] { outcome = connect_session(h.gs, h.sink); });
  waiting.get_future().wait();
  // The cancel lands while the pause is waiting. The pause returns a Cancelled error, so the
  // thread finishes at once.
  EXPECT_TRUE(h.call("cancel_connect").ok);
  connecting.join();

  EXPECT_EQ(outcome, "Connect cancelled");
  ASSERT_TRUE(wait_outcome);
  ASSERT_FALSE(*wait_outcome);
  EXPECT_EQ(wait_outcome->error().kind(), Error::Kind::Cancelled);
  // The second step was never begun.
  EXPECT_EQ(steps_heard(*h.sink), std::vector<std::string>{"Signing in"});
  EXPECT_TRUE(h.lifecycle_log().empty());  // no session was made
  // The cancel token is cleared after the attempt, so the next connect is not affected by it.
  EXPECT_FALSE(h.gs->connect_cancel.get());
  // The next connect runs to the end with a fresh token.
  h.steps = nullptr;
  EXPECT_FALSE(connect_session(h.gs, h.sink));
}

TEST(SaveTheme, WritesTheFileOnlyWithAConfiguration) {
  TempHome home;
  std::string path = home.path() + "/.config/quillon/config.toml";
  Harness h;
  // Without a configuration the save succeeds but writes no file.
  EXPECT_TRUE(h.call("save_theme", {{"theme", "solarized"}}).ok);
  EXPECT_FALSE(std::filesystem::exists(path));

  Config cfg;
  cfg.broker.base_url = "https://broker.test";
  cfg.theme = "old";
  h.gs->config.set(cfg);
  struct Case {
    const char* theme;
    std::optional<std::string> stored;
  };
  // "default" and the empty name clear the stored theme, and other names are stored. Both the file
  // and the in-memory config follow each save, while other settings such as base_url stay as they
  // were.
  for (Case c : {Case{"solarized", "solarized"}, Case{"default", std::nullopt},
                 Case{"nord", "nord"}, Case{"", std::nullopt}}) {
    ASSERT_TRUE(h.call("save_theme", {{"theme", c.theme}}).ok);
    auto loaded = Config::load_from(path);
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    EXPECT_EQ(loaded->theme, c.stored) << c.theme;
    EXPECT_EQ(h.gs->config.get()->theme, c.stored);
    EXPECT_EQ(loaded->broker.base_url, "https://broker.test");
  }
}

TEST(CloseWindow, PassesTheToolkitsAnswer) {
  Harness h;
  auto ctx = h.ctx();
  // With the context as the harness builds it, close_window fails.
  EXPECT_FALSE(invoke_command(ctx, "close_window", Json::object()).ok);
  // An error text from the toolkit callback becomes the command's error unchanged.
  ctx.close_window = [] { return std::optional<std::string>("window is gone"); };
  EXPECT_EQ(invoke_command(ctx, "close_window", Json::object()).error, "window is gone");
  int closed = 0;
  // An empty answer means success. The counter shows the callback ran exactly once.
  ctx.close_window = [&] {
    ++closed;
    return std::optional<std::string>();
  };
  EXPECT_TRUE(invoke_command(ctx, "close_window", Json::object()).ok);
  EXPECT_EQ(closed, 1);
}

}  // namespace
}  // namespace quillon::test
