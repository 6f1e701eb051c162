"""Managing trades through the real window, on both brokers: a bracket from the
order bar whose exits follow the entry's fills and cancel each other, a trailing
stop that follows the price and fills, a risk key that sizes its order by the
stop, and a working limit moved a tick at a time from the keyboard; each row says
what sent it and how fast the broker answered.

DXtrade has no brackets and changes an order by cancelling it: there the app holds
the exits and sends a replacement only once the cancel is confirmed. Interactive
Brokers keeps brackets and trailing stops itself and changes an order in place.
"""
import re
import urllib.parse
from unittest.mock import ANY

from e2e_support import SHIFT, ControlledTwsSim, Scenario, dxtrade_config, ibkr_config, money, wait_until

ARROW_DOWN = "\ue015"
ACK_MS = re.compile(r"^\d+ ms$")
ORDER_PATH = "/api/orders/single"
CANCEL_PATH = "/api/orders/cancel"
IB_ACCOUNT = "DU1234567"

RISK = 50
STOP_OFFSET = 0.10
TARGET_R = 2
RISK_KEYS = f"""
[[hotkeys]]
key = "Shift+R"
action = "risk_buy"
risk = {RISK}
stop_offset = {STOP_OFFSET}
target_r = {TARGET_R}

[orders]
price_step = 0.01
"""


def status_of_row(row):
    return row["cells"][7]


def rows_where(app, symbol, side, status_part=None):
    """The orders rows of this symbol and side (whose status holds `status_part`)."""
    return [r for r in app.table("orders-body")
            if r["cells"][0] == symbol and r["cells"][1] == side
            and (status_part is None or status_part in status_of_row(r))]


def fill_bar(app, side, order_type, qty, price=None, stop_loss=None, take_profit=None, trail_amount=None):
    """Fills the order bar's entry and exit fields (empty where not given) and sends."""
    app.click("#ob-buy" if side == "BUY" else "#ob-sell")
    app.execute("const t = document.getElementById('ob-type'); t.value = arguments[0];"
                " t.dispatchEvent(new Event('change', {bubbles: true}));", order_type)
    app.type_into("#ob-qty", str(qty))
    for css, value in (("#ob-price", price), ("#ob-sl", stop_loss), ("#ob-tp", take_profit),
                       ("#ob-trail-amount", trail_amount)):
        if value is not None:
            app.type_into(css, str(value))
        else:  # left from an earlier order: empty means none
            app.execute("const e = document.querySelector(arguments[0]); e.value = '';"
                        " e.dispatchEvent(new Event('input', {bubbles: true}));", css)
    app.click("#ob-send")


class KeyboardSelection:
    """Selecting a row of the orders table with the arrow keys."""

    def selected_row(self):
        return next((r for r in self.app.table("orders-body") if "selected" in r["classes"].split()), None)

    def select_order(self, leading):
        """Presses Down until the selected row reads `leading`; fails if it never does."""
        app = self.app
        app.blur()
        seen = None
        for _ in range(12):
            app.keys(ARROW_DOWN)
            row = wait_until(f"the selection to move on from {seen}",
                             lambda: (r := self.selected_row()) and r["cells"] != seen and r, timeout=5)
            if row["cells"][:len(leading)] == list(leading):
                return row
            seen = row["cells"]
        self.fail(f"no row {leading} could be selected: {self.app.table('orders-body')}")


