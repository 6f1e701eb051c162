"""An Interactive Brokers session against tws-sim: connect, the account's
positions, orders and money figures, an order sent from the order bar and then
cancelled, and the journal of what was seen; and a gateway that falls silent with
its socket open, found dead and reconnected by itself.
"""
from e2e_support import ControlledTwsSim, Scenario, held_cells, ibkr_config, settled_statuses, sqlite_json

ACCOUNT = "DU1234567"
OTHER = "DU2345678"  # a second paper account of the same login
LIVENESS_SECS = 8  # a silent gateway is found dead this long after its last byte


class IbkrSession(Scenario):
    @classmethod
    def setUpClass(cls):
        cls.sim = ControlledTwsSim()
        cls.addClassCleanup(cls.sim.stop)
        cls.home = cls.make_home(
            '[broker]\nbroker_type = "ibkr"\nbase_url = ""\n'
            f'gateway_address = "{cls.sim.address}"\nclient_id = 7\n\n'
            f'[account]\nid = "{ACCOUNT}"\nallow_live = false\n')
        cls.app = cls.start_app(cls.home, "ibkr")
        cls.app.record_events("connection-status")
        cls.app.wait_splash_gone()

    def test_1_connect_shows_positions_orders_and_metrics(self):
        app = self.app
        app.click("#connect-btn")
        self.wait("the connection", lambda: app.text("status-text") == "IBKR", 40)
        self.assertEqual(settled_statuses(app.events("connection-status"))[0],
                         {"connected": True, "account": ACCOUNT, "status": "Connected"})
        self.wait("the positions", lambda: app.text("pos-count") == "2", 15)
        # symbol, quantity, |quantity| x average cost, average cost
        self.assertEqual([held_cells(self, r["cells"]) for r in app.table("positions-body")],
                         [["AAPL", "100.0", "15025.00", "150.25", "Close"],
                          ["MSFT", "-200.0", "2100.00", "10.50", "Close"]])
        self.assertEqual(app.row("positions-body", "MSFT")["cellClasses"][1], "num negative")
        try:
            self.wait("the open orders", lambda: app.text("ord-count") == "2", 30)
        except AssertionError:
            self.fail(f"ord-count {app.text('ord-count')}: {app.table('orders-body')}")
        aapl = app.row("orders-body", "AAPL", "BUY", "LIMIT", "10.0", "185.50")
        msft = app.row("orders-body", "MSFT", "SELL", "LIMIT", "1.0/5.0", "420.00")  # filled/size
        self.assertIsNotNone(aapl, app.table("orders-body"))
        self.assertIsNotNone(msft, app.table("orders-body"))
        self.assertEqual((aapl["cells"][5], aapl["cells"][7], aapl["buttons"]), ("--", "WORKING", ["Cancel"]))
        self.assertEqual((msft["cells"][5], msft["cells"][7]), ("419.50", "PENDING"))
        self.wait("the money figures", lambda: app.texts("m-equity", "m-bp", "m-margin") ==
                  ["99000.25", "400000.00", "2000.00"], 15)
        self.assertTrue(app.text("account-desc").startswith(ACCOUNT))

    def pnl_cells(self):
        """The metrics bar's open and realised P&L: (text, class) each."""
        return self.app.execute("return ['m-openpl', 'm-dayrpl'].map((id) => {"
                                " const e = document.getElementById(id); return [e.textContent, e.className]; });")

    def test_1b_missing_pnl_shows_dashes_never_zero(self):
        app = self.app
        self.sim.pnl(ACCOUNT, 12.5, 40.75, -8.25)
        self.wait("the P&L figures", lambda: self.pnl_cells() ==
                  [["40.75", "metric-value positive"], ["-8.25", "metric-value negative"]], 15)
        # TWS's "no value" marker for both: the figures are unknown, not zero, and
        # the ones shown before are no longer true either.
        self.sim.pnl(ACCOUNT, 12.5, None, None)
        self.wait("the missing P&L figures", lambda: self.pnl_cells() ==
                  [["--", "metric-value"], ["--", "metric-value"]], 15)
        self.assertEqual(app.text("m-equity"), "99000.25")
        # The stream outlives the gap.
        self.sim.pnl(ACCOUNT, 1.0, -3.5, 0.0)
        self.wait("the P&L figures again", lambda: self.pnl_cells() ==
                  [["-3.50", "metric-value negative"], ["0.00", "metric-value positive"]], 15)

    def test_2_order_from_the_order_bar_is_shown_and_cancelled(self):
        app = self.app
        app.type_into("#ob-symbol", "amd")
        self.wait("the contract name", lambda: app.text("ob-symbol-name") == "ADVANCED MICRO DEVICES", 15)
        app.type_into("#ob-qty", "5")
        app.type_into("#ob-price", "150.25")
        app.click("#ob-send")
        self.wait("the order to be sent", lambda: app.text("ob-status") == "Buy 5 AMD @ 150.25 working", 20)
        leading = ["AMD", "BUY", "LIMIT", "5.0", "150.25"]
        row = self.wait("the new order", lambda: app.row("orders-body", *leading), 15)
        self.assertEqual((row["cells"][7], row["buttons"]), ("WORKING", ["Cancel"]))
        app.screenshot("ibkr-order")
        app.click_row_button("orders-body", leading, "Cancel")
        row = self.wait("the cancellation", lambda: (r := app.row("orders-body", *leading))
                        and r["cells"][7] == "CANCELLED" and r, 15)
        self.assertEqual(row["buttons"], [])
        self.assertIn("final", row["classes"])

    def test_2b_order_the_broker_refuses_shows_as_rejected(self):
        app = self.app
        app.type_into("#ob-symbol", "nosuch")
        app.type_into("#ob-qty", "5")
        app.type_into("#ob-price", "10.00")
        app.click("#ob-send")
        status = self.wait("the refusal", lambda: (t := app.text("ob-status")).startswith("Rejected:") and t, 20)
        self.assertIn("No security definition", status)
        row = self.wait("the rejected row", lambda: app.row("orders-body", "NOSUCH", "BUY", "LIMIT", "5.0", "10.00"), 15)
        self.assertEqual((row["cells"][7], row["buttons"]), ("REJECTED", []))

    def test_2c_switching_account_moves_the_whole_screen(self):
        app = self.app

        def switch_to(account):
            app.click(f"#account-select option[value='{account}']")
            self.wait(f"the account {account}", lambda: app.text("account-desc").startswith(account), 20)

        switch_to(OTHER)
        self.wait("the other account's positions",
                  lambda: sorted(r["cells"][0] for r in app.table("positions-body")) == ["AMD", "SPY"], 15)
        self.assertEqual(sorted((r["cells"][0], r["cells"][1]) for r in app.table("positions-body")),
                         [("AMD", "50.0"), ("SPY", "-20.0")])
        self.wait("the other account's money figures", lambda: app.texts("m-equity", "m-bp", "m-margin") ==
                  ["249000.00", "1000000.00", "5000.00"], 15)
        self.wait("the other account's order", lambda: app.row("orders-body", "AMD", "BUY", "LIMIT", "20.0", "150.00"))
        self.assertIsNone(app.row("orders-body", "AAPL", "BUY", "LIMIT", "10.0", "185.50"))
        # The picker stays where the trader put it: later updates never snap it back.
        self.assertEqual(app.execute("return document.getElementById('account-select').value"), OTHER)

        switch_to(ACCOUNT)
        self.wait("this account's positions again",
                  lambda: sorted(r["cells"][0] for r in app.table("positions-body")) == ["AAPL", "MSFT"], 15)
        self.wait("this account's money figures again", lambda: app.texts("m-equity", "m-bp", "m-margin") ==
                  ["99000.25", "400000.00", "2000.00"], 15)

    def test_2d_order_after_a_switch_goes_to_the_new_account(self):
        app = self.app

        def pushed_and_shown():
            # The subscription follows the switch back on its own time; a gateway sends
            # P&L every few seconds, so pushing until it shows is what TWS does too.
            self.sim.pnl(ACCOUNT, 12.5, 40.75, -8.25)
            return app.texts("m-openpl", "m-dayrpl") == ["40.75", "-8.25"]

        self.wait("this account's P&L", pushed_and_shown, 15)
        app.click(f"#account-select option[value='{OTHER}']")
        self.wait(f"the account {OTHER}", lambda: app.text("account-desc").startswith(OTHER), 20)
        self.wait("the other account's money figures", lambda: app.text("m-equity") == "249000.00", 15)
        # The other account's gateway gives no P&L: unknown, never the previous
        # account's figures and never zero.
        self.assertEqual(app.texts("m-openpl", "m-dayrpl"), ["--", "--"])

        before = {o["id"] for o in self.sim.orders()}
        app.type_into("#ob-symbol", "spy")
        self.wait("the contract name", lambda: app.text("ob-symbol-name") == "SPDR S&P 500 ETF TRUST", 15)
        app.type_into("#ob-qty", "3")
        app.type_into("#ob-price", "500.50")
        app.click("#ob-send")
        self.wait("the order to be sent", lambda: app.text("ob-status") == "Buy 3 SPY @ 500.50 working", 20)
        placed = [o for o in self.sim.orders() if o["id"] not in before]
        self.assertEqual([(o["account"], o["symbol"], o["action"], o["quantity"], o["order_type"], o["limit_price"])
                          for o in placed], [(OTHER, "SPY", "BUY", 3, "LMT", 500.5)])
        leading = ["SPY", "BUY", "LIMIT", "3.0", "500.50"]
        row = self.wait("the new order under the other account", lambda: app.row("orders-body", *leading), 15)
        self.assertEqual(row["buttons"], ["Cancel"])
        self.assertIsNotNone(app.row("orders-body", "AMD", "BUY", "LIMIT", "20.0", "150.00"))

        app.click(f"#account-select option[value='{ACCOUNT}']")
        self.wait(f"the account {ACCOUNT}", lambda: app.text("account-desc").startswith(ACCOUNT), 20)
        self.wait("this account's orders", lambda: app.row("orders-body", "AAPL", "BUY", "LIMIT", "10.0", "185.50"), 15)
        self.assertIsNone(app.row("orders-body", *leading), "the other account's order is shown under this one")

    def test_3_journal_holds_the_orders_seen(self):
        app = self.app
        app.click("#connect-btn")
        self.wait("the disconnection", lambda: app.text("status-text") == "Disconnected", 20)
        self.wait("the journal to shut down", lambda: "[order-logger] shutting down" in app.stderr(), 10)
        rows = sqlite_json(self.home.journal_path,
                           "SELECT account_id, instrument, side, order_type, status, limit_price FROM orders")
        seen = {(r["instrument"], r["status"]) for r in rows}
        for expected in [("AMD", "WORKING"), ("AMD", "CANCELLED")]:
            with self.subTest(order=expected):
                self.assertIn(expected, seen)
        # TWS reports the open orders of every account of the login; each is journalled
        # under its own account, never under the one being traded.
        amd = [r for r in rows if r["instrument"] == "AMD"]
        self.assertEqual({(r["account_id"], r["side"], r["order_type"], r["limit_price"]) for r in amd},
                         {(ACCOUNT, "BUY", "LIMIT", 150.25), ("DU2345678", "BUY", "LIMIT", 150.0)})
        # The order placed after the switch is journalled under the account it went to.
        spy = {(r["account_id"], r["side"], r["limit_price"]) for r in rows if r["instrument"] == "SPY"}
        self.assertIn((OTHER, "BUY", 500.5), spy)
        self.assertNotIn((ACCOUNT, "BUY", 500.5), spy)


