// The whole DXtrade adapter against the simulated server over loopback sockets: connect,
// stream, orders, lookup, market data and short locates, checked on what the server
// received and on the events that came back.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "core/dxtrade/auth.h"
#include "core/dxtrade/connect.h"
#include "core/dxtrade/handle.h"
#include "core/dxtrade/ws.h"
#include "core/trading/linked_exits.h"
#include "core/trading/order_desk.h"
#include "core/trading/policy.h"
#include "sim.h"
#include "support/test_support.h"

// Look-ups of this name take 10 s and then fail, as with a resolver that does not
// answer; every other name is resolved as usual. Defined in the test program, this
// getaddrinfo is the one libcurl's resolver thread calls.
constexpr const char* kSlowName = "slow-dns.quillon.test";

// Because the test program defines getaddrinfo with C linkage, the dynamic linker binds every call
// in the process to this definition, libcurl's resolver thread included. The real resolver is
// fetched from the next object in the search order, so only the one name above behaves differently
// and every other look-up, loopback ones included, goes through unchanged.
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
  using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  // Looked up once, on the first call from any thread; C++ runs a function-local static's
  // initialiser exactly once, even when several resolver threads arrive together.
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  // node may be null when only a service is being looked up, so it is checked before a string_view
  // is built from it.
  if (node && std::string_view(node) == kSlowName) {
    // Ten seconds is far past the 300 ms connect bound that DxBounds sets, so a connect that
    // waited for this look-up to end would fail that test's 5 s limit.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    return EAI_NONAME;
  }
  // Any other name, or a null node, goes to the libc resolver with the caller's own arguments and
  // result pointer.
  return real(node, service, hints, res);
}

namespace quillon::dxtrade {
namespace {

using namespace std::chrono_literals;
using sim::DxSimOptions;
using sim::DxtradeSim;
using sim::RecordedRequest;

// Simulator options most tests begin from. The 50 ms locate quote delay brings a quoted locate
// well inside await_event's default 5 s.
DxSimOptions quiet() {
  DxSimOptions o;
  o.quote_interval_ms = 0;
  o.locate_quote_delay_ms = 50;
  return o;
}

// Short waits so the tests run quickly; one test keeps the real ones.
ConnectOptions fast() {
  ConnectOptions o;
  o.http_timeout = 5s;
  o.http_connect_timeout = 5s;
  // The handshake reads for up to 2 s for its initial messages, and for 250 ms more once the
  // accounts are in. The cancel test stretches initial_wait to ten minutes to hold the connect
  // inside that step.
  o.handshake.initial_wait = 2000ms;
  o.handshake.accounts_grace = 250ms;
  o.handshake.read_timeout = 1000ms;
  o.handshake.connect_timeout = 5s;
  o.switch_wait = 50ms;
  o.drain_time = 250ms;
  o.drain_read_timeout = 50ms;
  o.route_wait = 50ms;
  // A 150 ms heartbeat and a 400 ms keep-alive let the stream test count several of each in under
  // two seconds.
  o.stream.heartbeat = 150ms;
  o.stream.keepalive = 400ms;
  // Both session refresh times are a minute, longer than any test here runs, so no refresh request
  // appears unless a test shortens them, as the two refresh tests do.
  o.stream.first_refresh = 60s;
  o.stream.refresh_interval = 60s;
  o.stream.refresh_request_timeout = 2s;
  // These match the login body the first test expects, {"password":"demo","username":"demo"}; the
  // wrong-password and logging tests replace them.
  o.credentials = std::make_pair(std::string("demo"), std::string("demo"));
  return o;
}

// Builds the adapter's configuration for this simulator. With no account the connect takes the one
// the server names, and with allow_live left false the live-account guard stays active.
Config config_for(const DxtradeSim& sim, std::optional<std::string> account = std::nullopt,
                  bool allow_live = false) {
  Config c;
  // The two extra slashes let the first test check, through base_url(), that the handle stores the
  // address without them.
  c.broker.base_url = sim.base_url() + "//";  // trailing slashes are dropped
  c.account.id = std::move(account);
  c.account.allow_live = allow_live;
  return c;
}

// Matches on the path alone, since the query is a separate field of the record. Returns copies in
// the order the simulator recorded them, so [0] is the earliest matching request.
std::vector<RecordedRequest> to_path(const DxtradeSim& sim, const std::string& path) {
  std::vector<RecordedRequest> out;
  for (auto& r : sim.requests())
    if (r.path == path) out.push_back(r);
  return out;
}

// The headers we set, without those the client library adds itself.
Headers our_headers(const RecordedRequest& r) {
  Headers out;
  for (auto& [k, v] : r.headers)
    if (k != "Host" && k != "User-Agent" && k != "Content-Length") out.emplace_back(k, v);
  return out;
}

// Returns the value of the first header with that name. The "<missing>" text keeps an absent
// header apart from one sent with an empty value, which the CSRF test depends on.
std::string header(const RecordedRequest& r, const std::string& name) {
  for (auto& [k, v] : r.headers)
    if (k == name) return v;
  return "<missing>";
}

// The adapter-specific accessors (tracking id, CSRF token, cookies, route, current account) are
// reached through this downcast of the generic handle. Every session in these tests comes from
// this adapter's connect.
DxTradeHandle& dx(BrokerSession& s) {
  return static_cast<DxTradeHandle&>(*s.handle);
}

using test::eventually;

// Receives events until one satisfies `pred`; the ones seen are appended to `seen`.
template <class Pred>
bool await_event(StreamStart& st, Pred pred, std::vector<BrokerEvent>* seen = nullptr,
                 std::chrono::milliseconds limit = 5s) {
  // The deadline is checked before each 100 ms receive, so the wait runs past limit by at most one
  // receive. Events taken before the match are consumed, and no later wait sees them again.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    BrokerEvent ev;
    auto r = st.events.recv_timeout(100ms, ev);
    // A closed channel ends the wait at once with false, since no event can arrive any more.
    if (r == EventChannel::RecvStatus::Closed) return false;
    // A timeout, or any other status that carries no value, just starts the next 100 ms slice.
    if (r != EventChannel::RecvStatus::Value) continue;
    if (seen) seen->push_back(ev);
    if (pred(ev)) return true;
  }
  return false;
}

// Stops the stream thread: the receiver goes, the thread notices at its next send.
void stop_stream(StreamStart& st) {
  // Replacing the receiver destroys the old one, which the stream thread notices at its next send.
  // The join then waits until that thread has ended.
  st.events = EventReceiver();
  // The joinable check lets this run twice. A test may stop the stream itself or join the reader
  // directly, and the Stream destructor then finds nothing left to join.
  if (st.reader.joinable()) st.reader.join();
}

// A started stream that is stopped however the test ends.
struct Stream : StreamStart {
  // Starts the session's streamer and moves the started stream's channel and reader thread into
  // this object. value() assumes that start succeeded.
  explicit Stream(BrokerSession& s) : StreamStart(std::move(s.streamer->start()).value()) {}
  ~Stream() { stop_stream(*this); }
};

class DxAdapter : public ::testing::Test {
 protected:
  // The new simulator is built before the assignment destroys the old one, if any. Loops that need
  // a fresh server per case reset sim_ at the end of each iteration instead.
  void start(DxSimOptions o = quiet()) {
    sim_ = std::make_unique<DxtradeSim>(std::move(o));
    sim_->start();
  }
  // On failure, records a non-fatal failure and returns an empty session. Each caller therefore
  // follows up with ASSERT_TRUE on the handle or the streamer to stop the test.
  BrokerSession connect_ok(const Config& c, const ConnectOptions& o = fast()) {
    auto s = connect(c, o);
    if (!s) {
      ADD_FAILURE() << "connect failed: " << s.error().display();
      return {};
    }
    return std::move(s).value();
  }
  std::unique_ptr<DxtradeSim> sim_;
};

// --- Connect ---

TEST_F(DxAdapter, ConnectLogsInLikeTheBrowserAndSeedsTheState) {
  start();
  BrokerSession s = connect_ok(config_for(*sim_));
  ASSERT_TRUE(s.handle);
  const std::string base = sim_->base_url();
  EXPECT_EQ(dx(s).base_url(), base);

  auto reqs = sim_->requests();
  // The first four requests are the login page, the login, the socket upgrade and the account
  // switch, in that order; later entries are not checked by position.
  ASSERT_GE(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/");
  EXPECT_EQ(our_headers(reqs[0]), login_page_headers());
  EXPECT_EQ(header(reqs[0], "User-Agent"), kUserAgent);

  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].path, "/api/auth/login");
  EXPECT_EQ(reqs[1].body, R"({"password":"demo","username":"demo"})");
  std::string page_cookie = header(reqs[1], "Cookie");
  // rfind at position 0 is a starts-with test: the login's Cookie must begin with the JSESSIONID
  // that the login page set.
  EXPECT_EQ(page_cookie.rfind("JSESSIONID=", 0), 0u) << page_cookie;
  EXPECT_EQ(our_headers(reqs[1]), login_headers(base, page_cookie));

  // The upgrade carries only the cookie and origin beside the WebSocket headers.
  EXPECT_EQ(reqs[2].path, "/client/connector");
  std::vector<std::string> upgrade_names;
  for (auto& [k, v] : reqs[2].headers) upgrade_names.push_back(k);
  // The raw header list is compared here, Host included, rather than our_headers(), so both the
  // names and their exact order are fixed.
  EXPECT_EQ(upgrade_names,
            (std::vector<std::string>{"Host", "Cookie", "Origin", "Connection", "Upgrade",
                                      "Sec-WebSocket-Version", "Sec-WebSocket-Key"}));
  EXPECT_EQ(header(reqs[2], "Origin"), base);
  EXPECT_EQ(header(reqs[2], "Host"), base.substr(base.find("://") + 3));
  EXPECT_NE(header(reqs[2], "Cookie").find("DXTFID="), std::string::npos);
  EXPECT_NE(
      reqs[2].query.find("X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"),
      std::string::npos);

  // The configured-less session switches to the account the server names, on the
  // same socket.
  EXPECT_EQ(reqs[3].method, "POST");
  EXPECT_EQ(reqs[3].path, "/api/accounts/switch");
  EXPECT_EQ(reqs[3].query, "accountId=1001");
  Headers sw = our_headers(reqs[3]);
  // The CSRF token is the sixth header we set on the switch. Its 36 characters are the length of a
  // UUID in text form: 32 hex digits and four hyphens.
  ASSERT_GE(sw.size(), 6u);
  EXPECT_EQ(sw[5].first, "X-CSRF-Token");
  EXPECT_EQ(sw[5].second.size(), 36u);
  // Only one upgrade in the whole connect: the switch to the server's own account went over the
  // socket that was already open.
  EXPECT_EQ(to_path(*sim_, "/client/connector").size(), 1u);

  const AppState& st = s.initial_state;
  EXPECT_TRUE(st.connected);
  EXPECT_EQ(st.status, "Connected");
  EXPECT_EQ(st.current_account_id(), "1001");
  EXPECT_EQ(st.accounts.size(), 3u);
  EXPECT_FALSE(st.positions.empty());
  EXPECT_FALSE(st.orders.empty());
  EXPECT_FALSE(st.instruments.empty());
  // Seeded from the handshake's destination message, in the order the server listed the
  // destinations.
  EXPECT_EQ(st.short_locate_destinations, (std::vector<std::string>{"CMEG-LOCATE", "HTB-DESK"}));
  EXPECT_EQ(dx(s).current_account_id(), "1001");
  EXPECT_EQ(dx(s).atmosphere_tracking_id().size(), 36u);
  // The token the handle keeps is the very one sent with the switch.
  EXPECT_EQ(dx(s).csrf_token(), sw[5].second);

  // 1001 has a broker route and no user route: the route is saved over the socket.
  EXPECT_EQ(dx(s).default_stock_route(), "CMEG-SMART");
  // The route is looked for among the socket messages the simulator received, as the exact JSON
  // text the handle writes.
  auto ws = sim_->ws_messages();
  EXPECT_NE(
      std::find(
          ws.begin(), ws.end(),
          R"({"body":{"settings":{"DEFAULT_ORDER_ROUTE_1001 STOCK":"CMEG-SMART"}},"type":"SAVE_USER_SETTINGS"})"),
      ws.end());
  // No REST settings call was made. The socket carried the save, so the fallback tested further
  // down did not run.
  EXPECT_TRUE(to_path(*sim_, "/api/users/settings").empty());
}

TEST_F(DxAdapter, ConnectFailuresBecomeTheirErrors) {
  // A port with nothing listening.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Binding to port 0 makes the kernel pick a free loopback port, and getsockname reads it back.
  // Closing the socket leaves that port with nothing listening, so a connect to it is refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // sin_port is in network byte order, so it is converted before use in the URL.
  int dead_port = ntohs(addr.sin_port);
  ::close(fd);

  struct Case {
    std::string name;
    std::string fail_path;
    int status;
    std::string body;
    std::string content_type;
    std::optional<std::pair<std::string, std::string>> credentials;
    Error::Kind kind;
    std::string text_prefix;  // with {base} for the server's URL
  } cases[] = {
      {"login page refused",
       "/",
       503,
       "maintenance",
       "text/plain",
       {},
       Error::Kind::Http,
       "HTTP 503 from {base}/: maintenance"},
      {"login answered 500",
       "/api/auth/login",
       500,
       R"({"message":"boom"})",
       "application/json",
       {},
       Error::Kind::Http,
       R"(HTTP 500 from {base}/api/auth/login: {"message":"boom"})"},
      {"login not JSON",
       "/api/auth/login",
       200,
       "<html>oops</html>",
       "text/html",
       {},
       Error::Kind::Io,
       "Failed to read JSON: "},
      {"login connection dropped", "/api/auth/login", 0, "", "", {}, Error::Kind::Http, ""},
      {"wrong password", "", 0, "", "", std::make_pair(std::string("demo"), std::string("nope")),
       Error::Kind::Login,
       "Login failed: {\n  \"loginInfoTO\": {\n    \"errorCode\": \"INVALID_CREDENTIALS\",\n    "
       "\"message\": "
       "\"Invalid username or password\",\n    \"successful\": false\n  }\n}"},
      {"socket refused",
       "/client/connector",
       403,
       "{}",
       "application/json",
       {},
       Error::Kind::WebSocket,
       ""},
  };
  start();
  // One simulator serves every case. clear_failures removes the previous case's fault, so only the
  // current one is armed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->clear_failures();
    // An empty fail_path arms nothing: the wrong-password case relies on the simulator's own
    // refusal of bad credentials.
    if (!c.fail_path.empty()) sim_->fail(c.fail_path, c.status, c.body, c.content_type);
    ConnectOptions o = fast();
    // Only the wrong-password case changes the credentials; every other case keeps demo/demo.
    if (c.credentials) o.credentials = c.credentials;
    auto r = connect(config_for(*sim_), o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().display();
    // {base} becomes the simulator's URL, so the first case expects "HTTP 503 from " followed by
    // the full URL of the login page.
    std::string want =
        std::regex_replace(c.text_prefix, std::regex("\\{base\\}"), sim_->base_url());
    // Only the start of the text is compared. An empty prefix, as in the dropped-connection and
    // refused-socket cases, leaves only the error kind checked.
    EXPECT_EQ(r.error().text().substr(0, want.size()), want) << r.error().text();
  }
  sim_->clear_failures();

  // Points at the port found above. Plain http to a loopback address is accepted, as the
  // simulator's own http URLs show.
  Config dead;
  dead.broker.base_url = "http://127.0.0.1:" + std::to_string(dead_port);
  auto refused = connect(dead, fast());
  ASSERT_FALSE(refused);
  // A refused connection is an HTTP-kind error, like the dropped login above.
  EXPECT_EQ(refused.error().kind(), Error::Kind::Http);
  // The refused connect never reached the simulator, whose record still holds no order request.
  EXPECT_TRUE(to_path(*sim_, "/api/orders/single").empty());
}

TEST_F(DxAdapter, LoginPageWithoutCsrfTokenSendsAnEmptyHeader) {
  DxSimOptions o = quiet();
  o.csrf_in_login_page = false;
  start(o);
  BrokerSession s = connect_ok(config_for(*sim_));
  ASSERT_TRUE(s.handle);
  auto sw = to_path(*sim_, "/api/accounts/switch");
  ASSERT_EQ(sw.size(), 1u);
  // The header is present but empty; header() would have returned "<missing>" had the switch gone
  // without it.
  EXPECT_EQ(header(sw[0], "X-CSRF-Token"), "");
  EXPECT_EQ(dx(s).csrf_token(), "");
}

