"""Order safety through the real window on DXtrade: a held hotkey sends one order, a
close pressed three times never reverses the position, an order whose answer is lost
is reported as unknown and exists once at the server, the trader's share limit stops
an order before it reaches the broker, and a sell limit typed at 0.01 is valued at
what the bid would pay for it, not at 0.01.
"""
from e2e_support import SHIFT, Scenario, dxtrade_config, send_from_order_bar, show_on_order_bar

ORDER_PATH = "/api/orders/single"


class DxtradeOrderSafety(Scenario):
    @classmethod
    def setUpClass(cls):
        cls.sim = cls.start_dxtrade_sim("--quote-interval-ms", "0")
        cls.home = cls.make_home(dxtrade_config(cls.sim.base_url, extra="\n[risk]\nmax_order_shares = 1000\nmax_order_notional = 50000\n"))
        cls.app = cls.start_app(cls.home, "safety")
        app = cls.app
        wait = Scenario.wait.__get__(cls)
        wait("the hotkey splash at start-up", app.splash_built, 10)
        app.wait_splash_gone()
        app.click("#connect-btn")
        wait("the connection", lambda: app.text("status-text") == "dxTrade", 40)

    # --- helpers ---------------------------------------------------------------
    def sim_orders(self, symbol, side=None):
        return [o for o in self.sim.state()["accounts"]["1001"]["orders"]
                if o["legs"][0]["instrument"] == symbol
                and (side is None or (o["quantity"] < 0) == (side == "SELL"))]

    def order_requests(self):
        return [r for r in self.sim.requests() if r["path"] == ORDER_PATH]

    def show_symbol(self, symbol, bid, ask):
        show_on_order_bar(self, self.sim, symbol, bid, ask)

    def position_qty(self, symbol):
        r = self.app.row("positions-body", symbol)
        return r["cells"][1] if r else None

    # --- steps -----------------------------------------------------------------
    def test_1_a_held_order_key_sends_one_order(self):
        app = self.app
        self.show_symbol("MSFT", 410.00, 410.02)
        before = len(self.order_requests())
        # A held key: one press, then the auto-repeated keydowns the keyboard sends
        # while it stays down (WebDriver cannot hold a key, so the repeats are made
        # here exactly as the browser makes them).
        app.execute("""
            const fire = (repeat) => document.body.dispatchEvent(new KeyboardEvent('keydown',
                {key: '!', code: 'Digit1', shiftKey: true, repeat, bubbles: true, cancelable: true}));
            fire(false);
            for (let i = 0; i < 20; i++) fire(true);""")
        self.wait("the order to be answered", lambda: app.text("ob-status") == "Buy 1 MSFT @ 410.00 working")
        self.wait("the order row", lambda: app.row("orders-body", "MSFT", "BUY", "LIMIT", "1.0"))
        self.assertEqual(len(self.order_requests()) - before, 1, self.order_requests()[before:])
        self.assertEqual(len(self.sim_orders("MSFT", "BUY")), 1)

    def test_2_three_quick_closes_never_reverse_the_position(self):
        app = self.app
        # The account holds 100 AAPL before the session starts.
        self.wait("the AAPL position", lambda: self.position_qty("AAPL") == "100.0")
        self.show_symbol("AAPL", 190.00, 190.02)
        app.keys((SHIFT, "X"), (SHIFT, "X"), (SHIFT, "X"))
        self.wait("the closing order at the server", lambda: self.sim_orders("AAPL", "SELL"))
        # Whichever press answered last, the status names one close, never a second
        # order, and never "Closed" before the close has filled.
        answers = ("Closing AAPL (SELL 100 working)", "Close already in flight for AAPL",
                   "Nothing left to close for AAPL: 100 shares already closing",
                   "Order already in flight for Shift+X")
        status = self.wait("the close to be answered", lambda: (t := app.text("ob-status")) in answers and t)
        self.assertIn(status, answers)
        sells = self.sim_orders("AAPL", "SELL")
        self.assertEqual([abs(o["quantity"]) for o in sells], [100], sells)
        # Filled, it leaves the account flat, not short.
        self.sim.set_price("AAPL", 195.00, 195.02)
        self.wait("the position to go", lambda: self.position_qty("AAPL") is None, 20)
        self.wait("the fill on the status line", lambda: app.text("ob-status") == "Closed AAPL")
        self.assertEqual(len(self.sim_orders("AAPL", "SELL")), 1)
        self.assertNotIn("AAPL", [p["instrument"] for p in self.sim.state()["accounts"]["1001"]["positions"]
                                  if p.get("quantity", 0) < 0])

    def test_3_an_order_whose_answer_is_lost_is_unknown_and_exists_once(self):
        app = self.app
        self.show_symbol("GME", 25.00, 25.02)
        before = len(self.sim_orders("GME"))
        self.sim.control("POST", "fault-after", {"path": ORDER_PATH, "fault": "drop"})
        app.keys((SHIFT, "!"))
        self.wait("the unknown outcome", lambda: "outcome unknown" in app.stderr(), 40)
        self.wait("the order refreshed into the table", lambda: app.row("orders-body", "GME", "BUY", "LIMIT", "1.0"))
        # The line says what the broker's own row says of it (working), or, until the
        # row comes, that its outcome is unknown; never "sent", never a failure.
        self.wait("the order's own words", lambda: app.text("ob-status") in (
            "Order status unknown: check the orders table", "Buy 1 GME @ 25.00 working"))
        self.assertEqual(len(self.sim_orders("GME")) - before, 1)
        self.assertEqual(len([r for r in self.order_requests() if "GME" in r.get("body", "")]), 1)

    def test_4_the_share_limit_stops_an_order_before_the_broker(self):
        app = self.app
        self.show_symbol("MSFT", 410.00, 410.02)
        before = len(self.order_requests())
        app.type_into("#ob-qty", "5000")
        app.type_into("#ob-price", "410.00")
        app.click("#ob-send")
        self.wait("the refusal", lambda: app.text("ob-status") ==
                  "Blocked: order of 5,000 shares exceeds the 1,000-share limit")
        self.assertEqual(len(self.order_requests()), before)

    def test_5_a_price_typed_far_from_the_market_is_valued_at_the_market(self):
        app = self.app
        self.show_symbol("MSFT", 410.00, 410.02)
        before = len(self.order_requests())
        send_from_order_bar(app, "SELL", "LIMIT", 200, price=0.01)
        self.wait("the refusal", lambda: app.text("ob-status") ==
                  "Blocked: order of $82,000.00 exceeds the $50,000.00 notional limit")
        self.assertEqual(len(self.order_requests()), before)
