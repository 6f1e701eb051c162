"""Money safety through the real window, against brokers on a bad day: an order placed
before an automatic Interactive Brokers reconnect can still be cancelled after it; a
positions request that goes unanswered keeps what is held, marked stale, never "no
positions"; a configured account the login does not offer fails the connect instead of
another account being traded.
"""
from e2e_support import ControlledTwsSim, Scenario, send_from_order_bar

ACCOUNT = "DU1234567"


def ibkr_home_config(address, account=ACCOUNT):
    return ('[broker]\nbroker_type = "ibkr"\nbase_url = ""\n'
            f'gateway_address = "{address}"\nclient_id = 7\n\n'
            f'[account]\nid = "{account}"\nallow_live = false\n')


class IbkrOnABadLink(Scenario):
    @classmethod
    def setUpClass(cls):
        cls.sim = ControlledTwsSim()
        cls.addClassCleanup(cls.sim.stop)
        cls.home = cls.make_home(ibkr_home_config(cls.sim.address))
        cls.app = cls.start_app(cls.home, "ibkr-bad-link")
        cls.app.record_events("connection-status")
        cls.app.wait_splash_gone()
        cls.app.click("#connect-btn")
        Scenario.wait.__get__(cls)("the connection", lambda: cls.app.text("status-text") == "IBKR", 40)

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