TEST_F(DxAdapter, SwitchingToAnotherAccountOpensASecondSocketAndKeepsLocateDestinations) {
  DxSimOptions o = quiet();
  // Destinations reach only the first socket, while the switch is under way.
  o.omit_initial_types = {"SHORT_LOCATE_DESTINATIONS"};
  start(o);
  std::atomic<bool> stop{false};
  // Waits for the switch request, then pushes the destinations on the first socket while the
  // connect still reads it. The stop flag ends the wait if connect returns without ever switching,
  // so the join below cannot hang.
  std::thread pusher([&] {
    if (eventually([&] { return stop || !to_path(*sim_, "/api/accounts/switch").empty(); }) &&
        !stop)
      sim_->push("SHORT_LOCATE_DESTINATIONS", Json{{"destinationCodes", {"FIRST-SOCKET-DESK"}}});
  });
  ConnectOptions opts = fast();
  // A longer switch wait gives the pusher time to act before the connect leaves the first socket.
  opts.switch_wait = 300ms;
  test::StderrCapture err;
  BrokerSession s = connect_ok(config_for(*sim_, "1002"), opts);
  std::string log = err.finish();
  stop = true;
  // Joined before any ASSERT can return from the test, so the thread never outlives the locals it
  // captured.
  pusher.join();
  ASSERT_TRUE(s.handle);

  // Two upgrades: the connect opened a second socket for account 1002.
  EXPECT_EQ(to_path(*sim_, "/client/connector").size(), 2u);
  EXPECT_EQ(s.initial_state.current_account_id(), "1002");
  EXPECT_EQ(dx(s).current_account_id(), "1002");
  // The destinations came only on the first socket, yet they survive into the state built on the
  // second.
  EXPECT_EQ(s.initial_state.short_locate_destinations,
            (std::vector<std::string>{"FIRST-SOCKET-DESK"}));
  // 1002 already has a user route: nothing is written, and no broker route applies.
  EXPECT_EQ(dx(s).default_stock_route(), std::nullopt);
  for (auto& m : sim_->ws_messages())
    EXPECT_EQ(m.find("SAVE_USER_SETTINGS"), std::string::npos) << m;
  // The log lines trace the carry-over. One destination is saved from the first socket, none
  // arrives on the second, and one ends up in the final state.
  EXPECT_NE(
      log.find("[connect] Account switch: target=1002, current=Some(\"1001\"), needs_new_ws=true"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("[connect] Saved 1 destinations and 0 locates before new WS"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[connect] New WS handshake: 0 destinations, 0 requests"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[connect] Final short locate: 1 destinations, 0 requests"), std::string::npos)
      << log;
}

TEST_F(DxAdapter, LiveAccountGuard) {
  struct Case {
    std::string name;
    std::optional<std::string> account;
    bool allow_live;
    bool omit_accounts;
    std::optional<std::string> guard;  // expected display text, or success
  } cases[] = {
      {"live account refused", "2001", false, false,
       "live account guard: account 2001 is not a paper account: the server reports it as a live "
       "account. "
       "Set allow_live = true to trade on live accounts."},
      {"live account allowed", "2001", true, false, std::nullopt},
      {"no account known", std::nullopt, false, true,
       "live account guard: account unknown is not known to be a paper account: the server does "
       "not say whether it is one. "
       "Set allow_live = true to trade on live accounts."},
      {"no account known, live allowed", std::nullopt, true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DxSimOptions o = quiet();
    // Without the ACCOUNTS message nothing tells whether an account is a paper one. The guard
    // refuses that case unless live trading is allowed.
    if (c.omit_accounts) o.omit_initial_types = {"ACCOUNTS"};
    start(o);
    // In the simulator's data 2001 is the live account, as the first case's expected text shows.
    auto r = connect(config_for(*sim_, c.account, c.allow_live), fast());
    if (c.guard) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), Error::Kind::LiveAccountGuard);
      // The whole display text is compared, so the guard's wording is fixed by this test.
      EXPECT_EQ(r.error().display(), *c.guard);
    } else {
      ASSERT_TRUE(r) << r.error().display();
    }
    if (c.omit_accounts) {
      // Without a target there is no switch, no drain and no route setting.
      EXPECT_TRUE(to_path(*sim_, "/api/accounts/switch").empty());
      for (auto& m : sim_->ws_messages())
        EXPECT_EQ(m.find("SAVE_USER_SETTINGS"), std::string::npos);
      if (r) {
        // With no accounts listed and none configured, the handle has no current account at all.
        EXPECT_EQ(dx(r.value()).current_account_id(), std::nullopt);
      }
    }
    // Each case needs its own server, since omit_initial_types takes effect at start. Resetting
    // here leaves sim_ empty for the next start().
    sim_.reset();
  }
}

TEST_F(DxAdapter, RouteSettingFallsBackToRestWhenTheSocketIsGone) {
  for (bool rest_fails : {false, true}) {
    SCOPED_TRACE(rest_fails ? "REST refused too" : "REST accepts");
    start();
    // Even with the PUT refused, the route is still expected in the handle below; the failure
    // shows only as a logged warning.
    if (rest_fails) sim_->fail("/api/users/settings", 500, R"({"message":"nope"})");
    // Drops the sockets as soon as the switch request is seen. By the time the route is written
    // the socket is gone, and the adapter has to use REST.
    std::thread dropper([&] {
      if (eventually([&] { return !to_path(*sim_, "/api/accounts/switch").empty(); }))
        sim_->drop_sockets();
    });
    ConnectOptions opts = fast();
    // Long enough for the dropper to act before the connect moves past the switch.
    opts.switch_wait = 200ms;
    test::StderrCapture err;
    auto r = connect(config_for(*sim_, "1001"), opts);
    std::string log = err.finish();
    dropper.join();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(dx(r.value()).default_stock_route(), "CMEG-SMART");
    auto puts = to_path(*sim_, "/api/users/settings");
    // One PUT in both cases: a refused REST save is not retried.
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].method, "PUT");
    EXPECT_EQ(puts[0].body, R"({"settings":{"DEFAULT_ORDER_ROUTE_1001 STOCK":"CMEG-SMART"}})");
    Headers h = our_headers(puts[0]);
    // Exactly content type, CSRF token and cookie, in that order, with no tracking id or fetch
    // headers beside them.
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[0], (std::pair<std::string, std::string>{"Content-Type",
                                                         "application/json; charset=UTF-8"}));
    EXPECT_EQ(h[1].first, "X-CSRF-Token");
    EXPECT_EQ(h[2].first, "Cookie");
    // The warning appears exactly when REST was made to fail, and in no other case.
    EXPECT_EQ(log.find("[connect] WARNING: Could not set default stock route via REST: ") !=
                  std::string::npos,
              rest_fails)
        << log;
    sim_.reset();
  }
}

TEST_F(DxAdapter, ConnectWithTheRealWaits) {
  start();
  // Default options with only the credentials set, so the connect waits as long as it would with
  // nothing shortened.
  ConnectOptions o;
  o.credentials = std::make_pair(std::string("demo"), std::string("demo"));
  auto t0 = std::chrono::steady_clock::now();
  auto r = connect(config_for(*sim_), o);
  ASSERT_TRUE(r) << r.error().display();
  // The accounts grace, the switch wait and the drain all happened.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 7s);
  EXPECT_EQ(r->initial_state.current_account_id(), "1001");
}

// Steps as the connect told them, with their elapsed milliseconds.
struct StepLog {
  // Guards steps, because the progress callback may run on the connecting thread while the test
  // reads the names from its own thread.
  std::mutex mu;
  std::vector<std::pair<std::string, int64_t>> steps;
  std::function<void(const std::string&)> on_step;  // runs as each step is told

  // The installed callback captures this, so the StepLog must outlive every connect given these
  // options; in these tests it is a local of the same scope.
  void attach(ConnectOptions& o) {
    o.progress.on_step = [this](const std::string& step, int64_t elapsed_ms) {
      {
        std::lock_guard lk(mu);
        steps.emplace_back(step, elapsed_ms);
      }
      // Called after the lock is released, so a hook that blocks, or that calls names(), cannot
      // deadlock on mu.
      if (on_step) on_step(step);
    };
  }
  // Copies the names under the lock and drops the elapsed times.
  std::vector<std::string> names() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& [name, ms] : steps) out.push_back(name);
    return out;
  }
};

TEST_F(DxAdapter, ConnectTellsItsStepsInOrderAsTheyBegin) {
  struct Case {
    const char* name;
    std::optional<std::string>
        account;  // a configured account other than the server's opens a new socket
  };
  // With no account the connect stays on the first socket; with 1002 it opens a second. The steps
  // told are the same four in both cases.
  for (const Case& c :
       {Case{"the server's account", std::nullopt}, Case{"another account", "1002"}}) {
    SCOPED_TRACE(c.name);
    start();
    ConnectOptions o = fast();
    StepLog log;
    log.attach(o);
    BrokerSession s = connect_ok(config_for(*sim_, c.account), o);
    ASSERT_TRUE(s.handle);
    EXPECT_EQ(log.names(),
              (std::vector<std::string>{"Signing in", "Opening the stream", "Choosing the account",
                                        "Loading positions and orders"}));
    // Elapsed times never go back: each step is told as it begins, in order, against one starting
    // point.
    for (size_t i = 1; i < log.steps.size(); ++i)
      EXPECT_LE(log.steps[i - 1].second, log.steps[i].second);
    // The handshake's reading lies between opening the stream and choosing the account.
    EXPECT_LT(log.steps[1].second, log.steps[2].second);
    // Closes this case's sockets before the next case starts its own simulator.
    s.handle->disconnect();
  }
}

// A cancel while a step waits on the server ends the connect at once with its own
// error, and leaves no socket open.
TEST_F(DxAdapter, ACancelDuringAStepEndsTheConnectAndLeavesNoSocket) {
  struct Case {
    const char* step;  // cancelled while this one runs
    std::function<void(ConnectOptions&)> slow;
  };
  std::vector<Case> cases = {
      // No ACCOUNTS: the handshake reads until its whole initial wait ends.
      {"Opening the stream", [](ConnectOptions& o) { o.handshake.initial_wait = 10min; }},
      {"Choosing the account", [](ConnectOptions& o) { o.switch_wait = 10min; }},
      {"Loading positions and orders",
       [](ConnectOptions& o) {
         o.drain_time = 10min;
         o.drain_read_timeout = 10min;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    DxSimOptions so = quiet();
    // With no ACCOUNTS the handshake cannot end early when they arrive, so the ten-minute initial
    // wait really holds the connect in this step.
    if (std::string(c.step) == "Opening the stream") so.omit_initial_types = {"ACCOUNTS"};
    start(so);
    ConnectOptions o = fast();
    c.slow(o);
    // Creates the token inside the options. The copy below is what the test cancels, so the test
    // relies on the copy and the original sharing one cancel.
    o.progress.cancel.emplace();
    CancelToken token = *o.progress.cancel;
    StepLog log;
    std::promise<void> reached;
    // Fires when the step under test is told. Each step is told once per connect, so set_value is
    // never called a second time.
    log.on_step = [&](const std::string& step) {
      if (step == c.step) reached.set_value();
    };
    log.attach(o);
    std::optional<Result<BrokerSession>> outcome;
    // The connect runs on its own thread so that the main thread can cancel it. outcome is read
    // only after the join.
    std::thread connecting([&] { outcome.emplace(connect(config_for(*sim_), o)); });
    reached.get_future().wait();
    std::this_thread::sleep_for(100ms);  // well inside the step's wait
    // The cancel comes about 100 ms into a wait of ten minutes, so a connect that returns was
    // ended by the cancel and not by its own bound.
    token.cancel();
    connecting.join();

    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().kind(), Error::Kind::Cancelled);
    EXPECT_EQ(outcome->error().display(), "Connect cancelled");
    // The last step told is the one cancelled: the connect began no further step.
    EXPECT_EQ(log.names().back(), c.step);  // nothing after it began
    // Every socket the connect had opened is closed within 5 s of its return.
    EXPECT_TRUE(sim_->wait_websocket_count(0, 5s)) << sim_->websocket_count();
  }
}

// --- Stream ---

TEST_F(DxAdapter, StreamSendsHeartbeatsKeepAlivesAndRefreshesTheSession) {
  start();
  ConnectOptions o = fast();
  // First refresh after 300 ms, then every 700 ms. Refreshes at about 0.3, 1.0 and 1.7 s fit in
  // the 1.8 s window, and at least two are required below.
  o.stream.first_refresh = 300ms;
  o.stream.refresh_interval = 700ms;
  BrokerSession s = connect_ok(config_for(*sim_), o);
  ASSERT_TRUE(s.streamer);
  // Clears what connect sent, so the GETs counted below are the stream's refreshes alone.
  sim_->clear_records();
  Stream st(s);
  int heartbeats = 0;
  // With a 150 ms heartbeat the window could hold about twelve heartbeats. Requiring five leaves
  // room for a slow machine.
  auto end = std::chrono::steady_clock::now() + 1800ms;
  while (std::chrono::steady_clock::now() < end) {
    BrokerEvent ev;
    if (st.events.recv_timeout(50ms, ev) == EventChannel::RecvStatus::Value &&
        std::holds_alternative<event::Heartbeat>(ev))
      ++heartbeats;
  }
  EXPECT_GE(heartbeats, 5);
  auto ws = sim_->ws_messages();
  // Counts the socket messages that are exactly "X". At a 400 ms keep-alive the window has room
  // for four, and two are required.
  EXPECT_GE(std::count(ws.begin(), ws.end(), "X"), 2);
  auto refreshes = to_path(*sim_, "/api/users/settings");
  ASSERT_GE(refreshes.size(), 2u);
  EXPECT_EQ(refreshes[0].method, "GET");
  Headers h = our_headers(refreshes[0]);
  std::vector<std::string> names;
  for (auto& [k, v] : h) names.push_back(k);
  // The refresh is a browser-like request: the full list and order of our headers are fixed.
  EXPECT_EQ(names, (std::vector<std::string>{"Accept", "X-Requested-With", "X-CSRF-Token",
                                             "X-Atmosphere-tracking-id", "Cookie", "Sec-Fetch-Dest",
                                             "Sec-Fetch-Mode", "Sec-Fetch-Site"}));
  // The tracking id sent with the refresh is the one the handle holds.
  EXPECT_EQ(header(refreshes[0], "X-Atmosphere-tracking-id"), dx(s).atmosphere_tracking_id());
  stop_stream(st);
  // The stream thread's exit closed its socket, so the simulator's count of open sockets falls to
  // zero.
  EXPECT_TRUE(sim_->wait_websocket_count(0, 3s));  // the thread closed its socket
}

// The refresh runs on the stream thread through the session's HTTP agent, whose own
// time-out is much longer: held past the refresh's bound, the thread would read
// nothing meanwhile and take the server for gone.
TEST_F(DxAdapter, ASlowSessionRefreshGivesUpAtItsOwnBoundAndTheStreamLivesOn) {
  start(quiet());
  ConnectOptions o = fast();  // REST requests may take 5 s
  o.stream.first_refresh = 100ms;
  o.stream.refresh_request_timeout = 300ms;
  o.stream.idle_bound = 1200ms;
  o.stream.ping_after = 200ms;
  BrokerSession s = connect_ok(config_for(*sim_), o);
  ASSERT_TRUE(s.streamer);
  // Every later settings request now answers only after 2.5 s, far past the 300 ms refresh bound.
  sim_->fault_after("/api/users/settings", DxtradeSim::AfterFault::Delay, 2500);
  test::StderrCapture err;
  Stream st(s);
  // No ConnectionLost within 3.5 s. The refresh gave up at its bound, and with pings after 200 ms
  // the 1.2 s idle bound was never reached.
  EXPECT_FALSE(await_event(
      st, [](const BrokerEvent& e) { return std::holds_alternative<event::ConnectionLost>(e); },
      nullptr, 3500ms));
  std::string log = err.finish();
  // The failed refresh is logged as a connection or timeout error, and the stream carries on.
  EXPECT_NE(log.find("[ws] HTTP session refresh FAILED: "), std::string::npos) << log;
  EXPECT_NE(log.find("(connection/timeout error)"), std::string::npos) << log;
}

// Receives until the channel closes (at most `limit`); the events seen, in order.
std::vector<BrokerEvent> until_closed(StreamStart& st, bool& closed,
                                      std::chrono::milliseconds limit = 5s) {
  std::vector<BrokerEvent> seen;
  // Reset first, so the caller's earlier value never survives a run that ends on the deadline.
  closed = false;
  auto end = std::chrono::steady_clock::now() + limit;
  while (!closed && std::chrono::steady_clock::now() < end) {
    BrokerEvent ev;
    auto r = st.events.recv_timeout(100ms, ev);
    if (r == EventChannel::RecvStatus::Value) seen.push_back(std::move(ev));
    // Closed is the only status that ends the loop early; timeouts keep it going until the limit.
    closed = r == EventChannel::RecvStatus::Closed;
  }
  return seen;
}

// Only the last event counts. These tests expect a stream that ends to send ConnectionLost as its
// final event before the channel closes.
std::optional<std::string> lost_reason(const std::vector<BrokerEvent>& seen) {
  if (seen.empty() || !std::holds_alternative<event::ConnectionLost>(seen.back()))
    return std::nullopt;
  return std::get<event::ConnectionLost>(seen.back()).reason;
}

TEST_F(DxAdapter, StreamEndsWhenTheServerClosesTheSocket) {
  struct Case {
    bool abrupt;
    std::string line;
    std::string reason;  // of the last event, ConnectionLost
  } cases[] = {{false, "[ws] Server sent Close frame \xE2\x80\x94 stream ending\n",
                "the server closed the connection"},
               {true, "[ws] Stream error (closing): ", "the connection failed: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    start();
    BrokerSession s = connect_ok(config_for(*sim_));
    ASSERT_TRUE(s.streamer);
    Stream st(s);
    test::StderrCapture err;
    // false closes with a Close frame and true cuts the sockets abruptly, matching the two cases'
    // log lines.
    sim_->drop_sockets(c.abrupt);
    bool closed = false;
    auto seen = until_closed(st, closed);
    // Joined directly once the channel has closed; the Stream destructor then finds the thread
    // already joined.
    st.reader.join();
    std::string log = err.finish();
    EXPECT_TRUE(closed);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    auto reason = lost_reason(seen);
    ASSERT_TRUE(reason);
    // Only the start of the reason is fixed; in the abrupt case the reason goes on with the socket
    // error's own text.
    EXPECT_EQ(reason->rfind(c.reason, 0), 0u) << *reason;
    sim_.reset();
  }
}

TEST_F(DxAdapter, ASilentServerIsReportedLostWithinTheBoundAndANewConnectWorksWhenItIsBack) {
  start();
  ConnectOptions o = fast();
  o.stream.ping_after = 200ms;
  Config c = config_for(*sim_);
  c.broker.liveness_timeout_secs = 1;  // the configured bound wins over the default
  BrokerSession s = connect_ok(c, o);
  ASSERT_TRUE(s.streamer);
  Stream st(s);
  test::StderrCapture err;
  // The silent simulator sends nothing on the socket, so only the 1 s liveness bound can end the
  // stream.
  sim_->set_silent(true);
  auto t0 = std::chrono::steady_clock::now();
  bool closed = false;
  auto seen = until_closed(st, closed);
  auto took = std::chrono::steady_clock::now() - t0;
  std::string log = err.finish();
  EXPECT_TRUE(closed);
  EXPECT_EQ(lost_reason(seen), "no data from the server for 1 s");
  EXPECT_NE(log.find("[ws] no data from the server for 1 s: connection lost"), std::string::npos)
      << log;
  // Lost no sooner than about the 1 s bound (900 ms allows for timer slack) and well before 3 s.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);

  // The same simulator, speaking again, accepts a new connect and streams quotes on it.
  sim_->set_silent(false);
  BrokerSession again = connect_ok(config_for(*sim_), o);
  ASSERT_TRUE(again.streamer);
  Stream st2(again);
  ASSERT_TRUE(again.handle->subscribe_quotes({"AAPL"}));
  sim_->set_price("AAPL", 180.0, 180.2);
  EXPECT_TRUE(await_event(st2, [](const BrokerEvent& e) {
    auto* p = std::get_if<event::PriceUpdate>(&e);
    return p && p->quote.symbol == "AAPL" && p->quote.bid == 180.0;
  }));
}

TEST_F(DxAdapter, AnIdleServerThatAnswersPingsStaysConnected) {
  DxSimOptions quiet_server = quiet();
  quiet_server.echo_keepalive = false;  // nothing comes back but the pongs
  start(quiet_server);
  ConnectOptions o = fast();
  // A 600 ms idle bound with pings after 150 ms. At least three pings go out in 2.5 s, and their
  // answers alone keep the stream.
  o.stream.idle_bound = 600ms;
  o.stream.ping_after = 150ms;
  // Keep-alives are pushed out to a minute, so no echoed keep-alive can keep the stream alive
  // either.
  o.stream.keepalive = 60s;
  BrokerSession s = connect_ok(config_for(*sim_), o);
  ASSERT_TRUE(s.streamer);
  Stream st(s);
  std::vector<BrokerEvent> seen;
  EXPECT_FALSE(await_event(
      st, [](const BrokerEvent& e) { return std::holds_alternative<event::ConnectionLost>(e); },
      &seen, 2500ms));
  auto pings = sim_->ws_pings();
  ASSERT_GE(pings.size(), 3u);
  // Ping payloads are numbered from 1 after a fixed prefix.
  EXPECT_EQ(pings[0], "quillon-1");
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                          [](auto& e) { return std::holds_alternative<event::Heartbeat>(e); }));
}

