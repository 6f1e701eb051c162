"""Money safety through the real window: a close pressed while a DXtrade account switch
is under way is refused, never sized on one account and sent to the other; Flatten
gets out past the daily loss limit and limits no single order could pass; against
brokers on a bad day, an order placed before an automatic Interactive Brokers
reconnect can still be cancelled after it, a positions request that goes unanswered
keeps what is held, marked stale, never "no positions"; and a configured account the
login does not offer fails the connect instead of another account being traded.
"""
from e2e_support import SHIFT, ControlledTwsSim, Scenario, dxtrade_config, send_from_order_bar, show_on_order_bar

ACCOUNT = "DU1234567"


def ibkr_home_config(address, account=ACCOUNT):
    return ('[broker]\nbroker_type = "ibkr"\nbase_url = ""\n'
            f'gateway_address = "{address}"\nclient_id = 7\n\n'
            f'[account]\nid = "{account}"\nallow_live = false\n')


class IbkrConnected(Scenario):
    """A connected Interactive Brokers session on a fresh controllable simulator."""
    @classmethod
    def setUpClass(cls):
        cls.sim = ControlledTwsSim()
        cls.addClassCleanup(cls.sim.stop)
        cls.home = cls.make_home(ibkr_home_config(cls.sim.address))
        cls.app = cls.start_app(cls.home, cls.__name__)
        cls.app.record_events("connection-status")
        cls.app.wait_splash_gone()
        cls.app.click("#connect-btn")
        Scenario.wait.__get__(cls)("the connection", lambda: cls.app.text("status-text") == "IBKR", 40)


class IbkrOnABadLink(IbkrConnected):
    def statuses(self):
        return [e["status"] for e in self.app.events("connection-status")]

    def test_1_an_order_placed_before_an_automatic_reconnect_is_cancelled_after_it(self):
        app, sim = self.app, self.sim
        app.type_into("#ob-symbol", "amd")
        self.wait("the contract name", lambda: app.text("ob-symbol-name") == "ADVANCED MICRO DEVICES", 15)
        send_from_order_bar(app, "BUY", "LIMIT", 5, price=150.25)
        self.wait("the order to work", lambda: app.text("ob-status") == "Buy 5 AMD @ 150.25 working", 20)
        [placed] = [o for o in sim.orders() if o["symbol"] == "AMD" and o["account"] == ACCOUNT]
        self.assertEqual(placed["client_id"], 7)
        self.wait("the order row", lambda: app.row("orders-body", "AMD", "BUY", "LIMIT", "5.0"), 20)

        # The link drops; the app reconnects by itself, under the same client id.
        before = len(self.statuses())
        sim.command("drop")
        self.wait("the reconnect", lambda: "Connected" in self.statuses()[before:] and
                  app.text("status-text") == "IBKR", 60)
        self.assertIn("Connection lost", self.statuses()[before:])
        self.assertEqual(sim.command("clients"), "[7]")

        # The order placed before it is still this session's to cancel.
        app.click_row_button("orders-body", ["AMD", "BUY", "LIMIT", "5.0"], "Cancel")
        self.wait("the cancel at the gateway", lambda: next(
            o for o in sim.orders() if o["id"] == placed["id"])["status"] == "Cancelled", 20)
        self.wait("the cancelled row", lambda: (r := app.row("orders-body", "AMD", "BUY", "LIMIT", "5.0"))
                  and r["cells"][7] == "CANCELLED", 20)

    def test_2_positions_that_cannot_be_fetched_stay_shown_and_marked_stale(self):
        app, sim = self.app, self.sim
        self.wait("the positions", lambda: app.text("pos-count") == "2", 20)
        self.assertFalse(app.visible("pos-stale"))
        sim.command("positions-unanswered on")
        app.blur()
        app.keys("r")
        # The refresh waits out its request; the positions never read as flat.
        self.wait("the stale mark", lambda: app.visible("pos-stale"), 45)
        self.assertEqual([r["cells"][:2] for r in app.table("positions-body")],
                         [["AAPL", "100.0"], ["MSFT", "-200.0"]])
        sim.command("positions-unanswered off")
        app.keys("r")
        self.wait("the positions fresh again", lambda: not app.visible("pos-stale"), 45)


class IbkrUnlistedAccount(Scenario):
    @classmethod
    def setUpClass(cls):
        cls.sim = ControlledTwsSim()
        cls.addClassCleanup(cls.sim.stop)
        cls.home = cls.make_home(ibkr_home_config(cls.sim.address, account="DU9999999"))
        cls.app = cls.start_app(cls.home, "ibkr-unlisted")
        cls.app.wait_splash_gone()

    def test_the_connect_fails_and_no_other_account_is_traded(self):
        app = self.app
        app.click("#connect-btn")
        self.wait("the refusal", lambda: app.text("status-text") ==
                  "Error: Connection failed: Account DU9999999 is not offered by this login "
                  "(offered: DU1234567, U7654321, DU2345678)", 40)
        self.assertEqual(app.text("connect-btn"), "Connect")
        self.assertEqual(app.text("account-desc"), "")


