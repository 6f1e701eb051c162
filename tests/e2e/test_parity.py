"""Interactive Brokers trades as DXtrade does, through the real window on tws-sim: a
moving quote in the order bar, a passive-limit hotkey at the bid plus its offset,
buying-power sizing, a stop that goes off when the price crosses it, the Close button,
and after a restart the session's fills with the same FIFO P&L; without a live
entitlement the quote is marked DELAYED. The stop check runs on DXtrade as well.
"""
import math
import time

from e2e_support import (SHIFT, App, ControlledTwsSim, Scenario, dxtrade_config, ibkr_config, money, number,
                         send_from_order_bar, wait_until)

ACCOUNT = "DU1234567"
BUY_OFFSET = 0.03
HOTKEYS = f"""
[[hotkeys]]
key = "Shift+!"
action = "limit_buy"
quantity = 1
price_offset = {BUY_OFFSET}

[[hotkeys]]
key = "Shift+B"
action = "fill_full_bp"

[[hotkeys]]
key = "Shift+H"
action = "fill_half_bp"
"""


def next_second():
    """Waits for the wall clock to start a new second, so that two fills carry
    different whole-second times and their order is not left to chance."""
    now = time.time()
    time.sleep(int(now) + 1 - now + 0.05)


def look_up(test, app, typed, name):
    app.type_into("#ob-symbol", typed)
    test.wait(f"the name of {typed}", lambda: app.text("ob-symbol-name") == name, 15)


def row_with(app, symbol, side, status, order_type=None):
    """The first orders row of this symbol, side and status (and type), or None."""
    for r in app.table("orders-body"):
        c = r["cells"]
        if c[0] == symbol and c[1] == side and c[7] == status and (order_type is None or c[2] == order_type):
            return r
    return None