// A short configured bound brings the pings forward with it: an idle server that
// answers them is never taken for a dead one, whatever the default ping interval.
// Nor when the connect held the socket unread for longer than the bound before the
// stream began (it reads on for a while after the accounts arrive): a quiet server
// sends nothing then and nobody pings it, which is no silence of its own.
TEST_F(DxAdapter, AConfiguredShortBoundPingsSoonEnoughToKeepAnIdleServer) {
  DxSimOptions quiet_server = quiet();
  quiet_server.echo_keepalive = false;
  start(quiet_server);
  struct Case {
    const char* name;
    std::optional<std::string> account;  // absent: the server's default one
    Millis accounts_grace;               // the connect's reading after the accounts
  };
  const Case cases[] = {
      {"default account", std::nullopt, 250ms},
      {"account switched to on a new socket", "1002", 250ms},
      {"default account, connect outlasting the bound", std::nullopt, 1500ms},
      {"new socket, connect outlasting the bound", "1002", 1500ms},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ConnectOptions o = fast();
    // A 5 s ping interval against a 1 s bound: only pings brought forward by the bound can keep
    // the stream.
    o.stream.ping_after = 5s;  // the default, longer than the configured bound
    o.stream.keepalive = 60s;
    // 1500 ms of reading after the accounts outlasts the 1 s bound. The last two cases check that
    // this unread time is not taken for silence from the server.
    o.handshake.accounts_grace = k.accounts_grace;
    Config c = config_for(*sim_, k.account);
    c.broker.liveness_timeout_secs = 1;
    BrokerSession s = connect_ok(c, o);
    ASSERT_TRUE(s.streamer);
    Stream st(s);
    auto pings_before = sim_->ws_pings().size();
    EXPECT_FALSE(await_event(
        st, [](const BrokerEvent& e) { return std::holds_alternative<event::ConnectionLost>(e); },
        nullptr, 2500ms));
    // At least three pings in 2.5 s, which a 5 s interval on its own could not give.
    EXPECT_GE(sim_->ws_pings().size(), pings_before + 3);
    // The simulator serves every case, so this case's sockets are closed and its session
    // disconnected before the next connect.
    sim_->drop_sockets(false);
    s.handle->disconnect();
  }
}

TEST_F(DxAdapter, StreamCutsBatchedFramesAndSkipsMalformedPieces) {
  DxSimOptions o = quiet();
  // Four messages per frame, so both the connect's messages and the stream's arrive batched.
  o.batch_messages = 4;
  start(o);
  BrokerSession s = connect_ok(config_for(*sim_));
  ASSERT_TRUE(s.streamer);
  Stream st(s);
  // The | inside the note and the non-ASCII text check that cutting by length does not split
  // inside a value.
  std::string a = R"({"type":"USER_SETTINGS","body":{"settings":{"note":"a|b|c","n":"Zürich 📈"}}})";
  std::string b = R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"1002"}})";
  // Counts UTF-16 code units from UTF-8 bytes. Continuation bytes (10xxxxxx) add nothing, a lead
  // byte of 0xF0 or more starts a four-byte character that takes two units, and any other lead
  // byte takes one. So ü is two bytes and one unit, and the emoji is four bytes and two units.
  auto units = [](const std::string& t) {
    size_t n = 0;
    for (unsigned char c : t)
      if ((c & 0xC0) != 0x80) n += c >= 0xF0 ? 2 : 1;
    return std::to_string(n);
  };
  // One frame of three length|text pieces: a, then a malformed piece, then b. The events for a and
  // b must still come through.
  sim_->push_raw(units(a) + "|" + a + "9|{\"type\":" + units(b) + "|" + b);
  std::vector<BrokerEvent> seen;
  // Waits for b's event; a's event arrived earlier and is among those gathered in seen.
  ASSERT_TRUE(await_event(
      st, [](const BrokerEvent& e) { return std::holds_alternative<event::AccountSwitched>(e); },
      &seen));
  auto settings = std::find_if(seen.begin(), seen.end(), [](auto& e) {
    auto* u = std::get_if<event::UserSettings>(&e);
    return u && u->settings.count("note");
  });
  ASSERT_NE(settings, seen.end());
  EXPECT_EQ(std::get<event::UserSettings>(*settings).settings.at("note"), "a|b|c");
  EXPECT_EQ(std::get<event::UserSettings>(*settings).settings.at("n"), "Zürich 📈");

  // The server's own batching: several quote messages in one frame all arrive.
  ASSERT_TRUE(s.handle->subscribe_quotes({"AAPL", "MSFT"}));
  sim_->set_price("AAPL", 190.0, 190.1);
  sim_->set_price("MSFT", 410.0, 410.2);
  ASSERT_TRUE(await_event(st, [](const BrokerEvent& e) {
    auto* p = std::get_if<event::PriceUpdate>(&e);
    return p && p->quote.symbol == "MSFT" && p->quote.ask == 410.2;
  }));
  stop_stream(st);
}

TEST_F(DxAdapter, StreamAnswersPingsWithTheirPayload) {
  DxSimOptions o = quiet();
  // The simulator pings every 100 ms, with payloads starting "ping-".
  o.ping_interval_ms = 100;
  start(o);
  BrokerSession s = connect_ok(config_for(*sim_));
  ASSERT_TRUE(s.streamer);
  Stream st(s);
  ASSERT_TRUE(eventually([&] {
    auto pongs = sim_->ws_pongs();
    return std::any_of(pongs.begin(), pongs.end(),
                       [](auto& p) { return p.rfind("ping-", 0) == 0; });
  }));
  // Every pong echoes a ping's payload; none carries anything else.
  for (auto& p : sim_->ws_pongs()) EXPECT_EQ(p.rfind("ping-", 0), 0u) << p;
  // Still streaming afterwards.
  sim_->set_price("AAPL", 191.0, 191.2);
  EXPECT_TRUE(await_event(
      st, [](const BrokerEvent& e) { return std::holds_alternative<event::PriceUpdate>(e); }));
}

TEST_F(DxAdapter, CompressedAnswersAreDecoded) {
  // Each coding the client must decode. A fresh simulator is started per coding, since compress is
  // a start option.
  for (const char* coding : {"gzip", "deflate", "br", "zstd"}) {
    SCOPED_TRACE(coding);
    DxSimOptions o = quiet();
    o.compress = coding;
    start(o);
    BrokerSession s = connect_ok(config_for(*sim_));
    ASSERT_TRUE(s.handle);
    auto found = s.handle->search_symbol("MSF");
    ASSERT_TRUE(found) << found.error().display();
    ASSERT_FALSE(found->empty());
    EXPECT_EQ((*found)[0].symbol, "MSFT");
    // The answer to a POST is decoded too, not only that to a GET: the order id is found in its
    // text.
    auto placed = s.handle->place_order(test::order_of("AAPL", Side::Buy, 1));
    ASSERT_TRUE(placed) << placed.error().display();
    EXPECT_NE(placed->find("orderId"), std::string::npos) << *placed;
    sim_.reset();
  }
}

// --- Orders ---

TEST_F(DxAdapter, PlaceOrderPrechecksThenOrdersOnceAndTheOrderComesBackOnTheStream) {
  start();
  BrokerSession s = connect_ok(config_for(*sim_));
  ASSERT_TRUE(s.streamer);
  Stream st(s);
  sim_->clear_records();
  test::StderrCapture err;
  // A limit order at 150.25 on instrument 5001. The body below must carry that id as a number.
  auto r = s.handle->place_order([] {
    auto o = test::order_of("AAPL", Side::Buy, 10, OrderType::Limit, 150.25, 149.0);
    o.instrument_id = "5001";
    return o;
  }());
  std::string log = err.finish();
  ASSERT_TRUE(r) << r.error().display();

  auto reqs = sim_->requests();
  // Exactly two requests, the pre-check and then the order, with no retry.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/prospectiveMetrics/orders/single");
  EXPECT_EQ(reqs[1].path, "/api/orders/single");
  // The pre-check is sent the very body the order is sent with.
  EXPECT_EQ(reqs[0].body, reqs[1].body);
  // The request id is gwt-uid- followed by a four-digit number with no leading zero and the
  // session's tracking id. The route from the handshake rides in additionalParameters.
  std::regex body(
      R"re(\{"accountId":"1001","additionalParameters":\{"DXBRO_ROUTING":"CMEG-SMART"\},"legs":\[\{"instrumentId":5001,"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"\}\],"limitPrice":150\.25,"orderSide":"BUY","orderType":"LIMIT","quantity":10,"requestId":"gwt-uid-[1-9][0-9]{3}-([0-9a-f-]{36})","timeInForce":"DAY"\})re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(reqs[1].body, m, body)) << reqs[1].body;
  // The captured UUID is the tracking id, which ties each order's request id to this session.
  EXPECT_EQ(m[1].str(), dx(s).atmosphere_tracking_id());
  EXPECT_EQ(our_headers(reqs[1]),
            api_headers(sim_->base_url(), dx(s).csrf_token(), dx(s).atmosphere_tracking_id(),
                        dx(s).cookie_header()));
  // The payload is logged whole, followed by one line per POST naming its purpose.
  EXPECT_NE(log.find("[order] payload: " + reqs[1].body + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[order] POST " + sim_->base_url() +
                     "/api/prospectiveMetrics/orders/single (pre-check)\n"),
            std::string::npos);
  EXPECT_NE(log.find("[order] POST " + sim_->base_url() + "/api/orders/single (order)\n"),
            std::string::npos);

  // The placed order comes back in an Orders list on the stream, carrying its limit price.
  ASSERT_TRUE(await_event(st, [](const BrokerEvent& e) {
    auto* o = std::get_if<event::Orders>(&e);
    if (!o) return false;
    for (auto& ord : o->orders)
      if (ord.instrument == "AAPL" && ord.limit_price == 150.25) return true;
    return false;
  }));
  stop_stream(st);
}

// A working sell arrives as the server writes it, its quantities negative, and the state
// keeps them so; read as sizes, a closing SELL 100 that works counts its 100 shares, so
// a second close finds nothing left instead of selling the long again into a short.
TEST_F(DxAdapter, AWorkingCloseCountsItsSharesSoASecondCloseFindsNothingLeft) {
  start();
  BrokerSession s = connect_ok(config_for(*sim_));
  ASSERT_TRUE(s.streamer);
  AppState state = s.initial_state;
  Stream st(s);
  // The account holds 100 AAPL, bid 189.99: a close limited at 200 stays working.
  OrderDesk desk;
  // The first close is sized from the state: a SELL of all 100 shares held.
  auto first = close_order(state, desk, "AAPL", 1.0, 200.0, TradingClock::now());
  ASSERT_TRUE(std::holds_alternative<OrderRequest>(first)) << std::get<std::string>(first);
  const OrderRequest& close = std::get<OrderRequest>(first);
  EXPECT_EQ(close.side, Side::Sell);
  EXPECT_EQ(close.quantity, 100.0);
  auto placed = s.handle->place_order(close);
  ASSERT_TRUE(placed) << placed.error().display();
  // The answer's orderId is an integer, and its decimal text matches the order_id of the rows on
  // the stream.
  Json answer = Json::parse(*placed);
  ASSERT_TRUE(answer["orderId"].is_number_integer()) << *placed;
  std::string id = std::to_string(answer["orderId"].get<int64_t>());

  const Order* row = nullptr;
  ASSERT_TRUE(await_event(st, [&](const BrokerEvent& e) {
    // Each event is applied to the copy of the state, so the row is read as the app would hold it.
    state.apply(e);
    for (const Order& o : state.orders)
      if (o.order_id == id && o.status == "WORKING") row = &o;
    return row != nullptr;
  }));
  EXPECT_EQ(row->side, "SELL");
  // The server's own signs: a working sell of 100 is -100 in both quantity and remaining quantity.
  EXPECT_EQ(row->quantity, -100.0);
  EXPECT_EQ(row->remaining_quantity, -100.0);
  EXPECT_EQ(row->filled_quantity, 0.0);

  // A desk that did not send it (the program restarted) knows it from its row alone.
  OrderDesk fresh;
  // The fresh desk counts 100 shares already selling from the negative row alone.
  EXPECT_EQ(fresh.working(state, "AAPL", Side::Sell, OrderDesk::Clock::now()), 100.0);
  auto second = close_order(state, fresh, "AAPL", 1.0, 200.0, TradingClock::now());
  // The second close is refused with a message rather than sized. If it were sized, the failure
  // message shows how many shares it would have sold.
  ASSERT_TRUE(std::holds_alternative<std::string>(second))
      << "a second close of " << std::get<OrderRequest>(second).quantity << " was sized";
  EXPECT_EQ(std::get<std::string>(second),
            "Nothing left to close for AAPL: 100 shares already closing");
}

// The row of order `id` in the next Orders event that has it with status `status`.
std::optional<Order> await_order(StreamStart& st, const std::string& id,
                                 const std::string& status) {
  std::optional<Order> found;
  // The result of await_event is not needed: found stays empty after a timeout or a closed stream.
  await_event(st, [&](const BrokerEvent& e) {
    auto* o = std::get_if<event::Orders>(&e);
    if (!o) return false;
    for (auto& ord : o->orders)
      if (ord.order_id == id && ord.status == status) found = ord;
    return found.has_value();
  });
  return found;
}

// Stop orders rest at the server until the quote crosses them: a buy stop when the
// ask reaches its stop, a sell stop when the bid does. Each is followed through the
// stream.
TEST_F(DxAdapter, StopOrdersWorkUntilThePriceCrossesThemThenFill) {
  start();
  BrokerSession s = connect_ok(config_for(*sim_));
  ASSERT_TRUE(s.streamer);
  Stream st(s);
  // Places an order, waits for its WORKING row, and checks the row's type and stop price. Returns
  // the id, or an empty string after recording a failure.
  auto place = [&](const OrderRequest& o, const std::string& want_type) -> std::string {
    auto r = s.handle->place_order(o);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    if (!r) return "";
    // Parsed without exceptions: a non-JSON answer becomes a discarded value and fails the object
    // check.
    Json answer = Json::parse(*r, nullptr, false);
    if (!answer.is_object() || !answer["orderId"].is_number_integer()) {
      ADD_FAILURE() << *r;
      return "";
    }
    std::string id = std::to_string(answer["orderId"].get<int64_t>());
    auto row = await_order(st, id, "WORKING");
    EXPECT_TRUE(row && row->order_type == want_type) << id;
    // The order message's stop price reaches the row.
    EXPECT_TRUE(row && row->stop_price == o.stop_price) << id;
    return id;
  };

  // TSLA is quoted 249.99 / 250.01.
  const std::string buy_stop =
      place(test::order_of("TSLA", Side::Buy, 2, OrderType::Stop, {}, 255.0), "STOP_MARKET");
  // A sell stop at 245, below the 249.99 bid, so it rests.
  const std::string sell_stop =
      place(test::order_of("TSLA", Side::Sell, 1, OrderType::Stop, {}, 245.0), "STOP_MARKET");
  // A stop-limit with its stop at 260 and its limit at 261. Once triggered, it buys only at an ask
  // of 261 or less.
  const std::string stop_limit =
      place(test::order_of("TSLA", Side::Buy, 1, OrderType::StopLimit, 261.0, 260.0), "STOP_LIMIT");
  // AAPL's stop at 100 is far below its price and never triggers in this test.
  const std::string far_stop =
      place(test::order_of("AAPL", Side::Sell, 1, OrderType::Stop, {}, 100.0), "STOP_MARKET");
  ASSERT_FALSE(buy_stop.empty() || sell_stop.empty() || stop_limit.empty() || far_stop.empty());
  auto orders = to_path(*sim_, "/api/orders/single");
  ASSERT_EQ(orders.size(), 4u);
  // orders[2] is the stop-limit, which was placed third; its body carries both prices.
  EXPECT_NE(orders[2].body.find(R"("limitPrice":261.0,)"), std::string::npos) << orders[2].body;
  EXPECT_NE(orders[2].body.find(R"("stopPrice":260.0)"), std::string::npos) << orders[2].body;

  // Up through the buy stop only: it fills at the ask.
  ASSERT_TRUE(sim_->set_price("TSLA", 255.5, 256.0));
  // An ask of 256 passes the 255 buy stop but stays under 260, so only the buy stop fires, filling
  // 2 at the ask. The 255.5 bid is far above the 245 sell stop.
  auto bought = await_order(st, buy_stop, "COMPLETED");
  ASSERT_TRUE(bought);
  EXPECT_EQ(bought->average_price, 256.0);
  EXPECT_EQ(bought->filled_quantity, 2.0);

  // Past the stop-limit's stop but above its limit: it works on as a limit order; back
  // under the stop the limit is marketable and fills. Untriggered, it would not.
  ASSERT_TRUE(sim_->set_price("TSLA", 265.0, 265.5));
  // The ask of 265.5 triggered the 260 stop but was above the 261 limit, so the order rested. At
  // an ask of 258 the limit is marketable, and it fills at 258.
  ASSERT_TRUE(sim_->set_price("TSLA", 257.9, 258.0));
  auto limit_fill = await_order(st, stop_limit, "COMPLETED");
  ASSERT_TRUE(limit_fill);
  EXPECT_EQ(limit_fill->average_price, 258.0);

  // Down through the sell stop: it fills at the bid.
  ASSERT_TRUE(sim_->set_price("TSLA", 244.0, 244.5));
  // A bid of 244 is under the 245 sell stop, which fills at that bid.
  auto sold = await_order(st, sell_stop, "COMPLETED");
  ASSERT_TRUE(sold);
  EXPECT_EQ(sold->average_price, 244.0);

  // A stop never crossed stays working and cancels like any order.
  ASSERT_TRUE(s.handle->cancel_order("1001", far_stop));
  // Cancelled by its id, the untriggered stop's CANCELED row shows nothing filled.
  auto cancelled = await_order(st, far_stop, "CANCELED");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->filled_quantity, 0.0);
  stop_stream(st);
}