class IbkrSilentGateway(Scenario):
    @classmethod
    def setUpClass(cls):
        cls.sim = ControlledTwsSim()
        cls.addClassCleanup(cls.sim.stop)
        cls.home = cls.make_home(ibkr_config(cls.sim.address, ACCOUNT,
                                             broker_extra=f"liveness_timeout_secs = {LIVENESS_SECS}\n"))
        cls.app = cls.start_app(cls.home, "ibkr-silent")
        cls.app.record_events("connection-status")
        cls.app.wait_splash_gone()

    def looks_live(self):
        """Whether the window claims a live session: green dot, broker name, nothing stale."""
        return self.app.execute("""
            const dot = document.getElementById('status-dot');
            return dot.classList.contains('connected') && !dot.classList.contains('stale')
                && !document.body.classList.contains('stale')
                && document.getElementById('status-text').textContent === 'IBKR';""")

    def test_1_silent_gateway_is_found_dead_then_reconnected(self):
        app = self.app
        app.click("#connect-btn")
        self.wait("the connection", lambda: app.text("status-text") == "IBKR", 40)
        self.wait("the money figures", lambda: app.text("m-equity") == "99000.25", 15)
        self.assertTrue(self.looks_live())
        seen = len(app.events("connection-status"))

        # The socket stays open but nothing comes back, not even the answer to the
        # client's own time request: a gateway stuck behind a dialog, a dropped NAT entry.
        self.sim.silent(True)
        self.addCleanup(lambda: self.sim.silent(False))
        lost = self.wait("the silence to be noticed",
                         lambda: next((e for e in app.events("connection-status")[seen:]
                                       if e["status"] == "Connection lost"), None), LIVENESS_SECS + 20)
        self.assertFalse(lost["connected"])
        self.assertEqual(lost["message"], f"Connection lost: no data from the server for {LIVENESS_SECS} s")
        self.wait("the window to stop claiming a live session", lambda: not self.looks_live(), 5)
        self.assertTrue(app.execute("return document.getElementById('status-dot').classList.contains('stale')"))
        self.assertTrue(app.visible("metrics-stale"), "the money figures are not marked stale")
        # What was on screen stays, marked stale, for the trader to read.
        self.assertEqual(app.text("pos-count"), "2")

        # A gateway that accepts the socket but never answers the handshake is no
        # session: the first attempt fails and the next one is tried.
        self.wait("a second attempt", lambda: any(e["status"] == "Reconnecting" and e["attempt"] == 2
                                                  for e in app.events("connection-status")[seen:]), 60)
        self.assertNotIn("Connected", [e["status"] for e in app.events("connection-status")[seen:]])
        self.assertFalse(self.looks_live())

        self.sim.silent(False)
        self.wait("the session back by itself",
                  lambda: app.events("connection-status")[-1]["status"] == "Connected", 60)
        self.assertEqual(app.events("connection-status")[-1]["account"], ACCOUNT)
        self.wait("the window live again", self.looks_live, 10)
        self.assertFalse(app.visible("metrics-stale"))
        self.wait("the money figures again", lambda: app.text("m-equity") == "99000.25", 15)
        self.assertEqual(app.text("pos-count"), "2")
