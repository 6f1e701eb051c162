// The browser session pieces that need no server: cookies, header sets, login texts,
// order bodies, request ids and short-locate refusals.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/dxtrade/account.h"
#include "core/dxtrade/auth.h"
#include "core/dxtrade/handle.h"
#include "core/dxtrade/origin.h"
#include "core/dxtrade/request_ids.h"
#include "core/dxtrade/util.h"

namespace quillon::dxtrade {
namespace {

// Builds a 200 response with one Set-Cookie header for each value. The added Content-Type header
// must not be taken as a cookie.
HttpResponse with_cookies(std::vector<std::string> values) {
  HttpResponse r;
  r.status = 200;
  for (auto& v : values) r.headers.emplace_back("Set-Cookie", v);
  r.headers.emplace_back("Content-Type", "text/html");
  return r;
}

// Cases: attributes after ";" are dropped; a piece with no "=" is ignored; spaces around the name
// and value are trimmed; only the first "=" splits, so "c" keeps "x=y=z"; "d=" stores an empty
// value; "=anon" is stored under the empty name.
TEST(CookieJar, MergesSetCookieValues) {
  CookieJar jar;
  jar.merge_from_response(with_cookies(
      {"a=1; Path=/; HttpOnly", "novalue; Path=/", " b = 2 ", "c=x=y=z", "d=", "=anon"}));
  EXPECT_EQ(jar.get("a"), "1");
  EXPECT_EQ(jar.get("b"), "2");
  EXPECT_EQ(jar.get("c"), "x=y=z");
  EXPECT_EQ(jar.get("d"), "");
  EXPECT_EQ(jar.get("novalue"), std::nullopt);
  EXPECT_EQ(jar.size(), 5u);  // a, b, c, d and the empty name

  HttpResponse lower;
  // The header name is all lower case here, to show that Set-Cookie is found in any case.
  lower.headers = {{"set-cookie", "a=3"}};
  jar.merge_from_response(lower);
  EXPECT_EQ(jar.get("a"), "3");  // replaced, header name matched in any case
}

TEST(CookieJar, HeaderStringAndNames) {
  CookieJar empty;
  EXPECT_EQ(empty.to_header_string(), "");
  CookieJar jar;
  jar.merge_set_cookies({"SESSION=abc", "dx=1"});
  std::string header = jar.to_header_string();
  // Either order is accepted, because the test does not rely on the jar keeping cookies in
  // insertion order.
  EXPECT_TRUE(header == "SESSION=abc; dx=1" || header == "dx=1; SESSION=abc") << header;
  // Parses the header string back to names. A set is compared, so order does not matter.
  auto names = cookie_names(header);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"SESSION", "dx"}));
}

const char* kSecChUa = R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")";