TEST_F(DxAdapter, OrderAnswersOfAnyShape) {
  struct Case {
    std::string name;
    std::string path;
    int status;
    std::string body;
    std::string content_type;
    bool ok;
    std::string log_or_error;
  } cases[] = {
      {"pre-check 500", "/api/prospectiveMetrics/orders/single", 500, "busy", "text/plain", true,
       "[order] pre-check failed (continuing): HTTP 500 from "},
      {"pre-check HTML", "/api/prospectiveMetrics/orders/single", 200, "<html>x</html>",
       "text/html", true, "[order] pre-check response: <html>x</html>\n"},
      {"pre-check without resultingBP", "/api/prospectiveMetrics/orders/single", 200,
       R"({"resultingBP":"n/a"})", "application/json", true,
       R"([order] pre-check response: {"resultingBP":"n/a"})"},
      {"pre-check dropped", "/api/prospectiveMetrics/orders/single", 0, "", "", true,
       "[order] pre-check failed (continuing): "},
      {"order refused", "/api/orders/single", 400, R"({"message":"Insufficient buying power"})",
       "application/json", false,
       R"(HTTP error: HTTP 400 from {base}/api/orders/single: {"message":"Insufficient buying power"})"},
      // A gateway's error page says nothing of whether the server behind it took the order.
      {"order answered with HTML", "/api/orders/single", 502, "<html>bad gateway</html>",
       "text/html", false, "Order status unknown: check the orders table"},
      // The request went out before the connection closed: the server may hold the order.
      {"order connection dropped", "/api/orders/single", 0, "", "", false,
       "Order status unknown: check the orders table"},
  };
  start();
  BrokerSession s = connect_ok(config_for(*sim_));
  ASSERT_TRUE(s.handle);
  // Incremented per case, so each order's size differs from the one before: 1, 2, 3 and so on.
  double quantity = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->clear_records();
    sim_->clear_failures();
    // Status 0 stands for a connection dropped without an answer, as the names of those cases say.
    sim_->fail(c.path, c.status, c.body, c.content_type);
    test::StderrCapture err;
    // Each case its own order: one whose outcome is unknown holds back an identical one.
    auto r = s.handle->place_order([&] {
      auto o = test::order_of("MSFT", Side::Sell, ++quantity);
      o.position_effect = PositionEffect::Closing;
      return o;
    }());
    std::string log = err.finish();
    // Any trouble with the pre-check lets the order go on; trouble with the order itself fails it.
    EXPECT_EQ(bool(r), c.ok) << (r ? "" : r.error().display());
    std::string want =
        std::regex_replace(c.log_or_error, std::regex("\\{base\\}"), sim_->base_url());
    if (c.ok) {
      EXPECT_NE(log.find(want), std::string::npos) << log;
    } else {
      EXPECT_EQ(r.error().display().substr(0, want.size()), want) << r.error().display();
    }
    // Never sent twice, whatever came back.
    EXPECT_EQ(to_path(*sim_, "/api/orders/single").size(), 1u);
    EXPECT_EQ(to_path(*sim_, "/api/prospectiveMetrics/orders/single").size(), 1u);
  }
}

size_t orders_at_server(const DxtradeSim& sim, const std::string& account = "1001") {
  // Reads the simulator's own view of the account's orders, which counts what the server holds
  // whatever the client was told.
  return sim.state()["accounts"][account]["orders"].size();
}

// An order that may have reached the server without a clear answer is reported as
// unknown and never sent again; one that got a 2xx is accepted whatever its body.
TEST_F(DxAdapter, OrderWhoseAnswerIsLostIsUnknownAndNeverSentTwice) {
  using Fault = DxtradeSim::AfterFault;
  const std::string path = "/api/orders/single";
  struct Case {
    std::string name;
    std::function<void(DxtradeSim&)> arrange;
    bool accepted;
    std::string cause;  // in the unknown outcome's text (for the log)
    size_t placed;      // orders the server holds afterwards
  } cases[] = {
      {"answer delayed past the request bound",
       [&](DxtradeSim& sim) { sim.fault_after(path, Fault::Delay, 2500); }, false,
       "no answer after the order was sent: ", 1},
      {"connection dropped after the order was read",
       [&](DxtradeSim& sim) { sim.fault_after(path, Fault::Drop); }, false,
       "no answer after the order was sent: ", 1},
      {"a 2xx whose body is cut short",
       [&](DxtradeSim& sim) { sim.fault_after(path, Fault::BrokenBody); }, true, "", 1},
      {"a redirect instead of an answer",
       [&](DxtradeSim& sim) {
         sim.fail(path, 302, "", "text/plain", 1, {{"Location", "/"}});
       },
       false, "answered the order with HTTP 302", 0},
  };
  start();
  ConnectOptions o = fast();
  // A one-second request bound, which the 2.5 s delay of the first case runs past.
  o.http_timeout = 1s;
  BrokerSession s = connect_ok(config_for(*sim_), o);
  ASSERT_TRUE(s.handle);
  double quantity = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->clear_failures();
    sim_->clear_records();
    // Counted before the fault is armed, so placed is the change made by this case alone.
    size_t before = orders_at_server(*sim_);
    c.arrange(*sim_);
    test::StderrCapture err;
    // Each case uses a new quantity, so an earlier unknown outcome does not hold this order back
    // as an identical one.
    auto r =
        s.handle->place_order(test::order_of("AAPL", Side::Buy, ++quantity, OrderType::Limit, 1.0));
    std::string log = err.finish();
    // A 2xx is accepted even when its body breaks off; only a log line says so.
    if (c.accepted) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_NE(log.find("[order] accepted (HTTP 200), but its answer could not be read: "),
                std::string::npos)
          << log;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), Error::Kind::OutcomeUnknown);
      EXPECT_EQ(r.error().display(), "Order status unknown: check the orders table");
      // The cause goes into text(), the fuller form, while display() stays the fixed message.
      EXPECT_NE(r.error().text().find(c.cause), std::string::npos) << r.error().text();
      EXPECT_EQ(r.error().text().rfind("outcome unknown: check the orders table (", 0), 0u)
          << r.error().text();
      // The full text is also logged under the [order] tag.
      EXPECT_NE(log.find("[order] " + r.error().text()), std::string::npos) << log;
    }
    EXPECT_EQ(orders_at_server(*sim_), before + c.placed);
    EXPECT_EQ(to_path(*sim_, path).size(), 1u);
  }
  // Long after the delayed answer, still one request and one order each.
  std::this_thread::sleep_for(1500ms);
  // After a further 1.5 s, the order path still shows one request since the last case's records
  // were cleared: nothing was sent again late.
  EXPECT_EQ(to_path(*sim_, path).size(), 1u);
}

TEST_F(DxAdapter, AnOrderThatCannotLeaveIsAPlainError) {
  start();
  ConnectOptions o = fast();
  // 300 ms for the pre-check against a 2 s delay: the pre-check runs out and the order stays
  // unsent.
  o.orders.precheck_timeout = 300ms;
  BrokerSession s = connect_ok(config_for(*sim_), o);
  ASSERT_TRUE(s.handle);

  // A pre-check slower than its bound stops the order before it is sent.
  size_t before = orders_at_server(*sim_);
  sim_->clear_records();
  sim_->fault_after("/api/prospectiveMetrics/orders/single", DxtradeSim::AfterFault::Delay, 2000);
  auto slow = s.handle->place_order(test::order_of("AAPL", Side::Buy, 1));
  ASSERT_FALSE(slow);
  // 0.3 s is the configured bound, shown to one decimal place.
  EXPECT_EQ(slow.error().display(),
            "HTTP error: the pre-check did not answer within 0.3 s; the order was not sent");
  EXPECT_TRUE(to_path(*sim_, "/api/orders/single").empty());
  EXPECT_EQ(orders_at_server(*sim_), before);

  // Nothing listening any more: the order could not have left.
  sim_->stop();
  // With the simulator stopped, the connection is refused before any request leaves. This is a
  // plain HTTP error, not an unknown outcome.
  auto refused = s.handle->place_order(test::order_of("AAPL", Side::Buy, 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Error::Kind::Http) << refused.error().display();
}

// A 5xx, or no answer in time, after an order or a close went out leaves its outcome
// unknown - never a refusal, never a success - whether or not the server acted on it;
// a 429 is a refusal that passes on the wait the server asked for.
TEST_F(DxAdapter, ServerErrorsAndRateLimitsOfOrdersAndCloses) {
  using Fault = DxtradeSim::AfterFault;
  const std::string order_path = "/api/orders/single";
  const std::string close_path = "/api/positions/close";
  const std::string unknown = "Order status unknown: check the orders table";
  struct Case {
    std::string name;
    bool close;
    std::function<void(DxtradeSim&)> arrange;
    Error::Kind kind;
    std::string display;
    size_t placed;  // orders the server holds afterwards
  } cases[] = {
      {"order placed, then a gateway's 502", false,
       [&](DxtradeSim& sim) { sim.fault_after(order_path, Fault::Status, 0, 1, 502); },
       Error::Kind::OutcomeUnknown, unknown, 1},
      {"order answered 503", false,
       [&](DxtradeSim& sim) { sim.fail(order_path, 503, "busy", "text/plain", 1); },
       Error::Kind::OutcomeUnknown, unknown, 0},
      {"order rate limited, retry in seconds", false,
       [&](DxtradeSim& sim) { sim.rate_limit(order_path, "5"); }, Error::Kind::Rejected,
       "Rejected: rate limited by the server; not sent (retry after 5 s)", 0},
      {"order rate limited, retry at a date already past", false,
       [&](DxtradeSim& sim) { sim.rate_limit(order_path, "Wed, 21 Oct 2015 07:28:00 GMT"); },
       Error::Kind::Rejected, "Rejected: rate limited by the server; not sent (retry after 0 s)",
       0},
      {"order rate limited, no wait given", false,
       [&](DxtradeSim& sim) { sim.rate_limit(order_path, std::nullopt); }, Error::Kind::Rejected,
       "Rejected: rate limited by the server; not sent", 0},
      {"order rate limited, a wait that is not one", false,
       [&](DxtradeSim& sim) { sim.rate_limit(order_path, "soon, 99999999999999999999"); },
       Error::Kind::Rejected, "Rejected: rate limited by the server; not sent", 0},
      {"close placed, then a gateway's 502", true,
       [&](DxtradeSim& sim) { sim.fault_after(close_path, Fault::Status, 0, 1, 502); },
       Error::Kind::OutcomeUnknown, unknown, 1},
      {"close placed, its answer too late", true,
       [&](DxtradeSim& sim) { sim.fault_after(close_path, Fault::Delay, 2500); },
       Error::Kind::OutcomeUnknown, unknown, 1},
      {"close rate limited", true, [&](DxtradeSim& sim) { sim.rate_limit(close_path, "7"); },
       Error::Kind::Rejected, "Rejected: rate limited by the server; not sent (retry after 7 s)",
       0},
  };
  // A one-second bound, under the 2.5 s delay of the late-answer case.
  ConnectOptions o = fast();
  o.http_timeout = 1s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh simulator per case, stopped at the end of the case.
    start();
    BrokerSession s = connect_ok(config_for(*sim_), o);
    ASSERT_TRUE(s.handle);
    std::string code;
    // The last position that has a position code supplies the close's key.
    for (auto& p : s.initial_state.positions)
      if (p.position_key && p.position_key->position_code) code = *p.position_key->position_code;
    size_t before = orders_at_server(*sim_);
    sim_->clear_records();
    c.arrange(*sim_);
    // A close goes through close_position on account 1001; an order goes through place_order.
    auto r = c.close ? s.handle->close_position("1001", code, "AAPL")
                     : s.handle->place_order(test::order_of("AAPL", Side::Buy, 3));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().display(), c.display);
    if (c.kind == Error::Kind::OutcomeUnknown) {
      EXPECT_EQ(r.error().text().rfind("outcome unknown: check the orders table (", 0), 0u)
          << r.error().text();
    }
    EXPECT_EQ(to_path(*sim_, c.close ? close_path : order_path).size(), 1u);
    // placed is 1 where the server acted before the bad answer (fault_after), and 0 where the
    // failure came instead of acting (fail, rate_limit).
    EXPECT_EQ(orders_at_server(*sim_), before + c.placed);
    sim_->stop();
  }
}

// --- Changing a working order: cancel, then the replacement once the cancel is confirmed ---

// Places `order` and waits for its working row; its id, or empty.
std::string place_working(BrokerSession& s, StreamStart& st, const OrderRequest& order) {
  auto r = s.handle->place_order(order);
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  if (!r) return "";
  // Parsed without exceptions. An answer that is not an object with an integer orderId yields an
  // empty id.
  Json answer = Json::parse(*r, nullptr, false);
  if (!answer.is_object() || !answer["orderId"].is_number_integer()) return "";
  std::string id = std::to_string(answer["orderId"].get<int64_t>());
  return await_order(st, id, "WORKING") ? id : "";
}

OrderChange change_of(std::optional<double> quantity, std::optional<double> limit) {
  // An absent quantity or price leaves that part of the order as it is, as the cases below rely
  // on.
  OrderChange c;
  c.quantity = quantity;
  c.limit_price = limit;
  return c;
}

