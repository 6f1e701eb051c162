"""Accounts, short locates and a lost connection on DXtrade, in one app: switching
to another paper account, a live account refused, a locate requested, quoted and
accepted, one left to run out, one declined by the page itself at its expiry, and
the server dropping the stream mid-session and the session coming back by itself,
and a server gone silent (socket open, nothing arriving) found dead and replaced.
"""
import time

from e2e_support import Scenario, dxtrade_config, money, status_of

LOCATE_TTL_MS = 8000  # long enough to accept by hand, short enough to wait out
LIVENESS_SECS = 8  # a silent server is found dead this long after its last byte
LIVE_REFUSED = "Switch failed: Blocked: 2001 is a live account (enable Allow Live Accounts in config)"


class DxtradeAccountsLocatesAndLinkLoss(Scenario):
    @classmethod
    def setUpClass(cls):
        cls.sim = cls.start_dxtrade_sim("--quote-interval-ms", "0", "--locate-ttl-ms", str(LOCATE_TTL_MS))
        cls.home = cls.make_home(dxtrade_config(cls.sim.base_url,
                                                broker_extra=f"liveness_timeout_secs = {LIVENESS_SECS}\n"))
        cls.app = cls.start_app(cls.home, "session")
        cls.app.record_events("connection-status", "short-locate-update")
        cls.app.wait_splash_gone()

    # --- helpers ---------------------------------------------------------------
    def connect(self):
        self.app.click("#connect-btn")
        self.wait("the connection", lambda: self.app.text("status-text") == "dxTrade", 40)

    def choose_account(self, account_id):
        self.app.click(f"#account-select option[value='{account_id}']")

    def sim_session_account(self):
        [session] = self.sim.state()["sessions"]
        return session["account"]

    def sim_locate(self, locate_id):
        return next(l for l in self.sim.state()["locates"] if str(l["orderId"]) == str(locate_id))

    def request_locate(self, symbol="GME", quantity="100"):
        """Requests a locate from the pane and answers the id of the quote it shows."""
        app = self.app
        before = {l["orderId"] for l in self.sim.state()["locates"]}
        app.type_into("#loc-symbol", symbol.lower())
        app.type_into("#loc-qty", quantity)
        app.click("#loc-submit")
        self.wait("the request to be acknowledged", lambda: app.text("loc-status") == f"Locate requested for {symbol}")
        self.wait("the locate quote", lambda: app.visible("locate-quote"), 10)
        [new] = [l for l in self.sim.state()["locates"] if l["orderId"] not in before]
        return str(new["orderId"])

    def history_status(self):
        """Status and row classes of the newest history entry."""
        rows = self.app.table("locate-body")
        return (rows[0]["cells"][3], rows[0]["classes"]) if rows else None

    def decline_requests(self, locate_id):
        return [r for r in self.sim.requests()
                if r["path"] == "/api/shortlocate/decline" and f"locateId={locate_id}" in r["query"]]

    # --- steps -----------------------------------------------------------------
    def test_1_switch_to_another_paper_account(self):
        app = self.app
        self.connect()
        self.wait("the first account", lambda: app.text("account-desc").startswith("PAPER1"))
        self.choose_account("1002")
        self.wait("the second paper account", lambda: app.text("account-desc") ==
                  "PAPER2 \u00b7 Paper \u00b7 STOCK/ETF \u00b7 USD")
        # The stream may show the new account before the command's own event arrives.
        self.wait("the switch's connection-status", lambda: status_of(app.events("connection-status")[-1]) ==
                  {"connected": True, "account": "1002", "status": "Connected"})
        self.assertEqual(self.sim_session_account(), "1002")
        equity = self.sim.state()["accounts"]["1002"]["metrics"]["equity"]
        self.wait("the second account's equity", lambda: app.text("m-equity") == money(equity))
        self.assertEqual(app.text("status-text"), "dxTrade")

    def test_2_live_account_is_refused(self):
        app = self.app
        self.choose_account("2001")
        self.wait("the refusal", lambda: app.text("status-text") == LIVE_REFUSED)
        self.assertEqual(self.sim_session_account(), "1002")
        switches = [r["query"] + r["body"] for r in self.sim.requests() if r["path"] == "/api/accounts/switch"]
        self.assertTrue(any("1002" in s for s in switches), f"the paper switch was not seen: {switches}")
        self.assertFalse(any("2001" in s for s in switches), "the live account was asked for at the broker")
        self.assertTrue(app.text("account-desc").startswith("PAPER2"))
        self.assertNotIn("2001", [e["account"] for e in app.events("connection-status")])

    def test_3_locate_requested_quoted_and_accepted(self):
        app = self.app
        self.wait("the locate toggle", lambda: app.visible("locate-toggle"), 10)
        self.assertEqual(app.execute("return Array.from(document.getElementById('loc-dest').options)"
                                     ".map((o) => [o.value, o.textContent]);"),
                         [["CMEG-LOCATE", "CMEG-LOCATE"], ["HTB-DESK", "HTB-DESK"]])
        app.blur()
        app.keys("l")
        self.wait("the locate pane", lambda: app.visible("locate-pane"), 5)
        self.assertEqual(app.execute("return document.activeElement.id"), "loc-symbol")

        locate_id = self.request_locate()
        offer = self.sim_locate(locate_id)
        self.assertEqual(offer["state"], "LOCATE_OFFER_RECEIVED")
        self.assertEqual(app.texts("lq-symbol", "lq-avail", "lq-rate", "lq-total"),
                         ["GME", "100", f"${offer['offerPrice']:.4f}", f"${offer['totalPrice']:.2f}"])
        countdown = app.text("lq-countdown")
        self.assertRegex(countdown, r"^\d+s$")
        self.assertLessEqual(int(countdown[:-1]), LOCATE_TTL_MS // 1000)
        self.assertEqual(self.history_status(), ("QUOTED", ""))
        app.screenshot("locator-quote")

        app.click("#lq-accept")
        self.wait("the acceptance", lambda: app.text("loc-status") == "Accepted GME")
        self.wait("the quote box to close", lambda: not app.visible("locate-quote"))
        self.wait("the accepted history row", lambda: self.history_status() == ("ACCEPTED", "final"))
        self.assertEqual(self.sim_locate(locate_id)["state"], "LOCATE_FILLED")
        self.assertEqual(self.sim.state()["accounts"]["1002"]["located"], {"GME": 100})

    def test_4_locate_left_to_expire(self):
        app = self.app
        locate_id = self.request_locate()
        # Whichever notices first, the server's expiry or the page's own countdown
        # (which declines), the quote goes away and the request ends as a dimmed row.
        self.wait("the quote to run out", lambda: not app.visible("locate-quote"), LOCATE_TTL_MS / 1000 + 10)
        self.wait("the countdown to read Expired", lambda: app.text("lq-countdown") == "Expired", 3)
        status, classes = self.wait("a final history row",
                                    lambda: self.history_status() if self.history_status()[0] != "QUOTED" else None)
        self.assertEqual(classes, "final")
        self.assertIn(status, ("EXPIRED", "DECLINED"))
        self.assertEqual(self.sim_locate(locate_id)["state"], status)
        # The page declines at most once, and a DECLINED row means it did.
        declined = len(self.decline_requests(locate_id))
        self.assertLessEqual(declined, 1)
        if status == "DECLINED":
            self.assertEqual(declined, 1)

    def test_5_page_declines_a_quote_at_its_expiry(self):
        app = self.app
        locate_id = self.request_locate()
        # The server re-sends the offer with an expiry a few seconds out, well before
        # its own: the page's countdown runs out first and must decline by itself.
        offer = self.sim_locate(locate_id)
        offer["expiresIn"] = int(time.time() * 1000) + 3000
        self.sim.control("POST", "push", {"type": "SHORT_LOCATE_ORDER", "accountId": 1002, "body": [offer]})
        self.wait("the short countdown", lambda: app.text("lq-countdown") in ("1s", "2s", "3s"), 5)
        self.assertIn("urgent", app.execute("return document.getElementById('lq-countdown').className"))
        self.wait("the page's own decline", lambda: self.decline_requests(locate_id), 8)
        self.wait("the declined history row", lambda: self.history_status() == ("DECLINED", "final"))
        self.assertFalse(app.visible("locate-quote"))
        self.assertEqual(self.sim_locate(locate_id)["state"], "DECLINED")
        time.sleep(1.5)  # a second decline would come with the next tick
        self.assertEqual(len(self.decline_requests(locate_id)), 1, "the expired quote was declined twice")

    def test_6_lost_connection_then_reconnect(self):
        app = self.app
        account = app.events("connection-status")[-1]["account"]
        seen = len(app.events("connection-status"))
        self.sim.control("POST", "drop-sockets")
        # The loss is told as such, quotes and figures go stale, and the session comes
        # back by itself: the trader never has to notice and press connect.
        self.wait("the page to notice the lost stream",
                  lambda: any(e["status"] == "Connection lost" for e in app.events("connection-status")[seen:]), 30)
        lost = next(e for e in app.events("connection-status")[seen:] if e["status"] == "Connection lost")
        self.assertFalse(lost["connected"])
        self.assertTrue(lost["message"].startswith("Connection lost: "), lost["message"])
        self.wait("the session back by itself", lambda: app.events("connection-status")[-1]["status"] == "Connected", 40)
        self.assertEqual(app.events("connection-status")[-1]["account"], account)
        self.wait("the status line", lambda: app.text("status-text") == "dxTrade", 10)
        equity = self.sim.state()["accounts"][account]["metrics"]["equity"]
        self.wait("the metrics again", lambda: app.text("m-equity") == money(equity))
        self.wait("the locate toggle again", lambda: app.visible("locate-toggle"), 10)
        self.assertEqual(self.sim.state()["websocketCount"], 1)

    def test_7_silent_server_is_found_dead_then_reconnected(self):
        app = self.app
        self.wait("the session up", lambda: app.events("connection-status")[-1]["status"] == "Connected", 40)
        account = app.events("connection-status")[-1]["account"]
        seen = len(app.events("connection-status"))
        # Sockets stay open but nothing comes back, not even an answer to a ping: what a
        # suspended laptop or a dropped NAT entry looks like from this side.
        self.sim.control("POST", "silent", {"silent": True})
        self.addCleanup(lambda: self.sim.control("POST", "silent", {"silent": False}))
        self.wait("the silence to be noticed",
                  lambda: any(e["status"] == "Connection lost" for e in app.events("connection-status")[seen:]),
                  LIVENESS_SECS + 20)
        self.assertTrue(app.execute("return document.body.classList.contains('stale')"
                                    " || !!document.querySelector('.stale')"), "nothing is shown as stale")
        self.assertNotEqual(app.events("connection-status")[-1]["status"], "Connected")
        self.sim.control("POST", "silent", {"silent": False})
        self.wait("the session back by itself", lambda: app.events("connection-status")[-1]["status"] == "Connected", 60)
        self.assertEqual(app.events("connection-status")[-1]["account"], account)
        self.wait("the status line", lambda: app.text("status-text") == "dxTrade", 10)