class TwsParity(Scenario):
    @classmethod
    def setUpClass(cls):
        cls.sim = ControlledTwsSim()
        cls.addClassCleanup(cls.sim.stop)
        cls.home = cls.make_home(ibkr_config(cls.sim.address, ACCOUNT, HOTKEYS))
        cls.app = cls.start_app(cls.home, "parity")
        cls.connect(cls.app)

    @classmethod
    def connect(cls, app):
        app.wait_splash_gone()
        app.click("#connect-btn")
        wait_until("the connection", lambda: app.text("status-text") == "IBKR", 40)

    def watch_bids(self):
        """Records every bid the order bar shows from now on into window.__bids."""
        self.app.execute("""
            window.__bids = [];
            const box = document.getElementById('ob-quote');
            const note = () => { const b = box.querySelector('.bid'); if (b) window.__bids.push(b.textContent); };
            note();
            window.__bidWatch = new MutationObserver(note);
            window.__bidWatch.observe(box, {subtree: true, childList: true, characterData: true});""")

    def test_1_the_order_bar_quote_moves(self):
        app = self.app
        look_up(self, app, "tsla", "TESLA INC")
        seen = set()

        def moving():
            q = app.quote()
            if q[0] and q[1]:
                seen.add(q)
            return len(seen) >= 3
        self.wait("the quote to move", moving, 20)
        for bid, ask, last in seen:
            self.assertLess(number(bid), number(ask))
            self.assertTrue(last.startswith("Last: "), last)
        self.assertEqual(app.execute("return document.querySelectorAll('#ob-quote .tag.delayed').length"), 0)

    def test_2_passive_limit_hotkey_places_at_bid_plus_offset(self):
        app = self.app
        look_up(self, app, "amd", "ADVANCED MICRO DEVICES")
        self.wait("an AMD quote", lambda: app.quote()[0], 15)
        self.watch_bids()
        app.blur()
        app.keys((SHIFT, "!"))
        # Taken, it works until a fill says "Bought"; either may be on the line by now.
        self.wait("the hotkey's order", lambda: (s := app.text("ob-status")).startswith(("Buy 1 AMD @ ", "Bought 1 AMD @ ")))
        row = self.wait("the order row", lambda: next((r for r in app.table("orders-body")
                                                       if r["cells"][:4] == ["AMD", "BUY", "LIMIT", "1.0"]), None))
        price = row["cells"][4]
        bids = app.execute("window.__bidWatch.disconnect(); return window.__bids;")
        self.assertIn(money(number(price) - BUY_OFFSET), bids, f"{price} is not a bid shown plus {BUY_OFFSET}")
        row = self.wait("the order row", lambda: next((r for r in app.table("orders-body")
                                                       if r["cells"][:5] == ["AMD", "BUY", "LIMIT", "1.0", price]), None))
        self.assertIn(row["cells"][7], ("WORKING", "PENDING", "FILLED"), row)
        # Either way is right here (the quote walks); a working one is cancelled so that
        # nothing rests behind the later steps.
        if "Cancel" in row["buttons"]:
            try:
                app.click_row_button("orders-body", ["AMD", "BUY", "LIMIT", "1.0", price], "Cancel")
            except AssertionError:
                pass  # it filled meanwhile

    def test_3_buying_power_sizes_the_order(self):
        app = self.app
        self.wait("the buying power", lambda: app.text("m-bp") == "400000.00", 15)
        for key, fraction in (("B", 1.0), ("H", 0.5)):
            with self.subTest(fraction=fraction):
                app.blur()
                app.keys((SHIFT, key))
                status = self.wait("the sizing", lambda: (s := app.text("ob-status")).startswith(
                    f"{round(fraction * 100)}% BP = ") and s)
                shares, ask = status.split(" = ")[1].split(" shares @ $")
                self.assertEqual(int(shares), math.floor(400000 * fraction / float(ask)), status)
                self.assertEqual(app.execute("return document.getElementById('ob-qty').value"), shares)

    def test_4_fills_stop_and_close(self):
        app = self.app
        look_up(self, app, "tsla", "TESLA INC")
        # Buy 3 at 250.00; sell 2 at 251.50: +3.00 first in, first out.
        self.sim.price("TSLA", 250.00)
        send_from_order_bar(app, "BUY", "MARKET", 3)
        self.wait("the buy to fill", lambda: row_with(app, "TSLA", "BUY", "FILLED"), 20)
        self.wait("3 TSLA held", lambda: (r := app.row("positions-body", "TSLA")) and r["cells"][1] == "3.0")
        next_second()
        self.sim.price("TSLA", 251.50)
        send_from_order_bar(app, "SELL", "MARKET", 2)
        sell = self.wait("the sale's P&L", lambda: (r := row_with(app, "TSLA", "SELL", "FILLED")) and r["cells"][6] != "--" and r, 20)
        self.assertEqual(sell["cells"][5:7], ["251.50", "+3.00"])

        # A sell stop under the market rests; the price falls through it and it fills.
        next_second()
        send_from_order_bar(app, "SELL", "STOP", 1, stop=245.00)
        stop = self.wait("the resting stop", lambda: row_with(app, "TSLA", "SELL", "WORKING", "STOP")
                         or row_with(app, "TSLA", "SELL", "PENDING", "STOP"), 20)
        self.assertEqual(stop["buttons"], ["Cancel"])
        self.sim.price("TSLA", 244.50)
        stop = self.wait("the stop to fill", lambda: row_with(app, "TSLA", "SELL", "FILLED", "STOP"), 20)
        # Its last lot cost 250.00: -5.50.
        self.assertEqual(stop["cells"][5:7], ["244.50", "-5.50"])
        self.wait("TSLA flat", lambda: app.row("positions-body", "TSLA") is None)

        # Close flattens the short MSFT position (200) with one buy.
        self.wait("an MSFT price", lambda: app.row("positions-body", "MSFT")["cells"][4] != "--", 15)
        app.click_row_button("positions-body", ["MSFT"], "Close")
        self.wait("the close", lambda: app.text("ob-status") == "Closed MSFT", 15)
        self.wait("MSFT flat", lambda: app.row("positions-body", "MSFT") is None, 20)
        close = row_with(app, "MSFT", "BUY", "FILLED")
        self.assertIsNotNone(close, app.table("orders-body"))
        self.assertEqual(close["cells"][3], "200.0")
        app.screenshot("parity-before-restart")

    @staticmethod
    def filled_rows(app):
        return sorted(tuple(r["cells"][:7]) for r in app.table("orders-body") if r["cells"][7] == "FILLED")

    def test_5_restart_shows_the_sessions_fills_and_pnl(self):
        cls = type(self)
        cls.before = self.filled_rows(self.app)
        self.assertGreaterEqual(len(cls.before), 4, cls.before)
        self.app.close()
        cls.again = App(self.home, "parity-restart")
        cls.addClassCleanup(cls.again.close)
        self.connect(cls.again)

        # symbol, side, quantity, fill price, FIFO P&L
        def essentials(rows):
            return sorted((r[0], r[1], r[3], r[5], r[6]) for r in rows)
        try:
            self.wait("the earlier fills", lambda: essentials(self.filled_rows(cls.again)) == essentials(cls.before), 30)
        except AssertionError:
            self.fail(f"after the restart: {self.filled_rows(cls.again)}\nbefore: {cls.before}")
        cls.again.screenshot("parity-after-restart")

    # Executions alone carry no order type or limit price; the day's completed orders
    # do, so a restart shows each fill's row as it was.
    def test_6_restart_keeps_each_fills_order_type_and_limit(self):
        self.assertEqual(self.filled_rows(self.again), self.before)