// Whatever the change, one cancel goes out and then one order; the replacement's first
// row comes in a list that already shows the old order cancelled, so the two never work
// at once, although the server takes its time over the cancel.
TEST_F(DxAdapter, AChangeCancelsAndSendsTheReplacementOnlyOnceTheCancelIsConfirmed) {
  start();
  BrokerSession s = connect_ok(config_for(*sim_));
  ASSERT_TRUE(s.streamer);
  Stream st(s);
  // Each cancel is confirmed 300 ms late. A replacement sent without waiting for the confirmation
  // would work beside the old order.
  sim_->set_cancel_delay(300);
  struct Case {
    const char* name;
    Side side;
    double filled_before;
    OrderChange change;
    const char* quantity_sent;  // as the body writes it, signed by side
    const char* price_sent;
  };
  // A new price on 10 unfilled sends 10. A new price with 4 of 10 filled sends the 6 left. A new
  // size of 12 with 4 filled sends 8 at the old 150. A sell with 4 filled sends -6, signed by its
  // side.
  const Case cases[] = {
      {"a new price keeps the size", Side::Buy, 0, change_of({}, 151.0), "10", "151.0"},
      {"only the rest of a part-filled order", Side::Buy, 4, change_of({}, 151.0), "6", "151.0"},
      {"a new size counts the filled part", Side::Buy, 4, change_of(12, {}), "8", "150.0"},
      {"a sell keeps its side and its effect", Side::Sell, 4, change_of({}, 251.0), "-6", "251.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrderRequest order =
        test::order_of("AAPL", c.side, 10, OrderType::Limit, c.side == Side::Buy ? 150.0 : 250.0);
    if (c.side == Side::Sell) order.position_effect = PositionEffect::Closing;
    std::string id = place_working(s, st, order);
    ASSERT_FALSE(id.empty());
    if (c.filled_before > 0) {
      // Part-fills the order and waits for a row showing a nonzero fill, so the change is worked
      // out from the filled count.
      ASSERT_TRUE(sim_->fill_order(id, c.filled_before));
      ASSERT_TRUE(await_event(st, [&](const BrokerEvent& e) {
        auto* o = std::get_if<event::Orders>(&e);
        if (!o) return false;
        for (const Order& row : o->orders)
          if (row.order_id == id && row.filled_quantity && *row.filled_quantity != 0) return true;
        return false;
      }));
    }
    sim_->clear_records();
    auto changed = s.handle->modify_order("1001", id, c.change);
    ASSERT_TRUE(changed) << changed.error().display();
    std::smatch m;
    // The answer names both the old order and the replacement; the replacement's id is captured
    // for the checks below.
    ASSERT_TRUE(std::regex_match(
        *changed, m, std::regex("Order " + id + " cancelled and replaced by order (\\d+)")))
        << *changed;
    const std::string replacement = m[1].str();

    auto reqs = sim_->requests();
    std::vector<std::string> paths;
    for (const auto& r : reqs)
      if (r.path != "/api/prospectiveMetrics/orders/single") paths.push_back(r.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/api/orders/cancel", "/api/orders/single"}));
    auto orders = to_path(*sim_, "/api/orders/single");
    ASSERT_EQ(orders.size(), 1u);
    const std::string& body = orders[0].body;
    // The quantity is followed by a comma, so that 6 cannot match the start of a longer number.
    EXPECT_NE(body.find(std::string(R"("quantity":)") + c.quantity_sent + ","), std::string::npos)
        << body;
    EXPECT_NE(body.find(std::string(R"("limitPrice":)") + c.price_sent + ","), std::string::npos)
        << body;
    EXPECT_NE(body.find(std::string(R"("orderSide":")") + side_text(c.side) + "\""),
              std::string::npos);
    EXPECT_NE(body.find(std::string(R"("positionEffect":")") +
                        (c.side == Side::Sell ? "CLOSING" : "OPENING") + "\""),
              std::string::npos);

    bool old_cancelled = false;
    // Stops at the first list that holds the replacement. old_cancelled is set from that same
    // list, so it shows whether the old order was already cancelled when the new one first
    // appeared.
    ASSERT_TRUE(await_event(st, [&](const BrokerEvent& e) {
      auto* o = std::get_if<event::Orders>(&e);
      if (!o) return false;
      bool has_new = false;
      for (const Order& row : o->orders) {
        if (row.order_id == replacement) has_new = true;
        if (row.order_id == id) old_cancelled = row.status == "CANCELED";
      }
      return has_new;
    }));
    EXPECT_TRUE(old_cancelled) << "the replacement worked beside the order it replaced";
  }
}

// The order fills (wholly or in part) while its cancel is under way: a filled order is
// not replaced, a part-filled one only for what is left.
TEST_F(DxAdapter, AnOrderThatFillsDuringItsCancelIsNotReplacedForWhatFilled) {
  start();
  BrokerSession s = connect_ok(config_for(*sim_));
  ASSERT_TRUE(s.streamer);
  Stream st(s);
  // 500 ms between the cancel request and its confirmation, which gives the test time to fill the
  // order in between.
  sim_->set_cancel_delay(500);
  struct Case {
    double fills;
    std::optional<std::string> quantity_sent;  // absent: nothing replaces it
  };
  // A full fill of 10 leaves nothing to replace; a fill of 4 leaves 6 for the replacement.
  for (const Case& c : {Case{10, std::nullopt}, Case{4, "6"}}) {
    SCOPED_TRACE(c.fills);
    std::string id =
        place_working(s, st, test::order_of("AAPL", Side::Buy, 10, OrderType::Limit, 150.0));
    ASSERT_FALSE(id.empty());
    sim_->clear_records();
    // The change runs on another thread because it blocks until the cancel is confirmed.
    auto changing = std::async(std::launch::async, [&] {
      return s.handle->modify_order("1001", id, change_of({}, 152.0));
    });
    // The fill is made only once the cancel request has reached the server.
    ASSERT_TRUE(test::eventually([&] { return !to_path(*sim_, "/api/orders/cancel").empty(); }));
    ASSERT_TRUE(sim_->fill_order(id, c.fills));
    auto changed = changing.get();
    auto orders = to_path(*sim_, "/api/orders/single");
    if (!c.quantity_sent) {
      ASSERT_FALSE(changed);
      EXPECT_EQ(changed.error().display(),
                "Rejected: Order " + id + " filled before it could be replaced");
      EXPECT_TRUE(orders.empty());
    } else {
      ASSERT_TRUE(changed) << changed.error().display();
      ASSERT_EQ(orders.size(), 1u);
      EXPECT_NE(orders[0].body.find(R"("quantity":)" + *c.quantity_sent + ","), std::string::npos)
          << orders[0].body;
    }
  }
}

// A cancel the stream never confirms in time, or one the server refuses: nothing more
// goes out, and the answer says what is known.
TEST_F(DxAdapter, AnUnconfirmedOrRefusedCancelSendsNothingMore) {
  start();
  ConnectOptions o = fast();
  // The cancel must be confirmed on the stream within 300 ms.
  o.orders.cancel_confirm_timeout = 300ms;
  BrokerSession s = connect_ok(config_for(*sim_), o);
  ASSERT_TRUE(s.streamer);
  Stream st(s);
  std::string id =
      place_working(s, st, test::order_of("AAPL", Side::Buy, 10, OrderType::Limit, 150.0));
  ASSERT_FALSE(id.empty());

  // Only the next cancel is refused with a 400; later ones go through.
  sim_->fail("/api/orders/cancel", 400,
             R"({"errorCode":"ORDER_FINAL","message":"Order is being executed"})",
             "application/json", 1);
  sim_->clear_records();
  auto refused = s.handle->modify_order("1001", id, change_of({}, 151.0));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("Order " + id +
                                           " was not changed: its cancel failed: HTTP 400"),
            std::string::npos)
      << refused.error().display();
  EXPECT_NE(refused.error().display().find("Order is being executed"), std::string::npos);
  EXPECT_TRUE(to_path(*sim_, "/api/orders/single").empty());

  // Confirmation now comes after 1.5 s, past the 300 ms bound, so the change gives up without
  // sending a replacement.
  sim_->set_cancel_delay(1500);
  auto unconfirmed = s.handle->modify_order("1001", id, change_of({}, 151.0));
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error().kind(), Error::Kind::OutcomeUnknown);
  EXPECT_EQ(unconfirmed.error().text(),
            "outcome unknown: the cancel of " + id + " was not confirmed; nothing was sent");
  // The cancel lands late; still nothing else is sent.
  ASSERT_TRUE(await_order(st, id, "CANCELED"));
  // Two cancels, one refused and one late, and no order or pre-check after either.
  EXPECT_EQ(to_path(*sim_, "/api/orders/cancel").size(), 2u);
  EXPECT_TRUE(to_path(*sim_, "/api/orders/single").empty());
  EXPECT_TRUE(to_path(*sim_, "/api/prospectiveMetrics/orders/single").empty());
}

// Changes refused before anything is sent.
TEST_F(DxAdapter, ChangesRefusedBeforeAnythingIsSent) {
  start();
  BrokerSession s = connect_ok(config_for(*sim_));
  ASSERT_TRUE(s.streamer);
  Stream st(s);
  std::string id =
      place_working(s, st, test::order_of("AAPL", Side::Buy, 10, OrderType::Limit, 150.0));
  ASSERT_FALSE(id.empty());
  // 4 of 10 are filled, so the order stays working with a part fill.
  ASSERT_TRUE(sim_->fill_order(id, 4));
  std::string done =
      place_working(s, st, test::order_of("AAPL", Side::Buy, 3, OrderType::Limit, 150.0));
  ASSERT_FALSE(done.empty());
  ASSERT_TRUE(sim_->fill_order(done, 3));
  // Each list is the account's whole: this one shows the part fill of `id` as well.
  ASSERT_TRUE(await_order(st, done, "COMPLETED"));
  sim_->clear_records();
  struct Case {
    const char* name;
    std::string account, order;
    OrderChange change;
    std::string error;
  };
  // 2001 is not the session's 1001, 424242 is not among the account's orders, a size of 3 with 4
  // filled leaves nothing, and a change with neither field changes nothing.
  const Case cases[] = {
      {"decided for another account", "2001", id, change_of({}, 151.0),
       "Modification not sent: account changed from 2001 to 1001"},
      {"an order the account does not have", "1001", "424242", change_of({}, 151.0),
       "Order 424242 is not among the account's orders; nothing was sent"},
      {"a filled order", "1001", done, change_of({}, 151.0),
       "Order " + done + " is COMPLETED: only a working order can be changed"},
      {"a size the fills already reach", "1001", id, change_of(3, {}),
       "Order " + id +
           " has 4 filled already: a size of 3 leaves nothing to work; nothing was "
           "sent"},
      {"nothing to change", "1001", id, change_of({}, {}),
       "Nothing to change: give a quantity or a price"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.handle->modify_order(c.account, c.order, c.change);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  // Every case was refused without a single request.
  EXPECT_TRUE(sim_->requests().empty());
}

// --- Exits the app holds for a bracket entry, against the server ---

// Carries out the exits' actions on the handle, as the app does, with their follow-ups;
// answers the orders placed, by kind ("STOP", "LIMIT").
std::multimap<std::string, std::string> carry_out(BrokerHandle& handle, LinkedExits& exits,
                                                  std::vector<ExitAction> todo) {
  std::multimap<std::string, std::string> placed;
  // Works through a queue: each action is taken from the front and its follow-ups are appended at
  // the back, until none remain.
  while (!todo.empty()) {
    ExitAction a = todo.front();
    todo.erase(todo.begin());
    std::vector<ExitAction> next;
    if (a.kind == ExitAction::Kind::Place) {
      auto r = handle.place_order(a.order);
      // Parsed only on success and without exceptions. A missing or non-integer orderId is
      // reported back to the exits as a failure.
      Json answer = r ? Json::parse(*r, nullptr, false) : Json();
      if (!r || !answer.is_object() || !answer["orderId"].is_number_integer()) {
        ADD_FAILURE() << (r ? *r : r.error().display());
        next = exits.failed(a.id, r ? "no order id" : r.error().display());
      } else {
        std::string id = std::to_string(answer["orderId"].get<int64_t>());
        // Keyed by the order type's text, STOP or LIMIT here. A multimap keeps equal keys in
        // insertion order.
        placed.emplace(order_type_text(a.order.type), id);
        next = exits.placed(a.id, id);
      }
    } else if (a.kind == ExitAction::Kind::Cancel) {
      auto r = handle.cancel_order(a.account, a.order_id);
      // A successful cancel is reported to the exits as placed, with an empty id.
      next = r ? exits.placed(a.id, "") : exits.failed(a.id, r.error().display());
    } else {
      auto r = handle.modify_order(a.account, a.order_id, a.change);
      std::smatch m;
      std::string text = r ? *r : "";
      // A change counts as done only if its answer names the replacement order, whose id is handed
      // to the exits.
      next = r && std::regex_search(text, m, std::regex("replaced by order (\\d+)"))
                 ? exits.placed(a.id, m[1].str())
                 : exits.failed(a.id, r ? text : r.error().display());
    }
    todo.insert(todo.end(), next.begin(), next.end());
  }
  return placed;
}

// Applies what the stream sends until `until` holds for the state.
bool follow(StreamStart& st, AppState& state, const std::function<bool(const AppState&)>& until) {
  // If the state already satisfies the condition, no event is awaited; otherwise each event is
  // applied before the condition is tested.
  if (until(state)) return true;
  return await_event(st, [&](const BrokerEvent& e) {
    state.apply(e);
    return until(state);
  });
}

std::function<bool(const AppState&)> row_is(const std::string& id, const std::string& status,
                                            double filled) {
  // The first row with that id decides: true only when it has the given status and filled count,
  // false when no row has the id.
  return [=](const AppState& st) {
    for (const Order& o : st.orders)
      if (o.order_id == id) return o.status == status && order_filled(o) == filled;
    return false;
  };
}

// A bracket entry that fills in two parts gets a stop and a target for each part, sold
// as the server signs them; the price falling through the stops fills them, the targets
// are cancelled, and the position is back where it was: nothing oversold.
TEST_F(DxAdapter, LinkedExitsFollowAPartFilledEntryToItsStops) {
  start();
  BrokerSession s = connect_ok(config_for(*sim_));
  ASSERT_TRUE(s.streamer);
  AppState state = s.initial_state;
  Stream st(s);
  LinkedExits exits;
  // AAPL is quoted 189.99 / 190.01; the account holds 100.
  OrderRequest entry = test::order_of("AAPL", Side::Buy, 10, OrderType::Limit, 150.0);
  entry.stop_loss = 140.0;
  entry.take_profit = 200.0;
  // The entry, with its stop loss and take profit, must pass the order checks. It is then placed
  // without them, the exits being held by the app.
  ASSERT_TRUE(checked_order(entry));
  OrderRequest alone = entry;
  alone.stop_loss.reset();
  alone.take_profit.reset();
  std::string id = place_working(s, st, alone);
  ASSERT_FALSE(id.empty());
  // Links the placed entry's id to the exits described by the full entry, on account 1001.
  ASSERT_TRUE(exits.link("1001", id, entry));

  std::multimap<std::string, std::string> exit_orders;
  // Fills of 4 and then 6 more give totals of 4 and 10, and each part gets its own stop and
  // target.
  for (double filled : {4.0, 10.0}) {
    sim_->clear_records();
    // fill_order takes the amount of this fill, not the running total.
    ASSERT_TRUE(sim_->fill_order(id, filled == 4.0 ? 4 : 6));
    ASSERT_TRUE(follow(st, state, row_is(id, filled == 10.0 ? "COMPLETED" : "WORKING", filled)));
    auto placed = carry_out(*s.handle, exits, exits.observe(state));
    exit_orders.insert(placed.begin(), placed.end());
    auto bodies = to_path(*sim_, "/api/orders/single");
    ASSERT_EQ(bodies.size(), 2u);
    // Sell quantities are negative: -4 for the first part, -6 for the second.
    std::string part = filled == 4.0 ? "-4" : "-6";
    EXPECT_NE(bodies[0].body.find(R"("orderType":"STOP_MARKET","quantity":)" + part),
              std::string::npos)
        << bodies[0].body;
    EXPECT_NE(bodies[0].body.find(R"("stopPrice":140.0)"), std::string::npos);
    EXPECT_NE(bodies[1].body.find(R"("limitPrice":200.0,"orderSide":"SELL","orderType":"LIMIT",)"
                                  R"("quantity":)" +
                                  part),
              std::string::npos)
        << bodies[1].body;
    EXPECT_NE(bodies[1].body.find(R"("positionEffect":"CLOSING")"), std::string::npos);
  }
  // Two parts, each with a stop and a target.
  ASSERT_EQ(exit_orders.size(), 4u);
  EXPECT_EQ(exits.page_view()["exits"][0]["state"], "armed");

  sim_->clear_records();
  // A bid of 139 is under the 140 stops, so both fire.
  ASSERT_TRUE(sim_->set_price("AAPL", 139.0, 139.05));
  auto stops = exit_orders.equal_range("STOP");
  ASSERT_TRUE(follow(st, state, [&](const AppState& now) {
    // Equal keys come out in insertion order, so the first STOP is the 4-share one and the second
    // is the 6-share one.
    for (auto it = stops.first; it != stops.second; ++it)
      if (!row_is(it->second, "COMPLETED", it == stops.first ? 4 : 6)(now)) return false;
    return true;
  }));
  carry_out(*s.handle, exits, exits.observe(state));
  // Both targets are cancelled and nothing new is placed.
  EXPECT_EQ(to_path(*sim_, "/api/orders/cancel").size(), 2u);
  EXPECT_TRUE(to_path(*sim_, "/api/orders/single").empty());
  auto targets = exit_orders.equal_range("LIMIT");
  ASSERT_TRUE(follow(st, state, [&](const AppState& now) {
    for (auto it = targets.first; it != targets.second; ++it)
      if (!row_is(it->second, "CANCELED", 0)(now)) return false;
    return true;
  }));
  EXPECT_TRUE(exits.observe(state).empty());
  EXPECT_EQ(exits.page_view()["exits"][0]["state"], "done");
  EXPECT_EQ(exits.armed(), 0);
  Json held = sim_->state()["accounts"]["1001"]["positions"];
  ASSERT_EQ(held.size(), 1u);
  // 10 bought and 4 + 6 sold by the stops: the account is back at its 100 shares.
  EXPECT_EQ(held[0]["quantity"], 100);
}

// Quantities are compared by absolute value, since sells arrive negative.
bool shows_order(const BrokerEvent& e, double quantity) {
  auto* orders = std::get_if<event::Orders>(&e);
  if (!orders) return false;
  for (const Order& o : orders->orders)
    if (o.instrument == "AAPL" && o.quantity && std::fabs(*o.quantity) == quantity) return true;
  return false;
}

// While an order's outcome is unknown the same order is not sent again: not until the
// stream shows that order (by the request id it carries, or else as a new order of the
// same symbol, side and size), or the hold runs out. Other orders never release it.
TEST_F(DxAdapter, AnUnknownOrderHoldsBackAnIdenticalOneUntilTheStreamShowsIt) {
  const std::string path = "/api/orders/single";
  const std::string held =
      "Order not sent: an identical order's outcome is unknown; check the orders table";
  for (bool echo : {true, false}) {
    SCOPED_TRACE(echo ? "orders carry our request id" : "orders carry no request id");
    DxSimOptions so = quiet();
    // With echo, the server returns the client's request id on its orders; without it, matching
    // falls back to symbol, side and size.
    so.echo_client_order_id = echo;
    start(so);
    ConnectOptions o = fast();
    // The hold lasts 3 s, and the final placement waits it out.
    o.orders.unknown_outcome_hold = 3s;
    BrokerSession s = connect_ok(config_for(*sim_), o);
    ASSERT_TRUE(s.handle);
    auto order = [](double quantity) {
      return test::order_of("AAPL", Side::Buy, quantity, OrderType::Limit, 1.0);
    };
    sim_->clear_records();

    // Placed behind a 502; nothing reads the stream yet, so nothing shows it.
    sim_->fault_after(path, DxtradeSim::AfterFault::Status, 0, 1, 502);
    // The server acts on the order, then answers 502: the outcome is unknown and the order is
    // held.
    auto placed = s.handle->place_order(order(5));
    ASSERT_FALSE(placed);
    ASSERT_EQ(placed.error().kind(), Error::Kind::OutcomeUnknown);
    auto again = s.handle->place_order(order(5));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), held);
    EXPECT_EQ(to_path(*sim_, path).size(), 1u);
    // Never placed: a 503 before the server acted.
    sim_->fail(path, 503, "busy", "text/plain", 1);
    // A 503 comes before the server acts, so nothing is placed; the client cannot know that and
    // holds this order too.
    ASSERT_FALSE(s.handle->place_order(order(7)));
    EXPECT_EQ(s.handle->place_order(order(7)).error().display(), held);
    EXPECT_EQ(to_path(*sim_, path).size(), 2u);

    // The stream shows the placed order: the same order may go again.
    Stream st(s);
    // Once an Orders event shows an AAPL order of 5, the hold on the 5-share order ends.
    ASSERT_TRUE(await_event(st, [](const BrokerEvent& e) { return shows_order(e, 5); }));
    auto resent = s.handle->place_order(order(5));
    EXPECT_TRUE(resent) << resent.error().display();
    EXPECT_EQ(to_path(*sim_, path).size(), 3u);

    // Another order of the same symbol and side shows up; the unplaced one stays held.
    ASSERT_TRUE(s.handle->place_order(order(6)));
    // The order of 6 shows up on the stream but matches neither held order's size, so the 7-share
    // one stays held.
    ASSERT_TRUE(await_event(st, [](const BrokerEvent& e) { return shows_order(e, 6); }));
    EXPECT_EQ(s.handle->place_order(order(7)).error().display(), held);
    EXPECT_EQ(to_path(*sim_, path).size(), 4u);

    // Past the hold it goes: once.
    EXPECT_TRUE(test::eventually([&] { return bool(s.handle->place_order(order(7))); }, 10s));
    // Retried until the 3 s hold has run out; only the attempt that passes reaches the server, one
    // request more.
    EXPECT_EQ(to_path(*sim_, path).size(), 5u);
    stop_stream(st);
    sim_->stop();
  }
}