class DxtradeSession(Scenario):
    """A DXtrade session on a fresh simulator: account 1001 holds 100 AAPL and one
    working TSLA buy; 1002 is a second paper account."""
    risk = ""
    account = ""

    @classmethod
    def setUpClass(cls):
        cls.sim = cls.start_dxtrade_sim("--quote-interval-ms", "0")
        extra = (f'id = "{cls.account}"\n' if cls.account else "") + cls.risk
        cls.home = cls.make_home(dxtrade_config(cls.sim.base_url, extra=extra))
        cls.app = cls.start_app(cls.home, cls.__name__)
        cls.app.wait_splash_gone()

    def connect(self):
        self.app.click("#connect-btn")
        self.wait("the connection", lambda: self.app.text("status-text") == "dxTrade", 40)

    def order_requests(self):
        return [r for r in self.sim.requests() if r["path"] == "/api/orders/single"]

    def sim_account(self, account):
        return self.sim.state()["accounts"][account]

    def show_symbol(self, symbol, bid, ask):
        show_on_order_bar(self, self.sim, symbol, bid, ask)


class DxtradeSwitchThenClose(DxtradeSession):
    def test_a_close_pressed_during_a_switch_goes_nowhere(self):
        app, sim = self.app, self.sim
        self.connect()
        self.wait("the AAPL position", lambda: (r := app.row("positions-body", "AAPL")) and r["cells"][1] == "100.0")
        self.show_symbol("AAPL", 190.00, 190.02)
        sim.control("POST", "switch-mode", {"account": "1002", "mode": "slow", "delay_ms": 3000})
        app.click("#account-select option[value='1002']")
        # The close is decided on 1001's 100 shares; the broker is about to trade 1002.
        app.blur()
        app.keys((SHIFT, "X"))
        self.wait("the refusal", lambda: app.text("ob-status") == "Switching account\u2026", 5)
        self.wait("the second account", lambda: app.text("account-desc").startswith("PAPER2"), 20)
        self.wait("the order keys back", lambda: app.text("ob-status") != "Switching account\u2026", 10)
        app.blur()
        app.keys((SHIFT, "X"))
        answers = ("Error: No position found for AAPL", "Blocked: position unknown for AAPL")
        try:
            self.wait("the close on the new account", lambda: app.text("ob-status") in answers, 10)
        except AssertionError:
            self.assertIn(app.text("ob-status"), answers)
        self.assertEqual(self.order_requests(), [])
        self.assertEqual(self.sim_account("1001")["positions"][0]["quantity"], 100)
        self.assertEqual(self.sim_account("1002")["orders"], [])


class DxtradeFlattenPastTheLimits(DxtradeSession):
    # A loss limit already reached (the day's P&L is at best 0) and limits no order
    # of this account could pass.
    risk = "\n[risk]\ndaily_loss_limit = 0.01\nmax_order_notional = 1\nmax_order_shares = 1\n"

    def test_flatten_cancels_then_closes_whatever_the_limits(self):
        app, sim = self.app, self.sim
        self.connect()
        self.wait("the AAPL position", lambda: app.row("positions-body", "AAPL"))
        self.wait("the working TSLA order", lambda: app.row("orders-body", "TSLA", "BUY", "LIMIT", "10.0"))
        # The limits hold for an order that opens.
        self.show_symbol("MSFT", 410.00, 410.02)
        app.keys((SHIFT, "!"))
        self.wait("the refusal", lambda: app.text("ob-status").startswith("Blocked: "))
        self.assertEqual(self.order_requests(), [])
        # The way out does not face them: one confirmation, then everything goes.
        app.click("#flatten-all")
        self.assertEqual(app.text("flatten-all"), "Confirm flatten all")
        app.click("#flatten-all")
        status = self.wait("the flatten's answer", lambda: (t := app.text("ob-status")).startswith("Flatten: ") and t, 30)
        self.assertIn("cancelled order", status)
        self.assertIn("(TSLA BUY 10)", status)
        self.assertIn("closing AAPL (SELL 100)", status)
        self.assertNotIn("left:", status)
        self.wait("the account flat", lambda: not self.sim_account("1001")["positions"], 20)
        self.assertEqual([o["status"] for o in self.sim_account("1001")["orders"] if not o.get("finalStatus")], [])
        self.wait("the positions table empty", lambda: app.text("pos-count") == "0", 20)


class DxtradeUnlistedAccount(DxtradeSession):
    account = "9999"

    def test_the_connect_fails_and_no_other_account_is_traded(self):
        app = self.app
        app.click("#connect-btn")
        self.wait("the refusal", lambda: app.text("status-text") ==
                  "Error: Connection failed: Account 9999 is not offered by this login "
                  "(offered: 1001, 1002, 2001)", 40)
        self.assertFalse([r for r in self.sim.requests() if r["path"] == "/api/accounts/switch"])