class DxtradeTradeManagement(Scenario, KeyboardSelection):
    @classmethod
    def setUpClass(cls):
        cls.sim = cls.start_dxtrade_sim("--quote-interval-ms", "0")
        cls.home = cls.make_home(dxtrade_config(cls.sim.base_url) + RISK_KEYS)
        cls.app = cls.start_app(cls.home, "trade-mgmt-dx")
        app = cls.app
        app.record_events("linked-exits", "order-record")
        app.wait_splash_gone()
        app.click("#connect-btn")
        wait_until("the connection", lambda: app.text("status-text") == "dxTrade", 40)

    # --- helpers ---------------------------------------------------------------
    def sim_orders(self, symbol, side=None):
        return [o for o in self.sim.state()["accounts"]["1001"]["orders"]
                if o["legs"][0]["instrument"] == symbol
                and (side is None or (o["quantity"] < 0) == (side == "SELL"))]

    def working(self, symbol, side, order_type=None):
        return [o for o in self.sim_orders(symbol, side)
                if o["status"] in ("WORKING", "PARTIALLY_FILLED") and not o.get("finalStatus")
                and (order_type is None or o["type"] == order_type)]

    def requests_for(self, symbol, since=0):
        """The order placements naming `symbol` and every cancel, from request `since` on."""
        out = []
        for r in self.sim.requests()[since:]:
            if r["path"] == ORDER_PATH and r["method"] == "POST" and f'"{symbol}"' in r.get("body", ""):
                out.append(("place", r["body"]))
            elif r["path"] == CANCEL_PATH:
                query = urllib.parse.parse_qs(r.get("query") or "")
                out.append(("cancel", (query.get("orderChainId") or [""])[0]))
        return out

    def show(self, symbol, bid, ask):
        app = self.app
        app.type_into("#ob-symbol", symbol.lower())
        self.sim.set_price(symbol, bid, ask)
        self.wait(f"the {symbol} quote", lambda: app.quote()[:2] == (money(bid), money(ask)))

    # --- steps -----------------------------------------------------------------
    def test_1_bracket_exits_follow_the_fills_and_the_stop_cancels_the_target(self):
        app, sim = self.app, self.sim
        self.show("MSFT", 400.00, 400.02)
        first_request = len(sim.requests())
        fill_bar(app, "BUY", "LIMIT", 10, price=399.00, stop_loss=395.00, take_profit=405.00)
        [entry] = self.wait("the entry at the broker", lambda: self.working("MSFT", "BUY"))
        # The broker takes no brackets: the entry goes alone, the exits wait for its fills.
        self.assertEqual((entry["type"], entry["quantity"], entry["limitPrice"]), ("LIMIT", 10, 399.0))
        self.assertEqual(self.sim_orders("MSFT", "SELL"), [])
        self.wait("the entry row", lambda: rows_where(app, "MSFT", "BUY", "WORKING"))

        sim.control("POST", "fill", {"orderId": entry["orderId"], "quantity": 4, "price": 399.00})
        self.wait("a stop and a target for the 4 filled",
                  lambda: sorted((o["type"], -o["quantity"]) for o in self.working("MSFT", "SELL"))
                  == [("LIMIT", 4), ("STOP_MARKET", 4)])
        stop4 = self.working("MSFT", "SELL", "STOP_MARKET")[0]
        target4 = self.working("MSFT", "SELL", "LIMIT")[0]
        self.assertEqual((stop4["stopPrice"], target4["limitPrice"]), (395.0, 405.0))
        held = self.wait("both exits shown as held by the app",
                         lambda: len(r := rows_where(app, "MSFT", "SELL", "held by app")) == 2 and r)
        self.assertEqual(sorted(r["cells"][3] for r in held), ["4.0", "4.0"], held)
        sim.control("POST", "fill", {"orderId": entry["orderId"], "quantity": 6, "price": 399.00})

        def covered(order_type):
            return sum(-o["quantity"] for o in self.working("MSFT", "SELL", order_type))
        self.wait("the exits to cover all 10 shares",
                  lambda: covered("STOP_MARKET") == 10 and covered("LIMIT") == 10)
        self.wait("the pair armed for all 10", lambda: any(
            e.get("state") == "armed" for e in (app.events("linked-exits") or [{}])[-1].get("exits", [])))

        # The market falls through the stop: every stop fills, and every target is
        # cancelled, once.
        targets = {str(o["orderChainId"]) for o in self.working("MSFT", "SELL", "LIMIT")}
        stops = {str(o["orderChainId"]) for o in self.working("MSFT", "SELL", "STOP_MARKET")}
        sim.set_price("MSFT", 394.00, 394.02)
        self.wait("the stops to fill and the targets to go", lambda: all(
            o["status"] == ("COMPLETED" if str(o["orderChainId"]) in stops else "CANCELED")
            for o in self.sim_orders("MSFT", "SELL")))
        sent = self.requests_for("MSFT", first_request)
        cancels = [chain for kind, chain in sent if kind == "cancel"]
        self.assertEqual(sorted(cancels), sorted(targets), sent)
        placed = [body for kind, body in sent if kind == "place"]
        # The entry, then one stop and one target per fill; no placement repeated.
        self.assertEqual(len(placed), 1 + 2 * 2, placed)
        self.assertEqual(len(self.sim_orders("MSFT")), len(placed))
        self.wait("no MSFT held", lambda: app.row("positions-body", "MSFT") is None)
        # Every share the entry bought left through a stop and no exit is left
        # working: the app manages nothing for this entry any more.
        # The page must hear it at once, not at some later unrelated order change:
        # until then a quit would still warn that a bracket is held by the app.
        try:
            self.wait("the pair done", lambda: (app.events("linked-exits") or [{}])[-1].get("armed") == 0)
        except AssertionError as e:
            raise AssertionError(f"{e}\nlinked-exits events: {app.events('linked-exits')[-3:]}") from None

    def test_1b_exits_the_app_placed_say_so_in_their_rows(self):
        # The four exits of the bracket above (two filled stops, two cancelled
        # targets): each row says the app sent it, with the broker's answer time.
        app = self.app
        exits = rows_where(app, "MSFT", "SELL")
        self.assertEqual(len(exits), 4, exits)
        try:
            self.wait("the exits' records", lambda: [(r["cells"][8], bool(ACK_MS.match(r["cells"][9])))
                                                     for r in rows_where(app, "MSFT", "SELL")]
                      == [("bracket", True)] * 4)
        except AssertionError as e:
            raise AssertionError(f"{e}\nrows: {[r['cells'] for r in rows_where(app, 'MSFT', 'SELL')]}\n"
                                 f"order-record events: {app.events('order-record')}") from None

    def test_2_risk_key_sizes_the_order_by_its_stop(self):
        app, sim = self.app, self.sim
        # 10.30 - 10.20 is 0.1000000000000014 in binary: $50 over it must still be 500 shares.
        self.show("GME", 10.30, 10.32)
        # The stop-loss field would override the key's offset: empty, the key's own rules.
        for field in ("ob-sl", "ob-tp"):
            app.execute("document.getElementById(arguments[0]).value = ''", field)
        app.blur()
        first_request = len(sim.requests())
        app.keys((SHIFT, "R"))
        try:
            self.wait("the risk line", lambda: app.text("ob-risk") ==
                      "Risk $50.00 \u2192 500 sh, stop 10.20, target 10.50")
        except AssertionError as e:
            raise AssertionError(f"{e}; status line: {app.texts('ob-status', 'ob-risk')}") from None
        [order] = self.wait("the order at the broker", lambda: self.working("GME", "BUY"))
        self.assertEqual((order["type"], order["quantity"], order["limitPrice"]), ("LIMIT", 500, 10.3))
        self.assertEqual([kind for kind, _ in self.requests_for("GME", first_request)], ["place"])
        row = self.wait("the row with its key and acknowledgement", lambda: (
            r := next(iter(rows_where(app, "GME", "BUY", "WORKING")), None)) and ACK_MS.match(r["cells"][9]) and r)
        self.assertEqual((row["cells"][3], row["cells"][4], row["cells"][8], row["cells"][10]),
                         ("500.0", "10.30", "Shift+R", "--"))

    def press_plus_and_wait(self, limit):
        """Presses + on the selected SPY order and waits until its replacement works at
        `limit`; answers the working SPY orders seen at each look meanwhile."""
        app = self.app
        seen = []
        app.keys("+")

        def replaced():
            now = self.working("SPY", "BUY")
            seen.append([(o["orderChainId"], o["limitPrice"]) for o in now])
            return len(now) == 1 and now[0]["limitPrice"] == limit
        try:
            self.wait(f"the replacement at {limit}", replaced)
            self.wait("the answer on the status line", lambda: re.fullmatch(
                rf"Modify of SPY #\S+ sent \(limit {limit:.2f}\)", app.text("ob-status") or ""))
        except AssertionError as e:
            raise AssertionError(f"{e}\nstatus line: {app.text('ob-status')!r}\nat the broker: "
                                 f"{[(o['orderId'], o['limitPrice'], o['status']) for o in self.sim_orders('SPY')]}"
                                 f"\nrows: {[r['cells'] for r in rows_where(app, 'SPY', 'BUY')]}") from None
        return seen

    def test_3_plus_replaces_the_limit_after_a_confirmed_cancel(self):
        app, sim = self.app, self.sim
        self.show("SPY", 520.00, 520.02)
        fill_bar(app, "BUY", "LIMIT", 1, price=510.00)
        [first] = self.wait("the order at the broker", lambda: self.working("SPY", "BUY"))
        row = self.wait("the order row", lambda: next(iter(rows_where(app, "SPY", "BUY", "WORKING")), None))
        self.assertEqual(row["cells"][8], "button")
        # Cancels are confirmed late, so a replacement sent before the confirmation
        # would be seen working beside the order it replaces.
        sim.control("POST", "cancel-delay", {"delay_ms": 1200})
        self.addClassCleanup(lambda: sim.control("POST", "cancel-delay", {"delay_ms": 0}))
        self.select_order(["SPY", "BUY", "LIMIT", "1.0", "510.00"])
        first_request = len(sim.requests())
        seen = self.press_plus_and_wait(510.01)
        self.assertEqual([s for s in seen if len(s) > 1], [], "two SPY orders were working at once")
        self.assertEqual(self.requests_for("SPY", first_request), [("cancel", str(first["orderChainId"])),
                                                                   ("place", ANY)])
        self.assertEqual([(o["limitPrice"], o["status"]) for o in sorted(self.sim_orders("SPY"),
                                                                         key=lambda o: o["orderId"])],
                         [(510.0, "CANCELED"), (510.01, "WORKING")])
        # The replacement was sent by the key.
        self.wait("the replacement's record", lambda: (
            r := app.row("orders-body", "SPY", "BUY", "LIMIT", "1.0", "510.01")) and r["cells"][8] == "+"
            and ACK_MS.match(r["cells"][9]))

    def test_4_a_second_plus_moves_the_replacement(self):
        # The key moved the order the trader selected; its replacement is that same
        # order to the trader, so it stays selected and the next + moves it again.
        app, sim = self.app, self.sim
        selected = self.selected_row()
        self.assertIsNotNone(selected, "nothing is selected after the first + "
                             f"(status line: {app.text('ob-status')!r})")
        self.assertEqual(selected["cells"][:5], ["SPY", "BUY", "LIMIT", "1.0", "510.01"])
        first_request = len(sim.requests())
        [working] = self.working("SPY", "BUY")
        seen = self.press_plus_and_wait(510.02)
        self.assertEqual([s for s in seen if len(s) > 1], [], "two SPY orders were working at once")
        self.assertEqual(self.requests_for("SPY", first_request), [("cancel", str(working["orderChainId"])),
                                                                   ("place", ANY)])