TEST_F(DxAdapter, CancelCloseAndHistory) {
  start();
  BrokerSession s = connect_ok(config_for(*sim_));
  ASSERT_TRUE(s.handle);
  const Order* working = nullptr;
  for (auto& o : s.initial_state.orders)
    if (o.status == "WORKING") working = &o;
  // A working order from the seeded state, with the chain id that cancels are keyed by.
  ASSERT_TRUE(working && working->order_chain_id);
  sim_->clear_records();

  auto cancelled = s.handle->cancel_order("1001", *working->order_chain_id);
  ASSERT_TRUE(cancelled) << cancelled.error().display();
  // The & in the id is percent-encoded in the query. No order has that id, and the failure comes
  // back as an HTTP-kind error.
  auto bad = s.handle->cancel_order("1001", "a&b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Error::Kind::Http);
  // A cancel decided for another account than the one the session trades never leaves.
  auto elsewhere = s.handle->cancel_order("10 01", "x");
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().display(), "Cancel not sent: account changed from 10 01 to 1001");
  auto cancels = to_path(*sim_, "/api/orders/cancel");
  // Two cancels reached the server; the one for another account did not.
  ASSERT_EQ(cancels.size(), 2u);
  EXPECT_EQ(cancels[0].method, "DELETE");
  EXPECT_EQ(cancels[0].query, "accountId=1001&orderChainId=" + *working->order_chain_id);
  EXPECT_EQ(cancels[1].query, "accountId=1001&orderChainId=a%26b");
  EXPECT_EQ(cancels[0].body, "");

  std::string code;
  for (auto& p : s.initial_state.positions)
    if (p.position_key && p.position_key->position_code) code = *p.position_key->position_code;
  ASSERT_FALSE(code.empty());
  auto closed = s.handle->close_position("1001", code, "AAPL");
  ASSERT_TRUE(closed) << closed.error().display();
  auto closes = to_path(*sim_, "/api/positions/close");
  ASSERT_EQ(closes.size(), 1u);
  // The requestId holds a four-digit number and a version-4 UUID: 8-4-4-4-12 hex digits, the third
  // group starting with 4.
  EXPECT_TRUE(std::regex_match(
      closes[0].body,
      std::regex(
          R"re(\{"positionKey":\{"accountId":"1001","positionCode":")re" + code +
          R"re(","symbol":"AAPL"\},"requestId":"gwt-uid-[1-9][0-9]{3}-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"\})re")))
      << closes[0].body;
  EXPECT_EQ(header(closes[0], "Content-Type"), "application/json; charset=UTF-8");

  // A negative from is passed through unchanged, as the query below shows.
  EXPECT_TRUE(s.handle->request_order_history(-5, 1700000000000));
  // Only the next history request fails.
  sim_->fail("/api/orders/historyToOrders", 500, "{}", "application/json", 1);
  auto refused = s.handle->request_order_history(1, 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Error::Kind::Http);
  EXPECT_EQ(refused.error().text().rfind("order history: HTTP 500", 0), 0u)
      << refused.error().text();
  auto history = to_path(*sim_, "/api/orders/historyToOrders");
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].method, "POST");
  EXPECT_EQ(history[0].query, "from=-5&to=1700000000000");
}

TEST_F(DxAdapter, WithoutAnAccountBodiesSayNone) {
  DxSimOptions o = quiet();
  o.omit_initial_types = {"ACCOUNTS"};
  start(o);
  // Live trading is allowed, so the guard, which otherwise refuses an account not known to be
  // paper, lets the connect through.
  BrokerSession s = connect_ok(config_for(*sim_, std::nullopt, true));
  ASSERT_TRUE(s.handle);
  sim_->clear_records();
  (void)s.handle->place_order(test::order_of("AAPL", Side::Buy, 1));
  (void)s.handle->close_position("", "77", "AAPL");
  (void)s.handle->request_short_locate("GME", 100, "HTB-DESK");
  auto orders = to_path(*sim_, "/api/orders/single");
  ASSERT_EQ(orders.size(), 1u);
  // accountId is sent as an empty string rather than left out.
  EXPECT_EQ(orders[0].body.rfind(R"({"accountId":"","legs":)", 0), 0u) << orders[0].body;
  auto closes = to_path(*sim_, "/api/positions/close");
  ASSERT_EQ(closes.size(), 1u);
  // The close's position key leaves the account out altogether; the empty string passed in is
  // dropped.
  EXPECT_EQ(closes[0].body.rfind(R"({"positionKey":{"positionCode":"77","symbol":"AAPL"},)", 0),
            0u);
  auto issue = to_path(*sim_, "/api/shortlocate/issue");
  ASSERT_EQ(issue.size(), 1u);
  // The locate request carries accountId with an empty value.
  EXPECT_EQ(issue[0].query, "accountId=&symbol=GME&quantity=100");
}

std::string order_account(const RecordedRequest& r) {
  // The accountId field of an order body.
  return Json::parse(r.body)["accountId"].get<std::string>();
}

TEST_F(DxAdapter, AccountSwitchTakesEffectOnlyWhenTheServerConfirmsIt) {
  start();
  ConnectOptions o = fast();
  // A switch must be confirmed within 300 ms.
  o.switching.confirm_timeout = 300ms;
  BrokerSession s = connect_ok(config_for(*sim_), o);
  ASSERT_TRUE(s.streamer);
  Stream st(s);  // the confirmation comes over the socket
  EXPECT_EQ(dx(s).default_stock_route(), "CMEG-SMART");
  ASSERT_TRUE(s.handle->switch_account("1002"));
  EXPECT_EQ(dx(s).current_account_id(), "1002");
  // The session cookie now names the new account.
  EXPECT_NE(dx(s).cookie_header().find("dx-account=1002"), std::string::npos);
  // 1002 has no broker route but a saved route of its own, which the server applies:
  // the first account's route must not follow the order there.
  EXPECT_EQ(dx(s).default_stock_route(), std::nullopt);
  sim_->clear_records();
  ASSERT_TRUE(s.handle->place_order(test::order_of("AAPL", Side::Buy, 1)));
  auto placed = to_path(*sim_, "/api/orders/single");
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(order_account(placed[0]), "1002");
  EXPECT_EQ(placed[0].body.find("DXBRO_ROUTING"), std::string::npos) << placed[0].body;

  // A broker route for the account that comes after the switch is taken up.
  sim_->push("CMEG_DEFAULT_BROKERAGE_ROUTING",
             Json{{"defaultRoutes", {{"1002", {{"STOCK", "ARCA"}}}}}});
  // The route pushed for 1002 after the switch becomes the session's route for later orders.
  ASSERT_TRUE(eventually([&] { return dx(s).default_stock_route() == "ARCA"; }));
  ASSERT_TRUE(s.handle->place_order(test::order_of("AAPL", Side::Buy, 1)));
  placed = to_path(*sim_, "/api/orders/single");
  ASSERT_EQ(placed.size(), 2u);
  EXPECT_NE(placed[1].body.find(R"("DXBRO_ROUTING":"ARCA")"), std::string::npos) << placed[1].body;

  // Whatever fails, the confirmed account and its route stay in place.
  struct Case {
    std::string name;
    std::string account;
    std::function<void(DxtradeSim&)> arrange;
    std::string error;  // display text
    bool sent;          // whether the switch request reached the server
    // Empty by default: only the cases that set it check the log.
    std::string log = "";
  } cases[] = {
      {"refused by the server", "1001",
       [](DxtradeSim& sim) {
         sim.set_switch_mode("1001", DxtradeSim::SwitchMode::Refuse,
                             "Account 1001 is locked for maintenance");
       },
       "HTTP error: the server refused the switch to account 1001: Account 1001 is locked for "
       "maintenance",
       true, "[auth] switch_account got 403 for account 1001: "},
      {"refused in a 200", "1001",
       [](DxtradeSim& sim) {
         sim.fail("/api/accounts/switch", 200, R"({"status":"FAILED","message":"Not now"})",
                  "application/json", 1);
       },
       "HTTP error: the server refused the switch to account 1001: Not now", true},
      {"never confirmed", "1001",
       [](DxtradeSim& sim) { sim.set_switch_mode("1001", DxtradeSim::SwitchMode::Unconfirmed); },
       "HTTP error: the server did not confirm the switch to account 1001 within 0.3 s", true,
       "[auth] switch to account 1001 not confirmed within 0.3 s"},
      {"a live account without allow_live", "2001", [](DxtradeSim&) {},
       "live account guard: account 2001 is not a paper account: the server reports it as a live "
       "account. "
       "Set allow_live = true to trade on live accounts.",
       false},
      {"an account the login does not have", "9999", [](DxtradeSim&) {},
       "live account guard: account 9999 is not known to be a paper account: the server does not "
       "say whether it is one. "
       "Set allow_live = true to trade on live accounts.",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->clear_failures();
    // Each case starts from a normal switch for its account, then arms its own failure.
    sim_->set_switch_mode(c.account, DxtradeSim::SwitchMode::Normal);
    c.arrange(*sim_);
    sim_->clear_records();
    test::StderrCapture err;
    Status r = s.handle->switch_account(c.account);
    std::string log = err.finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
    if (!c.log.empty()) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
    // The two guard cases are refused before any request; the three server cases each send one.
    EXPECT_EQ(to_path(*sim_, "/api/accounts/switch").size(), c.sent ? 1u : 0u);
    // After every failure the session still trades 1002 with route ARCA, and an order still goes
    // out for 1002.
    EXPECT_EQ(dx(s).current_account_id(), "1002");
    EXPECT_EQ(dx(s).default_stock_route(), "ARCA");
    ASSERT_TRUE(s.handle->place_order(test::order_of("AAPL", Side::Buy, 1)));
    EXPECT_EQ(order_account(to_path(*sim_, "/api/orders/single").back()), "1002");
  }

  // The answer is lost, yet the server switched and says so on the socket: the
  // session follows the server rather than trading an account it has left.
  sim_->clear_failures();
  sim_->set_switch_mode("1001", DxtradeSim::SwitchMode::Normal);
  // The server switches but its answer is lost; the socket's confirmation is enough for the handle
  // to follow.
  sim_->fault_after("/api/accounts/switch", DxtradeSim::AfterFault::Drop);
  ASSERT_TRUE(s.handle->switch_account("1001"));
  EXPECT_EQ(dx(s).current_account_id(), "1001");
  EXPECT_EQ(dx(s).default_stock_route(), "CMEG-SMART");

  // With the simulator stopped, the switch fails as an HTTP error and the current account stays as
  // it was.
  sim_->stop();
  Status gone = s.handle->switch_account("1002");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), Error::Kind::Http);
  EXPECT_EQ(dx(s).current_account_id(), "1001");
}

TEST_F(DxAdapter, AnOrderDuringASwitchWaitsForItAndCarriesTheNewAccount) {
  start();
  BrokerSession s = connect_ok(config_for(*sim_));
  ASSERT_TRUE(s.streamer);
  Stream st(s);
  sim_->clear_records();
  // The server acts on the switch at once and answers late: the switch is half done.
  sim_->fault_after("/api/accounts/switch", DxtradeSim::AfterFault::Delay, 600);
  // The server switches at once but answers only after 600 ms, so the order arrives while the
  // switch is half done.
  std::thread switcher([&] { EXPECT_TRUE(s.handle->switch_account("1002")); });
  // The order is placed only after the switch request has reached the server.
  ASSERT_TRUE(eventually([&] { return !to_path(*sim_, "/api/accounts/switch").empty(); }));
  auto placed = s.handle->place_order(test::order_of("AAPL", Side::Buy, 1));
  switcher.join();
  ASSERT_TRUE(placed) << placed.error().display();
  auto orders = to_path(*sim_, "/api/orders/single");
  ASSERT_EQ(orders.size(), 1u);
  // The order waited for the switch and went out under 1002.
  EXPECT_EQ(order_account(orders[0]), "1002");
}