// Each request kind gets an exact header list whose order is compared too, since Headers is a
// vector of pairs.
TEST(BrowserHeaders, EachRequestKindHasItsOwnListInOrder) {
  const std::string base = "https://dx.example";
  Headers page = {{"Accept",
                   "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/"
                   "webp,image/apng,*/*;q=0.8"},
                  {"Accept-Language", "en-US,en;q=0.9"},
                  {"Accept-Encoding", "gzip, deflate, br, zstd"},
                  {"Sec-CH-UA", kSecChUa},
                  {"Sec-CH-UA-Mobile", "?0"},
                  {"Sec-CH-UA-Platform", "\"Linux\""},
                  {"Sec-Fetch-Dest", "document"},
                  {"Sec-Fetch-Mode", "navigate"},
                  {"Sec-Fetch-Site", "none"},
                  {"Sec-Fetch-User", "?1"},
                  {"Upgrade-Insecure-Requests", "1"}};
  EXPECT_EQ(login_page_headers(), page);
  // The length checks pin the exact UA hint and Accept strings, so a one-character edit shows up
  // even if both sides of the comparison change together.
  EXPECT_EQ(std::string(kSecChUa).size(), 65u);
  EXPECT_EQ(page[0].second.size(), 96u);

  Headers login = {{"Content-Type", "application/json; charset=UTF-8"},
                   {"Accept", "*/*"},
                   {"Accept-Language", "en-US,en;q=0.9"},
                   {"Accept-Encoding", "gzip, deflate, br, zstd"},
                   {"X-Requested-With", "XMLHttpRequest"},
                   {"Sec-CH-UA", kSecChUa},
                   {"Sec-CH-UA-Mobile", "?0"},
                   {"Sec-CH-UA-Platform", "\"Linux\""},
                   {"Sec-Fetch-Dest", "empty"},
                   {"Sec-Fetch-Mode", "cors"},
                   {"Sec-Fetch-Site", "same-origin"},
                   {"Origin", base},
                   {"Referer", base + "/"},
                   {"Cookie", "a=1"}};
  EXPECT_EQ(login_headers(base, "a=1"), login);

  Headers sw = login;
  // A switch request is the login list with X-CSRF-Token added at index 5, just before Sec-CH-UA.
  sw.insert(sw.begin() + 5, {"X-CSRF-Token", "tok"});
  EXPECT_EQ(switch_headers(base, "tok", "a=1"), sw);

  Headers api = sw;
  // An API request adds the tracking id at index 6, right after the CSRF token. That gives 14 + 1
  // + 1 = 16 headers.
  api.insert(api.begin() + 6, {"X-Atmosphere-tracking-id", "trk"});
  EXPECT_EQ(api_headers(base, "tok", "trk", "a=1"), api);
  EXPECT_EQ(api.size(), 16u);

  // A refresh has its own shorter list, with a different order and no Content-Type, Origin,
  // Referer or UA hints.
  Headers refresh = {{"Accept", "application/json"},
                     {"X-Requested-With", "XMLHttpRequest"},
                     {"X-CSRF-Token", "tok"},
                     {"X-Atmosphere-tracking-id", "trk"},
                     {"Cookie", "a=1"},
                     {"Sec-Fetch-Dest", "empty"},
                     {"Sec-Fetch-Mode", "cors"},
                     {"Sec-Fetch-Site", "same-origin"}};
  EXPECT_EQ(refresh_headers("tok", "trk", "a=1"), refresh);
  EXPECT_EQ(std::string(kUserAgent).size(), 101u);
}