class TwsDelayedQuotes(Scenario):
    @classmethod
    def setUpClass(cls):
        cls.sim = ControlledTwsSim("--no-market-data")
        cls.addClassCleanup(cls.sim.stop)
        cls.home = cls.make_home(ibkr_config(cls.sim.address, ACCOUNT))
        cls.app = cls.start_app(cls.home, "delayed")
        TwsParity.connect(cls.app)

    def test_quotes_without_entitlement_show_delayed(self):
        app = self.app
        look_up(self, app, "aapl", "APPLE INC")
        self.wait("a delayed quote", lambda: app.quote()[0] and app.execute(
            "const t = document.querySelector('#ob-quote .tag.delayed'); return t ? t.textContent : null;") == "DELAYED",
            20)
        self.assertTrue(app.visible("ob-quote"))
        app.screenshot("delayed-quote")


class DxtradeStopOrder(Scenario):
    @classmethod
    def setUpClass(cls):
        cls.sim = cls.start_dxtrade_sim("--quote-interval-ms", "0")
        cls.home = cls.make_home(dxtrade_config(cls.sim.base_url))
        cls.app = cls.start_app(cls.home, "dx-stop")
        cls.app.wait_splash_gone()
        cls.app.click("#connect-btn")
        wait_until("the connection", lambda: cls.app.text("status-text") == "dxTrade", 40)

    def test_a_stop_from_the_order_bar_goes_off_when_the_price_crosses(self):
        app, sim = self.app, self.sim
        look_up(self, app, "msft", "Microsoft Corporation")
        sim.set_price("MSFT", 414.00, 414.02)
        self.wait("the quote", lambda: app.quote()[:2] == ("414.00", "414.02"))
        send_from_order_bar(app, "SELL", "STOP", 1, stop=410.00)
        self.wait("the order to be sent", lambda: app.text("ob-status") == "Sell stop 1 MSFT @ 410.00 working", 20)
        [sent] = [o for o in sim.state()["accounts"]["1001"]["orders"] if o["legs"][0]["instrument"] == "MSFT"]
        self.assertEqual((sent["type"], sent["stopPrice"], sent["quantity"], sent["status"]),
                         ("STOP_MARKET", 410, -1, "WORKING"))
        row = self.wait("the resting stop", lambda: next((r for r in app.table("orders-body")
                                                          if r["cells"][0] == "MSFT" and r["cells"][7] == "WORKING"), None))
        self.assertEqual(row["buttons"], ["Cancel"])
        # Above the stop nothing happens; through it the order fills at the bid.
        sim.set_price("MSFT", 410.50, 410.52)
        self.wait("the quote 410.50", lambda: app.quote()[:2] == ("410.50", "410.52"))
        self.assertEqual([o["status"] for o in sim.state()["accounts"]["1001"]["orders"] if o["orderId"] == sent["orderId"]],
                         ["WORKING"])
        sim.set_price("MSFT", 409.98, 410.00)
        row = self.wait("the stop to fill", lambda: next((r for r in app.table("orders-body")
                                                          if r["cells"][0] == "MSFT" and r["cells"][7] == "COMPLETED"), None))
        self.assertEqual((row["cells"][1], row["cells"][5]), ("SELL", "409.98"))
        self.wait("the short position", lambda: (r := app.row("positions-body", "MSFT")) and r["cells"][1] == "-1.0")