// Whichever way the server is slow over a switch from 1001 to 1002 (slow to act, slow
// to answer, slow to confirm on the socket), an order decided for 1001 meanwhile waits
// for the switch to end and is then refused: it never reaches the server, where it
// would trade an account the trader did not size it for.
TEST_F(DxAdapter, AnOrderDecidedForTheOldAccountDuringASwitchIsNeverSent) {
  using Mode = DxtradeSim::SwitchMode;
  struct Case {
    std::string name;
    std::function<void(DxtradeSim&)> slow;
  } cases[] = {
      {"slow to act", [](DxtradeSim& sim) { sim.set_switch_mode("1002", Mode::Slow, "", 800); }},
      {"slow to answer",
       [](DxtradeSim& sim) {
         sim.fault_after("/api/accounts/switch", DxtradeSim::AfterFault::Delay, 800);
       }},
      {"slow to confirm",
       [](DxtradeSim& sim) { sim.set_switch_mode("1002", Mode::LateConfirmation, "", 800); }},
  };
  start();
  BrokerSession s = connect_ok(config_for(*sim_));
  ASSERT_TRUE(s.streamer);
  Stream st(s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(dx(s).current_account_id(), "1001");
    sim_->clear_records();
    c.slow(*sim_);
    std::thread switcher([&] { EXPECT_TRUE(s.handle->switch_account("1002")); });
    ASSERT_TRUE(eventually([&] { return !to_path(*sim_, "/api/accounts/switch").empty(); }));
    auto order = test::order_of("AAPL", Side::Sell, 100);
    // The order names 1001 as the account it was decided for.
    order.account_id = "1001";
    auto placed = s.handle->place_order(order);
    switcher.join();
    ASSERT_FALSE(placed);
    // Refused once the switch has ended, because the order's account no longer matches.
    EXPECT_EQ(placed.error().display(), "Order not sent: account changed from 1001 to 1002");
    EXPECT_TRUE(to_path(*sim_, "/api/prospectiveMetrics/orders/single").empty());
    EXPECT_TRUE(to_path(*sim_, "/api/orders/single").empty());
    EXPECT_EQ(dx(s).current_account_id(), "1002");

    // Switches back to 1001 with normal behaviour, so the next case starts from the same account.
    sim_->set_switch_mode("1002", Mode::Normal);
    sim_->clear_failures();
    ASSERT_TRUE(s.handle->switch_account("1001"));
  }
}

// The account asked for (configured, or the one selected before a reconnect) is traded
// or nothing is: one the login does not offer fails the connect before any switch is
// asked for, rather than leaving the server's current account in its place.
TEST_F(DxAdapter, ConnectRefusesAnAccountTheLoginDoesNotOffer) {
  struct Case {
    std::string name;
    bool listed;  // whether the server lists the login's accounts
    std::string error;
  } cases[] = {
      {"not among those listed", true,
       "Account 1234 is not offered by this login (offered: 1001, 1002, 2001)"},
      {"no list at all", false, "Account 1234 is not offered by this login (offered: none)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DxSimOptions o = quiet();
    // Without ACCOUNTS the list of offered accounts is empty, which the error shows as none.
    if (!c.listed) o.omit_initial_types = {"ACCOUNTS"};
    start(o);
    // Live trading allowed: the refusal is not the live-account guard's.
    auto r = connect(config_for(*sim_, "1234", true), fast());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::Invalid);
    EXPECT_EQ(r.error().display(), c.error);
    // Refused before any switch is asked for, and every socket the connect opened is closed again.
    EXPECT_TRUE(to_path(*sim_, "/api/accounts/switch").empty());
    EXPECT_TRUE(sim_->wait_websocket_count(0, 5s)) << sim_->websocket_count();
    sim_.reset();
  }
}

TEST_F(DxAdapter, ConnectFailsWhenTheServerDoesNotTakeTheConfiguredAccount) {
  struct Case {
    std::string name;
    std::function<void(DxtradeSim&)> arrange;
    std::string error;
  } cases[] = {
      {"refused",
       [](DxtradeSim& sim) {
         sim.set_switch_mode("1002", DxtradeSim::SwitchMode::Refuse, "No access");
       },
       "HTTP error: the server refused the switch to account 1002: No access"},
      {"answered but not done",
       [](DxtradeSim& sim) { sim.fail("/api/accounts/switch", 200, R"({"status":"OK"})"); },
       "HTTP error: the server did not confirm the switch to account 1002 (its current account is "
       "1001)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    c.arrange(*sim_);
    auto r = connect(config_for(*sim_, "1002"), fast());
    ASSERT_FALSE(r);
    // In the second case the text reports the account the server still holds.
    EXPECT_EQ(r.error().display(), c.error);
    sim_.reset();
  }
}

// --- Lookup and market data ---

TEST_F(DxAdapter, SearchAndInstrumentInfo) {
  start();
  BrokerSession s = connect_ok(config_for(*sim_));
  ASSERT_TRUE(s.handle);
  sim_->clear_records();
  auto found = s.handle->search_symbol("AAP");
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_FALSE(found->empty());
  EXPECT_EQ((*found)[0].symbol, "AAPL");
  EXPECT_EQ((*found)[0].id, "5001");
  (void)s.handle->search_symbol("A&B C");
  auto searches = to_path(*sim_, "/api/suggest/multiasset");
  ASSERT_EQ(searches.size(), 2u);
  // & is sent as %26 and the space as %20; the two instrument types are sent as a repeated
  // parameter.
  EXPECT_EQ(searches[1].query,
            "text=A%26B%20C&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE");
  EXPECT_EQ(searches[1].method, "GET");

  auto info = s.handle->get_instrument_info("AAPL");
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->symbol, "AAPL");
  // The info request carries a fixed -300 time-zone offset and asks for ex-dividends.
  EXPECT_EQ(to_path(*sim_, "/api/instruments/info").back().query,
            "symbol=AAPL&timezoneOffset=-300&withExDividends=true");

  struct Case {
    std::string name;
    std::string path;
    int status;
    std::string body;
    std::string error_prefix;  // empty: success
    size_t results;
  } cases[] = {
      {"search 500", "/api/suggest/multiasset", 500, "{}", "HTTP error: HTTP 500 from ", 0},
      {"search HTML", "/api/suggest/multiasset", 200, "<html></html>",
       "IO error: Failed to read JSON: ", 0},
      {"search without root", "/api/suggest/multiasset", 200, "{}", "", 0},
      {"search with null suggests", "/api/suggest/multiasset", 200, R"({"root":{"suggests":null}})",
       "", 0},
      {"search id as number", "/api/suggest/multiasset", 200,
       R"({"root":{"suggests":[{"id":12345,"name":"X"}]}})", "", 1},
      {"search wrong type", "/api/suggest/multiasset", 200, R"({"root":{"suggests":[{"name":5}]}})",
       "IO error: Failed to read JSON: ", 0},
      {"search dropped", "/api/suggest/multiasset", 0, "", "HTTP error: ", 0},
      {"info 404", "/api/instruments/info", 404, "nope", "HTTP error: HTTP 404 from ", 0},
      {"info array", "/api/instruments/info", 200, "[1]", "IO error: Failed to read JSON: ", 0},
      {"info empty", "/api/instruments/info", 200, "", "IO error: Failed to read JSON: ", 0},
      {"info wrong type", "/api/instruments/info", 200, R"({"symbol":7})",
       "IO error: Failed to read JSON: ", 0},
  };
  // An answer without root, or with null suggests, is an empty list. A numeric id is read as its
  // text, and a name that is a number fails the read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->clear_failures();
    // Every answer is declared as JSON, even the HTML and empty ones, so it is the parse itself
    // that must fail.
    sim_->fail(c.path, c.status, c.body, "application/json");
    std::optional<Error> error;
    size_t results = 0;
    if (c.path == "/api/suggest/multiasset") {
      auto r = s.handle->search_symbol("X");
      if (r) {
        results = r->size();
        if (results) {
          // A numeric id of 12345 becomes the string "12345".
          EXPECT_EQ((*r)[0].id, "12345");
        }
      } else {
        error = r.error();
      }
    } else {
      auto r = s.handle->get_instrument_info("X");
      if (!r) error = r.error();
    }
    if (c.error_prefix.empty()) {
      EXPECT_FALSE(error) << error->display();
      EXPECT_EQ(results, c.results);
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->display().substr(0, c.error_prefix.size()), c.error_prefix)
          << error->display();
    }
  }
}

TEST_F(DxAdapter, MarketDataSubscriptions) {
  start();
  BrokerSession s = connect_ok(config_for(*sim_));
  ASSERT_TRUE(s.streamer);
  Stream st(s);
  sim_->clear_records();

  ASSERT_TRUE(s.handle->subscribe_quotes({"TSLA"}));
  auto reqs = sim_->requests();
  // A quote subscription is two requests: the instrument symbols first, then the market data.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].path, "/api/instruments/subscribeInstrumentSymbols");
  EXPECT_EQ(reqs[0].body, R"({"instruments":["TSLA"]})");
  EXPECT_EQ(reqs[1].path, "/api/marketdata");
  EXPECT_EQ(reqs[1].body, R"({"symbolsToAdd":["TSLA"],"symbolsToRemove":[]})");
  sim_->set_price("TSLA", 251.0, 251.5);
  EXPECT_TRUE(await_event(st, [](const BrokerEvent& e) {
    auto* p = std::get_if<event::PriceUpdate>(&e);
    return p && p->quote.symbol == "TSLA" && p->quote.bid == 251.0;
  }));

  ASSERT_TRUE(s.handle->subscribe_depth({"AAPL"}, {}));
  // Depth for one symbol asks for two models, order-level and composite regional, in that order.
  EXPECT_EQ(
      to_path(*sim_, "/api/marketdepth").back().body,
      R"({"symbolsToAdd":[{"modelFilter":"ORDER","symbol":"AAPL"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"AAPL"}],"symbolsToRemove":[]})");
  ASSERT_TRUE(s.handle->subscribe_timeandsale({"AAPL"}, {"MSFT"}));
  EXPECT_EQ(to_path(*sim_, "/api/timeandsale").back().body,
            R"({"symbolsToAdd":["AAPL"],"symbolsToRemove":["MSFT"]})");
  // Steps the simulated market three times so that depth updates are produced.
  sim_->step_market(3);
  EXPECT_TRUE(await_event(st, [](const BrokerEvent& e) {
    auto* d = std::get_if<event::DepthUpdate>(&e);
    return d && d->symbol == "AAPL";
  }));

  // A subscription the server did not take fails, named; a quote subscription's
  // second request still goes out.
  sim_->clear_records();
  sim_->fail("/api/instruments/subscribeInstrumentSymbols", 500, "{}");
  sim_->fail("/api/marketdepth", 0, "");
  sim_->fail("/api/timeandsale", 403, "{}");
  // All three subscriptions run in this initialiser, in order, and each error starts by naming the
  // subscription that failed.
  const std::vector<std::pair<Status, std::string>> failures = {
      {s.handle->subscribe_quotes({"MSFT"}), "instrument subscription: "},
      {s.handle->subscribe_depth({"MSFT"}, {}), "depth subscription: "},
      {s.handle->subscribe_timeandsale({"MSFT"}, {}), "time and sales subscription: HTTP 403"},
  };
  for (const auto& [status, start] : failures) {
    ASSERT_FALSE(status) << start;
    EXPECT_EQ(status.error().text().rfind(start, 0), 0u) << status.error().text();
  }
  // The failed instrument request did not stop the market data request: there is one since the
  // records were cleared.
  EXPECT_EQ(to_path(*sim_, "/api/marketdata").size(), 1u);
  stop_stream(st);
}

// --- Short locates ---

TEST_F(DxAdapter, ShortLocateRoundTrip) {
  start();
  BrokerSession s = connect_ok(config_for(*sim_));
  ASSERT_TRUE(s.streamer);
  Stream st(s);
  sim_->clear_records();
  test::StderrCapture err;
  ASSERT_TRUE(s.handle->request_short_locate("GME", 100, "HTB-DESK"));
  std::string log = err.finish();
  auto issue = to_path(*sim_, "/api/shortlocate/issue");
  ASSERT_EQ(issue.size(), 1u);
  // Issue sends account, symbol and quantity in the query and an empty body; the destination does
  // not appear in the query.
  EXPECT_EQ(issue[0].query, "accountId=1001&symbol=GME&quantity=100");
  EXPECT_EQ(issue[0].body, "");
  EXPECT_NE(log.find("] [sls] POST " + sim_->base_url() +
                     "/api/shortlocate/issue?accountId=1001&symbol=GME&quantity=100 (issue)\n"),
            std::string::npos)
      << log;
  // Only the cookies' keys are logged, not their values.
  EXPECT_NE(log.find("[sls] Cookie keys: ["), std::string::npos);
  EXPECT_NE(log.find("[sls] issue Set-Cookie received: 1 cookies updated"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[sls] issue response (200): "), std::string::npos);
  // The issue answer's Set-Cookie adds this cookie to the session.
  EXPECT_NE(dx(s).cookie_header().find("dx-sls="), std::string::npos);

  std::string id;
  // The 50 ms locate quote delay brings a QUOTED update, whose request id is then accepted.
  ASSERT_TRUE(await_event(st, [&](const BrokerEvent& e) {
    auto* u = std::get_if<event::ShortLocateUpdate>(&e);
    if (!u || u->request.symbol != "GME" || u->request.status != ShortLocateStatus::Quoted)
      return false;
    id = u->request.id;
    return true;
  }));
  ASSERT_TRUE(s.handle->accept_short_locate(id));
  EXPECT_EQ(to_path(*sim_, "/api/shortlocate/accept").back().query,
            "accountId=1001&shortLocateOrderId=" + id);
  EXPECT_TRUE(await_event(st, [&](const BrokerEvent& e) {
    auto* u = std::get_if<event::ShortLocateUpdate>(&e);
    return u && u->request.id == id && u->request.status == ShortLocateStatus::Accepted;
  }));
  (void)s.handle->decline_short_locate("x&y");
  // The decline names the id locateId, unlike the accept's shortLocateOrderId, and encodes & as
  // %26.
  EXPECT_EQ(to_path(*sim_, "/api/shortlocate/decline").back().query,
            "accountId=1001&locateId=x%26y");
  stop_stream(st);
}

TEST_F(DxAdapter, ShortLocateRefusalsAndFailures) {
  struct Case {
    std::string name;
    std::string op;  // issue, accept, decline
    int status;
    std::string body;
    std::string content_type;
    std::optional<std::string>
        error;  // display text (prefix for transport failures); none: success
    std::vector<std::string> log;
  } cases[] = {
      {"issue refused in a 200",
       "issue",
       200,
       R"({"status":"FAILED","message":"No shares available"})",
       "application/json",
       "HTTP error: Short locate issue rejected: No shares available",
       {"[sls] issue REJECTED by server: No shares available"}},
      {"issue error without message",
       "issue",
       200,
       R"({"status":"ERROR"})",
       "application/json",
       "HTTP error: Short locate issue rejected: unknown error",
       {}},
      {"accept refused in a 200",
       "accept",
       200,
       R"({"status":"FAILED","message":5})",
       "application/json",
       "HTTP error: Short locate accept rejected: unknown error",
       {}},
      {"accept other status",
       "accept",
       200,
       R"({"status":"PENDING"})",
       "application/json",
       std::nullopt,
       {"[sls] accept response (200): {\"status\":\"PENDING\"}"}},
      {"accept empty body", "accept", 200, "", "text/plain", std::nullopt, {}},
      {"decline error body",
       "decline",
       400,
       R"({"error":"Locate already expired","message":""})",
       "application/json",
       "HTTP error: REJECTED: Locate already expired",
       {"[sls] HTTP 400 response body: {\"error\"", "[sls] decline FAILED: HTTP 400 from "}},
      {"decline HTML error",
       "decline",
       400,
       "<html>bad</html>",
       "text/html",
       "HTTP error: Short locate decline failed: HTTP 400 from "
       "{base}/api/shortlocate/decline?accountId=1001&locateId=L1: <html>bad</html>",
       {}},
      {"accept connection dropped",
       "accept",
       0,
       "",
       "",
       "HTTP error: Short locate accept failed: ",
       {"[sls] Non-HTTP error (connection/timeout): ", "[sls] accept FAILED: "}},
  };
  start();
  BrokerSession s = connect_ok(config_for(*sim_));
  ASSERT_TRUE(s.handle);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->clear_failures();
    // Each case fails only its own operation's path, with the case's status, body and content
    // type.
    sim_->fail("/api/shortlocate/" + c.op, c.status, c.body, c.content_type);
    test::StderrCapture err;
    // Issue is made with an empty destination; accept and decline are made for L1.
    Status r = c.op == "issue"    ? s.handle->request_short_locate("GME", 10, "")
               : c.op == "accept" ? s.handle->accept_short_locate("L1")
                                  : s.handle->decline_short_locate("L1");
    std::string log = err.finish();
    if (c.error) {
      ASSERT_FALSE(r);
      std::string want = std::regex_replace(*c.error, std::regex("\\{base\\}"), sim_->base_url());
      // For transport failures only the start is fixed; the rest is the connection error's own
      // text.
      EXPECT_EQ(r.error().display().substr(0, want.size()), want) << r.error().display();
    } else {
      EXPECT_TRUE(r) << r.error().display();
    }
    // Every expected log fragment must appear somewhere, in any order.
    for (const auto& line : c.log)
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

// --- Hostile servers ---

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  // The full size is reserved first, so the half-million appends do not reallocate.
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(DxAdapter, StreamSkipsHostileFramesAndKeepsStreaming) {
  start();
  BrokerSession s = connect_ok(config_for(*sim_));
  ASSERT_TRUE(s.streamer);
  Stream st(s);
  test::StderrCapture err;
  // 200000 nested arrays, far past the 64-level limit: the frame is skipped.
  sim_->push_raw(R"(["X",null,)" + std::string(200000, '[') + std::string(200000, ']') + "]");
  // A million characters of {| pieces make the frame too costly to cut by its JSON, so it is
  // dropped.
  sim_->push_raw(repeat("{|", 500000));
  // An ordinary message after both must still arrive.
  sim_->push("ACCOUNT_SWITCHED", Json{{"accountId", "1002"}});
  EXPECT_TRUE(await_event(st, [](const BrokerEvent& e) {
    auto* a = std::get_if<event::AccountSwitched>(&e);
    return a && a->account_id == "1002";
  }));
  std::string log = err.finish();
  // Only the first 1000 characters of the log are shown on failure.
  EXPECT_NE(log.find("JSON nested deeper than 64 levels"), std::string::npos)
      << log.substr(0, 1000);
  EXPECT_NE(log.find("too costly to cut by its JSON"), std::string::npos) << log.substr(0, 1000);
  stop_stream(st);
}

TEST_F(DxAdapter, OversizedAnswersFailWithAClearError) {
  start();
  BrokerSession s = connect_ok(config_for(*sim_));
  ASSERT_TRUE(s.handle);
  std::vector<std::pair<std::string, std::string>> padding;
  // 40 headers of 8000 bytes come to 320000 bytes, over the 262144-byte cap.
  for (int i = 0; i < 40; ++i)
    padding.emplace_back("X-Pad-" + std::to_string(i), std::string(8000, 'p'));
  struct Case {
    std::string name;
    std::string path;
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string error;  // display text prefix
  } cases[] = {
      {"search past its cap",
       "/api/suggest/multiasset",
       200,
       std::string(9 << 20, ' ') + "{}",
       {},
       "IO error: the answer is larger than 8388608 bytes"},
      {"instrument info past its cap",
       "/api/instruments/info",
       200,
       "{\"a\":\"" + std::string(9 << 20, 'a') + "\"}",
       {},
       "IO error: the answer is larger than 8388608 bytes"},
      {"a search just under its cap reads",
       "/api/suggest/multiasset",
       200,
       std::string(7 << 20, ' ') + "{}",
       {},
       ""},
      {"cancel past its cap",
       "/api/orders/cancel",
       200,
       std::string(2 << 20, 'c'),
       {},
       "IO error: the answer is larger than 1048576 bytes"},
      {"an error answer past its cap keeps its status",
       "/api/orders/cancel",
       500,
       std::string(2 << 20, 'c'),
       {},
       "HTTP error: HTTP 500 from "},
      {"headers past their cap", "/api/orders/cancel", 200, "{}", padding,
       "HTTP error: the answer's headers are larger than 262144 bytes"},
  };
  // Search and info answers are capped at 8388608 bytes (8 MiB), so 9 MiB fails and 7 MiB reads.
  // Cancels are capped at 1048576 (1 MiB), but an oversized answer with an error status is
  // reported by that status.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->clear_failures();
    sim_->fail(c.path, c.status, c.body, "application/json", -1, c.headers);
    std::optional<Error> error;
    if (c.path == "/api/suggest/multiasset") {
      auto r = s.handle->search_symbol("X");
      if (!r) error = r.error();
    } else if (c.path == "/api/instruments/info") {
      auto r = s.handle->get_instrument_info("X");
      if (!r) error = r.error();
    } else {
      auto r = s.handle->cancel_order("1001", "1");
      if (!r) error = r.error();
    }
    if (c.error.empty()) {
      EXPECT_FALSE(error) << error->display();
      continue;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->display().substr(0, c.error.size()), c.error)
        << error->display().substr(0, 300);
    // However large the answer, the error text stays under 800 characters.
    EXPECT_LT(error->display().size(), 800u);
  }
  sim_->clear_failures();

  // The login page has a cap of its own.
  sim_->fail("/", 200, std::string(5 << 20, 'h'), "text/html");
  // 5 MiB of login page is over the page's 4194304-byte (4 MiB) cap.
  auto r = connect(config_for(*sim_), fast());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "IO error: the answer is larger than 4194304 bytes");
}

TEST_F(DxAdapter, ErrorsCarryOnlyTheStartOfAServersText) {
  const std::string long_text(5000, 'w');
  // A 5000-character text is cut to its first 300 characters followed by an ellipsis.
  const std::string cut = std::string(300, 'w') + "...";
  struct Case {
    std::string name;
    std::string path;
    int status;
    std::string body;
    std::string error;  // the whole display text, {base} for the server
  } cases[] = {
      {"order refused with a long page", "/api/orders/single", 400, long_text,
       "HTTP error: HTTP 400 from {base}/api/orders/single: " + cut},
      {"locate issue refused in a 200", "/api/shortlocate/issue", 200,
       R"({"status":"FAILED","message":")" + long_text + "\"}",
       "HTTP error: Short locate issue rejected: " + cut},
      {"locate decline refused in an error", "/api/shortlocate/decline", 400,
       R"({"error":")" + long_text + "\"}", "HTTP error: REJECTED: " + cut},
      {"login refused with a long answer", "/api/auth/login", 200,
       R"({"loginInfoTO":{"successful":false,"message":")" + long_text + "\"}}", ""},
  };
  start();
  BrokerSession s = connect_ok(config_for(*sim_));
  ASSERT_TRUE(s.handle);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->clear_failures();
    sim_->fail(c.path, c.status, c.body);
    std::optional<Error> error;
    if (c.path == "/api/orders/single") {
      auto r = s.handle->place_order(test::order_of("AAPL", Side::Buy, 1));
      if (!r) error = r.error();
    } else if (c.path == "/api/shortlocate/issue") {
      auto r = s.handle->request_short_locate("GME", 1, "");
      if (!r) error = r.error();
    } else if (c.path == "/api/shortlocate/decline") {
      auto r = s.handle->decline_short_locate("1");
      if (!r) error = r.error();
    } else {
      // The login case runs a fresh connect, which the login refusal fails.
      auto r = connect(config_for(*sim_), fast());
      if (!r) error = r.error();
    }
    ASSERT_TRUE(error);
    if (c.error.empty()) {
      EXPECT_EQ(error->kind(), Error::Kind::Login);
      EXPECT_EQ(error->text().rfind("Login failed: {", 0), 0u);
      // The login failure text holds at most the prefix and the 303 characters of the cut answer.
      EXPECT_LE(error->text().size(), std::string("Login failed: ").size() + cut.size());
    } else {
      EXPECT_EQ(error->display(),
                std::regex_replace(c.error, std::regex("\\{base\\}"), sim_->base_url()));
    }
  }
}