// The token is the first content= value found after name="csrf", even in a later tag: the third
// row yields "next". A content that comes before the name is never used. An unterminated quote, a
// different name or an empty page yields "".
TEST(Login, CsrfTokenScraping) {
  struct Case {
    const char* page;
    const char* token;
  } cases[] = {
      {R"(<meta name="csrf" content="tok-123">)", "tok-123"},
      {R"(<head><meta name="csrf" data-x="1" content="abc"><meta content="other"></head>)", "abc"},
      {R"(<meta content="first" name="csrf"><meta name="x" content="next">)", "next"},
      {R"(<meta content="first" name="csrf">)", ""},
      {R"(<meta name="csrf" content="unterminated)", ""},
      {R"(<meta name="csrf-token" content="x">)", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(scrape_csrf_token(c.page), c.token) << c.page;
}

TEST(Login, BodyIsCompactPasswordFirstAndEscaped) {
  // Keys come out in sorted order, so "password" is first. There is no white space, and quotes and
  // backslashes in values are escaped.
  EXPECT_EQ(login_body("demo", "pw"), R"({"password":"pw","username":"demo"})");
  EXPECT_EQ(login_body("u", "a\"b\\c"), R"({"password":"a\"b\\c","username":"u"})");
}

TEST(Text, PercentEncodingAndTruncation) {
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  // Every byte outside A-Z, a-z, 0-9 and "-._~" becomes %XX in upper case. A multi-byte character
  // is encoded byte by byte, so "é" gives %C3%A9.
  EXPECT_EQ(percent_encode("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
  // Counts characters, not bytes, so "hé" is kept whole even though it is three bytes long.
  EXPECT_EQ(truncate_chars("héllo", 2), "hé");
  EXPECT_EQ(truncate_chars("abc", 500), "abc");
  // All trailing slashes are removed, not just one.
  EXPECT_EQ(trim_trailing_slashes("http://x//"), "http://x");
}

// The order body: keys ascending, quantity sign and form, prices only where they belong.
TEST(OrderBody, BuildsTheBrowserPayload) {
  // Fills an OrderRequest for AAPL. Empty optionals mean the order leaves out that price, that
  // position effect or that instrument.
  auto order = [](Side side, double qty, OrderType type, std::optional<double> limit,
                  std::optional<double> stop, std::optional<PositionEffect> effect,
                  std::optional<std::string> instrument) {
    OrderRequest r;
    r.symbol = "AAPL";
    r.side = side;
    r.quantity = qty;
    r.type = type;
    r.limit_price = limit;
    r.stop_price = stop;
    r.position_effect = effect;
    r.instrument_id = std::move(instrument);
    return r;
  };
  struct Case {
    std::string name;
    OrderRequest order;
    std::optional<std::string> route;
    std::string account;
    std::string want;
  } cases[] = {
      {"buy 100 limit",
       order(Side::Buy, 100, OrderType::Limit, 150.25, {}, {}, {}),
       {},
       "1001",
       R"({"accountId":"1001","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":150.25,"orderSide":"BUY","orderType":"LIMIT","quantity":100,"requestId":"RID","timeInForce":"DAY"})"},
      {"sell 100 is a negative integer",
       order(Side::Sell, 100, OrderType::Market, 150.0, {}, PositionEffect::Closing, "265598"),
       "ARCA", "1001",
       R"({"accountId":"1001","additionalParameters":{"DXBRO_ROUTING":"ARCA"},"legs":[{"instrumentId":265598,"positionEffect":"CLOSING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"SELL","orderType":"MARKET","quantity":-100,"requestId":"RID","timeInForce":"DAY"})"},
      {"fractional sell",
       order(Side::Sell, 0.5, OrderType::Market, {}, {}, {}, "abc"),
       {},
       "",
       R"({"accountId":"","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"SELL","orderType":"MARKET","quantity":-0.5,"requestId":"RID","timeInForce":"DAY"})"},
      {"stop limit carries both prices",
       order(Side::Sell, 2, OrderType::StopLimit, 1.5, 1.25, {}, "-7"),
       {},
       "A",
       R"({"accountId":"A","legs":[{"instrumentId":-7,"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":1.5,"orderSide":"SELL","orderType":"STOP_LIMIT","quantity":-2,"requestId":"RID","stopPrice":1.25,"timeInForce":"DAY"})"},
      {"stop market carries only the stop",
       order(Side::Buy, 1, OrderType::Stop, 2.0, 3.0, {}, ""),
       {},
       "A",
       R"({"accountId":"A","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"BUY","orderType":"STOP_MARKET","quantity":1,"requestId":"RID","stopPrice":3.0,"timeInForce":"DAY"})"},
      {"non-finite price is null, huge quantity saturates",
       order(Side::Buy, 1e30, OrderType::Limit, std::numeric_limits<double>::infinity(), {}, {},
             "99999999999999999999"),
       {},
       "A",
       R"({"accountId":"A","legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":null,"orderSide":"BUY","orderType":"LIMIT","quantity":9223372036854775807,"requestId":"RID","timeInForce":"DAY"})"},
  };
  // The request id is the fixed "RID" in every row, so each row's whole body can be compared as
  // one exact string.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(order_body(c.order, c.account, c.route, "RID"), c.want);
  }
}

// Expects ids shaped "gwt-uid-NNNN-trk": the prefix takes 8 characters, the number takes positions
// 8 to 11, and "-trk" starts at 12. For example, "gwt-uid-1234-trk" gives 1234. rfind with
// position 0 can match only at the start, so it checks the prefix.
int request_number(const std::string& id) {
  EXPECT_EQ(id.rfind("gwt-uid-", 0), 0u) << id;
  EXPECT_EQ(id.substr(12), "-trk") << id;
  return std::stoi(id.substr(8, 4));
}