class IbkrTradeManagement(Scenario, KeyboardSelection):
    @classmethod
    def setUpClass(cls):
        cls.sim = ControlledTwsSim()
        cls.addClassCleanup(cls.sim.stop)
        cls.home = cls.make_home(ibkr_config(cls.sim.address, IB_ACCOUNT, RISK_KEYS))
        cls.app = cls.start_app(cls.home, "trade-mgmt-ib")
        app = cls.app
        app.wait_splash_gone()
        app.click("#connect-btn")
        wait_until("the connection", lambda: app.text("status-text") == "IBKR", 40)

    def sim_orders(self, symbol):
        return [o for o in self.sim.orders() if o["symbol"] == symbol]

    def show(self, typed, name):
        app = self.app
        app.type_into("#ob-symbol", typed)
        self.wait(f"the name of {typed}", lambda: app.text("ob-symbol-name") == name, 15)
        self.wait("a quote", lambda: app.quote()[0] not in (None, "--"), 15)

    def test_1_bracket_is_held_by_the_broker_and_the_stop_cancels_the_target(self):
        app = self.app
        self.show("amd", "ADVANCED MICRO DEVICES")
        before = {o["id"] for o in self.sim.orders()}
        fill_bar(app, "BUY", "LIMIT", 10, price=159.00, stop_loss=150.00, take_profit=170.00)
        placed = self.wait("parent and two children at the broker",
                           lambda: len(p := [o for o in self.sim.orders() if o["id"] not in before]) == 3 and p)
        [parent] = [o for o in placed if o["parent_id"] == 0]
        children = {o["order_type"]: o for o in placed if o["parent_id"] == parent["id"]}
        self.assertEqual((parent["action"], parent["order_type"], parent["quantity"], parent["limit_price"]),
                         ("BUY", "LMT", 10, 159.0))
        self.assertEqual(sorted(children), ["LMT", "STP"], placed)
        stop, target = children["STP"], children["LMT"]
        self.assertEqual((stop["action"], stop["quantity"], stop["aux_price"]), ("SELL", 10, 150.0))
        self.assertEqual((target["action"], target["quantity"], target["limit_price"]), ("SELL", 10, 170.0))
        self.assertNotEqual(stop["oca_group"], "")
        self.assertEqual(stop["oca_group"], target["oca_group"])
        self.wait("the three rows", lambda: len(rows_where(app, "AMD", "SELL")) == 2
                  and rows_where(app, "AMD", "BUY", "WORKING"))

        self.sim.command(f"fill {parent['id']} 10 159.00")
        self.wait("the children working", lambda: all(
            o["status"] == "Submitted" for o in self.sim_orders("AMD") if o["id"] in (stop["id"], target["id"])))
        self.sim.price("AMD", 149.00)
        by_id = self.wait("the stop filled and the target cancelled", lambda: (
            s := {o["id"]: o for o in self.sim_orders("AMD")})[stop["id"]]["status"] == "Filled"
            and s[target["id"]]["status"] == "Cancelled" and s)
        self.assertEqual(by_id[stop["id"]]["filled"], 10)
        self.wait("the rows to say so", lambda: sorted(r["cells"][2] + " " + status_of_row(r)
                                                       for r in rows_where(app, "AMD", "SELL"))
                  == ["LIMIT CANCELLED", "STOP FILLED"])
        self.assertEqual(len([o for o in self.sim.orders() if o["id"] not in before]), 3)

    def test_2_trailing_stop_follows_the_price_and_fills(self):
        app = self.app
        self.show("aapl", "APPLE INC")
        self.assertFalse(app.visible("ob-trail-note"))
        before = {o["id"] for o in self.sim.orders()}
        fill_bar(app, "SELL", "TRAIL", 10, trail_amount=1.00)
        [trail] = self.wait("the trailing stop at the broker",
                            lambda: [o for o in self.sim.orders() if o["id"] not in before])
        self.assertEqual((trail["action"], trail["order_type"], trail["quantity"]), ("SELL", "TRAIL", 10))

        def trigger_shown():
            rows = rows_where(app, "AAPL", "SELL")
            if len(rows) != 1 or not rows[0]["cells"][4].startswith("STP "):
                return None
            return float(rows[0]["cells"][4].split()[-1])
        start = self.wait("the trigger on the row", trigger_shown, 15)
        self.assertLess(start, 190.0)
        self.sim.price("AAPL", 195.00)
        # The quote wanders a few ticks either side of the price; the trigger follows
        # its highs a dollar below.
        moved = self.wait("the trigger to follow the price up", lambda: (t := trigger_shown()) and t >= 193.90 and t, 15)
        held = {o["id"]: o for o in self.sim.orders()}[trail["id"]]
        self.assertEqual(held["status"], "Submitted")
        self.assertAlmostEqual(moved, held["trail_stop_price"], delta=0.10)
        self.sim.price("AAPL", 192.00)
        done = self.wait("the stop to fill", lambda: (
            o := {o["id"]: o for o in self.sim.orders()}[trail["id"]])["status"] == "Filled" and o, 15)
        self.assertEqual(done["filled"], 10)
        self.wait("the row filled", lambda: [status_of_row(r) for r in rows_where(app, "AAPL", "SELL")] == ["FILLED"])

    def test_3_plus_twice_changes_the_limit_in_place(self):
        app = self.app
        self.show("spy", "SPDR S&P 500 ETF TRUST")
        before = {o["id"] for o in self.sim.orders()}
        fill_bar(app, "BUY", "LIMIT", 1, price=500.00)
        [order] = self.wait("the order at the broker",
                            lambda: [o for o in self.sim.orders() if o["id"] not in before])
        self.wait("its row", lambda: app.row("orders-body", "SPY", "BUY", "LIMIT", "1.0", "500.00"))
        self.select_order(["SPY", "BUY", "LIMIT", "1.0", "500.00"])
        for limit in (500.01, 500.02):
            app.keys("+")
            self.wait(f"the limit at {limit}", lambda: {o["id"]: o for o in self.sim.orders()}[order["id"]]
                      ["limit_price"] == limit)
            self.wait("the answer on the status line", lambda: app.text("ob-status") ==
                      f"Modify of SPY #{order['id']} sent (limit {limit:.2f})")
            row = self.wait("the row at the new limit",
                            lambda: app.row("orders-body", "SPY", "BUY", "LIMIT", "1.0", money(limit)))
            self.assertIn("selected", row["classes"].split())
        # Changed in place: no new order, the same id still working.
        self.assertEqual([(o["id"], o["limit_price"], o["status"]) for o in self.sim.orders() if o["id"] not in before],
                         [(order["id"], 500.02, "Submitted")])
        # Changed in place, the row is still the order the button sent.
        self.assertEqual(row["cells"][8], "button")
        self.assertRegex(row["cells"][9], ACK_MS)

    def test_4_the_execution_panel_counts_the_presses(self):
        app = self.app
        # Sends from the button and the + presses were acknowledged: the panel has figures.
        self.wait("the execution figures", lambda: ACK_MS.match(app.text("exec-p50") or "")
                  and ACK_MS.match(app.text("exec-p99") or ""))
        self.assertGreaterEqual(int(app.text("exec-count")), 3)