TEST(DxBounds, NameResolutionCountsAgainstTheConnectBound) {
  ConnectOptions o = fast();
  // 300 ms to connect, name resolution included, against the 10 s look-up.
  o.http_connect_timeout = 300ms;
  Config c;
  // https: a password never goes to another machine in the clear, so plain http to a
  // name fails before any look-up.
  c.broker.base_url = std::string("https://") + kSlowName + ":1";
  auto t0 = std::chrono::steady_clock::now();
  auto r = connect(c, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Http);
  EXPECT_NE(r.error().text().find("Resolving timed out"), std::string::npos) << r.error().text();
  // Well before the look-up itself gives up (10 s).
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  t0 = std::chrono::steady_clock::now();
  // The socket opener takes its own bound directly, and resolves through the same slow look-up.
  auto ws = open_ws(c.broker.base_url, "", 300ms);
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().kind(), Error::Kind::WebSocket);
  EXPECT_NE(ws.error().text().find("Resolving timed out"), std::string::npos) << ws.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// --- Security and TLS ---

TEST_F(DxAdapter, PasswordsAndCookieValuesNeverReachTheLog) {
  DxSimOptions o = quiet();
  o.password = "s3cret-Pa55";
  start(o);
  ConnectOptions opts = fast();
  opts.credentials = std::make_pair(std::string("demo"), std::string("s3cret-Pa55"));
  test::StderrCapture err;
  auto r = connect(config_for(*sim_), opts);
  ASSERT_TRUE(r) << r.error().display();
  (void)r->handle->request_short_locate("GME", 1, "");
  sim_->fail("/api/shortlocate/accept", 500, "{}");
  (void)r->handle->accept_short_locate("1");
  std::string log = err.finish();
  EXPECT_EQ(log.find("s3cret-Pa55"), std::string::npos);
  // The session cookies the server issued must not appear in the log.
  std::string cookies = dx(r.value()).cookie_header();
  for (const char* name : {"JSESSIONID", "DXTFID"}) {
    size_t at = cookies.find(std::string(name) + "=");
    ASSERT_NE(at, std::string::npos) << name;
    at += std::string(name).size() + 1;
    // If no ; follows, find returns npos and substr runs to the end of the header.
    std::string value = cookies.substr(at, cookies.find(';', at) - at);
    ASSERT_FALSE(value.empty());
    EXPECT_EQ(log.find(value), std::string::npos) << name << " value logged";
  }
  // Cookie names do appear in the log, only their values are kept out.
  EXPECT_NE(log.find("[connect] Final cookie keys: ["), std::string::npos);
}

class TempCa {
 public:
  // Makes a CA, and a server certificate signed by it, with the openssl command in a per-process
  // directory under the system temp path.
  TempCa() {
    dir_ = std::filesystem::temp_directory_path() / ("quillon-ca-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::string d = dir_.string();
    std::string cmd = "cd '" + d +
                      "' && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf && "
                      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                      "-keyout ca.key -out ca.pem "
                      "-days 2 -subj '/CN=quillon test CA' 2>/dev/null && "
                      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "
                      "server.key -out server.csr "
                      "-subj '/CN=localhost' 2>/dev/null && "
                      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                      "-out server.pem -days 2 "
                      "-extfile ext.cnf 2>/dev/null";
    // The commands are joined by &&, so ok_ is true only when every one of them succeeded.
    ok_ = std::system(cmd.c_str()) == 0;
  }
  ~TempCa() {
    std::error_code ec;
    // The error_code overload does not throw, so a failed removal cannot escape the destructor.
    std::filesystem::remove_all(dir_, ec);
  }
  bool ok() const { return ok_; }
  std::string file(const char* name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
  bool ok_ = false;
};

TEST_F(DxAdapter, TlsWithAThrowAwayCaNamedBySslCertFile) {
  TempCa ca;
  ASSERT_TRUE(ca.ok());
  DxSimOptions o = quiet();
  o.tls_cert_file = ca.file("server.pem");
  o.tls_key_file = ca.file("server.key");
  start(o);
  ASSERT_EQ(sim_->base_url().rfind("https://", 0), 0u);

  // Without the CA the server is not trusted.
  unsetenv("SSL_CERT_FILE");
  // Unset first, so a value already in the environment cannot make the server trusted.
  auto untrusted = connect(config_for(*sim_), fast());
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind(), Error::Kind::Http);

  // The test relies on the client honouring SSL_CERT_FILE, the variable OpenSSL reads for its
  // default CA file; pointing it at the throwaway CA makes the server trusted.
  setenv("SSL_CERT_FILE", ca.file("ca.pem").c_str(), 1);
  auto r = connect(config_for(*sim_), fast());
  ASSERT_TRUE(r) << r.error().display();
  BrokerSession s = std::move(r).value();
  EXPECT_EQ(s.initial_state.current_account_id(), "1001");
  Stream st(s);
  auto placed = s.handle->place_order(test::order_of("AAPL", Side::Buy, 1));
  EXPECT_TRUE(placed) << placed.error().display();
  EXPECT_TRUE(await_event(
      st, [](const BrokerEvent& e) { return std::holds_alternative<event::Orders>(e); }));
  stop_stream(st);
  // Unset again so that later tests see no throwaway CA.
  unsetenv("SSL_CERT_FILE");
}

TEST_F(DxAdapter, HttpsIsNeverRedirectedToAPlainConnection) {
  TempCa ca;
  ASSERT_TRUE(ca.ok());
  DxSimOptions o = quiet();
  o.tls_cert_file = ca.file("server.pem");
  o.tls_key_file = ca.file("server.key");
  start(o);
  // A second simulator on plain http, the target of the downgrade.
  DxtradeSim plain(quiet());
  plain.start();
  setenv("SSL_CERT_FILE", ca.file("ca.pem").c_str(), 1);
  BrokerSession s = connect_ok(config_for(*sim_));
  ASSERT_TRUE(s.handle);

  const std::string path = "/api/suggest/multiasset";
  // One 302 to the same path on the plain server.
  sim_->fail(path, 302, "", "text/plain", 1, {{"Location", plain.base_url() + path + "?text=MSF"}});
  auto downgraded = s.handle->search_symbol("MSF");
  ASSERT_FALSE(downgraded);
  EXPECT_EQ(downgraded.error().display(),
            "HTTP error: refused a redirect from https to a plain connection");
  // The plain server never received the request.
  EXPECT_TRUE(plain.requests().empty());

  // A redirect that stays on TLS is followed.
  sim_->fail(path, 302, "", "text/plain", 1, {{"Location", sim_->base_url() + path + "?text=MSF"}});
  // Followed to the same https server, which answers the search.
  auto followed = s.handle->search_symbol("MSF");
  ASSERT_TRUE(followed) << followed.error().display();
  EXPECT_FALSE(followed->empty());
  unsetenv("SSL_CERT_FILE");
}

// The password, the cookies and the CSRF token go to the configured host only: the
// login follows no redirect, other requests only those that stay on the same scheme,
// host and port.
TEST_F(DxAdapter, RedirectsNeverCarryCredentialsToAnotherHost) {
  start();
  DxtradeSim other(quiet());
  other.start();
  // Host and port as the errors write them.
  const std::string here = "127.0.0.1:" + std::to_string(sim_->port());
  const std::string away = "127.0.0.1:" + std::to_string(other.port());

  struct ConnectCase {
    std::string name;
    std::string path;
    std::string to;
    Error::Kind kind;
    std::string text;
  } connect_cases[] = {
      {"login to another host", "/api/auth/login", other.base_url(), Error::Kind::Login,
       "the server redirected the login (HTTP 302) to " + away +
           "; the password was not sent there"},
      {"login to its own host", "/api/auth/login", sim_->base_url(), Error::Kind::Login,
       "the server redirected the login (HTTP 302) to " + here +
           "; the password was not sent there"},
      {"login page to another host", "/", other.base_url(), Error::Kind::Http,
       "refused a redirect to another host (" + away + "): the session's credentials stay with " +
           here},
  };
  // The login is not redirected even to its own host; the login page may not be redirected to
  // another host.
  for (const auto& c : connect_cases) {
    SCOPED_TRACE(c.name);
    sim_->clear_failures();
    sim_->redirect(c.path, c.to);
    auto r = connect(config_for(*sim_), fast());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().display();
    EXPECT_EQ(r.error().text(), c.text);
  }
  sim_->clear_failures();

  BrokerSession s = connect_ok(config_for(*sim_));
  ASSERT_TRUE(s.handle);
  struct Case {
    std::string name;
    std::string path;
    std::string to;
    std::function<bool(BrokerHandle&)> act;
    bool ok;
    size_t here;  // requests the configured host got
  } cases[] = {
      {"look-up to another host", "/api/suggest/multiasset", other.base_url(),
       [](BrokerHandle& h) { return bool(h.search_symbol("MSF")); }, false, 1},
      {"subscription to another host", "/api/marketdata", other.base_url(),
       [](BrokerHandle& h) { return bool(h.subscribe_quotes({"AAPL"})); }, false, 1},
      {"history request to another host", "/api/orders/historyToOrders", other.base_url(),
       [](BrokerHandle& h) { return bool(h.request_order_history(1, 2)); }, false, 1},
      {"close to another host", "/api/positions/close", other.base_url(),
       [](BrokerHandle& h) { return bool(h.close_position("1001", "1", "AAPL")); }, false, 1},
      {"look-up on its own host", "/api/suggest/multiasset", sim_->base_url(),
       [](BrokerHandle& h) { return bool(h.search_symbol("MSF")); }, true, 2},
  };
  // here counts the requests on the configured host: 1 when the redirect is refused, 2 when it is
  // followed on the same host.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->clear_failures();
    sim_->clear_records();
    // A single 302 to the case's target.
    sim_->redirect(c.path, c.to, 302, 1);
    EXPECT_EQ(c.act(*s.handle), c.ok);
    EXPECT_EQ(to_path(*sim_, c.path).size(), c.here);
  }
  // A 307 keeps the method and the body, as a browser does, on the same host.
  sim_->clear_records();
  // A 307 on the same host: the POST is repeated with its CSRF token.
  sim_->redirect("/api/orders/historyToOrders", sim_->base_url(), 307, 1);
  ASSERT_TRUE(s.handle->request_order_history(3, 4));
  auto history = to_path(*sim_, "/api/orders/historyToOrders");
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1].method, "POST");
  EXPECT_EQ(header(history[1], "X-CSRF-Token"), dx(s).csrf_token());
  // One redirect after another on the same host ends.
  sim_->redirect("/api/suggest/multiasset", sim_->base_url());
  // Redirected with no count, so every answer redirects again until the client stops.
  auto looping = s.handle->search_symbol("MSF");
  ASSERT_FALSE(looping);
  // The client gives up after five redirects.
  EXPECT_EQ(looping.error().text(), "more than 5 redirects");
  sim_->clear_failures();

  // The other host never received a request, whatever the case.
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(DxAdapter, APasswordIsNeverSentUnencrypted) {
  // Plain http to a non-loopback address, plain http to a name, and another scheme: each is
  // refused as a configuration error before anything is sent.
  for (const char* url :
       {"http://192.0.2.1:9", "http://localhost.example.com", "ftp://127.0.0.1"}) {
    SCOPED_TRACE(url);
    Config c;
    c.broker.base_url = url;
    auto r = connect(c, fast());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::Config) << r.error().display();
  }
  Config plain;
  plain.broker.base_url = "http://192.0.2.1:9";
  auto r = connect(plain, fast());
  ASSERT_FALSE(r);
  // The error text begins with the reason for the refusal.
  EXPECT_EQ(r.error().text().rfind("a password is never sent unencrypted", 0), 0u)
      << r.error().text();
}

}  // namespace
}  // namespace quillon::dxtrade
