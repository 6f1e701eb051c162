// The dxtrade-sim executable under SimProcess: port line, HTTP controls, shutdown.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <csignal>

#include "sim_client.h"
#include "support/sim_process.h"

using namespace std::chrono_literals;
using quillon::Json;
using quillon::simtest::Browser;
using quillon::simtest::Socket;
using quillon::test::SimProcess;

// Starts the real executable with a password containing a double quote. That password must reach
// the server intact: the login with it succeeds, and the recorded login body shows it
// JSON-escaped.
TEST(DxtradeSimProcess, ControlEndpointsDriveTheRunningServer) {
  SimProcess proc(
      {DXTRADE_SIM_PATH, "--quote-interval-ms", "0", "--user", "u1", "--password", "p\"w"});
  ASSERT_NE(proc.port(), 0);
  std::string base = "http://127.0.0.1:" + std::to_string(proc.port());
  Browser b(base);
  ASSERT_TRUE(b.login("u1", "p\"w"));
  Socket s(base, b.cookie_header());
  // Waits for the last opening message so the socket is fully open before any control is used.
  ASSERT_TRUE(s.wait_for("SHORT_LOCATE_DESTINATIONS", 5s));

  Browser ctl(base);
  // With times 1 the injected 502 answers one request only; the identical request after it reaches
  // the real handler.
  auto fail = ctl.request(
      "POST", "/__sim/fail",
      R"({"path":"/api/instruments/info","status":502,"body":"bad gateway","content_type":"text/plain","times":1})");
  ASSERT_EQ(fail.status, 200);
  EXPECT_EQ(b.request("GET", "/api/instruments/info?symbol=AAPL", "", {{"X-CSRF-Token", b.csrf()}})
                .status,
            502);
  EXPECT_EQ(b.request("GET", "/api/instruments/info?symbol=AAPL", "", {{"X-CSRF-Token", b.csrf()}})
                .status,
            200);
  // An injected answer may carry headers of its own.
  ASSERT_EQ(
      ctl.request(
             "POST", "/__sim/fail",
             R"({"path":"/api/instruments/info","status":200,"body":"{}","times":1,"headers":{"Set-Cookie":"extra=1"}})")
          .status,
      200);
  auto with_header =
      b.request("GET", "/api/instruments/info?symbol=AAPL", "", {{"X-CSRF-Token", b.csrf()}});
  EXPECT_EQ(with_header.set_cookies, std::vector<std::string>{"extra=1"});
  // headers must be an object of name-value pairs; an array is refused with 400.
  EXPECT_EQ(
      ctl.request("POST", "/__sim/fail", R"({"path":"/x","status":200,"headers":["no"]})").status,
      400);
  // A fault after the server has acted: the request is served, its answer lost.
  ASSERT_EQ(
      ctl.request("POST", "/__sim/fault-after", R"({"path":"/api/users/settings","fault":"drop"})")
          .status,
      200);
  // The drop fault leaves the request unanswered, so the client sees status 0; the request that
  // follows is answered normally.
  EXPECT_EQ(b.request("GET", "/api/users/settings", "", {{"X-CSRF-Token", b.csrf()}}).status, 0);
  EXPECT_EQ(b.request("GET", "/api/users/settings", "", {{"X-CSRF-Token", b.csrf()}}).status, 200);
  // An unknown fault name is refused.
  EXPECT_EQ(ctl.request("POST", "/__sim/fault-after", R"({"path":"/x","fault":"sideways"})").status,
            400);

  ASSERT_EQ(ctl.request("POST", "/__sim/switch-mode",
                        R"({"account":"1002","mode":"refuse","message":"Locked"})")
                .status,
            200);
  // In refuse mode the switch gets 403. Normal mode is then restored, and an unknown mode name
  // gets 400.
  EXPECT_EQ(
      b.request("POST", "/api/accounts/switch?accountId=1002", "", {{"X-CSRF-Token", b.csrf()}})
          .status,
      403);
  ASSERT_EQ(
      ctl.request("POST", "/__sim/switch-mode", R"({"account":"1002","mode":"normal"})").status,
      200);
  EXPECT_EQ(
      ctl.request("POST", "/__sim/switch-mode", R"({"account":"1002","mode":"maybe"})").status,
      400);

  ASSERT_EQ(ctl.request("POST", "/__sim/push", R"({"type":"ORDERS","body":[],"accountId":"1002"})")
                .status,
            200);
  // The pushed message carries the accountId given to the control.
  auto pushed = s.wait_for("ORDERS", 3s, [](const Json& m) { return m["accountId"] == "1002"; });
  EXPECT_TRUE(pushed);
  ASSERT_EQ(ctl.request("POST", "/__sim/set-price", R"({"symbol":"TSLA","bid":199.0,"ask":199.5})")
                .status,
            200);
  EXPECT_TRUE(s.wait_for("ORDERS", 3s, [](const Json& m) {
    for (const auto& o : m["body"])
      if (o["orderChainId"] == 100001 && o["status"] == "COMPLETED") return true;
    return false;
  })) << "the working TSLA limit at 200 fills when the ask drops to 199.5";

  // A keep-alive "X" sent by the client shows up in ws-messages exactly as sent.
  s.send("X");
  auto recs = Json::parse(ctl.request("GET", "/__sim/requests").body);
  ASSERT_TRUE(recs.is_array());
  // The log starts with the login page and the login post. Requests to /__sim paths are never
  // recorded, which the rfind at position 0 checks as a prefix test.
  EXPECT_EQ(recs[0]["path"], "/");
  EXPECT_EQ(recs[1]["body"], R"({"password":"p\"w","username":"u1"})");
  for (const auto& r : recs) EXPECT_NE(r["path"].get<std::string>().rfind("/__sim", 0), 0u);
  auto ws = Json::parse(ctl.request("GET", "/__sim/ws-messages").body);
  EXPECT_EQ(ws, Json::array({"X"}));

  auto silent = ctl.request("POST", "/__sim/silent", R"({"silent":true})");
  ASSERT_EQ(silent.status, 200);
  EXPECT_EQ(Json::parse(silent.body)["silent"], true);
  ASSERT_EQ(ctl.request("POST", "/__sim/silent", R"({"silent":false})").status, 200);
  // Ending silence resets the socket that was silent, so a new one is opened for the drop-sockets
  // check.
  EXPECT_TRUE(s.closed(3s)) << "back from silence, the silent socket is reset";
  Socket s2(base, b.cookie_header());
  ASSERT_TRUE(s2.wait_for("ACCOUNTS", 5s));
  ASSERT_EQ(ctl.request("POST", "/__sim/drop-sockets").status, 200);
  EXPECT_TRUE(s2.closed(3s));
  // After reset the log is empty; the GET that reads it is not recorded either, being a /__sim
  // path.
  ASSERT_EQ(ctl.request("POST", "/__sim/reset").status, 200);
  EXPECT_EQ(Json::parse(ctl.request("GET", "/__sim/requests").body).size(), 0u);

  // stop() returns a wait status. WIFEXITED rules out death by a signal, and the exit code must be
  // 0.
  int status = proc.stop();
  ASSERT_TRUE(WIFEXITED(status)) << "SIGTERM ends the server cleanly";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The constructor throws when no port is announced within the timeout given as its second
// argument. The cases are output without a port, no output at all, a program that cannot start,
// and the simulator rejecting an unknown flag.
TEST(DxtradeSimProcess, AProcessThatPrintsNoPortIsReported) {
  EXPECT_THROW(SimProcess({"/bin/sh", "-c", "echo hello; exec sleep 30"}, 2s), std::runtime_error);
  EXPECT_THROW(SimProcess({"/bin/sh", "-c", "exec sleep 30"}, 300ms), std::runtime_error);
  EXPECT_THROW(SimProcess({"/nonexistent/sim"}), std::runtime_error);
  EXPECT_THROW(SimProcess({DXTRADE_SIM_PATH, "--bogus"}), std::runtime_error);
}