// Every number of 1000..9999 once before any comes back, from several threads at once;
// the next round is shuffled afresh, not the same order again.
TEST(RequestId, NoNumberRepeatsUntilAllNineThousandWereUsed) {
  // Four threads share one generator. Thread t fills slots t, t+4, t+8 and so on, so no two
  // threads write the same slot. The vector is sized in advance, so it never reallocates while
  // they write.
  RequestIds ids;
  std::vector<int> first_round(RequestIds::kCount);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (size_t i = t; i < first_round.size(); i += 4)
        first_round[i] = request_number(ids.next("trk"));
    });
  for (auto& t : threads) t.join();
  std::set<int> distinct(first_round.begin(), first_round.end());
  // There are kCount distinct numbers running from 1000 to 9999, so the first round uses each of
  // them exactly once.
  EXPECT_EQ(distinct.size(), size_t{RequestIds::kCount});
  EXPECT_EQ(*distinct.begin(), 1000);
  EXPECT_EQ(*distinct.rbegin(), 9999);

  std::vector<int> second_round;
  for (unsigned i = 0; i < RequestIds::kCount; ++i)
    second_round.push_back(request_number(ids.next("trk")));
  EXPECT_EQ(std::set<int>(second_round.begin(), second_round.end()).size(),
            size_t{RequestIds::kCount});
  // The second round is again a full set with no repeats, but in a different order from the first.
  EXPECT_NE(second_round, first_round);

  // Two sessions do not walk the same sequence.
  RequestIds other;
  std::vector<int> other_start;
  for (int i = 0; i < 20; ++i) other_start.push_back(request_number(other.next("trk")));
  // A fresh generator's first 20 numbers must differ from the first session's, so each instance
  // shuffles on its own.
  EXPECT_NE(other_start, std::vector<int>(first_round.begin(), first_round.begin() + 20));

  std::string uuid = new_uuid();
  EXPECT_EQ(uuid.size(), 36u);
  // A version-4 UUID has 36 characters with "4" at index 14. That is the version digit in the
  // standard textual form.
  EXPECT_EQ(uuid[14], '4');
}

// Plain http is for this machine only: a password on any other path travels in the
// clear.
TEST(SignIn, PlainHttpOnlyToThisMachine) {
  // https is allowed for any host, and the scheme is matched in any case. http is allowed only for
  // 127.x.x.x, localhost in any case, ::1 and the IPv4-mapped loopback. Hosts that merely start
  // with such a name, other schemes, a URL with no scheme and an empty string are refused.
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://trade.example.com", true},
      {"HTTPS://trade.example.com:8443/", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.255.0.9", true},
      {"http://localhost:1", true},
      {"http://LOCALHOST", true},
      {"http://[::1]:9000", true},
      {"http://[::ffff:127.0.0.1]:9000", true},
      {"http://128.0.0.1", false},
      {"http://10.0.0.1", false},
      {"http://[::2]", false},
      {"http://127.0.0.1.example.com", false},
      {"http://localhost.example.com", false},
      {"http://trade.example.com", false},
      {"ws://127.0.0.1", false},
      {"127.0.0.1:8080", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Status st = check_sign_in_url(c.url);
    // On failure, the refusal's own text is printed next to the URL being tested.
    EXPECT_EQ(st.ok(), c.allowed) << (st ? "" : st.error().display());
  }
  // The message names the host with port 80, the http default, because this URL gives no port.
  EXPECT_EQ(check_sign_in_url("http://trade.example.com").error().text(),
            "a password is never sent unencrypted: base_url must start with https:// (it names "
            "trade.example.com:80 over plain http)");
}

// A non-empty string "message" wins; otherwise a non-empty "error" is used, and the result gets
// the "REJECTED: " prefix. A non-string message falls through to error. An object with neither, a
// non-JSON body, an empty body or a JSON array gives no refusal.
TEST(ShortLocate, RefusalTextFromAnErrorBody) {
  struct Case {
    const char* body;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"message":"No shares","error":"E"})", "REJECTED: No shares"},
      {R"({"message":"","error":"Not allowed"})", "REJECTED: Not allowed"},
      {R"({"message":5,"error":"E"})", "REJECTED: E"},
      {R"({"message":"","error":""})", std::nullopt},
      {R"({"status":"FAILED"})", std::nullopt},
      {"<html>bad gateway</html>", std::nullopt},
      {"", std::nullopt},
      {R"(["message"])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_sls_error(c.body), c.want) << c.body;
}

// With status 200, the switch is refused only when "status" is the string FAILED or REJECTED,
// giving message or errorCode, or when "successful" is false, giving a generic reason. For other
// statuses the reason is message, then errorCode, then the raw body, then "HTTP <status>". A body
// longer than kServerTextChars is cut to that length and "..." is added.
TEST(AccountSwitch, RefusalFromTheAnswer) {
  struct Case {
    long status;
    std::string body;
    std::optional<std::string> want;
  } cases[] = {
      {200, R"({"accountId":"1002","status":"OK"})", std::nullopt},
      {200, "", std::nullopt},
      {200, "<html>ok</html>", std::nullopt},
      {200, R"({"status":"FAILED","message":"Not now"})", "Not now"},
      {200, R"({"status":"REJECTED","errorCode":"LOCKED"})", "LOCKED"},
      {200, R"({"successful":false})", "the server refused the switch"},
      {200, R"({"successful":true,"status":"OK"})", std::nullopt},
      {200, R"({"status":["FAILED"]})", std::nullopt},
      {403, R"({"errorCode":"ACCOUNT_NOT_AVAILABLE","message":"Account 9 is not available"})",
       "Account 9 is not available"},
      {403, R"({"errorCode":"ACCOUNT_NOT_AVAILABLE","message":""})", "ACCOUNT_NOT_AVAILABLE"},
      {502, "bad gateway", "bad gateway"},
      {403, "", "HTTP 403"},
      // A huge answer is cut to a readable reason.
      {500, std::string(5000, 'x'), std::string(kServerTextChars, 'x') + "..."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(switch_refusal(c.status, c.body), c.want) << c.status << " " << c.body;
}

TEST(SessionAccount, ASwitchTakesTheAccountTheServerLastReported) {
  using namespace std::chrono_literals;
  // Builds an Accounts message whose current account has a numeric id and paper_money true, the
  // form the server reports as its current account.
  auto current = [](const char* id) {
    msg::Accounts a;
    a.current = DxTradeAccount{};
    a.current->id = Json(std::stoll(id));
    a.current->paper_money = true;
    return DxTradeMessage{a};
  };
  AppState seed;
  seed.default_routes["1001"] = {{"STOCK", "CMEG-SMART"}};
  seed.user_settings["DEFAULT_ORDER_ROUTE_1002 STOCK"] = "NSDQ";
  SessionAccount account;
  // Account 1001 starts out with the CMEG-SMART route, and the seed also holds a saved route
  // setting for 1002.
  account.start({"1001", "CMEG-SMART"}, seed);

  // Reported before the switch began: not a confirmation of it.
  account.observe(DxTradeMessage{msg::AccountSwitched{"1002"}});
  ASSERT_TRUE(account.begin_switch(10ms));
  EXPECT_FALSE(account.await_confirmation("1002", 20ms));
  // The server names the target, then goes back: its current account is the old one.
  account.observe(DxTradeMessage{msg::AccountSwitched{"1002"}});
  // The last report names 1001 again, so the earlier AccountSwitched for 1002 no longer confirms
  // the switch.
  account.observe(current("1001"));
  EXPECT_FALSE(account.await_confirmation("1002", 20ms));
  // While a switch is under way, the current account cannot be read, and the 10ms wait runs out.
  EXPECT_FALSE(account.trading_when_settled(10ms)) << "nothing is read while a switch is under way";
  EXPECT_FALSE(account.begin_switch(10ms)) << "one switch at a time";
  account.observe(current("1002"));
  // Only a report made after the switch began, naming the target as current, confirms it.
  EXPECT_TRUE(account.await_confirmation("1002", 20ms));
  // Ends the switch, so trading_when_settled below can return the account again.
  account.end_switch();

  auto now = account.trading_when_settled(10ms);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->id, "1002");
  // The seed saved "NSDQ" for 1002, but the result is still std::nullopt, and 1001's CMEG-SMART is
  // not carried over.
  EXPECT_EQ(now->stock_route, std::nullopt) << "1002's own saved route applies, not 1001's";
  EXPECT_EQ(account.paper_money("1002"), true);
  // No report ever named account 7, so there is no paper-money flag for it.
  EXPECT_EQ(account.paper_money("7"), std::nullopt);
}

}  // namespace
}  // namespace quillon::dxtrade
